'use strict';

// The two pieces of the wire format the client writes and reads by itself: the line of "start"
// and the frame stream.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { FrameDemuxer, ProtocolError, startCommand } = require('..');

describe('the start line', () => {
  const cases = [
    [{}, 'start'],
    [{ mic: '', app: '' }, 'start'],
    [{ mic: 'fake_mic_a' }, 'start mic=fake_mic_a'],
    [{ app: 'org.example.player' }, 'start app=org.example.player'],
    [{ mic: 'Built In', app: 'a=b%c' }, 'start mic=Built%20In app=a%3Db%25c'],
    [{ mic: 'tab\there\nnl\x7f' }, 'start mic=tab%09here%0Anl%7F'],
    [{ mic: 'Mikrofon Ü' }, 'start mic=Mikrofon%20%C3%9C'],
    [{ mic: 'a+b/c:d' }, 'start mic=a+b/c:d'],
    [{ app: '🎤' }, 'start app=%F0%9F%8E%A4'],
  ];
  for (const [sources, line] of cases) {
    it(`${JSON.stringify(sources)} -> ${line}`, () => assert.equal(startCommand(sources), line));
  }
});

function frame(channel, payload) {
  const header = Buffer.alloc(5);
  header[0] = channel;
  header.writeUInt32LE(payload.length, 1);
  return Buffer.concat([header, payload]);
}

function demux(chunks) {
  const frames = [];
  const demuxer = new FrameDemuxer((channel, pcm) => frames.push([channel, Buffer.from(pcm).toString('hex')]));
  for (const chunk of chunks) demuxer.feed(chunk);
  return { frames, partial: demuxer.partial };
}

describe('the frame stream', () => {
  const stream = Buffer.concat([
    frame(1, Buffer.from([1, 0, 2, 0])),
    frame(2, Buffer.from([0xff, 0x7f])),
    frame(1, Buffer.alloc(320, 7)),
    frame(2, Buffer.from([0, 0x80, 1, 1])),
  ]);

  it('gives the same frames however the stream is split', () => {
    const whole = demux([stream]).frames;
    assert.equal(whole.length, 4);
    for (let first = 0; first <= stream.length; first++) {
      for (const second of [first, first + 1, first + 5, first + 9]) {
        const cut = Math.min(second, stream.length);
        const split = demux([stream.subarray(0, first), stream.subarray(first, cut), stream.subarray(cut)]);
        assert.deepEqual(split.frames, whole, `split at ${first}, ${cut}`);
        assert.equal(split.partial, 0);
      }
    }
    for (let size = 1; size <= 7; size++) {
      const bytes = [];
      for (let offset = 0; offset < stream.length; offset += size) bytes.push(stream.subarray(offset, offset + size));
      assert.deepEqual(demux(bytes).frames, whole, `${size}-byte chunks`);
    }
  });

  it('holds back a frame that has not ended', () => {
    const { frames, partial } = demux([stream.subarray(0, stream.length - 1)]);
    assert.equal(frames.length, 3);
    assert.equal(partial, 5 + 3);
  });

  const bad = [
    ['channel 0', Buffer.from([0, 2, 0, 0, 0, 0, 0])],
    ['channel 3', Buffer.from([3, 2, 0, 0, 0, 0, 0])],
    ['length 0', Buffer.from([1, 0, 0, 0, 0])],
    ['an odd length', Buffer.from([2, 3, 0, 0, 0, 1, 2, 3])],
  ];
  for (const [what, header] of bad) {
    it(`stops for good at a header with ${what}`, () => {
      const frames = [];
      const demuxer = new FrameDemuxer((channel) => frames.push(channel));
      assert.throws(() => demuxer.feed(Buffer.concat([frame(1, Buffer.alloc(2)), header])), ProtocolError);
      assert.deepEqual(frames, [1]);
      assert.throws(() => demuxer.feed(frame(2, Buffer.alloc(2))), ProtocolError);
      assert.deepEqual(frames, [1]);
    });
  }
});

#!/usr/bin/env node
'use strict';

// A stand-in for TavloDodurod that speaks the wire protocol from a script, for what the real
// program never does. FAKE_SCENARIO picks the misbehaviour:
//   normal          answers like the real program; a capture writes 10 ms frames on both channels
//   fatal-start     "start" fails with the sources' errors, then "fatal"
//   internal        a capture ends in "fatal" "internal error", exit status 1
//   dies            the process kills itself a few frames into a capture
//   truncated       a few frames into a capture, stdout ends in the middle of a frame
//   bad-frame       a few frames into a capture, a frame header with channel 3
//   bad-json        a line that is not JSON before the answer to "devices"
//   slow-answer     answers "devices" 1.5 s late
//   slow-start      answers the first "start" 1.5 s late
//   mic-stops       the microphone stops by itself a few frames into a capture
//   flood           a capture writes 1 s of audio per channel every 10 ms
//   hang            a few frames into a capture, the process stops itself (SIGSTOP)
//   mic-comes-back  like mic-stops; a later "start" fails once, the next one runs normally
//   no-ready        never says "ready"
//   deaf            never says "ready" and ignores the end of its input
// Every frame's samples hold the frame's number in its run and channel, so a test sees gaps,
// order, and frames of another run. Like the real program, it holds frames while the host does not
// read and then sends the time it could not write as silence (whole frames of zeros), with one
// "<source>: N ms of audio lost" event per channel.

const fs = require('node:fs');
const net = require('node:net');
const readline = require('node:readline');

// Not process.stdout, which writes to a pipe synchronously and would stop the whole process.
const out = new net.Socket({ fd: 1, readable: false, writable: true });
out.on('error', () => {});

const scenario = process.env.FAKE_SCENARIO || 'normal';
const event = (object) => process.stderr.write(JSON.stringify(object) + '\n');
const ready = (detail) => event({ detail, event: 'ready' });
const error = (detail) => event({ detail, event: 'error' });

let timer = null;
let slowStartDone = false;
let starts = 0;
let frames = 0;
const counts = { 1: 0, 2: 0 };
const behind = { 1: 0, 2: 0 };
const channels = new Set([1, 2]);
const sourceName = { 1: 'microphone', 2: 'system audio' };

function frame(channel, samples, silent = false) {
  const bytes = Buffer.alloc(5 + samples * 2);
  bytes[0] = channel;
  bytes.writeUInt32LE(samples * 2, 1);
  if (!silent) for (let i = 0; i < samples; i++) bytes.writeInt16LE(counts[channel] & 0x7fff, 5 + i * 2);
  counts[channel]++;
  return bytes;
}

function tick() {
  frames++;
  const samples = scenario === 'flood' ? 16000 : 160;
  for (const channel of channels) {
    if (out.writableNeedDrain) {
      behind[channel]++;
      continue;
    }
    if (behind[channel] > 0) {
      event({ detail: `${sourceName[channel]}: ${(behind[channel] * samples) / 16} ms of audio lost`, event: 'error' });
      for (; behind[channel] > 0; behind[channel]--) out.write(frame(channel, samples, true));
    }
    out.write(frame(channel, samples));
  }
  if (frames !== 5) return;
  switch (scenario) {
    case 'internal':
      stopFrames();
      event({ detail: 'internal error: scripted', event: 'fatal' });
      process.exit(1);
    case 'dies':
      process.kill(process.pid, 'SIGKILL');
      break;
    case 'truncated':
      out.end(frame(1, 160).subarray(0, 100));
      stopFrames();
      break;
    case 'bad-frame':
      out.write(Buffer.from([3, 2, 0, 0, 0, 0, 0]));
      break;
    case 'hang':
      process.kill(process.pid, 'SIGSTOP');
      break;
    case 'mic-comes-back':
      if (starts > 1) break;
    // fall through
    case 'mic-stops':
      channels.delete(1);
      error('microphone stream stopped: Connection terminated');
      break;
  }
}

// Late, and holding up the next command as the real program would.
function holdUp() {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1500);
}

// As the real program does, a frame still on its way gets half a second to be taken.
function exitSoon(code) {
  out.end(() => process.exit(code));
  setTimeout(() => process.exit(code), 500);
}

function stopFrames() {
  clearInterval(timer);
  timer = null;
}

function stop() {
  if (!timer) return;
  stopFrames();
  ready('stopped');
}

function handle(line) {
  const [word] = line.trim().split(' ');
  switch (word.toLowerCase()) {
    case '':
      return;
    case 'devices': {
      const answer = () => event({ devices: [{ isDefault: true, name: 'Fake', uid: 'fake' }], event: 'devices' });
      if (scenario === 'bad-json') process.stderr.write('this is not an event\n');
      if (scenario === 'slow-answer') holdUp();
      answer();
      return;
    }
    case 'audiosources':
      event({ event: 'audiosources', sources: [{ bundleId: 'org.example.player', hasAudio: true, name: 'Player' }] });
      return;
    case 'start':
      if (scenario === 'fatal-start') {
        error('microphone: no input device available');
        error('system audio: no display available');
        event({ detail: 'start failed: no audio source available', event: 'fatal' });
        return;
      }
      if (timer) return ready('already capturing');
      starts++;
      if (scenario === 'mic-comes-back' && starts === 2) {
        error('microphone: Connection refused');
        error('system audio: Connection refused');
        event({ detail: 'start failed: no audio source available', event: 'fatal' });
        return;
      }
      channels.add(1);
      frames = 0;
      if (scenario === 'slow-start' && !slowStartDone) {
        slowStartDone = true;
        holdUp();
      }
      counts[1] = counts[2] = behind[1] = behind[2] = 0;
      // The real program may write frames before its answer.
      timer = setInterval(tick, 10);
      tick();
      ready('capturing mic=true system=true');
      return;
    case 'stop':
      stop();
      return;
    case 'quit':
      stop();
      exitSoon(0);
      return;
    default:
      error(`unknown command: ${word.toLowerCase()}`);
  }
}

if (scenario === 'deaf') {
  process.stdin.resume();
  setInterval(() => {}, 1000);
} else if (scenario === 'no-ready') {
  process.stdin.resume();
} else {
  ready('idle');
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', handle);
  lines.on('close', () => {
    stop();
    exitSoon(0);
  });
}

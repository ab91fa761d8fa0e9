'use strict';

// The WAV writer, the level meter, and the README's example against the scripted helper.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Readable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { describe, it } = require('node:test');
const { WavWriter, LevelMeter, UsageError } = require('..');

const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-node-files-'));

// The samples of a WAV file after checking that its header describes the file as it is.
function readWav(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  assert.equal(bytes.readUInt32LE(4), bytes.length - 8, `${file}: RIFF size`);
  assert.equal(bytes.toString('latin1', 8, 16), 'WAVEfmt ');
  assert.deepEqual([bytes.readUInt16LE(20), bytes.readUInt16LE(22), bytes.readUInt32LE(24), bytes.readUInt16LE(34)], [1, 1, 16000, 16]);
  assert.equal(bytes.readUInt32LE(40), bytes.length - 44, `${file}: data size`);
  return Array.from(new Int16Array(bytes.buffer.slice(bytes.byteOffset + 44, bytes.byteOffset + bytes.length)));
}

const chunk = (index, values) => ({ channel: 'mic', index, samples: Int16Array.from(values) });

describe('WavWriter', () => {
  const cases = [
    ['nothing', [], []],
    ['chunks that follow on', [chunk(0, [1, -2]), chunk(2, [32767, -32768])], [1, -2, 32767, -32768]],
    ['a dropped span as silence', [chunk(0, [5]), chunk(3, [6, 7])], [5, 0, 0, 6, 7]],
    ['a late start as silence', [chunk(2, [9])], [0, 0, 9]],
    ['bare samples', [Int16Array.from([3, 4]), Int16Array.from([5])], [3, 4, 5]],
  ];
  for (const [what, chunks, samples] of cases) {
    it(`writes ${what}`, async () => {
      const file = path.join(tmp(), 'out.wav');
      await pipeline(Readable.from(chunks, { objectMode: true }), new WavWriter(file));
      assert.deepEqual(readWav(file), samples);
    });
  }

  it('keeps a valid header after every write, before the end', async () => {
    const file = path.join(tmp(), 'out.wav');
    const writer = new WavWriter(file);
    for (let i = 0; i < 3; i++) {
      await new Promise((resolve, reject) => writer.write(chunk(i * 100, new Array(100).fill(i)), (e) => (e ? reject(e) : resolve())));
      assert.equal(readWav(file).length, (i + 1) * 100);
    }
    writer.end();
    await once(writer, 'close');
  });

  it('rejects an unknown option', () => {
    assert.throws(() => new WavWriter('x.wav', { rate: 8000 }), UsageError);
  });
});

describe('LevelMeter', () => {
  const cases = [
    ['silence', [0, 0, 0], -60],
    ['nothing', [], -60],
    ['full scale', [-32768, -32768], 0],
    ['half scale', [16384, -16384], -6.02],
    ['below the floor', [1, -1], -60],
  ];
  for (const [what, samples, db] of cases) {
    it(`gives ${db} dB for ${what}`, () => {
      const meter = new LevelMeter();
      assert.ok(Math.abs(meter.update(chunk(0, samples)) - db) < 0.01, String(meter.db));
      assert.equal(meter.bar().length, 2 + 30 + 1 + 6 + 3);
    });
  }
});

describe('the example', () => {
  it('keeps both recordings, with valid headers, when stopped with Ctrl-C', async () => {
    const dir = tmp();
    const example = spawn(process.execPath, [path.join(__dirname, '../examples/record.js')], {
      cwd: dir,
      env: { ...process.env, TAVLO_HELPER: path.join(__dirname, 'fake-helper.js'), FAKE_SCENARIO: 'normal' },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    example.stderr.on('data', (text) => (stderr += text));
    const exited = once(example, 'exit');
    const deadline = Date.now() + 10_000;
    const size = (name) => (fs.existsSync(path.join(dir, name)) ? fs.statSync(path.join(dir, name)).size : 0);
    while (size('mic.wav') < 44 + 3200 || size('system.wav') < 44 + 3200) {
      assert.ok(Date.now() < deadline, `no recording within 10 s: ${stderr}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    example.kill('SIGINT');
    assert.deepEqual(await exited, [0, null], stderr);
    assert.match(stderr, /saved mic\.wav and system\.wav/);
    for (const name of ['mic.wav', 'system.wav']) {
      const samples = readWav(path.join(dir, name));
      // The fake numbers its 160-sample frames: the file holds them in order, none missing.
      for (let i = 0; i < samples.length; i += 160) assert.equal(samples[i], i / 160, `${name} at ${i}`);
    }
  });
});

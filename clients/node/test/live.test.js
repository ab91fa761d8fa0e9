'use strict';

// The client with the real helper (TAVLO_HELPER) against a private audio server that
// Tests/live/pulse-fixture.sh starts: PulseAudio, or PipeWire with TAVLO_TEST_SERVER=pipewire.
// The fake microphones play 440 Hz (fake_mic_a, the default) and 660 Hz (fake_mic_b); a player
// started here plays 1000 Hz into the default sink.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, it } = require('node:test');
const { Helper } = require('..');

const FIXTURE = process.env.TAVLO_PULSE_FIXTURE || path.join(__dirname, '../../../Tests/live/pulse-fixture.sh');
const HELPER = process.env.TAVLO_HELPER;
const skip = HELPER ? false : 'TAVLO_HELPER does not name a built TavloDodurod';
const TONES = [440, 660, 1000];
const PLAYER = 'org.example.player';

// A private server in a folder of its own, with the environment that reaches it.
class Server {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-node-live-'));
    this.env = { ...process.env };
    try {
      // Into a file: the server and the players it leaves running hold on to a pipe.
      const listing = path.join(this.dir, 'env');
      const out = fs.openSync(listing, 'w');
      const log = fs.openSync(path.join(this.dir, 'fixture.log'), 'w');
      try {
        execFileSync(FIXTURE, ['start', this.dir], { stdio: ['ignore', out, log] });
      } catch (error) {
        throw new Error(`the fixture did not start: ${fs.readFileSync(path.join(this.dir, 'fixture.log'), 'utf8')}`, { cause: error });
      } finally {
        fs.closeSync(out);
        fs.closeSync(log);
      }
      const listed = fs.readFileSync(listing, 'utf8');
      for (const line of listed.split('\n').filter(Boolean)) {
        const equals = line.indexOf('=');
        if (equals < 0) delete this.env[line];
        else this.env[line.slice(0, equals)] = line.slice(equals + 1);
      }
      execFileSync(FIXTURE, ['play', this.dir, 'player', PLAYER, '1000'], { encoding: 'utf8' });
    } catch (error) {
      this.stop();
      throw error;
    }
  }

  // Ends the server at once, as a crash would.
  kill() {
    process.kill(Number(fs.readFileSync(path.join(this.dir, 'server.pid'), 'utf8')), 'SIGKILL');
  }

  stop() {
    execFileSync(FIXTURE, ['stop', this.dir]);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Reads a channel into memory, until it ends, as s16le bytes; every chunk must follow on from the
// one before on the time line.
function record(stream) {
  const chunks = [];
  let next = 0;
  stream.on('data', (chunk) => {
    assert.equal(chunk.index, next, `${chunk.channel}: a chunk at ${chunk.index}, not at ${next}`);
    next += chunk.samples.length;
    chunks.push(Buffer.from(chunk.samples.buffer, chunk.samples.byteOffset, chunk.samples.byteLength));
  });
  return {
    bytes: () => next * 2,
    ended: once(stream, 'end').then(() => Buffer.concat(chunks)),
  };
}

// The strength of each of TONES in the last second of pcm (Goertzel).
function toneLevels(pcm) {
  const samples = Math.min(16000, pcm.length / 2);
  const start = pcm.length / 2 - samples;
  return TONES.map((hz) => {
    const k = 2 * Math.cos((2 * Math.PI * hz) / 16000);
    let s1 = 0;
    let s2 = 0;
    for (let i = start; i < start + samples; i++) {
      const s0 = pcm.readInt16LE(i * 2) + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
  });
}

function assertTone(pcm, hz, channel) {
  assert.ok(pcm.length >= 32000, `${channel}: only ${pcm.length} bytes`);
  const levels = toneLevels(pcm);
  const expected = levels[TONES.indexOf(hz)];
  for (const [i, level] of levels.entries()) {
    if (TONES[i] !== hz) assert.ok(expected > 100 * level, `${channel}: ${hz} Hz not dominant (${levels.join(', ')})`);
  }
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(condition, what, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(20);
  }
}

describe('on a private server', { skip }, () => {
  let server;
  let helper;
  before(async () => {
    server = new Server();
    helper = await Helper.start({ path: HELPER, env: server.env });
  });
  after(async () => {
    await helper?.quit();
    server?.stop();
  });

  it('lists the fake microphones and the player', async () => {
    assert.deepEqual(await helper.devices(), [
      { isDefault: true, name: 'Fake Mic A', uid: 'fake_mic_a' },
      { isDefault: false, name: 'Fake Mic B', uid: 'fake_mic_b' },
    ]);
    const player = (await helper.audioSources()).find((source) => source.bundleId === PLAYER);
    assert.deepEqual(player, { bundleId: PLAYER, hasAudio: true, name: 'player' });
  });

  const captures = [
    { sources: { app: PLAYER }, mic: 440, startErrors: [] },
    { sources: { mic: 'fake_mic_b' }, mic: 660, startErrors: [] },
    // The UID comes back in the fallback's detail, decoded as the helper read it.
    {
      sources: { mic: 'no such=mic 100% Ü', app: PLAYER },
      mic: 440,
      startErrors: ['mic device no such=mic 100% Ü unavailable — using system default'],
    },
  ];
  for (const { sources, mic, startErrors } of captures) {
    it(`records ${mic} Hz on the microphone and the player on system audio with ${JSON.stringify(sources)}`, async () => {
      const before = performance.now();
      const capture = await helper.capture(sources);
      assert.ok(capture.capturingAt >= before && capture.capturingAt <= performance.now());
      assert.deepEqual(capture.sources, { mic: true, system: true });
      assert.deepEqual(capture.startErrors, startErrors);
      const recordings = [record(capture.mic), record(capture.system)];
      await waitFor(() => recordings.every((r) => r.bytes() >= 48000), '1.5 s of audio on each channel');
      assert.equal((await helper.devices()).length, 2, 'a command answered during the capture');
      await capture.stop();
      const [micPcm, systemPcm] = await Promise.all(recordings.map((r) => r.ended));
      assertTone(micPcm, mic, 'microphone');
      assertTone(systemPcm, 1000, 'system audio');
      assert.deepEqual(capture.dropped, { mic: 0, system: 0 });
    });
  }
});

describe('a server killed during a capture', { skip }, () => {
  it('ends both channels with their events, and the helper still answers', async () => {
    const server = new Server();
    const helper = await Helper.start({ path: HELPER, env: server.env });
    try {
      const capture = await helper.capture({ app: PLAYER });
      const recordings = [record(capture.mic), record(capture.system)];
      const stopped = [];
      capture.on('streamstopped', (channel, detail) => stopped.push([channel, detail]));
      await waitFor(() => recordings.every((r) => r.bytes() > 0), 'audio on each channel');
      server.kill();
      await Promise.all(recordings.map((r) => r.ended));
      assert.deepEqual(stopped.map(([channel]) => channel).sort(), ['mic', 'system']);
      for (const [channel, detail] of stopped) {
        assert.match(detail, channel === 'mic' ? /^microphone stream stopped: / : /^system audio stream stopped: /);
      }
      await capture.stop();
      assert.deepEqual(await helper.devices({ timeout: 10_000 }), []);
      assert.deepEqual(await helper.quit(), { code: 0, signal: null });
    } finally {
      await helper.quit();
      server.stop();
    }
  });
});

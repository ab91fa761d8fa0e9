'use strict';

// The client against a scripted stand-in for the helper (fake-helper.js), for the error paths and
// the host behaviour a real helper does not produce on demand.

const assert = require('node:assert/strict');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const {
  Helper, TavloError, FatalError, HelperDiedError, HelperNotFoundError, ProtocolError, HelperTimeoutError, AbortError, AlreadyCapturingError,
  UsageError,
} = require('..');

const FAKE = path.join(__dirname, 'fake-helper.js');

function startFake(scenario, options = {}) {
  return Helper.start({
    path: process.execPath,
    args: [FAKE],
    env: { ...process.env, FAKE_SCENARIO: scenario },
    ...options,
  });
}

// Runs body with a fake helper, which is ended whatever body does.
async function withFake(scenario, body) {
  const helper = await startFake(scenario);
  try {
    return await body(helper);
  } finally {
    await helper.quit();
  }
}

// Every chunk a stream gives until it ends; rejects with the error that destroys it.
async function collect(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return chunks;
}

// The fake writes its frame number into every sample of a frame of `size` samples, and zeros for
// the time it could not write: a chunk holds what its index says.
function assertOnTimeLine(chunks, size) {
  for (const { index, samples } of chunks) {
    for (const at of [0, samples.length - 1]) {
      const value = samples[at];
      const expected = Math.floor((index + at) / size) & 0x7fff;
      assert.ok(value === expected || value === 0, `sample ${index + at} holds ${value}, not ${expected}`);
    }
  }
}

// Chunks and dropped spans side by side cover the time line from 0 without a hole or an overlap.
function assertCovers(chunks, drops) {
  const spans = [...chunks.map((c) => [c.index, c.samples.length]), ...drops.map((d) => [d.index, d.samples])]
    .sort((a, b) => a[0] - b[0]);
  let next = 0;
  for (const [index, length] of spans) {
    assert.equal(index, next, `a span starts at ${index}, not at ${next}`);
    next += length;
  }
  return next;
}

const sampleCount = (chunks) => chunks.reduce((sum, c) => sum + c.samples.length, 0);

// Fake helpers that are children of this process and have not been reaped.
function fakesRunning() {
  return fs.readdirSync('/proc').filter((pid) => {
    try {
      const parent = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1];
      return Number(parent) === process.pid && fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(FAKE);
    } catch {
      return false;
    }
  }).length;
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(condition, what, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(10);
  }
}

// Whether the process has stopped itself (SIGSTOP), as the hang scenario does.
const hung = (pid) => fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] === 'T';

// Unlike events.once, not cut short by an 'error' event.
const exitOf = (helper) => new Promise((resolve) => helper.once('exit', (...status) => resolve(status)));

describe('a capture', () => {
  it('streams each channel on its time line and ends both streams on stop', () =>
    withFake('normal', async (helper) => {
      const before = performance.now();
      const capture = await helper.capture({ mic: 'fake', app: 'org.example.player' });
      assert.ok(capture.capturingAt >= before && capture.capturingAt <= performance.now());
      assert.deepEqual(capture.sources, { mic: true, system: true });
      const streams = [collect(capture.mic), collect(capture.system)];
      await delay(200);
      await assert.rejects(helper.capture(), AlreadyCapturingError);
      await capture.stop();
      for (const [i, chunks] of (await Promise.all(streams)).entries()) {
        assert.equal(chunks[0].channel, ['mic', 'system'][i]);
        assert.ok(chunks[0].samples instanceof Int16Array);
        assert.ok(assertCovers(chunks, []) >= 10 * 160);
        assertOnTimeLine(chunks, 160);
      }
      assert.deepEqual(capture.dropped, { mic: 0, system: 0 });
      assert.deepEqual(await helper.quit(), { code: 0, signal: null });
    }));

  it('ends the stream of a channel that stops by itself, and the other goes on', () =>
    withFake('mic-stops', async (helper) => {
      const capture = await helper.capture();
      const stopped = once(capture, 'streamstopped');
      const mic = collect(capture.mic);
      let systemSamples = 0;
      capture.system.on('data', (chunk) => (systemSamples += chunk.samples.length));
      assert.deepEqual(await stopped, ['mic', 'microphone stream stopped: Connection terminated']);
      assert.equal(sampleCount(await mic), 5 * 160);
      const atMicEnd = systemSamples;
      await waitFor(() => systemSamples > atMicEnd + 5 * 160, 'system audio to go on');
      await capture.stop();
    }));

  it('restarts after a source stopped, when asked, and fills the gap with silence', () =>
    withFake('mic-comes-back', async (helper) => {
      const capture = await helper.capture({ restart: true });
      const seen = [];
      for (const name of ['streamstopped', 'restartfailed', 'restarted']) capture.on(name, (arg) => seen.push([name, arg]));
      const streams = [collect(capture.mic), collect(capture.system)];
      await once(capture, 'restarted');
      await delay(100);
      await capture.stop();
      assert.deepEqual(seen.map(([name]) => name), ['streamstopped', 'restartfailed', 'restarted']);
      assert.deepEqual(seen[1][1].errors, ['microphone: Connection refused', 'system audio: Connection refused']);
      assert.deepEqual(seen[2][1], { mic: true, system: true });
      const [mic, system] = await Promise.all(streams);
      const ends = [assertCovers(mic, []), assertCovers(system, [])];
      // The retry waits 2 s: that much silence on each channel, and the two still line up.
      for (const chunks of [mic, system]) {
        const silent = chunks.filter((c) => c.samples.every((s) => s === 0));
        assert.ok(sampleCount(silent) >= 1.9 * 16000, `${sampleCount(silent)} samples of silence`);
      }
      assert.ok(Math.abs(ends[0] - ends[1]) <= 0.2 * 16000, `channels end at ${ends[0]} and ${ends[1]}`);
    }));
});

describe('the two policies, with one channel nobody reads', () => {
  const policies = [
    {
      policy: 'backpressure',
      check(capture, drops) {
        // The helper is held: it reports the loss, nothing is dropped here.
        assert.equal(drops.length, 0);
        assert.ok(capture.mic.readableLength <= capture.mic.readableHighWaterMark);
      },
    },
    {
      policy: 'drop',
      check(capture, drops, system) {
        assert.ok(drops.length > 0);
        assert.ok(drops.every((d) => d.channel === 'mic'));
        assert.ok(sampleCount(system) > 3 * 16000, 'system audio went on meanwhile');
      },
    },
  ];
  for (const { policy, check } of policies) {
    it(`${policy}: bounded, commands go on, and every sample keeps its place`, () =>
      withFake('flood', async (helper) => {
        const capture = await helper.capture({ policy, bufferSeconds: 2, highWaterMark: 4 });
        assert.equal(capture.policy, policy);
        const drops = [];
        const lost = [];
        capture.on('drop', (drop) => drops.push(drop));
        capture.on('event', (event) => /ms of audio lost/.test(event.detail) && lost.push(event.detail));
        const system = [];
        capture.system.on('data', (chunk) => system.push(chunk));
        for (let i = 0; i < 5; i++) {
          assert.equal((await helper.devices()).length, 1);
          await delay(100);
          assert.ok(capture.mic.held <= 2 * 16000 + 16000, `${capture.mic.held} samples held`);
        }
        check(capture, drops, system);
        const mic = collect(capture.mic);
        await delay(300);
        await capture.stop();
        const micChunks = await mic;
        assertOnTimeLine(micChunks, 16000);
        assertOnTimeLine(system, 16000);
        assert.equal(assertCovers(micChunks, drops), capture.mic.next);
        assert.equal(assertCovers(system, []), capture.system.next);
        assert.equal(sampleCount(drops.map((d) => ({ samples: { length: d.samples } }))), capture.dropped.mic);
        if (policy === 'backpressure') assert.ok(lost.length > 0, 'the helper reported its loss');
      }));
  }
});

describe('failures', () => {
  it('rejects a start that no source survives with FatalError and the sources\' failures, and goes on', () =>
    withFake('fatal-start', async (helper) => {
      const failed = await helper.capture().then(() => null, (error) => error);
      assert.ok(failed instanceof FatalError && failed instanceof TavloError);
      assert.equal(failed.detail, 'start failed: no audio source available');
      assert.deepEqual(failed.errors, ['microphone: no input device available', 'system audio: no display available']);
      assert.equal((await helper.devices()).length, 1);
      assert.equal((await helper.quit()).code, 0);
    }));

  const broken = [
    { scenario: 'internal', type: FatalError, code: 1, signal: null },
    { scenario: 'dies', type: HelperDiedError, code: null, signal: 'SIGKILL' },
    { scenario: 'truncated', type: ProtocolError, code: 0, signal: null },
    { scenario: 'bad-frame', type: ProtocolError, code: 0, signal: null },
    { scenario: 'hang', type: HelperTimeoutError, code: null, signal: 'SIGKILL', options: { streamTimeout: 300 } },
  ];
  for (const { scenario, type, code, signal, options } of broken) {
    it(`fails the capture with ${type.name} when ${scenario}, and the helper ends`, () =>
      withFake(scenario, async (helper) => {
        const errors = [];
        helper.on('error', (error) => errors.push(error));
        const exited = exitOf(helper);
        const capture = await helper.capture(options);
        const ended = once(capture, 'end');
        const streams = [collect(capture.mic), collect(capture.system)];
        for (const stream of streams) await assert.rejects(stream, type);
        assert.ok((await ended)[0] instanceof type);
        await assert.rejects(capture.stop(), type);
        assert.deepEqual(await exited, [code, signal]);
        assert.equal(errors.length, 1);
        assert.ok(errors[0] instanceof type);
        await assert.rejects(helper.devices(), type);
      }));
  }

  it('leaves a capture on a hung helper within the deadline of stop', () =>
    withFake('hang', async (helper) => {
      const capture = await helper.capture({ streamTimeout: Infinity });
      capture.mic.resume();
      capture.system.resume();
      await waitFor(() => hung(helper.pid), 'the helper to hang');
      const exited = exitOf(helper);
      await assert.rejects(capture.stop({ timeout: 300 }), HelperTimeoutError);
      assert.deepEqual(await exited, [null, 'SIGKILL']);
    }));

  it('ends a channel nobody reads without an error nobody would catch', () =>
    withFake('dies', async (helper) => {
      const capture = await helper.capture();
      await assert.rejects(collect(capture.system), HelperDiedError);
      assert.equal((await helper.exited).signal, 'SIGKILL');
      assert.ok(capture.mic.destroyed);
    }));

  it('reports a line that is not an event and goes on', () =>
    withFake('bad-json', async (helper) => {
      const reported = once(helper, 'error');
      assert.equal((await helper.devices()).length, 1);
      const [error] = await reported;
      assert.ok(error instanceof ProtocolError);
      assert.match(error.message, /this is not an event/);
      assert.equal((await helper.audioSources())[0].bundleId, 'org.example.player');
    }));

  it('gives up on an answer after its deadline, and does not take the late answer for the next', () =>
    withFake('slow-answer', async (helper) => {
      await assert.rejects(helper.devices({ timeout: 300 }), HelperTimeoutError);
      const sources = await helper.audioSources({ timeout: 5000 });
      assert.equal(sources[0].bundleId, 'org.example.player');
    }));

  const lateStarts = [
    ['its deadline', () => ({ timeout: 300 }), HelperTimeoutError],
    ['an abort', () => ({ signal: AbortSignal.timeout(300) }), AbortError],
  ];
  for (const [what, options, type] of lateStarts) {
    it(`stops a capture whose start answered after ${what}, before the next one starts`, () =>
      withFake('slow-start', async (helper) => {
        await assert.rejects(helper.capture(options()), type);
        const capture = await helper.capture({ timeout: 5000 });
        assert.deepEqual(capture.sources, { mic: true, system: true });
        const mic = collect(capture.mic);
        await delay(100);
        await capture.stop();
        const chunks = await mic;
        assertCovers(chunks, []);
        assertOnTimeLine(chunks, 160);
      }));
  }

  const silent = [
    { scenario: 'no-ready', how: 'ends it by closing its input' },
    { scenario: 'deaf', how: 'kills it after the grace period' },
  ];
  for (const { scenario, how } of silent) {
    it(`times out a helper that never gets ready (${scenario}) and ${how}`, async () => {
      await assert.rejects(startFake(scenario, { timeout: 300 }), HelperTimeoutError);
      assert.equal(fakesRunning(), 0);
    });
  }

  it('rejects a program that cannot be started with HelperNotFoundError', async () => {
    const error = await Helper.start({ path: path.join(__dirname, 'no-such-program') }).catch((e) => e);
    assert.ok(error instanceof HelperNotFoundError && error instanceof HelperDiedError && error instanceof TavloError);
    assert.equal(error.cause.code, 'ENOENT');
  });
});

describe('aborts', () => {
  const calls = [
    ['Helper.start', 'no-ready', (_, signal) => startFake('no-ready', { signal })],
    ['devices', 'slow-answer', (helper, signal) => helper.devices({ signal })],
    ['capture', 'slow-start', (helper, signal) => helper.capture({ signal })],
  ];
  for (const [name, scenario, call] of calls) {
    it(`${name} rejects with AbortError when its signal fires, and at once when it has`, () =>
      withFake(scenario === 'no-ready' ? 'normal' : scenario, async (helper) => {
        const controller = new AbortController();
        const pending = call(helper, controller.signal);
        setTimeout(() => controller.abort(new Error('the user left')), 100);
        const error = await pending.catch((e) => e);
        assert.ok(error instanceof AbortError && error instanceof TavloError, String(error));
        assert.equal(error.cause.message, 'the user left');
        await assert.rejects(call(helper, AbortSignal.abort()), AbortError);
      }));
  }

  it('stop gives up waiting when its signal fires, and quit kills at once', () =>
    withFake('hang', async (helper) => {
      const capture = await helper.capture({ streamTimeout: Infinity });
      await waitFor(() => hung(helper.pid), 'the helper to hang');
      await assert.rejects(capture.stop({ signal: AbortSignal.timeout(100) }), AbortError);
      assert.deepEqual(await helper.quit({ timeout: 60_000, signal: AbortSignal.timeout(100) }), { code: null, signal: 'SIGKILL' });
    }));
});

describe('options', () => {
  const calls = [
    ['Helper.start', () => Helper.start({ path: process.execPath, signl: null })],
    ['devices', (helper) => helper.devices({ timout: 10 })],
    ['audioSources', (helper) => helper.audioSources({ signal: 'no' })],
    ['capture', (helper) => helper.capture({ bufferSecond: 1 })],
    ['capture', (helper) => helper.capture({ policy: 'newest' })],
    ['capture', (helper) => helper.capture('mic')],
    ['quit', (helper) => helper.quit({ grace: 1 })],
  ];
  for (const [name, call] of calls) {
    it(`${name} rejects ${call.toString().match(/\((\{.*\}|'.*')\)\]?$/)?.[1]} with UsageError`, () =>
      withFake('normal', async (helper) => {
        const error = await Promise.resolve().then(() => call(helper)).catch((e) => e);
        assert.ok(error instanceof UsageError, String(error));
        assert.ok(error instanceof TypeError && error instanceof TavloError);
        assert.equal(helper.run, null);
      }));
  }
});

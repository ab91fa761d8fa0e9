'use strict';

// The client against a scripted stand-in for the helper (fake-helper.js), for the error paths a
// real helper does not produce on demand.

const assert = require('node:assert/strict');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const { Helper, FatalError, HelperDiedError, ProtocolError, TimeoutError } = require('..');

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

// Everything a stream gives until it ends; rejects with the error that destroys it.
async function collect(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// The frame numbers the fake wrote into the samples, one per frame of 160 samples.
function frameNumbers(pcm) {
  const numbers = [];
  for (let offset = 0; offset < pcm.length; offset += 320) numbers.push(pcm.readInt16LE(offset));
  return numbers;
}

const consecutive = (numbers) => numbers.every((n, i) => n === i);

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

// Unlike events.once, not cut short by an 'error' event.
const exitOf = (helper) => new Promise((resolve) => helper.once('exit', (...status) => resolve(status)));

describe('a capture', () => {
  it('streams each channel in order and ends both streams on stop', () =>
    withFake('normal', async (helper) => {
      const capture = await helper.capture({ mic: 'fake', app: 'org.example.player' });
      assert.deepEqual(capture.sources, { mic: true, system: true });
      const mic = collect(capture.mic);
      const system = collect(capture.system);
      await delay(200);
      await assert.rejects(helper.capture(), /already running/);
      await capture.stop();
      for (const pcm of await Promise.all([mic, system])) {
        assert.ok(pcm.length >= 10 * 320, `${pcm.length} bytes`);
        assert.ok(consecutive(frameNumbers(pcm)));
      }
      assert.deepEqual(capture.dropped, { mic: 0, system: 0 });
      assert.deepEqual(await helper.quit(), { code: 0, signal: null });
    }));

  it('ends the stream of a channel that stops by itself, and the other goes on', () =>
    withFake('mic-stops', async (helper) => {
      const capture = await helper.capture();
      const stopped = once(capture, 'streamstopped');
      const mic = collect(capture.mic);
      let systemBytes = 0;
      capture.system.on('data', (chunk) => (systemBytes += chunk.length));
      assert.deepEqual(await stopped, ['mic', 'microphone stream stopped: Connection terminated']);
      assert.equal(frameNumbers(await mic).length, 5);
      const atMicEnd = systemBytes;
      await delay(200);
      assert.ok(systemBytes > atMicEnd + 5 * 320, `system audio went on: ${atMicEnd} then ${systemBytes}`);
      await capture.stop();
    }));

  it('drops what a channel nobody reads cannot hold, while the other channel and the commands go on', () =>
    withFake('flood', async (helper) => {
      const capture = await helper.capture({ bufferSeconds: 2 });
      const system = collect(capture.system);
      for (let i = 0; i < 5; i++) {
        assert.equal((await helper.devices()).length, 1);
        await delay(50);
      }
      assert.ok(capture.dropped.mic > 0);
      assert.ok(capture.mic.readableLength <= 2 * 32000, `${capture.mic.readableLength} bytes held`);
      await capture.stop();
      assert.equal(capture.dropped.system, 0);
      const held = await collect(capture.mic);
      assert.ok(held.length > 0 && held.length <= 2 * 32000);
      const seconds = (await system).length / 32000;
      assert.ok(seconds > 5, `${seconds} s of system audio`);
    }));
});

describe('failures', () => {
  it("rejects a start that no source survives with FatalError, and goes on", () =>
    withFake('fatal-start', async (helper) => {
      const failed = await helper.capture().then(() => null, (error) => error);
      assert.ok(failed instanceof FatalError);
      assert.equal(failed.detail, 'start failed: no audio source available');
      assert.equal((await helper.devices()).length, 1);
      assert.equal((await helper.quit()).code, 0);
    }));

  const broken = [
    { scenario: 'internal', type: FatalError, code: 1, signal: null },
    { scenario: 'dies', type: HelperDiedError, code: null, signal: 'SIGKILL' },
    { scenario: 'truncated', type: ProtocolError, code: 0, signal: null },
    { scenario: 'bad-frame', type: ProtocolError, code: 0, signal: null },
  ];
  for (const { scenario, type, code, signal } of broken) {
    it(`fails the capture with ${type.name} when ${scenario}, and the helper ends`, () =>
      withFake(scenario, async (helper) => {
        const errors = [];
        helper.on('error', (error) => errors.push(error));
        const exited = exitOf(helper);
        const capture = await helper.capture();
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
      await assert.rejects(helper.devices({ timeout: 300 }), TimeoutError);
      const sources = await helper.audioSources({ timeout: 5000 });
      assert.equal(sources[0].bundleId, 'org.example.player');
    }));

  it('stops a capture whose start answered after its deadline, before the next one starts', () =>
    withFake('slow-start', async (helper) => {
      await assert.rejects(helper.capture({ timeout: 300 }), TimeoutError);
      const capture = await helper.capture({ timeout: 5000 });
      assert.deepEqual(capture.sources, { mic: true, system: true });
      const mic = collect(capture.mic);
      await delay(100);
      await capture.stop();
      assert.ok(consecutive(frameNumbers(await mic)));
    }));

  const silent = [
    { scenario: 'no-ready', how: 'ends it by closing its input' },
    { scenario: 'deaf', how: 'kills it after the grace period' },
  ];
  for (const { scenario, how } of silent) {
    it(`times out a helper that never gets ready (${scenario}) and ${how}`, async () => {
      await assert.rejects(startFake(scenario, { timeout: 300 }), TimeoutError);
      assert.equal(fakesRunning(), 0);
    });
  }

  it('rejects a program that cannot be started with HelperDiedError', async () => {
    await assert.rejects(Helper.start({ path: path.join(__dirname, 'no-such-program') }), HelperDiedError);
  });
});

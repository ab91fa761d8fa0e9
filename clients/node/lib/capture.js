'use strict';

const { EventEmitter } = require('node:events');
const os = require('node:os');
const { Readable } = require('node:stream');
const { FatalError, HelperTimeoutError } = require('./errors');

const SAMPLES_PER_MS = 16;
// Silence that fills a gap goes out in pieces no longer than the helper's longest frame (1 s).
const MAX_CHUNK_SAMPLES = 16000;
// After a restart that failed, or came back without a source it had.
const RETRY_MS = 2000;
const PARTIAL_RETRIES = 3;

const littleEndian = os.endianness() === 'LE';

// A frame's payload as samples of their own: a copy, so that a chunk kept by the host does not pin
// the whole read from the pipe, and aligned as an Int16Array needs.
function samplesOf(pcm) {
  const samples = new Int16Array(pcm.length / 2);
  if (littleEndian) Buffer.from(samples.buffer).set(pcm);
  else for (let i = 0; i < samples.length; i++) samples[i] = pcm.readInt16LE(i * 2);
  return samples;
}

const delay = (ms, wake) => new Promise((resolve) => {
  const timer = setTimeout(resolve, ms);
  wake.push(() => {
    clearTimeout(timer);
    resolve();
  });
});

// One channel's audio as chunks { channel, index, samples }: `index` is the place of the first
// sample on the time line (samples since the moment of `capturing`), `samples` an Int16Array.
// Its buffer is bounded twice, by the stream's highWaterMark (chunks) and by `limit` (samples);
// what happens at the bound is the capture's policy.
class ChannelStream extends Readable {
  constructor(capture, channel, { policy, limit, highWaterMark }) {
    super({ objectMode: true, highWaterMark });
    this.capture = capture;
    this.channel = channel;
    this.policy = policy;
    this.limit = limit;
    this.held = 0; // samples in the buffer
    this.next = 0; // index of the next sample to arrive
    this.trim = 0; // samples of a new run that overlap what came before
    this.dropped = 0; // samples
    this.full = false;
    this.finished = false;
  }

  _read() {}

  // Chunks leave the buffer only through read(), also in flowing mode: what it hands out no longer
  // counts against the bound.
  read(n) {
    const chunk = super.read(n);
    if (chunk) {
      this.held -= chunk.samples.length;
      if (this.full && !this.atBound()) {
        this.full = false;
        this.capture.helper.reconsiderFlow();
      }
    }
    return chunk;
  }

  atBound() {
    return this.held >= this.limit || this.readableLength >= this.readableHighWaterMark;
  }

  // Audio that follows on from what came before; `settling` takes it whatever the bound, since the
  // run is over and what is left of it is bounded.
  append(samples, settling = false) {
    if (this.trim > 0) {
      const cut = Math.min(this.trim, samples.length);
      this.trim -= cut;
      samples = samples.subarray(cut);
      if (samples.length === 0) return;
    }
    const index = this.next;
    this.next += samples.length;
    if (this.finished || this.destroyed) return;
    if (this.policy === 'drop' && !settling && this.held > 0 && this.wouldOverflow(samples.length)) {
      this.dropped += samples.length;
      this.capture.emit('drop', { channel: this.channel, index, samples: samples.length });
      return;
    }
    const before = this.readableLength;
    this.push({ channel: this.channel, index, samples });
    // A chunk handed straight to a 'data' listener never enters the buffer.
    if (this.readableLength > before) this.held += samples.length;
    if (this.policy === 'backpressure' && !settling && !this.full && this.atBound()) {
      this.full = true;
      this.capture.helper.holdFrames();
    }
  }

  wouldOverflow(samples) {
    return this.held + samples > this.limit || this.readableLength >= this.readableHighWaterMark;
  }

  // Silence up to `index` on the time line, or the overlap to cut from what comes next.
  fillTo(index) {
    while (this.next < index) this.append(new Int16Array(Math.min(index - this.next, MAX_CHUNK_SAMPLES)), true);
    if (this.next > index) this.trim = this.next - index;
  }

  finish() {
    if (this.finished || this.destroyed) return;
    this.finished = true;
    this.full = false;
    this.push(null);
  }

  // A channel nobody reads has no 'error' listener, and an error there would bring the host
  // down: such a stream is destroyed without one (a later read sees a premature close).
  fail(error) {
    if (this.finished || this.destroyed) return;
    this.finished = true;
    this.full = false;
    this.destroy(this.listenerCount('error') > 0 ? error : undefined);
  }
}

const CHANNELS = ['mic', 'system'];

// A capture, from "start" to "stopped": one run of the helper, or several when `restart` brings
// it back after a source stopped by itself. Events:
//   'event' (object)            every event the helper sends while the capture is on
//   'streamstopped' (channel, detail)
//                               a source stopped by itself; without `restart` its stream ends
//   'drop' ({channel, index, samples})
//                               the drop policy dropped a span of a channel nobody read in time
//   'restarted' ({mic, system}) a restart is running, with these sources
//   'restartfailed' (error)     a restart did not start; another follows in 2 s
//   'end' (error or null)       the capture is over and both streams have ended
class Capture extends EventEmitter {
  constructor(helper, { mic, app, policy, limit, highWaterMark, restart, streamTimeout, timeout }) {
    super();
    this.helper = helper;
    this.request = { mic, app };
    this.restart = restart;
    this.streamTimeout = streamTimeout;
    this.timeout = timeout;
    this.policy = policy;
    this.mic = new ChannelStream(this, 'mic', { policy, limit, highWaterMark });
    this.system = new ChannelStream(this, 'system', { policy, limit, highWaterMark });
    this.sources = { mic: false, system: false };
    this.startErrors = [];
    this.capturingAt = null;
    this.wanted = { mic: false, system: false };
    this.live = { mic: false, system: false };
    this.runs = 0;
    this.partialTries = 0;
    this.restarting = false;
    this.settled = null;
    this.stoppedAt = null;
    this.state = 'starting'; // 'running', 'restarting', 'settling', 'ended'
    this.startPending = true;
    this.early = [];
    this.lostWhileStarting = [];
    this.stopWanted = false;
    this.stopping = null;
    this.wake = [];
    this.error = null;
    this.ended = new Promise((resolve) => {
      this.resolveEnded = resolve;
    });
  }

  // Samples dropped per channel by the drop policy.
  get dropped() {
    return { mic: this.mic.dropped, system: this.system.dropped };
  }

  // Asks the helper to stop and resolves once both streams have ended. Rejects with the error
  // that ended the capture, if one did (the helper died, a fatal error, a broken frame stream).
  async stop({ timeout = this.timeout, signal } = {}) {
    this.stopWanted = true;
    for (const wake of this.wake.splice(0)) wake();
    if (this.state === 'running' && !this.stopping) this.stopping = this.stopRun(timeout);
    await this.helper.wait(this.ended, { timeout, signal, what: 'the end of the capture' });
    if (this.error) throw this.error;
  }

  // Called by the helper.

  // Whether no frame for a while means the helper is stuck.
  expectsFrames() {
    return this.state === 'running' && (this.live.mic || this.live.system);
  }

  // Whether the helper should stop reading its stdout for now.
  wantsHold() {
    return this.state !== 'settling' && (this.mic.full || this.system.full);
  }

  frame(channel, pcm) {
    this.deliver(channel, samplesOf(pcm));
  }

  deliver(channel, samples) {
    if (this.startPending) this.early.push([channel, samples]);
    else (channel === 1 ? this.mic : this.system).append(samples, this.state === 'settling');
  }

  // The answer to a "start" of this capture's, in time.
  started(detail, now) {
    const match = /^capturing mic=(true|false) system=(true|false)$/.exec(detail);
    const sources = { mic: match?.[1] === 'true', system: match?.[2] === 'true' };
    this.sources = sources;
    this.runs++;
    if (this.runs === 1) {
      this.capturingAt = now;
      this.wanted = { ...sources };
      for (const name of CHANNELS) if (!sources[name]) this[name].finish();
    } else {
      const offset = Math.round((now - this.capturingAt) * SAMPLES_PER_MS);
      for (const name of CHANNELS) if (this.wanted[name] && sources[name]) this[name].fillTo(offset);
    }
    this.live = { ...sources };
    this.startPending = false;
    this.state = 'running';
    for (const [channel, samples] of this.early.splice(0)) this.deliver(channel, samples);
    this.helper.reconsiderFlow();
    for (const [name, detail] of this.lostWhileStarting.splice(0)) {
      if (this.sources[name]) this.streamStopped(name, detail);
    }
  }

  startFailed() {
    this.startPending = false;
    this.early = [];
    this.lostWhileStarting = [];
  }

  // A restart's "start" goes out: what comes from now on belongs to the new run.
  starting() {
    this.startPending = true;
  }

  event(event) {
    this.emit('event', event);
    const detail = typeof event.detail === 'string' ? event.detail : '';
    if (event.event === 'error') {
      const name = detail.startsWith('microphone stream stopped')
        ? 'mic'
        : detail.startsWith('system audio stream stopped') ? 'system' : null;
      // One that comes before the answer to a restart's "start" counts once that run is on.
      if (name && this.startPending) this.lostWhileStarting.push([name, detail]);
      else if (name) this.streamStopped(name, detail);
    } else if (event.event === 'ready' && detail === 'stopped' && this.state === 'running') {
      this.settle().then(() => this.end(null));
    }
  }

  streamStopped(name, detail) {
    this.live[name] = false;
    this.emit('streamstopped', name, detail);
    if (!this.restart) {
      this.helper.afterReading(() => this[name].finish());
    } else if (!this.restarting && this.state === 'running' && !this.stopWanted) {
      this.restartRun();
    }
  }

  // The frames written before "stopped" can still be in the pipe when it is read: they are taken
  // for a while of reading before the streams end. Both policies take them whatever the bound,
  // since the run is over and what is left of it is bounded.
  settle() {
    if (!this.settled) {
      this.state = 'settling';
      this.stoppedAt = this.helper.now();
      this.helper.reconsiderFlow();
      this.settled = new Promise((resolve) => this.helper.afterReading(resolve));
    }
    return this.settled;
  }

  async stopRun(timeout) {
    try {
      await this.helper.stopRun(timeout);
    } catch (error) {
      this.giveUp(error);
      return;
    }
    await this.settle();
    this.end(null);
  }

  // Stops the run and starts another with the same sources, until one starts or the host stops
  // the capture; the streams go on, with silence for the time in between.
  async restartRun() {
    this.restarting = true;
    try {
      for (;;) {
        this.state = 'restarting';
        await this.helper.stopRun(this.timeout);
        await new Promise((resolve) => this.helper.afterReading(resolve));
        for (;;) {
          if (this.stopWanted || this.state === 'ended') return this.restartStopped();
          try {
            await this.helper.startRun(this, { timeout: this.timeout });
            break;
          } catch (error) {
            if (!(error instanceof FatalError)) throw error;
            this.emit('restartfailed', error);
            await delay(RETRY_MS, this.wake);
          }
        }
        this.emit('restarted', { ...this.sources });
        const missing = CHANNELS.some((name) => this.wanted[name] && !this.sources[name]);
        let again = false;
        if (missing && this.partialTries < PARTIAL_RETRIES) {
          this.partialTries++;
          again = true;
          await delay(RETRY_MS, this.wake);
        } else {
          this.partialTries = 0;
        }
        if (this.stopWanted || this.state !== 'running') return this.restartStopped();
        // Lost again while it started: its event came before this run was running.
        if (!again && !CHANNELS.some((name) => this.sources[name] && !this.live[name])) return undefined;
      }
    } catch (error) {
      this.giveUp(error);
    } finally {
      this.restarting = false;
    }
    return undefined;
  }

  restartStopped() {
    if (this.state === 'running') {
      this.stopping ??= this.stopRun(this.timeout);
    } else if (this.state === 'restarting') {
      this.stoppedAt = this.helper.now();
      this.end(null);
    }
  }

  // A helper that does not answer in time is stuck: the session ends with the error.
  giveUp(error) {
    if (error instanceof HelperTimeoutError) this.helper.fail(error);
    this.end(this.helper.failure ?? error);
  }

  // The helper's stdout has ended: a capture that got its "stopped" needs no more settling.
  closed(error) {
    this.end(this.state === 'settling' ? null : error);
  }

  end(error) {
    if (this.state === 'ended') return;
    this.state = 'ended';
    this.error = error;
    for (const wake of this.wake.splice(0)) wake();
    const endAt = Math.round(((this.stoppedAt ?? this.helper.now()) - (this.capturingAt ?? 0)) * SAMPLES_PER_MS);
    for (const name of CHANNELS) {
      const stream = this[name];
      if (error) {
        stream.fail(error);
      } else {
        // A channel that a restart has not brought back is silence to the end.
        if (this.restart && this.wanted[name] && !this.live[name]) stream.fillTo(endAt);
        stream.finish();
      }
    }
    this.helper.runEnded(this);
    this.resolveEnded();
    this.emit('end', error);
  }
}

module.exports = { Capture, ChannelStream, CHANNELS };

'use strict';

const { EventEmitter } = require('node:events');
const { Readable } = require('node:stream');

// Frames written before an event can still sit in the stdout pipe when the event is read from
// stderr, so a channel's stream ends this long after the event that ends it.
const SETTLE_MS = 100;

// One channel's audio: 16 kHz mono s16le Buffers. The helper's stdout is read whatever the
// consumer does, so a stream that is not read fills up to `limit` bytes; chunks beyond that are
// dropped whole and counted in `dropped` (bytes), and the helper never waits for this stream.
class ChannelStream extends Readable {
  constructor(limit) {
    super();
    this.limit = limit;
    this.dropped = 0;
    this.finished = false;
  }

  _read() {}

  offer(pcm) {
    if (this.finished || this.destroyed) return;
    if (this.readableLength + pcm.length > this.limit) {
      this.dropped += pcm.length;
      return;
    }
    this.push(pcm);
  }

  finish() {
    if (this.finished || this.destroyed) return;
    this.finished = true;
    this.push(null);
  }

  // A channel nobody reads has no 'error' listener, and an error there would bring the host
  // down: such a stream is destroyed without one (a later read sees a premature close).
  fail(error) {
    if (this.finished || this.destroyed) return;
    this.finished = true;
    this.destroy(this.listenerCount('error') > 0 ? error : undefined);
  }
}

// One capture run, from "start" to "stopped". Events:
//   'event' (object)           every event the helper sends while the run is on
//   'streamstopped' (channel, detail)
//                              the microphone ('mic') or system audio ('system') stopped by
//                              itself; that channel's stream ends, the other goes on
//   'end' (error or null)      the run is over and both streams have ended
class Capture extends EventEmitter {
  constructor(helper, limit) {
    super();
    this.helper = helper;
    this.mic = new ChannelStream(limit);
    this.system = new ChannelStream(limit);
    this.sources = { mic: false, system: false };
    this.startErrors = [];
    this.state = 'starting'; // 'running', 'settling' (after "stopped"), 'ended'
    this.error = null;
    this.stopping = null;
    this.ended = new Promise((resolve) => {
      this.resolveEnded = resolve;
    });
  }

  // Bytes dropped per channel because its stream was not read fast enough.
  get dropped() {
    return { mic: this.mic.dropped, system: this.system.dropped };
  }

  // Asks the helper to stop and resolves once both streams have ended. Rejects with the error
  // that ended the run, if one did (the helper died, a fatal error, a broken frame stream).
  async stop({ timeout = this.helper.timeout } = {}) {
    if (this.state === 'running' && !this.stopping) {
      this.stopping = this.helper.stopRun(timeout);
    }
    if (this.stopping) await this.stopping;
    await this.ended;
    if (this.error) throw this.error;
  }

  // Called by the helper.

  started(detail) {
    if (this.state !== 'starting') return; // an answer that came after its deadline
    const match = /^capturing mic=(true|false) system=(true|false)$/.exec(detail);
    this.sources = { mic: match?.[1] === 'true', system: match?.[2] === 'true' };
    this.state = 'running';
    if (!this.sources.mic) this.mic.finish();
    if (!this.sources.system) this.system.finish();
  }

  frame(channel, pcm) {
    (channel === 1 ? this.mic : this.system).offer(pcm);
  }

  event(event) {
    this.emit('event', event);
    const detail = typeof event.detail === 'string' ? event.detail : '';
    if (event.event === 'error') {
      const channel = detail.startsWith('microphone stream stopped')
        ? 'mic'
        : detail.startsWith('system audio stream stopped') ? 'system' : null;
      if (channel) {
        setTimeout(() => this[channel].finish(), SETTLE_MS);
        this.emit('streamstopped', channel, detail);
      }
    } else if (event.event === 'ready' && detail === 'stopped' && this.state === 'running') {
      this.state = 'settling';
      setTimeout(() => this.end(null), SETTLE_MS);
    }
  }

  // The helper's stdout has ended: a run that got its "stopped" needs no more settling.
  closed(error) {
    if (this.state === 'settling') this.end(null);
    else this.end(error);
  }

  end(error) {
    if (this.state === 'ended') return;
    this.state = 'ended';
    this.error = error;
    for (const stream of [this.mic, this.system]) {
      if (error) stream.fail(error);
      else stream.finish();
    }
    this.helper.runEnded(this);
    this.resolveEnded();
    this.emit('end', error);
  }
}

module.exports = { Capture, ChannelStream };

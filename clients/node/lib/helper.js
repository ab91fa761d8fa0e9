'use strict';

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const { Capture } = require('./capture');
const { FatalError, HelperDiedError, ProtocolError, TimeoutError } = require('./errors');
const { FrameDemuxer } = require('./frames');

// The helper answers every command within 6 s, whatever the audio server does.
const DEFAULT_TIMEOUT_MS = 10_000;
const QUIT_GRACE_MS = 3_000;
const BYTES_PER_SECOND = 32_000;
const DEFAULT_BUFFER_SECONDS = 10;
const bytesOf = (seconds) => Math.round(seconds * BYTES_PER_SECOND);

// Helpers still running when this process exits are killed, so none outlives its host.
const running = new Set();
process.on('exit', () => {
  for (const helper of running) helper.child.kill('SIGKILL');
});

// "%", "=", spaces, control characters and every byte of a non-ASCII character as %XX, so that a
// value with a space in it is not cut in two.
function percentEncode(value) {
  let out = '';
  for (const byte of Buffer.from(String(value), 'utf8')) {
    const plain = byte > 0x20 && byte < 0x7f && byte !== 0x25 && byte !== 0x3d;
    out += plain ? String.fromCharCode(byte) : '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

function deadline(promise, timeout, what) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new TimeoutError(`no ${what} within ${timeout} ms`)), timeout);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Each command's answer among the events: { value } or { error } for the answer, undefined for any
// other event.
const answers = {
  idle: (event) => (event.event === 'ready' && event.detail === 'idle' ? { value: true } : undefined),
  stopped: (event) => (event.event === 'ready' && event.detail === 'stopped' ? { value: true } : undefined),
  devices: (event) => (event.event === 'devices' ? { value: event.devices } : undefined),
  audiosources: (event) => (event.event === 'audiosources' ? { value: event.sources } : undefined),
};

// The sources' failures come first, then the outcome.
const startAnswer = (capture) => (event) => {
  const detail = String(event.detail);
  if (event.event === 'error') {
    capture.startErrors.push(detail);
  } else if (event.event === 'fatal') {
    return { error: new FatalError(detail) };
  } else if (event.event === 'ready' && detail.startsWith('capturing ')) {
    // At once: the events right behind this one belong to the run.
    capture.started(detail);
    return { value: capture };
  } else if (event.event === 'ready') {
    return { error: new ProtocolError(`unexpected answer to start: ${detail}`) };
  }
  return undefined;
};

function startCommand({ mic, app } = {}) {
  let line = 'start';
  if (mic) line += ' mic=' + percentEncode(mic);
  if (app) line += ' app=' + percentEncode(app);
  return line;
}

// A running TavloDodurod process. Events:
//   'event' (object)        every status event, as parsed
//   'exit' (code, signal)   the process has ended and its output has been read to the end
//   'error' (error)         a ProtocolError for a line that is not an event (the session goes
//                           on), or what ended the session unexpectedly (FatalError,
//                           HelperDiedError, ProtocolError). Only emitted while someone listens:
//                           the same errors also reject the pending calls and fail the capture.
class Helper extends EventEmitter {
  // Starts the helper and resolves once it is ready ("ready" "idle").
  static async start({
    path = process.env.TAVLO_HELPER || 'TavloDodurod',
    args = [],
    env = process.env,
    timeout = DEFAULT_TIMEOUT_MS,
    bufferSeconds = DEFAULT_BUFFER_SECONDS,
  } = {}) {
    const helper = new Helper(path, args, env, timeout, bufferSeconds);
    try {
      await helper.ready;
    } catch (error) {
      await helper.quit();
      throw error;
    }
    return helper;
  }

  constructor(path, args, env, timeout, bufferSeconds) {
    super();
    this.timeout = timeout;
    this.bufferSeconds = bufferSeconds;
    this.waiters = [];
    this.run = null;
    this.failure = null;
    this.quitting = false;
    this.exitStatus = null;
    this.strayLines = [];
    this.exited = new Promise((resolve) => {
      this.resolveExited = resolve;
    });
    this.demuxer = new FrameDemuxer((channel, pcm) => this.run?.frame(channel, pcm));

    // Its own process group: Ctrl-C in a terminal reaches the host alone, which then stops the
    // helper in order.
    this.child = spawn(path, args, { env, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    running.add(this);
    this.child.stdin.on('error', () => {}); // a dead helper is reported by 'close'
    this.child.on('error', (error) => {
      if (this.child.pid !== undefined) return;
      this.fail(new HelperDiedError(`cannot start ${path}: ${error.message}`, { cause: error }));
    });
    this.child.stdout.on('data', (chunk) => this.onFrames(chunk));
    this.child.stdout.on('end', () => {
      if (this.demuxer.partial === 0 || this.demuxer.broken || this.quitting) return;
      this.fail(new ProtocolError(`stdout ended inside a frame (${this.demuxer.partial} bytes)`));
    });
    let text = Buffer.alloc(0);
    this.child.stderr.on('data', (chunk) => {
      text = Buffer.concat([text, chunk]);
      for (let end = text.indexOf(10); end >= 0; end = text.indexOf(10)) {
        this.onLine(text.subarray(0, end).toString('utf8'));
        text = text.subarray(end + 1);
      }
    });
    this.child.on('close', (code, signal) => this.onClose(code, signal));

    this.ready = this.expect('start-up', answers.idle, timeout);
  }

  get pid() {
    return this.child.pid;
  }

  // The audio input devices: [{uid, name, isDefault}].
  devices({ timeout = this.timeout } = {}) {
    return this.request('devices', answers.devices, timeout);
  }

  // Applications that can be a system-audio source: [{bundleId, name, hasAudio}], sorted by name.
  audioSources({ timeout = this.timeout } = {}) {
    return this.request('audiosources', answers.audiosources, timeout);
  }

  // Starts capturing the microphone `mic` (a device UID; the default input when absent) and the
  // system audio (one application's, by bundle identifier `app`, or all of it). Resolves with the
  // Capture once the helper reports that at least one source runs; rejects with FatalError when
  // none does. `bufferSeconds` bounds each channel's unread audio (see ChannelStream).
  async capture({ mic, app, timeout = this.timeout, bufferSeconds } = {}) {
    if (this.run?.stopping) await deadline(this.run.ended, timeout, 'end of the capture before');
    if (this.run) throw new Error('a capture is already running: stop it first');
    const capture = new Capture(this, bytesOf(bufferSeconds ?? this.bufferSeconds));
    // Frames may come before the answer, so the run takes them from the moment "start" is sent.
    this.run = capture;
    const lateAnswer = (outcome) => {
      // Too late for the caller: a run that did start is stopped again.
      if (outcome.error) capture.end(null);
      else this.stopRun(timeout).catch(() => {});
    };
    try {
      return await this.request(startCommand({ mic, app }), startAnswer(capture), timeout, lateAnswer);
    } catch (error) {
      // Until a late answer settles it, the next capture waits for this one.
      if (error instanceof TimeoutError) capture.stopping = capture.ended;
      else capture.end(null);
      throw error;
    }
  }

  stopRun(timeout) {
    return this.request('stop', answers.stopped, timeout);
  }

  // Sends "quit", closes stdin and waits for the process to end; kills it if it has not ended
  // within `timeout`. Resolves with {code, signal}; never rejects.
  async quit({ timeout = QUIT_GRACE_MS } = {}) {
    if (!this.exitStatus) {
      this.shutDown();
      const timer = setTimeout(() => this.child.kill('SIGKILL'), timeout);
      await this.exited;
      clearTimeout(timer);
    }
    return this.exitStatus;
  }

  // Sends `line` and resolves with the answer that `accepts` picks out of the events that follow.
  request(line, accepts, timeout, onLate) {
    if (this.failure) return Promise.reject(this.failure);
    if (this.quitting) return Promise.reject(new HelperDiedError('the helper has been told to quit'));
    const answer = this.expect(line.split(' ')[0], accepts, timeout, onLate);
    this.child.stdin.write(line + '\n');
    return answer;
  }

  // Waiters answer in the order their commands were sent, as the helper answers them. One whose
  // caller gave up stays in line, so that its late answer is not taken for the next one's.
  expect(what, accepts, timeout, onLate) {
    return new Promise((resolve, reject) => {
      const waiter = { accepts, resolve, reject, settled: false, onLate };
      waiter.timer = setTimeout(() => {
        waiter.settled = true;
        reject(new TimeoutError(`no answer to ${what} within ${timeout} ms`));
      }, timeout);
      this.waiters.push(waiter);
    });
  }

  onLine(line) {
    if (line.length === 0) return;
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      event = null;
    }
    if (event === null || typeof event !== 'object' || typeof event.event !== 'string') {
      this.strayLines = [...this.strayLines.slice(-4), line];
      this.report(new ProtocolError(`not an event: ${line.slice(0, 200)}`));
      return;
    }
    this.emit('event', event);
    if (event.event === 'fatal' && !String(event.detail).startsWith('start failed')) {
      this.fail(new FatalError(String(event.detail)));
      return;
    }
    const waiter = this.waiters[0];
    const outcome = waiter?.accepts(event);
    if (outcome) {
      this.waiters.shift();
      clearTimeout(waiter.timer);
      if (!waiter.settled) {
        waiter.settled = true;
        if (outcome.error) waiter.reject(outcome.error);
        else waiter.resolve(outcome.value);
      } else {
        waiter.onLate?.(outcome);
      }
    }
    if (this.run && this.run.state !== 'starting') this.run.event(event);
  }

  onFrames(chunk) {
    if (this.demuxer.broken) return;
    try {
      this.demuxer.feed(chunk);
    } catch (error) {
      this.fail(error);
    }
  }

  onClose(code, signal) {
    running.delete(this);
    this.exitStatus = { code, signal };
    if (!this.failure && !this.quitting) {
      const stray = this.strayLines.length ? `: ${this.strayLines.join(' / ')}` : '';
      this.fail(new HelperDiedError(`the helper exited (code ${code}, signal ${signal})${stray}`, this.exitStatus));
    }
    const error = this.failure ?? new HelperDiedError('the helper has quit', this.exitStatus);
    this.rejectWaiters(error);
    this.run?.closed(error);
    this.resolveExited(this.exitStatus);
    this.emit('exit', code, signal);
  }

  // Ends the session: every pending call and the capture fail with `error`, the helper is asked
  // to quit and killed if it does not.
  fail(error) {
    if (this.failure) return;
    this.failure = error;
    this.rejectWaiters(error);
    this.run?.end(error);
    this.report(error);
    if (!this.exitStatus) {
      this.shutDown();
      setTimeout(() => this.child.kill('SIGKILL'), QUIT_GRACE_MS).unref();
    }
  }

  rejectWaiters(error) {
    for (const waiter of this.waiters.splice(0)) {
      clearTimeout(waiter.timer);
      if (!waiter.settled) {
        waiter.settled = true;
        waiter.reject(error);
      }
    }
  }

  shutDown() {
    if (this.quitting) return;
    this.quitting = true;
    if (this.child.stdin.writable) this.child.stdin.end('quit\n');
  }

  report(error) {
    if (this.listenerCount('error') > 0) this.emit('error', error);
  }

  runEnded(capture) {
    if (this.run === capture) this.run = null;
  }
}

if (Symbol.asyncDispose) {
  Helper.prototype[Symbol.asyncDispose] = function dispose() {
    return this.quit();
  };
  Capture.prototype[Symbol.asyncDispose] = function dispose() {
    return this.stop().catch(() => {});
  };
}

module.exports = { Helper, percentEncode, startCommand };

'use strict';

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const { performance } = require('node:perf_hooks');
const { Capture } = require('./capture');
const {
  AbortError, AlreadyCapturingError, FatalError, HelperDiedError, HelperNotFoundError, HelperTimeoutError,
  ProtocolError,
} = require('./errors');
const { FrameDemuxer } = require('./frames');
const { checkOptions } = require('./options');

// The helper answers every command within 6 s, whatever the audio server does.
const DEFAULT_TIMEOUT_MS = 10_000;
const QUIT_GRACE_MS = 3_000;
// A capturing helper writes 16000 samples a second of each channel, silence included; a server
// that stalls is caught up on within its record backlog of 8 s.
const DEFAULT_STREAM_TIMEOUT_MS = 10_000;
const DEFAULT_BUFFER_SECONDS = 2;
const DEFAULT_HIGH_WATER_MARK = 16;
// Frames written before an event can still sit in the stdout pipe when the event is read from
// stderr: what ends on the strength of an event waits this long of reading first.
const SETTLE_MS = 100;
const STDERR_TAIL = 5;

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

function startCommand({ mic, app } = {}) {
  let line = 'start';
  if (mic) line += ' mic=' + percentEncode(mic);
  if (app) line += ' app=' + percentEncode(app);
  return line;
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
const startAnswer = (capture, now) => {
  const errors = [];
  return (event) => {
    const detail = String(event.detail);
    if (event.event === 'error') {
      errors.push(detail);
    } else if (event.event === 'fatal') {
      capture.startFailed();
      return { error: new FatalError(detail, errors) };
    } else if (event.event === 'ready' && detail.startsWith('capturing ')) {
      // At once: the frames and events right behind this one belong to the run.
      if (capture.runs === 0) capture.startErrors = errors;
      capture.started(detail, now());
      return { value: capture };
    } else if (event.event === 'ready') {
      capture.startFailed();
      return { error: new ProtocolError(`unexpected answer to start: ${detail}`) };
    }
    return undefined;
  };
};

const abortOf = (signal) => new AbortError(signal.reason);

const helperOptions = {
  path: 'string', args: 'strings', env: 'object', timeout: 'milliseconds', signal: 'signal',
};
const waitOptions = { timeout: 'milliseconds', signal: 'signal' };
const captureOptions = {
  mic: 'string',
  app: 'string',
  timeout: 'milliseconds',
  signal: 'signal',
  policy: 'policy',
  bufferSeconds: 'positive',
  highWaterMark: 'count',
  restart: 'boolean',
  streamTimeout: 'milliseconds',
};

// A running TavloDodurod process. Events:
//   'event' (object)        every status event, as parsed
//   'exit' (code, signal)   the process has ended and its output has been read to the end
//   'error' (error)         a ProtocolError for a line that is not an event (the session goes
//                           on), or what ended the session unexpectedly (FatalError,
//                           HelperDiedError, ProtocolError, HelperTimeoutError). Only emitted while
//                           someone listens: the same errors also reject the pending calls and
//                           fail the capture.
class Helper extends EventEmitter {
  // Starts the helper and resolves once it is ready ("ready" "idle").
  static async start(options) {
    const {
      path = process.env.TAVLO_HELPER || 'TavloDodurod',
      args = [],
      env = process.env,
      timeout = DEFAULT_TIMEOUT_MS,
      signal,
    } = checkOptions('Helper.start', options, helperOptions);
    if (signal?.aborted) throw abortOf(signal);
    const helper = new Helper(path, args, env, timeout, signal);
    try {
      await helper.ready;
    } catch (error) {
      await helper.quit();
      throw error;
    }
    return helper;
  }

  constructor(path, args, env, timeout, signal) {
    super();
    this.timeout = timeout;
    this.waiters = [];
    this.run = null;
    this.failure = null;
    this.quitting = false;
    this.exitStatus = null;
    this.strayLines = [];
    this.held = false;
    this.flowScheduled = false;
    this.settlers = new Set();
    this.frameTimer = null;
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
      this.fail(new HelperNotFoundError(`cannot start ${path}: ${error.message}`, { cause: error }));
    });
    this.child.stdout.on('data', (chunk) => this.onFrames(chunk));
    this.child.stdout.on('end', () => {
      // Nothing more comes: what is held is taken now, whatever the readers' bounds.
      this.demuxer.held = false;
      this.onFrames(Buffer.alloc(0));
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

    this.ready = this.expect('start-up', answers.idle, { timeout, signal });
  }

  get pid() {
    return this.child.pid;
  }

  // The host's monotonic clock, in milliseconds (performance.now()).
  now() {
    return performance.now();
  }

  // The audio input devices: [{uid, name, isDefault}].
  devices(options) {
    const { timeout = this.timeout, signal } = checkOptions('devices', options, waitOptions);
    return this.request('devices', answers.devices, { timeout, signal });
  }

  // Applications that can be a system-audio source: [{bundleId, name, hasAudio}], sorted by name.
  audioSources(options) {
    const { timeout = this.timeout, signal } = checkOptions('audioSources', options, waitOptions);
    return this.request('audiosources', answers.audiosources, { timeout, signal });
  }

  // Starts capturing the microphone `mic` (a device UID; the default input when absent) and the
  // system audio (one application's, by bundle identifier `app`, or all of it). Resolves with the
  // Capture once the helper reports that at least one source runs; rejects with FatalError when
  // none does.
  async capture(options) {
    const {
      mic,
      app,
      timeout = this.timeout,
      signal,
      policy = 'backpressure',
      bufferSeconds = DEFAULT_BUFFER_SECONDS,
      highWaterMark = DEFAULT_HIGH_WATER_MARK,
      restart = false,
      streamTimeout = DEFAULT_STREAM_TIMEOUT_MS,
    } = checkOptions('capture', options, captureOptions);
    if (this.run?.stopping) await this.wait(this.run.ended, { timeout, signal, what: 'the end of the capture before' });
    if (this.run) throw new AlreadyCapturingError('a capture is already running: stop it first');
    const limit = Math.max(1, Math.round(bufferSeconds * 16000));
    const capture = new Capture(this, {
      mic, app, policy, limit, highWaterMark, restart, streamTimeout, timeout,
    });
    // Frames may come before the answer, so the run takes them from the moment "start" is sent.
    this.run = capture;
    const late = (outcome) => {
      // Too late for the caller: a run that did start is stopped again.
      if (outcome.error) {
        capture.end(null);
      } else {
        capture.stopWanted = true;
        capture.stopRun(timeout);
      }
    };
    try {
      return await this.startRun(capture, { timeout, signal }, late);
    } catch (error) {
      // Until a late answer settles it, the next capture waits for this one.
      if (error instanceof HelperTimeoutError || error instanceof AbortError) capture.stopping = capture.ended;
      else capture.end(null);
      throw error;
    }
  }

  // Sends "start" for `capture`, a first run or a restart.
  startRun(capture, { timeout, signal }, late) {
    capture.starting();
    return this.request(startCommand(capture.request), startAnswer(capture, () => this.now()),
      { timeout, signal }, late);
  }

  stopRun(timeout) {
    return this.request('stop', answers.stopped, { timeout });
  }

  // Sends "quit", closes stdin and waits for the process to end; kills it if it has not ended
  // within `timeout`, or at once when `signal` fires. Resolves with {code, signal}; never rejects.
  async quit(options) {
    const { timeout = QUIT_GRACE_MS, signal } = checkOptions('quit', options, waitOptions);
    if (!this.exitStatus) {
      this.shutDown();
      const kill = () => this.child.kill('SIGKILL');
      const timer = setTimeout(kill, timeout);
      if (signal?.aborted) kill();
      signal?.addEventListener('abort', kill, { once: true });
      await this.exited;
      clearTimeout(timer);
      signal?.removeEventListener('abort', kill);
    }
    return this.exitStatus;
  }

  // `promise`, or HelperTimeoutError after `timeout`, or AbortError when `signal` fires.
  wait(promise, { timeout, signal, what }) {
    if (signal?.aborted) return Promise.reject(abortOf(signal));
    let timer;
    let onAbort;
    const cut = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new HelperTimeoutError(`no ${what} within ${timeout} ms`)), timeout);
      onAbort = () => reject(abortOf(signal));
      signal?.addEventListener('abort', onAbort, { once: true });
    });
    return Promise.race([promise, cut]).finally(() => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
    });
  }

  // Sends `line` and resolves with the answer that `accepts` picks out of the events that follow.
  request(line, accepts, { timeout, signal }, onLate) {
    if (this.failure) return Promise.reject(this.failure);
    if (this.quitting) return Promise.reject(new HelperDiedError('the helper has been told to quit'));
    if (signal?.aborted) return Promise.reject(abortOf(signal));
    const answer = this.expect(line.split(' ')[0], accepts, { timeout, signal }, onLate);
    this.child.stdin.write(line + '\n');
    return answer;
  }

  // Waiters answer in the order their commands were sent, as the helper answers them. One whose
  // caller gave up stays in line, so that its late answer is not taken for the next one's.
  expect(what, accepts, { timeout, signal }, onLate) {
    return new Promise((resolve, reject) => {
      const waiter = { accepts, resolve, reject, settled: false, onLate };
      const giveUp = (error) => {
        if (waiter.settled) return;
        waiter.settled = true;
        clearTimeout(waiter.timer);
        signal?.removeEventListener('abort', waiter.onAbort);
        reject(error);
      };
      waiter.timer = setTimeout(() => giveUp(new HelperTimeoutError(`no answer to ${what} within ${timeout} ms`)), timeout);
      if (signal) {
        waiter.onAbort = () => giveUp(abortOf(signal));
        signal.addEventListener('abort', waiter.onAbort, { once: true });
      }
      waiter.done = () => {
        clearTimeout(waiter.timer);
        signal?.removeEventListener('abort', waiter.onAbort);
      };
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
      this.strayLines = [...this.strayLines.slice(1 - STDERR_TAIL), line];
      this.report(new ProtocolError(`not an event: ${line.slice(0, 200)}`));
      return;
    }
    this.emit('event', event);
    if (event.event === 'fatal' && !String(event.detail).startsWith('start failed')) {
      this.fail(new FatalError(String(event.detail)));
      return;
    }
    const run = this.run;
    const waiter = this.waiters[0];
    const outcome = waiter?.accepts(event);
    if (outcome) {
      this.waiters.shift();
      waiter.done();
      if (!waiter.settled) {
        waiter.settled = true;
        if (outcome.error) waiter.reject(outcome.error);
        else waiter.resolve(outcome.value);
      } else {
        waiter.onLate?.(outcome);
      }
    }
    if (run && run.state !== 'ended') run.event(event);
  }

  onFrames(chunk) {
    if (this.demuxer.broken) return;
    try {
      this.demuxer.feed(chunk);
    } catch (error) {
      this.fail(error);
      return;
    }
    this.armFrameDeadline();
  }

  // Whether to go on reading stdout is decided once the current frame has been handed on, never
  // inside a reader's read().
  reconsiderFlow() {
    if (this.flowScheduled) return;
    this.flowScheduled = true;
    process.nextTick(() => {
      this.flowScheduled = false;
      this.updateFlow();
    });
  }

  // At once, so that not one more frame is handed on; the pipe is paused once this one is done.
  holdFrames() {
    this.demuxer.held = true;
    this.reconsiderFlow();
  }

  updateFlow() {
    const held = Boolean(this.run?.wantsHold()) && !this.exitStatus;
    this.demuxer.held = held;
    if (held !== this.held) {
      this.held = held;
      for (const settler of this.settlers) {
        clearTimeout(settler.timer);
        if (!held) this.armSettler(settler);
      }
    }
    if (held) {
      this.child.stdout.pause();
    } else {
      try {
        this.demuxer.drain();
      } catch (error) {
        this.fail(error);
        return;
      }
      if (!this.demuxer.held) this.child.stdout.resume();
    }
    this.armFrameDeadline();
  }

  // Calls `done` once stdout has been read for a while: time during which a reader holds it up
  // does not count.
  afterReading(done) {
    const settler = { done, timer: null };
    this.settlers.add(settler);
    if (this.exitStatus) this.finishSettler(settler);
    else if (!this.held) this.armSettler(settler);
  }

  armSettler(settler) {
    settler.timer = setTimeout(() => this.finishSettler(settler), SETTLE_MS);
  }

  finishSettler(settler) {
    clearTimeout(settler.timer);
    if (this.settlers.delete(settler)) settler.done();
  }

  // A capture that should be sending audio but sends none, while we read, has a stuck helper.
  armFrameDeadline() {
    clearTimeout(this.frameTimer);
    this.frameTimer = null;
    const run = this.run;
    if (!run || this.held || this.failure || !run.expectsFrames() || run.streamTimeout === Infinity) return;
    this.frameTimer = setTimeout(() => {
      this.fail(new HelperTimeoutError(`no audio from the helper within ${run.streamTimeout} ms`));
    }, run.streamTimeout);
  }

  onClose(code, signal) {
    running.delete(this);
    this.exitStatus = { code, signal };
    clearTimeout(this.frameTimer);
    if (!this.failure && !this.quitting) {
      const stray = this.strayLines.length ? `: ${this.strayLines.join(' / ')}` : '';
      this.fail(new HelperDiedError(`the helper exited (code ${code}, signal ${signal})${stray}`,
        { ...this.exitStatus, stderrTail: [...this.strayLines] }));
    }
    const error = this.failure
      ?? new HelperDiedError('the helper has quit', { ...this.exitStatus, stderrTail: [...this.strayLines] });
    this.rejectWaiters(error);
    for (const settler of this.settlers) this.finishSettler(settler);
    this.run?.closed(error);
    this.resolveExited(this.exitStatus);
    this.emit('exit', code, signal);
  }

  // Ends the session: every pending call and the capture fail with `error`, the helper is asked
  // to quit and killed if it does not.
  fail(error) {
    if (this.failure) return;
    this.failure = error;
    clearTimeout(this.frameTimer);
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
      waiter.done();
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
    if (this.run !== capture) return;
    this.run = null;
    this.reconsiderFlow();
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

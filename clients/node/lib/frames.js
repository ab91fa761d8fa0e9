'use strict';

const { ProtocolError } = require('./errors');

const HEADER = 5;
// A bound of our own on a payload, far above any frame the helper writes: a header out of step
// that happens to look valid would otherwise have us wait for up to 4 GiB.
const MAX_PAYLOAD = 4 * 1024 * 1024;

// Splits the helper's stdout into frames: 1 byte channel, u32 LE payload length, payload. The
// stream has no sync mark, so the first bad header makes every later byte unreadable: feed()
// throws ProtocolError then and the demuxer refuses any more input. While `held` is set, frames
// stay unparsed in the demuxer, so that a reader that stops taking them stops them one frame
// after another rather than a pipe's worth at a time.
class FrameDemuxer {
  constructor(onFrame) {
    this.onFrame = onFrame;
    this.pending = [];
    this.pendingLength = 0;
    this.broken = null;
    this.held = false;
  }

  feed(chunk) {
    if (this.broken) throw this.broken;
    this.pending.push(chunk);
    this.pendingLength += chunk.length;
    this.drain();
  }

  drain() {
    if (this.broken) throw this.broken;
    while (!this.held && this.pendingLength >= HEADER) {
      const head = this.peek(HEADER);
      const channel = head[0];
      const length = head.readUInt32LE(1);
      if ((channel !== 1 && channel !== 2) || length === 0 || length % 2 !== 0 || length > MAX_PAYLOAD) {
        this.broken = new ProtocolError(
          `frame stream out of step: channel ${channel}, length ${length}`);
        throw this.broken;
      }
      if (this.pendingLength < HEADER + length) return;
      const frame = this.take(HEADER + length);
      this.onFrame(channel, frame.subarray(HEADER));
    }
  }

  // Bytes of a frame that has begun but not ended.
  get partial() {
    return this.pendingLength;
  }

  peek(n) {
    if (this.pending[0].length < n) this.pending = [Buffer.concat(this.pending)];
    return this.pending[0].subarray(0, n);
  }

  take(n) {
    if (this.pending[0].length < n) this.pending = [Buffer.concat(this.pending)];
    const first = this.pending[0];
    const out = first.subarray(0, n);
    if (first.length === n) this.pending.shift();
    else this.pending[0] = first.subarray(n);
    this.pendingLength -= n;
    return out;
  }
}

module.exports = { FrameDemuxer, MAX_PAYLOAD };

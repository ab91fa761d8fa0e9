'use strict';

const fs = require('node:fs');
const { Writable } = require('node:stream');
const { checkOptions } = require('./options');

const HEADER = 44;
const RATE = 16000;
// RIFF sizes are 32-bit: the data stays below 4 GiB, a whole number of samples.
const MAX_DATA = 0xffffffff - (HEADER - 8) - 1;

function header(dataBytes) {
  const h = Buffer.alloc(HEADER);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + dataBytes, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20); // PCM
  h.writeUInt16LE(1, 22); // mono
  h.writeUInt32LE(RATE, 24);
  h.writeUInt32LE(RATE * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(dataBytes, 40);
  return h;
}

// A 16 kHz mono 16-bit WAV file written as chunks come, for piping a channel into. A chunk's
// `index` places it: a gap before it (a dropped span) is written as silence, so the file keeps the
// time line. The header is brought up to date after every write, so the file is valid whenever
// the process ends, Ctrl-C or a crash included.
class WavWriter extends Writable {
  constructor(path, options) {
    const { highWaterMark = 16 } = checkOptions('WavWriter', options, { highWaterMark: 'count' });
    super({ objectMode: true, highWaterMark });
    this.path = path;
    this.fd = null;
    this.samples = 0;
  }

  _construct(callback) {
    fs.open(this.path, 'w', (error, fd) => {
      if (error) return callback(error);
      this.fd = fd;
      return this.put(header(0), 0, callback);
    });
  }

  // A chunk { index, samples } or a bare Int16Array, which follows on from what came before.
  _write(chunk, _encoding, callback) {
    const samples = chunk instanceof Int16Array ? chunk : chunk.samples;
    const index = chunk instanceof Int16Array ? this.samples : chunk.index;
    const gap = Math.max(0, index - this.samples);
    const bytes = Buffer.alloc((gap + samples.length) * 2);
    for (let i = 0; i < samples.length; i++) bytes.writeInt16LE(samples[i], (gap + i) * 2);
    if (HEADER + this.samples * 2 + bytes.length > MAX_DATA) {
      return callback(new RangeError(`${this.path}: a WAV file holds at most 4 GiB`));
    }
    return this.put(bytes, HEADER + this.samples * 2, (error) => {
      if (error) return callback(error);
      this.samples += gap + samples.length;
      return this.put(header(this.samples * 2).subarray(4, 8), 4,
        (e) => (e ? callback(e) : this.put(header(this.samples * 2).subarray(40), 40, callback)));
    });
  }

  _destroy(error, callback) {
    if (this.fd === null) return callback(error);
    const fd = this.fd;
    this.fd = null;
    return fs.close(fd, (closeError) => callback(error ?? closeError));
  }

  put(bytes, position, callback) {
    fs.write(this.fd, bytes, 0, bytes.length, position, (error, written) => {
      if (error) return callback(error);
      if (written < bytes.length) return this.put(bytes.subarray(written), position + written, callback);
      return callback();
    });
  }
}

module.exports = { WavWriter, header };

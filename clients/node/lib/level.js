'use strict';

const { checkOptions } = require('./options');

// The loudness of a channel for a live meter: the RMS level in dB below full scale of the last
// chunk, floored, and as a bar of text.
class LevelMeter {
  constructor(options) {
    const { floorDb = -60, width = 30 } = checkOptions('LevelMeter', options, { floorDb: 'number', width: 'count' });
    this.floorDb = floorDb;
    this.width = width;
    this.db = floorDb;
  }

  // Takes a chunk { samples } or an Int16Array and gives its level in dBFS.
  update(chunk) {
    const samples = chunk instanceof Int16Array ? chunk : chunk.samples;
    let sum = 0;
    for (const s of samples) sum += s * s;
    const rms = samples.length ? Math.sqrt(sum / samples.length) / 32768 : 0;
    this.db = rms > 0 ? Math.max(this.floorDb, 20 * Math.log10(rms)) : this.floorDb;
    return this.db;
  }

  // "[#########---------]  -23.5 dB"
  bar() {
    const filled = Math.round(((this.db - this.floorDb) / -this.floorDb) * this.width);
    return `[${'#'.repeat(filled)}${'-'.repeat(this.width - filled)}] ${this.db.toFixed(1).padStart(6)} dB`;
  }
}

module.exports = { LevelMeter };

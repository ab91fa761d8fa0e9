'use strict';

const { UsageError } = require('./errors');

// Checks for each option: undefined is always allowed (the default applies).
const kinds = {
  boolean: (v) => typeof v === 'boolean',
  string: (v) => typeof v === 'string',
  count: (v) => Number.isInteger(v) && v > 0,
  number: (v) => typeof v === 'number' && Number.isFinite(v),
  positive: (v) => typeof v === 'number' && v > 0 && Number.isFinite(v),
  milliseconds: (v) => (typeof v === 'number' && v > 0) || v === Infinity,
  strings: (v) => Array.isArray(v) && v.every((s) => typeof s === 'string'),
  object: (v) => v !== null && typeof v === 'object',
  signal: (v) => v !== null && typeof v === 'object' && typeof v.aborted === 'boolean'
    && typeof v.addEventListener === 'function',
  policy: (v) => v === 'backpressure' || v === 'drop',
};

// Returns `options` ({} when undefined) once every key is one of `spec`'s and of its kind; a typo
// such as `timout` would otherwise be ignored and the default taken in silence.
function checkOptions(where, options, spec) {
  if (options === undefined) return {};
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw new UsageError(`${where}: options must be an object`);
  }
  for (const [key, value] of Object.entries(options)) {
    const kind = spec[key];
    if (!kind) {
      throw new UsageError(`${where}: unknown option '${key}' (known: ${Object.keys(spec).join(', ')})`);
    }
    if (value !== undefined && !kinds[kind](value)) {
      throw new UsageError(`${where}: option '${key}' must be ${describe[kind]}, not ${String(value)}`);
    }
  }
  return options;
}

const describe = {
  boolean: 'true or false',
  string: 'a string',
  count: 'a positive integer',
  number: 'a finite number',
  positive: 'a positive number',
  milliseconds: 'a positive number of milliseconds',
  strings: 'an array of strings',
  object: 'an object',
  signal: 'an AbortSignal',
  policy: "'backpressure' or 'drop'",
};

module.exports = { checkOptions };

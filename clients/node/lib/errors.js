'use strict';

// Every error of the client is one of these, so a host can tell them apart with instanceof.
// UsageError is also a TypeError, which a class can only be by extending it: the family is
// recognised by a mark on the instance rather than by the prototype chain alone.
const family = Symbol('tavlododurod.error');

class TavloError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
    this[family] = true;
  }

  static [Symbol.hasInstance](value) {
    if (this === TavloError) return value != null && value[family] === true;
    return Function.prototype[Symbol.hasInstance].call(this, value);
  }
}

// The helper answered with a "fatal" event; `detail` is its text, `errors` the details of the
// sources' failures that came before it in answer to the same command.
class FatalError extends TavloError {
  constructor(detail, errors = []) {
    super(`fatal: ${detail}`);
    this.detail = detail;
    this.errors = errors;
  }
}

// The helper process ended (or could not be started) while something still waited on it.
// `stderrTail` holds the last lines it wrote that were not events.
class HelperDiedError extends TavloError {
  constructor(message, { code = null, signal = null, stderrTail = [], cause } = {}) {
    super(message, cause ? { cause } : undefined);
    this.code = code;
    this.signal = signal;
    this.stderrTail = stderrTail;
  }
}

// The program could not be found or run; `cause` is the error of the spawn.
class HelperNotFoundError extends HelperDiedError {}

// The helper wrote something that is not the protocol: a line that is not an event, or a frame
// stream out of step. Nothing after a broken frame can be read, so that ends the session.
class ProtocolError extends TavloError {}

// A wait ran past its deadline.
class HelperTimeoutError extends TavloError {}

// The caller's AbortSignal fired; `cause` is the signal's reason.
class AbortError extends TavloError {
  constructor(reason) {
    super('the operation was aborted', { cause: reason });
    this.code = 'ABORT_ERR';
  }
}

// A capture was asked for while another one runs on the same helper.
class AlreadyCapturingError extends TavloError {}

// An option the call does not know, or a value of the wrong kind.
class UsageError extends TypeError {
  constructor(message) {
    super(message);
    this.name = 'UsageError';
    this[family] = true;
  }
}

module.exports = {
  TavloError,
  FatalError,
  HelperDiedError,
  HelperNotFoundError,
  ProtocolError,
  HelperTimeoutError,
  AbortError,
  AlreadyCapturingError,
  UsageError,
};

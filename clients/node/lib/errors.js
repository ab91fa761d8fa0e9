'use strict';

// Every error of the client is one of these, so a host can tell them apart with instanceof.
class TavloError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }
}

// The helper answered with a "fatal" event; `detail` is its text.
class FatalError extends TavloError {
  constructor(detail) {
    super(`fatal: ${detail}`);
    this.detail = detail;
  }
}

// The helper process ended (or could not be started) while something still waited on it.
class HelperDiedError extends TavloError {
  constructor(message, { code = null, signal = null, cause } = {}) {
    super(message, cause ? { cause } : undefined);
    this.code = code;
    this.signal = signal;
  }
}

// The helper wrote something that is not the protocol: a line that is not an event, or a frame
// stream out of step. Nothing after a broken frame can be read, so that ends the session.
class ProtocolError extends TavloError {}

// A wait ran past its deadline.
class TimeoutError extends TavloError {}

module.exports = { TavloError, FatalError, HelperDiedError, ProtocolError, TimeoutError };

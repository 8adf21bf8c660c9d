'use strict'
// Errors of the client. Socket errors (ECONNREFUSED, ECONNRESET, ENOTFOUND, ...) are passed on
// as Node raises them; these are the failures that only a quorlin exchange has.

class QuorlinError extends Error {
  constructor (code, address, text) {
    super(`${address}: ${text}`)
    this.name = this.constructor.name
    this.code = code
    this.address = address
  }
}

/** The server closed the connection before a reply began: the chain had ended. */
class ClosedWithoutReplyError extends QuorlinError {
  constructor (address) {
    super('QUORLIN_CLOSED_WITHOUT_REPLY', address, 'the server closed the connection without a reply')
  }
}

/** The server closed in the middle of a reply, or sent bytes that are no reply frame. */
class BrokenReplyError extends QuorlinError {
  constructor (address, text) {
    super('QUORLIN_BROKEN_REPLY', address, text)
  }
}

/** The connect or a reply took longer than the time-out. */
class TimeoutError extends QuorlinError {
  constructor (address, text) {
    super('QUORLIN_TIMEOUT', address, text)
  }
}

/** A send on a chain that is closed. */
class ChainClosedError extends QuorlinError {
  constructor (address) {
    super('QUORLIN_CHAIN_CLOSED', address, 'the chain is closed')
  }
}

module.exports = { QuorlinError, ClosedWithoutReplyError, BrokenReplyError, TimeoutError, ChainClosedError }

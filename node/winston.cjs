'use strict'
// A winston transport that ships each record to a quorlin server (see lib/shipper.cjs for
// what happens to a record, and lib/record.cjs for the message it becomes). The application's
// thread only encodes the record and hands it over: the socket work runs in a worker thread
// of the transport's own (lib/threaded-shipper.cjs).
const { requirePeer } = require('./lib/peer.cjs')
const TransportStream = requirePeer('winston-transport')
const { ThreadedShipper } = require('./lib/threaded-shipper.cjs')
const { encodeTransient, fieldsJson, messageName, messageText, special, timeText } = require('./lib/record.cjs')

const LEVEL = Symbol.for('level') // the level before any colouring

class QuorlinTransport extends TransportStream {
  /**
   * options: host, port, timeout, window, queueBytes, queueSize, retryDelay, maxRetryDelay,
   * closeTimeout, sendAttempts (see the shipper), messageName (a string, or a function of the
   * record; the record's `label`, else its level, by default), and winston's own level, format,
   * silent.
   */
  constructor (options = {}) {
    super(options)
    this.name = options.name || 'quorlin'
    this.shipper = new ThreadedShipper(options)
    this.messageName = options.messageName
    this.endingFlush = null
  }

  log (info, callback) {
    try {
      const level = String(info[LEVEL] || info.level)
      const fields = {}
      let any = false
      let plain = true
      const time = timeText(info.timestamp)
      for (const key in info) {
        if (key !== 'level' && key !== 'message' && (key !== 'timestamp' || time === '')) {
          const value = info[key]
          fields[key] = value
          any = true
          if (plain && special(value)) plain = false
        }
      }
      let name = this.messageName
      if (typeof name === 'function') name = name(info)
      else if (name === undefined) name = typeof info.label === 'string' ? info.label : level
      const message = messageName(name)
      this.shipper.push(encodeTransient(message.bytes, level, messageText(info.message),
        time || timeText(undefined), any ? fieldsJson(fields, plain) : '{}'))
    } catch (error) {
      this.shipper.failed(error)
    }
    if (this.listenerCount('logged') > 0) setImmediate(() => this.emit('logged', info))
    callback()
    if (this._ending) this.finishIfEnding()
  }

  // winston's handlers of uncaught exceptions and unhandled rejections (handleExceptions,
  // handleRejections) mark the transport ending, log the crash, and wait for the transport's
  // 'finish' (3 s at most) before they end the process: it comes once the crash record and
  // those before it are answered (or closeTimeout has passed).
  finishIfEnding () {
    if (this.endingFlush !== null) return
    this.endingFlush = this.shipper.flush().then(() => this.emit('finish'))
  }

  get sent () { return this.shipper.sent }
  get unanswered () { return this.shipper.unanswered }
  get dropped () { return this.shipper.dropped }
  get pending () { return this.shipper.pending }
  get lastError () { return this.shipper.lastError }
  get counters () { return this.shipper.counters }

  /** Resolves with true once nothing is pending, false after `timeout` ms (closeTimeout). */
  flush (timeout) {
    return this.shipper.flush(timeout)
  }

  /** Sends what is pending (while the host answers) and ends the connection; resolves with the counters. */
  close () {
    return this.shipper.close()
  }

  // logger.end() ends each transport and waits for its 'finish', which comes after close().
  _final (callback) {
    this.shipper.close().then(() => callback(), () => callback())
  }
}

module.exports = QuorlinTransport
module.exports.QuorlinTransport = QuorlinTransport
module.exports.default = QuorlinTransport

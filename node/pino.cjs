'use strict'
// A pino transport that ships each record to a quorlin server, for pino.transport({ target:
// 'quorlin/pino', options }); it runs in pino's worker thread. When it closes it reports its
// counters to the application as the event 'quorlinCounters' of pino's transport stream.
// pino's end() waits at most 10 s for a transport, blocking the application's thread, and then
// throws into it: this transport's close ends within closeLimit, 8 s unless given.
const { Writable } = require('stream')
const { StringDecoder } = require('string_decoder')
const { parentPort, workerData } = require('worker_threads')
const { Shipper } = require('./lib/shipper.cjs')
const { PinoLines } = require('./lib/pino-lines.cjs')

// Under pino's 10 s, with room for the server's close and the worker's own end.
const CLOSE_LIMIT = 8000

/**
 * options: host, port, timeout, window, queueBytes, queueSize, retryDelay, maxRetryDelay,
 * closeTimeout, closeLimit (8000 here by default), sendAttempts (see the shipper), and
 * messageName (a string; the record's `name`, else its level, by default).
 */
async function quorlinTransport (options = {}) {
  const shipper = new Shipper({ ...options, closeLimit: options.closeLimit ?? CLOSE_LIMIT })
  const lines = new PinoLines(shipper, options.messageName)
  // pino sends its levels and message key to transports that wait for them, if it can.
  if (workerData && workerData.workerData && workerData.workerData.pinoWillSendConfig && parentPort) {
    const config = await new Promise((resolve) => {
      parentPort.on('message', function configured (message) {
        if (message && message.code === 'PINO_CONFIG') {
          parentPort.off('message', configured)
          resolve(message.config || {})
        }
      })
    })
    lines.configure((config.levels && config.levels.values) || null, config.messageKey || 'msg')
  }
  let decoder = null // for bytes, where a character may be cut between two writes
  const stream = new Writable({
    decodeStrings: false,
    write (chunk, encoding, callback) {
      if (typeof chunk !== 'string') chunk = (decoder = decoder || new StringDecoder('utf8')).write(chunk)
      lines.hold(chunk)
      callback()
    },
    final (callback) {
      // The close's time limit counts from here: what is still held is read first.
      shipper.closeDeadline = performance.now() + shipper.closeLimit
      if (decoder !== null) lines.hold(decoder.end())
      lines.end(shipper.closeDeadline)
      callback()
    },
    destroy (error, callback) {
      lines.end() // what is held counts too, even where the stream ends without its final
      shipper.close().then((counters) => {
        if (parentPort) parentPort.postMessage({ code: 'EVENT', name: 'quorlinCounters', args: [counters] })
        callback(error)
      }, callback)
    }
  })
  stream.shipper = shipper
  return stream
}

module.exports = quorlinTransport
module.exports.default = quorlinTransport

'use strict'
// A pino transport that ships each record to a quorlin server, for pino.transport({ target:
// 'quorlin/pino', options }); it runs in pino's worker thread. When it closes it reports its
// counters to the application as the event 'quorlinCounters' of pino's transport stream.
// pino's end() waits at most 10 s for a transport, blocking the application's thread, and then
// throws into it: this transport's close ends within closeLimit, 8 s unless given.
const { requirePeer } = require('./lib/peer.cjs')
const build = requirePeer('pino-abstract-transport')
const { parentPort, workerData } = require('worker_threads')
const { Shipper } = require('./lib/shipper.cjs')
const { encodeRecord, fieldsJson, messageName, messageText, timeText } = require('./lib/record.cjs')

// Under pino's 10 s, with room for the server's close and the worker's own end.
const CLOSE_LIMIT = 8000

const LEVELS = { 10: 'trace', 20: 'debug', 30: 'info', 40: 'warn', 50: 'error', 60: 'fatal' }

/**
 * options: host, port, timeout, window, queueBytes, queueSize, retryDelay, maxRetryDelay,
 * closeTimeout, closeLimit (8000 here by default), sendAttempts (see the shipper), and
 * messageName (a string; the record's `name`, else its level, by default).
 */
async function quorlinTransport (options = {}) {
  const shipper = new Shipper({ ...options, closeLimit: options.closeLimit ?? CLOSE_LIMIT })
  // pino sends its levels and message key to transports that wait for them, if it can.
  const configured = Boolean(workerData && workerData.workerData && workerData.workerData.pinoWillSendConfig)
  let labels = LEVELS
  let messageKey = 'msg'
  const stream = await build((source) => {
    if (configured && source.levels) {
      labels = {}
      for (const [label, number] of Object.entries(source.levels.values || {})) labels[number] = label
      messageKey = source.messageKey || messageKey
    }
    source.on('data', (record) => ship(record))
  }, {
    expectPinoConfig: configured,
    close: async () => {
      const counters = await shipper.close()
      if (parentPort) parentPort.postMessage({ code: 'EVENT', name: 'quorlinCounters', args: [counters] })
    }
  })

  function ship (record) {
    try {
      const level = labels[record.level] || String(record.level)
      const fields = {}
      let any = false
      const time = timeText(record.time)
      for (const key in record) {
        if (key !== 'level' && key !== messageKey && (key !== 'time' || time === '')) {
          fields[key] = record[key]
          any = true
        }
      }
      const name = options.messageName || (typeof record.name === 'string' ? record.name : level)
      const message = messageName(name)
      shipper.push(encodeRecord(message.bytes, level, messageText(record[messageKey]),
        time || timeText(undefined), any ? fieldsJson(fields, true) : '{}'), message.echoed) // parsed JSON holds no errors
    } catch (error) {
      shipper.failed(error)
    }
  }
  stream.shipper = shipper
  return stream
}

module.exports = quorlinTransport
module.exports.default = quorlinTransport

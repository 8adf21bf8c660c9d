'use strict'
// A Shipper whose socket work runs in a worker thread of its own (lib/shipper-worker.cjs), so
// that the application's thread only hands each encoded frame over: it copies the frame into a
// ring in shared memory (lib/ring.cjs), or, when the ring is full, into a batch that goes by
// one message at the end of the turn. The counters and the queue's size are read from the
// cells the worker keeps in shared memory; the bounds (queueBytes, queueSize) hold over the
// records handed over and not yet taken by the worker and those in the worker's queue together.
//
// The worker never keeps the process alive by itself. close() (and the process running out of
// work with records pending) holds it until the worker has sent what is pending and closed.

const path = require('path')
const { Worker } = require('worker_threads')
const { serverOptions } = require('./connect.cjs')
const { DEFAULTS, positiveInteger } = require('./shipper.cjs')
const ring = require('./ring.cjs')

// A batch goes at the end of the turn, or once it holds this many bytes.
const BATCH_BYTES = 1024 * 1024
// flush() looks at the counters this often, ms.
const FLUSH_POLL = 5

// Shippers not closed yet: when the event loop runs dry, those with records pending close.
const unclosed = new Set()
process.on('beforeExit', () => {
  for (const shipper of unclosed) if (shipper.pending > 0) shipper.close()
})

class ThreadedShipper {
  constructor (options = {}) {
    const settings = { ...serverOptions(options) }
    for (const key of Object.keys(DEFAULTS)) this[key] = settings[key] = positiveInteger(options, key)
    if (options.closeLimit !== undefined) settings.closeLimit = positiveInteger(options, 'closeLimit')
    this.mainDropped = 0 // records this thread dropped
    this.accepted = 0 // records handed over
    this.acceptedBytes = 0
    this.failure = null
    this.closing = false
    this.closed = null
    this.final = null // the counters once closed
    this.batch = null // { first, frames, bytes } while records go by message
    this.shared = ring.createShared()
    this.writer = new ring.RingWriter(this.shared)
    this.cells = new Float64Array(this.shared.cells)
    this.postBatch = () => this.sendBatch()
    this.worker = new Worker(path.join(__dirname, 'shipper-worker.cjs'), {
      workerData: { options: settings, shared: this.shared },
      stdin: false
    })
    this.worker.on('message', (message) => {
      if (message.failure) this.failure = Object.assign(new Error(message.failure.message), message.failure)
      else if (message.closed) this.final = message.closed
    })
    this.worker.on('error', (error) => { this.failure = error })
    this.exited = new Promise((resolve) => this.worker.once('exit', resolve))
    this.worker.unref() // after the listeners, which would hold it again
    unclosed.add(this)
  }

  get sent () { return this.final ? this.final.sent : this.cells[ring.CELL_SENT] }
  get unanswered () { return this.final ? this.final.unanswered : this.cells[ring.CELL_UNANSWERED] }
  get dropped () { return this.mainDropped + (this.final ? this.final.dropped : this.cells[ring.CELL_DROPPED]) }
  get lastError () { return this.failure }

  get pending () {
    if (this.final) return 0
    const c = this.cells
    return this.accepted - c[ring.CELL_SENT] - c[ring.CELL_UNANSWERED] - c[ring.CELL_DROPPED]
  }

  get counters () {
    return { sent: this.sent, unanswered: this.unanswered, dropped: this.dropped, pending: this.pending }
  }

  /**
   * Hands one encoded request frame over (copied: the caller may use its bytes again); never
   * throws, never waits.
   */
  push (frame) {
    if (this.closing || !this.roomFor(frame.length)) {
      this.mainDropped++
      return
    }
    if (this.batch === null && this.writer.put(frame, this.accepted >>> 0)) {
      this.writer.wake()
    } else {
      if (this.batch === null) {
        this.batch = { first: this.accepted >>> 0, frames: [], bytes: 0 }
        process.nextTick(this.postBatch)
      }
      this.batch.frames.push(Buffer.from(frame))
      this.batch.bytes += frame.length
      if (this.batch.bytes >= BATCH_BYTES) this.sendBatch()
    }
    this.accepted++
    this.acceptedBytes += frame.length
  }

  /** Whether a frame of `length` bytes keeps within queueBytes and queueSize. */
  roomFor (length) {
    const c = this.cells
    const handedOver = this.accepted - c[ring.CELL_TAKEN]
    const handedOverBytes = this.acceptedBytes - c[ring.CELL_TAKEN_BYTES]
    return handedOverBytes + c[ring.CELL_QUEUED_BYTES] + length <= this.queueBytes &&
      handedOver + c[ring.CELL_QUEUED] < this.queueSize
  }

  sendBatch () {
    const batch = this.batch
    if (batch === null) return
    this.batch = null
    const records = ring.packBatch(batch.frames, batch.bytes)
    this.worker.postMessage({ records, first: batch.first, count: batch.frames.length }, [records])
  }

  /** A record that could not be made into a frame still counts. */
  failed (error) {
    this.failure = error
    this.mainDropped++
  }

  /** Resolves with true once nothing is pending, or with false after `timeout` ms. */
  flush (timeout = this.closeTimeout) {
    if (this.pending === 0) return Promise.resolve(true)
    const until = performance.now() + timeout
    return new Promise((resolve) => {
      // These timers keep the process alive while records are pending.
      const check = () => {
        if (this.pending === 0) resolve(true)
        else if (performance.now() >= until) resolve(false)
        else setTimeout(check, FLUSH_POLL)
      }
      setTimeout(check, FLUSH_POLL)
    })
  }

  /**
   * Sends what is pending, waiting as long as the host answers (giving up after closeTimeout
   * ms without a reply, or at closeLimit), then ends the connection and the worker. Later
   * records are dropped. Resolves with the counters.
   */
  close () {
    if (this.closed === null) this.closed = this.shutDown()
    return this.closed
  }

  async shutDown () {
    this.closing = true
    unclosed.delete(this)
    this.sendBatch()
    this.worker.ref() // the worker holds the process until it has closed
    const closed = new Promise((resolve) => {
      const onMessage = (message) => { if (message.closed) resolve() }
      this.worker.on('message', onMessage)
      this.exited.then(resolve)
    })
    this.worker.postMessage({ close: true })
    await closed
    // Records the worker never took (it failed) are lost.
    this.mainDropped += Math.max(0, this.accepted - this.cells[ring.CELL_TAKEN])
    if (this.final === null) { // the worker failed: what it had not settled is lost
      const c = this.cells
      const dropped = c[ring.CELL_TAKEN] - c[ring.CELL_SENT] - c[ring.CELL_UNANSWERED]
      this.final = { sent: c[ring.CELL_SENT], unanswered: c[ring.CELL_UNANSWERED], dropped, pending: 0 }
    }
    await this.worker.terminate()
    return this.counters
  }
}

module.exports = { ThreadedShipper }

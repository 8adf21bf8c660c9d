'use strict'
// Ships log records to a quorlin server over one keep-alive connection, never holding up the
// application: `push` only queues an encoded frame. Up to `window` records are on their way at
// once. Replies come back in order, each echoing its message's name: a reply acknowledges the
// oldest record on its way with that name, and the older ones before it were declined.
//
// Every record pushed ends in exactly one counter once the shipper is closed:
// - sent: a reply came for it;
// - unanswered: it was sent, and no reply came: a reply for a later record showed that the host
//   declined it, or the connection stayed quiet for `timeout` ms with it on its way (the host
//   declined it or is that slow); it is not sent again;
// - dropped: it found the queue full or the shipper closed, its connection ended before a
//   reply on each of `sendAttempts` tries, or it was still queued when close() gave up.
// Until then it is `pending` (queued or on its way).

const { connect, serverOptions } = require('./connect.cjs')
const { BrokenReplyError, TimeoutError } = require('./errors.cjs')
const { ReplyReader } = require('./frames.cjs')

// At the end, all replies in, the server closes as soon as it sees the end of the stream.
const CLOSE_WAIT = 1000

const DEFAULTS = {
  window: 128,
  queueSize: 10000,
  retryDelay: 100,
  maxRetryDelay: 10000,
  closeTimeout: 5000,
  sendAttempts: 3
}

function positiveInteger (options, key) {
  const value = options[key] === undefined ? DEFAULTS[key] : options[key]
  if (!Number.isInteger(value) || value < 1) {
    const error = new RangeError(`${key} must be a whole number of at least 1`)
    error.code = 'ERR_OUT_OF_RANGE'
    throw error
  }
  return value
}

/** A pause of about `delay` ms, between half of it and all of it, so that clients spread out. */
function jittered (delay) {
  return delay * (0.5 + Math.random() * 0.5)
}

// Shippers not closed yet. When the event loop runs dry (nothing else keeps the process alive)
// those with records pending close, which holds the process until they are sent or closeTimeout
// has passed; then it ends.
const unclosed = new Set()
process.on('beforeExit', () => {
  for (const shipper of unclosed) if (shipper.pending > 0) shipper.close()
})

class Shipper {
  constructor (options = {}) {
    this.server = serverOptions(options)
    for (const key of Object.keys(DEFAULTS)) this[key] = positiveInteger(options, key)
    this.sent = 0
    this.unanswered = 0
    this.dropped = 0
    this.lastError = null
    this.queue = [] // entries { frame, attempts }, the next at queueHead
    this.queueHead = 0
    this.inFlight = [] // entries sent on this connection, the oldest at inFlightHead
    this.inFlightHead = 0
    this.socket = null
    this.writable = false // connected, and the socket takes more without waiting for 'drain'
    this.reader = null
    this.quietTimer = null
    this.retryTimer = null
    this.delay = this.retryDelay
    this.closing = false
    this.closed = null // the promise of close()
    this.finished = false
    this.idleWaiters = []
    this.pumpScheduled = false
    this.scheduledPump = () => {
      this.pumpScheduled = false
      this.pump()
    }
    unclosed.add(this)
  }

  get queued () {
    return this.queue.length - this.queueHead
  }

  get pending () {
    return this.queued + this.inFlight.length - this.inFlightHead
  }

  get counters () {
    return { sent: this.sent, unanswered: this.unanswered, dropped: this.dropped, pending: this.pending }
  }

  /**
   * Queues one encoded request frame whose name, up to its first zero byte, is `name` (the
   * bytes its reply echoes); never throws, never waits.
   */
  push (frame, name) {
    if (this.closing || this.queued >= this.queueSize) {
      this.dropped++
      return
    }
    this.queue.push({ frame, name, attempts: 0 })
    // The frames of one turn of the application's code leave in one write.
    if (!this.pumpScheduled) {
      this.pumpScheduled = true
      process.nextTick(this.scheduledPump)
    }
  }

  /** A record that could not be made into a frame still counts. */
  failed (error) {
    this.lastError = error
    this.dropped++
  }

  /** Resolves with true once nothing is pending, or with false after `timeout` ms. */
  flush (timeout = this.closeTimeout) {
    if (this.pending === 0) return Promise.resolve(true)
    return new Promise((resolve) => {
      // This timer is the one thing that keeps the process alive while records are pending.
      const timer = setTimeout(() => done(false), timeout)
      const done = (idle) => {
        clearTimeout(timer)
        this.idleWaiters = this.idleWaiters.filter((waiter) => waiter !== done)
        resolve(idle)
      }
      this.idleWaiters.push(done)
    })
  }

  /**
   * Sends what is pending (within closeTimeout), then ends the connection cleanly (within 1
   * s more). Later records are dropped. Resolves with the counters.
   */
  close () {
    if (this.closed === null) this.closed = this.shutDown()
    return this.closed
  }

  async shutDown () {
    this.closing = true
    unclosed.delete(this)
    await this.flush()
    this.finished = true // no more connections
    clearTimeout(this.retryTimer)
    this.retryTimer = null
    this.dropped += this.queued
    this.queue = []
    this.queueHead = 0
    const socket = this.socket
    if (socket !== null) {
      this.unanswered += this.inFlight.length - this.inFlightHead
      this.inFlight = []
      this.inFlightHead = 0
      if (!socket.destroyed) {
        await new Promise((resolve) => {
          const timer = setTimeout(() => socket.destroy(), Math.min(this.server.timeout, CLOSE_WAIT))
          socket.once('close', () => {
            clearTimeout(timer)
            resolve()
          })
          socket.end()
        })
      }
    }
    this.wakeIdleWaiters()
    return this.counters
  }

  pump () {
    if (this.socket === null) {
      if (this.retryTimer === null && this.queued > 0) this.open()
      return
    }
    if (!this.writable) return
    let inFlight = this.inFlight.length - this.inFlightHead
    // Frames leave when half the window or more is free: fewer, larger writes.
    if (inFlight > this.window / 2 || this.queued === 0) return
    const wasIdle = inFlight === 0
    const frames = []
    while (inFlight < this.window && this.queueHead < this.queue.length) {
      const entry = this.queue[this.queueHead++]
      entry.attempts++
      this.inFlight.push(entry)
      inFlight++
      frames.push(entry.frame)
    }
    if (!this.socket.write(frames.length === 1 ? frames[0] : Buffer.concat(frames))) this.writable = false
    this.compactQueue()
    if (wasIdle) this.armQuietTimer()
  }

  compactQueue () {
    if (this.queueHead === this.queue.length) {
      this.queue = []
      this.queueHead = 0
    } else if (this.queueHead > 1024 && this.queueHead * 2 > this.queue.length) {
      this.queue = this.queue.slice(this.queueHead)
      this.queueHead = 0
    }
  }

  open () {
    this.reader = new ReplyReader()
    let answered = false // a reply came on this connection
    const { socket } = connect(this.server, (error) => {
      if (error) {
        this.lastError = error
        return
      }
      this.writable = true
      this.pump()
    })
    this.socket = socket
    socket.unref() // the connection alone never keeps the process alive
    socket.on('data', (chunk) => {
      answered = true
      this.received(socket, chunk)
    })
    socket.on('drain', () => {
      if (this.socket === socket) {
        this.writable = true
        this.pump()
      }
    })
    socket.on('error', (error) => {
      this.lastError = error
    })
    socket.on('close', () => this.lost(socket, answered))
  }

  received (socket, chunk) {
    if (this.socket !== socket) return
    let replies
    try {
      replies = this.reader.take(chunk)
    } catch (problem) {
      this.lastError = new BrokenReplyError(this.server.address, problem.message)
      socket.destroy()
      return
    }
    if (replies.length === 0) return
    for (const { name } of replies) {
      let at = this.inFlightHead
      while (at < this.inFlight.length && !name.equals(this.inFlight[at].name)) at++
      if (at === this.inFlight.length) {
        this.lastError = new BrokenReplyError(this.server.address, 'a reply came for no record on its way')
        socket.destroy()
        return
      }
      this.unanswered += at - this.inFlightHead // answered in order: those before were declined
      this.sent++
      this.inFlightHead = at + 1
    }
    if (this.inFlightHead === this.inFlight.length) {
      this.inFlight = []
      this.inFlightHead = 0
    } else if (this.inFlightHead > 1024) {
      this.inFlight = this.inFlight.slice(this.inFlightHead)
      this.inFlightHead = 0
    }
    this.delay = this.retryDelay
    this.armQuietTimer()
    this.pump()
    if (this.pending === 0) this.wakeIdleWaiters()
  }

  /** (Re)starts the wait for the next reply while records are on their way. */
  armQuietTimer () {
    clearTimeout(this.quietTimer)
    this.quietTimer = null
    if (this.inFlight.length - this.inFlightHead === 0) return
    this.quietTimer = setTimeout(() => this.quiet(), this.server.timeout)
    this.quietTimer.unref()
  }

  /** No reply for `timeout` ms: the records on their way are unanswered, the connection new. */
  quiet () {
    this.quietTimer = null
    const socket = this.socket
    if (socket === null) return
    this.unanswered += this.inFlight.length - this.inFlightHead
    this.inFlight = []
    this.inFlightHead = 0
    this.lastError = new TimeoutError(this.server.address, `no reply within ${this.server.timeout} ms`)
    this.delay = this.retryDelay
    socket.destroy() // a late reply must not be taken for a later record's
    if (this.pending === 0) this.wakeIdleWaiters()
  }

  /** The connection is gone: its records without a reply go first on the next one. */
  lost (socket, answered) {
    if (this.socket !== socket) return
    this.socket = null
    this.writable = false
    clearTimeout(this.quietTimer)
    this.quietTimer = null
    const again = []
    for (let i = this.inFlightHead; i < this.inFlight.length; i++) {
      const entry = this.inFlight[i]
      if (entry.attempts >= this.sendAttempts) this.dropped++
      else again.push(entry)
    }
    this.inFlight = []
    this.inFlightHead = 0
    if (again.length > 0) {
      this.queue = again.concat(this.queue.slice(this.queueHead))
      this.queueHead = 0
    }
    if (this.pending === 0) this.wakeIdleWaiters()
    if (this.queued === 0 || this.finished) return
    // A server that answered is up again soon; one that did not gets longer and longer pauses.
    const pause = jittered(answered ? this.retryDelay : this.delay)
    if (!answered) this.delay = Math.min(this.delay * 2, this.maxRetryDelay)
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null
      this.pump()
    }, pause)
    this.retryTimer.unref()
  }

  wakeIdleWaiters () {
    for (const waiter of this.idleWaiters.slice()) waiter(this.pending === 0)
  }
}

module.exports = { Shipper, DEFAULTS }

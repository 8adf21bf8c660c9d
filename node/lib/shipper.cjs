'use strict'
// Ships log records to a quorlin server over one keep-alive connection, never holding up the
// application: `push` only queues an encoded frame. Up to `window` records are on their way at
// once. Replies come back in order, each echoing its message's name: a reply acknowledges the
// oldest record on its way with that name, and the older ones before it were declined.
//
// A record the host declines gets no reply at all. So that it costs one record and not the
// window, the records on their way are counted declined once the connection has stayed quiet
// (no reply, nothing new written) for a short time that follows the host's pace: several times
// the usual gap between its replies, never under MIN_QUIET; their slots are freed and the
// connection goes on. A reply that comes after all is still counted sent, and makes that
// quiet time longer; quiet times that prove right make it shorter again.
//
// Every record pushed ends in exactly one counter once the shipper is closed:
// - sent: a reply came for it (or for a record of its name counted declined before it);
// - unanswered: it was sent, and no reply came for it; it is not sent again;
// - dropped: it found the queue full or the shipper closed, its connection ended before a
//   reply on each of `sendAttempts` tries, or it was still queued when close() gave up
//   (after closeTimeout without a reply, or at closeLimit).
// Until then it is `pending` (queued or on its way).

const { connect, serverOptions } = require('./connect.cjs')
const { BrokenReplyError, TimeoutError } = require('./errors.cjs')
const { scanReplies, sameName } = require('./replies.cjs')

// Fewer records than this leave at most once every WRITE_PAUSE ms.
const WRITE_BATCH = 256
const WRITE_PAUSE = 4
// Replies are read at most every READ_PAUSE ms.
const READ_PAUSE = 2
const READ_BUFFER = 64 * 1024
// At the end, all replies in, the server closes as soon as it sees the end of the stream.
const CLOSE_WAIT = 1000
// The shortest quiet spell, ms, after which the records on their way count as declined.
const MIN_QUIET = 2
// The quiet spell is this many times the usual gap between the host's replies (smoothed).
const QUIET_FACTOR = 8
// A late reply doubles the quiet spell, up to this many times; this many quiet spells in a
// row without one halve it again.
const MOST_LATE_FACTOR = 1024
const RIGHT_TO_SHORTEN = 4

const DEFAULTS = {
  window: 1024,
  queueBytes: 64 * 1024 * 1024,
  queueSize: Number.MAX_SAFE_INTEGER,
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

const now = () => performance.now()

// Shippers not closed yet. When the event loop runs dry (nothing else keeps the process alive)
// those with records pending close, which holds the process until they are sent or closeTimeout
// has passed; then it ends.
const unclosed = new Set()
process.on('beforeExit', () => {
  for (const shipper of unclosed) if (shipper.pending > 0) shipper.close()
})

// The cells of the counters (a Float64Array, in shared memory when another thread reads them).
const SENT = 0
const UNANSWERED = 1
const DROPPED = 2
const QUEUED = 3
const QUEUED_BYTES = 4

class Shipper {
  /**
   * `cells`: where the counters are kept, a Float64Array of at least 5 (sent, unanswered,
   * dropped, then the records and bytes queued), for another thread to read.
   */
  constructor (options = {}, cells = new Float64Array(5)) {
    this.server = serverOptions(options)
    for (const key of Object.keys(DEFAULTS)) this[key] = positiveInteger(options, key)
    // How long close() may take in all, ms; no limit unless given.
    this.closeLimit = options.closeLimit === undefined ? Infinity : positiveInteger(options, 'closeLimit')
    this.closeDeadline = Infinity // the moment close() gives up, once it has begun (or earlier)
    this.cells = cells
    this.failure = null
    this.onError = null // called with each failure met
    this.queue = [] // entries { frame, name, attempts, sentAt }, the next at queueHead
    this.queueHead = 0
    this.queuedBytes = 0
    this.sent = 0
    this.unanswered = 0
    this.dropped = 0
    this.inFlight = [] // entries sent on this connection, the oldest at inFlightHead
    this.inFlightHead = 0
    this.socket = null
    this.writable = false // connected, and the socket takes more without waiting for 'drain'
    this.partial = null // the start of a reply whose rest has not arrived
    this.doubtful = 0 // records of this connection counted declined whose reply may still come
    this.silentlyDeclared = [] // those counted declined since the last reply
    this.replyGap = 0 // the usual time between two replies, or a write and a reply, ms (smoothed)
    this.lateFactor = 1
    this.rightInARow = 0 // quiet spells in a row that no late reply showed wrong
    this.lateSeen = false // a late reply came since the records were last counted declined
    this.lastActivity = 0 // the time of the last reply or write
    this.lastReplyAt = 0
    this.waitingSince = null // records have waited since then without a reply
    this.quietTimer = null
    this.retryTimer = null
    this.delay = this.retryDelay
    this.closing = false
    this.closed = null // the promise of close()
    this.finished = false
    this.idleWaiters = []
    this.pumpScheduled = false
    // Timers run before the event loop reads its sockets: replies that came while the
    // application kept the thread busy are read first, and then the quiet is checked.
    this.quietTimerFired = () => {
      const timer = this.quietTimer
      this.readNow()
      setImmediate(() => { if (this.quietTimer === timer) this.quietCheck() })
    }
    this.readTimer = null
    this.resumedAt = 0
    this.readBuffer = Buffer.allocUnsafe(READ_BUFFER)
    this.lastWriteAt = -Infinity
    this.writeTimer = null
    this.timedPump = () => {
      this.writeTimer = null
      this.pump()
    }
    this.scheduledPump = () => {
      this.pumpScheduled = false
      this.pump()
    }
    unclosed.add(this)
  }

  get sent () { return this.cells[SENT] }
  set sent (count) { this.cells[SENT] = count }
  get unanswered () { return this.cells[UNANSWERED] }
  set unanswered (count) { this.cells[UNANSWERED] = count }
  get dropped () { return this.cells[DROPPED] }
  set dropped (count) { this.cells[DROPPED] = count }
  get lastError () { return this.failure }
  set lastError (error) {
    this.failure = error
    if (error !== null && this.onError !== null) this.onError(error)
  }

  // Every change of the queue changes its bytes too: the count of records goes with them.
  get queuedBytes () { return this.cells[QUEUED_BYTES] }
  set queuedBytes (bytes) {
    this.cells[QUEUED_BYTES] = bytes
    this.cells[QUEUED] = this.queue.length - this.queueHead
  }

  get queued () {
    return this.queue.length - this.queueHead
  }

  get onTheirWay () {
    return this.inFlight.length - this.inFlightHead
  }

  get pending () {
    return this.queued + this.onTheirWay
  }

  get counters () {
    return { sent: this.sent, unanswered: this.unanswered, dropped: this.dropped, pending: this.pending }
  }

  /**
   * Queues one encoded request frame whose name, up to its first zero byte, is `name` (the
   * bytes its reply echoes); never throws, never waits.
   */
  push (frame, name) {
    if (this.closing || this.queuedBytes + frame.length > this.queueBytes || this.queued >= this.queueSize) {
      this.dropped++
      return
    }
    this.queue.push({ frame, name, attempts: 0, sentAt: 0 })
    this.queuedBytes += frame.length
    // The frames of one turn of the application's code leave in one write (or with the
    // write already timed, while they are few).
    if (!this.pumpScheduled && (this.writeTimer === null || this.queued >= WRITE_BATCH)) {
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
   * Sends what is pending, waiting as long as the host answers (giving up after closeTimeout
   * ms without a reply), then ends the connection cleanly (within 1 s more, or as long as the
   * host answers records counted declined). Later records are dropped. All of it ends within
   * closeLimit ms, where one is given: records still queued then are dropped, those on their
   * way unanswered. Resolves with the counters.
   */
  close () {
    if (this.closed === null) this.closed = this.shutDown()
    return this.closed
  }

  async shutDown () {
    this.closing = true
    this.closeDeadline = Math.min(this.closeDeadline, now() + this.closeLimit) // set earlier by pino's transport
    unclosed.delete(this)
    await this.whileAnswering(() => this.pending === 0, (done) => this.idleWaiters.push(done))
    this.finished = true // no more connections
    clearTimeout(this.retryTimer)
    this.retryTimer = null
    this.dropped += this.queued
    this.queue = []
    this.queueHead = 0
    this.queuedBytes = 0
    const socket = this.socket
    if (socket !== null) {
      this.declareOnTheirWay()
      if (!socket.destroyed) {
        // The server closes once it has served all it got; replies that come meanwhile still
        // count. For records counted declined that a slow host may yet answer, the wait goes
        // on as long as the host answers.
        this.readNow()
        socket.end()
        const closed = new Promise((resolve) => socket.once('close', () => resolve(true)))
        if (this.doubtful > 0) {
          await this.whileAnswering(() => socket.destroyed, (done) => closed.then(done))
        } else {
          const wait = Math.min(this.server.timeout, CLOSE_WAIT, Math.max(0, this.closeDeadline - now()))
          const timer = setTimeout(() => socket.destroy(), wait)
          await closed
          clearTimeout(timer)
        }
        socket.destroy()
      }
    }
    this.wakeIdleWaiters()
    return this.counters
  }

  /**
   * Resolves once `over()` holds (`onOver` passes on the moment it comes), or once no reply
   * has come for closeTimeout ms: a close waits as long as the host keeps answering, up to
   * closeLimit.
   */
  whileAnswering (over, onOver) {
    if (over()) return Promise.resolve()
    return new Promise((resolve) => {
      const started = now()
      let timer = null
      const done = () => {
        clearTimeout(timer)
        this.idleWaiters = this.idleWaiters.filter((waiter) => waiter !== done)
        resolve()
      }
      // This timer is the one thing that keeps the process alive while the close waits.
      const check = () => {
        const left = Math.min(Math.max(started, this.lastReplyAt) + this.closeTimeout, this.closeDeadline) - now()
        if (left <= 0) done()
        else timer = setTimeout(check, left)
      }
      timer = setTimeout(check, Math.min(this.closeTimeout, Math.max(0, this.closeDeadline - now())))
      onOver(done)
    })
  }

  pump () {
    if (this.socket === null) {
      if (this.retryTimer === null && this.queued > 0) this.open()
      return
    }
    if (!this.writable) return
    let inFlight = this.onTheirWay
    // Frames leave when half the window or more is free: fewer, larger writes.
    if (inFlight > this.window / 2 || this.queued === 0) return
    const sentAt = now()
    // Fewer than WRITE_BATCH leave at most once every WRITE_PAUSE ms: when the application
    // logs a record at a time, fewer writes and fewer replies to read.
    if (this.queued < WRITE_BATCH && !this.closing && sentAt - this.lastWriteAt < WRITE_PAUSE) {
      if (this.writeTimer === null) {
        this.writeTimer = setTimeout(this.timedPump, this.lastWriteAt + WRITE_PAUSE - sentAt)
        this.writeTimer.unref()
      }
      return
    }
    this.lastWriteAt = sentAt
    const first = this.queueHead
    while (inFlight < this.window && this.queueHead < this.queue.length) {
      const entry = this.queue[this.queueHead++]
      entry.attempts++
      entry.sentAt = sentAt
      this.queuedBytes -= entry.frame.length
      this.inFlight.push(entry)
      inFlight++
    }
    if (!this.socket.write(joined(this.queue, first, this.queueHead))) this.writable = false
    this.compactQueue()
    this.lastActivity = sentAt
    if (this.waitingSince === null) this.waitingSince = sentAt
    this.armQuietTimer()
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
    this.partial = null
    this.doubtful = 0
    this.silentlyDeclared = []
    this.waitingSince = null
    let answered = false // a reply came on this connection
    // A host sends each reply as it is ready: reading them every READ_PAUSE ms, many at a
    // time into one buffer, costs the application's thread far less than one read each.
    const onread = {
      buffer: this.readBuffer,
      callback: (length, buffer) => {
        answered = true
        this.received(socket, buffer.subarray(0, length))
        if (this.closing || this.socket !== socket || this.readTimer !== null) return true
        this.readTimer = setTimeout(() => {
          this.readTimer = null
          this.resumedAt = now()
          socket.resume()
        }, READ_PAUSE)
        this.readTimer.unref()
        return false // pauses the socket
      }
    }
    const { socket } = connect(this.server, (error) => {
      if (error) {
        this.lastError = error
        return
      }
      this.writable = true
      this.pump()
    }, onread)
    this.socket = socket
    socket.unref() // the connection alone never keeps the process alive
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
    const data = this.partial === null ? chunk : Buffer.concat([this.partial, chunk])
    let broken = null
    let used
    try {
      used = scanReplies(data, (bytes, start, end) => {
        if (this.match(bytes, start, end)) return true
        broken = 'a reply came for no record on its way'
        return false
      })
    } catch (problem) {
      broken = problem
    }
    if (broken !== null) {
      this.lastError = new BrokenReplyError(this.server.address, broken)
      socket.destroy()
      return
    }
    this.partial = used < data.length ? Buffer.from(data.subarray(used)) : null // the read buffer is used again
    if (used === 0) return
    const at = now()
    this.lastReplyAt = at
    const gap = at - Math.max(this.lastActivity, this.resumedAt) // not the pauses in reading
    this.replyGap = this.replyGap === 0 ? gap : this.replyGap + (gap - this.replyGap) / 8
    this.lastActivity = at
    this.waitingSince = this.onTheirWay > 0 ? at : null
    if (this.silentlyDeclared.length > 0) this.silentlyDeclared = []
    if (this.inFlightHead === this.inFlight.length) {
      this.inFlight = []
      this.inFlightHead = 0
    } else if (this.inFlightHead > 1024) {
      this.inFlight = this.inFlight.slice(this.inFlightHead)
      this.inFlightHead = 0
    }
    this.delay = this.retryDelay
    this.pump()
    if (this.pending === 0) this.wakeIdleWaiters()
  }

  /**
   * Counts one reply: for the oldest record on its way with its name (the records before it
   * are counted declined), else for a record counted declined before; false when it can be
   * no reply to this connection's records.
   */
  match (bytes, start, end) {
    let at = this.inFlightHead
    while (at < this.inFlight.length && !sameName(this.inFlight[at].name, bytes, start, end)) at++
    if (at === this.inFlight.length) {
      if (this.doubtful === 0) return false
      // A record counted declined was answered after all: the host is slower than thought.
      this.doubtful--
      this.unanswered--
      this.sent++
      if (!this.lateSeen) this.lateFactor = Math.min(this.lateFactor * 2, MOST_LATE_FACTOR)
      this.lateSeen = true
      this.rightInARow = 0
      return true
    }
    const skipped = at - this.inFlightHead // answered in order: those before were declined
    this.unanswered += skipped
    this.doubtful += skipped
    this.sent++
    this.inFlightHead = at + 1
    return true
  }

  /** Reads the replies waiting, if any, in the next turn of the event loop. */
  readNow () {
    if (this.readTimer === null) return
    clearTimeout(this.readTimer)
    this.readTimer = null
    this.resumedAt = now()
    if (this.socket !== null) this.socket.resume()
  }

  /** How long the connection stays quiet before the records on their way count as declined. */
  quietTime () {
    const usual = Math.max(MIN_QUIET, QUIET_FACTOR * this.replyGap)
    return Math.min(this.server.timeout, usual * this.lateFactor)
  }

  armQuietTimer () {
    if (this.quietTimer !== null || this.onTheirWay === 0) return
    this.quietTimer = setTimeout(this.quietTimerFired, this.quietTime())
    this.quietTimer.unref()
  }

  /**
   * Records on their way and no reply or write for the quiet time: they count as declined and
   * the connection goes on. No reply at all for `timeout` ms while records waited: the host
   * is gone or stuck, and the connection is ended (a late reply could not be told apart).
   */
  quietCheck () {
    this.quietTimer = null
    if (this.socket === null || this.onTheirWay === 0) return
    const at = now()
    if (this.waitingSince !== null && at - this.waitingSince >= this.server.timeout) return this.timedOut()
    const left = this.lastActivity + this.quietTime() - at
    if (left > 0.5) {
      this.quietTimer = setTimeout(this.quietTimerFired, left)
      this.quietTimer.unref()
      return
    }
    this.declareOnTheirWay()
    if (this.queued === 0) this.waitingSince = null
    this.pump()
    if (this.pending === 0) this.wakeIdleWaiters()
    // Records still on their way (written just now) get a quiet check of their own.
    if (this.waitingSince !== null) this.armQuietTimer()
  }

  /** Every record on its way counts as declined; a late reply for one still counts. */
  declareOnTheirWay () {
    if (!this.lateSeen && ++this.rightInARow >= RIGHT_TO_SHORTEN) {
      this.lateFactor = Math.max(1, this.lateFactor / 2)
      this.rightInARow = 0
    }
    this.lateSeen = false
    const count = this.onTheirWay
    this.unanswered += count
    this.doubtful += count
    for (let i = this.inFlightHead; i < this.inFlight.length; i++) this.silentlyDeclared.push(this.inFlight[i])
    this.inFlight = []
    this.inFlightHead = 0
  }

  timedOut () {
    const socket = this.socket
    this.declareOnTheirWay()
    this.silentlyDeclared = [] // the host may have them: never sent again
    this.lastError = new TimeoutError(this.server.address, `no reply within ${this.server.timeout} ms`)
    this.delay = this.retryDelay
    socket.destroy() // a late reply must not be taken for a later record's
    if (this.pending === 0) this.wakeIdleWaiters()
  }

  /**
   * The connection is gone: its records without a reply go first on the next one. A host
   * answers in order and finishes what it has begun before it closes, so those written since
   * its last reply, counted declined in that silence or not, were not served (a host that
   * stops serves nothing more, and is quiet too).
   */
  lost (socket, answered) {
    if (this.socket !== socket) return
    this.socket = null
    this.writable = false
    clearTimeout(this.quietTimer)
    this.quietTimer = null
    clearTimeout(this.readTimer)
    this.readTimer = null
    const again = []
    const unserved = this.finished ? [] : this.silentlyDeclared
    this.unanswered -= unserved.length
    this.silentlyDeclared = []
    for (const entry of unserved.concat(this.inFlight.slice(this.inFlightHead))) {
      if (entry.attempts >= this.sendAttempts) this.dropped++
      else again.push(entry)
    }
    this.inFlight = []
    this.inFlightHead = 0
    if (again.length > 0) {
      this.queue = again.concat(this.queue.slice(this.queueHead))
      this.queueHead = 0
      for (const entry of again) this.queuedBytes += entry.frame.length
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

/**
 * The frames of queue[first..end) as one Buffer: frames encoded one after another lie side by
 * side in one chunk, and go out as one view of it without a copy.
 */
function joined (queue, first, end) {
  const head = queue[first].frame
  if (end - first === 1) return head
  let length = head.length
  let contiguous = true
  for (let i = first + 1; i < end && contiguous; i++) {
    const frame = queue[i].frame
    contiguous = frame.buffer === head.buffer && frame.byteOffset === head.byteOffset + length
    length += frame.length
  }
  if (contiguous) return Buffer.from(head.buffer, head.byteOffset, length)
  const frames = new Array(end - first)
  for (let i = first; i < end; i++) frames[i - first] = queue[i].frame
  return Buffer.concat(frames)
}

module.exports = { Shipper, DEFAULTS, positiveInteger }

'use strict'
// The hand-over of encoded frames from the application's thread to the shipper's worker thread:
// a ring of bytes in shared memory that one thread writes and the other reads, without locks.
//
// Each entry is a frame's length (u32), the number of its record (u32, counting from 0 and
// wrapping), then the frame, padded to 4 bytes; an entry that does not fit before the end of
// the ring starts again at its beginning, after a length of WRAP. Records that find the ring
// full (or are too large for it) go to the worker by message instead, in batches; the record
// numbers keep the order, which the reader restores.
//
// The counters the worker keeps are in shared memory too, so the application reads them at
// once: cells of a Float64Array (CELL_*), written by the worker alone.

const RING_BYTES = 1024 * 1024 // a power of two
const WRAP = 0xffffffff
const HEADER = 8

// Int32 words of the control block.
const WRITE = 0 // bytes written, wrapping at 2^32 (the writer's)
const READ = 1 // bytes read, wrapping at 2^32 (the reader's)
const SLEEPING = 2 // 1 while the reader waits to be woken
const CONTROL_WORDS = 4

// Float64 cells the worker writes.
const CELL_SENT = 0
const CELL_UNANSWERED = 1
const CELL_DROPPED = 2
const CELL_QUEUED = 3 // records waiting in the worker's queue
const CELL_QUEUED_BYTES = 4
const CELL_TAKEN = 5 // records the worker has taken from the ring and the batches
const CELL_TAKEN_BYTES = 6
const CELLS = 8

function createShared (ringBytes = RING_BYTES) {
  return {
    ring: new SharedArrayBuffer(ringBytes),
    control: new SharedArrayBuffer(4 * CONTROL_WORDS),
    cells: new SharedArrayBuffer(8 * CELLS)
  }
}

const padded = (length) => (length + 3) & ~3

/** The application's end: puts frames into the ring while they fit. */
class RingWriter {
  constructor (shared) {
    this.bytes = Buffer.from(shared.ring)
    this.size = shared.ring.byteLength
    this.words = new DataView(shared.ring)
    this.control = new Int32Array(shared.control)
    this.written = 0 // the writer's copy of WRITE
    this.largest = this.size / 4 // larger frames go by message
  }

  /** Bytes the ring holds now (its entries and their headers). */
  used () {
    return (this.written - Atomics.load(this.control, READ)) >>> 0
  }

  /** Writes one frame as record `number`; false when it does not fit now. */
  put (frame, number) {
    const entry = HEADER + padded(frame.length)
    if (entry > this.largest) return false
    const at = this.written & (this.size - 1)
    const wrap = at + entry > this.size ? this.size - at : 0
    if (this.used() + wrap + entry > this.size) return false
    let start = at
    if (wrap > 0) {
      this.words.setUint32(at, WRAP)
      start = 0
    }
    this.words.setUint32(start, frame.length)
    this.words.setUint32(start + 4, number)
    frame.copy(this.bytes, start + HEADER)
    this.written = (this.written + wrap + entry) >>> 0
    Atomics.store(this.control, WRITE, this.written | 0)
    return true
  }

  /** Wakes the reader if it sleeps. */
  wake () {
    if (Atomics.load(this.control, SLEEPING) === 1) Atomics.notify(this.control, WRITE)
  }
}

/** The worker's end: takes the entries out in the order written. */
class RingReader {
  constructor (shared) {
    this.bytes = Buffer.from(shared.ring)
    this.size = shared.ring.byteLength
    this.words = new DataView(shared.ring)
    this.control = new Int32Array(shared.control)
    this.read = 0
  }

  /** Whether entries wait. */
  any () {
    return (Atomics.load(this.control, WRITE) >>> 0) !== this.read
  }

  /**
   * Calls `take(view, number)` for the entries waiting, in order, while it returns true (the
   * entry taken); false leaves that entry, and those after it, in the ring. The view is valid
   * during the call only. Frees the space of the entries taken.
   */
  drain (take) {
    const written = Atomics.load(this.control, WRITE) >>> 0
    let read = this.read
    while (read !== written) {
      let at = read & (this.size - 1)
      let length = this.words.getUint32(at)
      let skipped = 0
      if (length === WRAP) {
        skipped = this.size - at
        at = 0
        length = this.words.getUint32(0)
      }
      const number = this.words.getUint32(at + 4)
      if (!take(this.bytes.subarray(at + HEADER, at + HEADER + length), number)) break
      read = (read + skipped + HEADER + padded(length)) >>> 0
    }
    if (read !== this.read) {
      this.read = read
      Atomics.store(this.control, READ, read | 0)
    }
  }

  /**
   * Resolves once the writer has written since the last drain (at once if it has): the
   * reader sleeps meanwhile, and the writer's next frame wakes it.
   */
  sleep () {
    if (typeof Atomics.waitAsync !== 'function') { // where the engine lacks it: a look every 2 ms
      return new Promise((resolve) => setTimeout(resolve, 2))
    }
    Atomics.store(this.control, SLEEPING, 1)
    const seen = this.read | 0
    const waited = Atomics.waitAsync(this.control, WRITE, seen)
    const over = () => Atomics.store(this.control, SLEEPING, 0)
    if (!waited.async) {
      over()
      return Promise.resolve()
    }
    return waited.value.then(over)
  }
}

/**
 * The records of the ring and of the batches that came by message, in the order of their
 * numbers: `take(view)` gets each in turn (the view is valid during the call only).
 */
class InOrder {
  constructor (reader, take) {
    this.reader = reader
    this.take = take
    this.next = 0 // the number of the next record, wrapping at 2^32
    this.batches = new Map() // batches not taken yet, by the number of their first record
    this.takeEntry = (view, number) => {
      if (number !== this.next) return false // a batch comes first
      this.takeOne(view)
      return true
    }
    this.takeOne = (view) => {
      this.take(view)
      this.next = (this.next + 1) >>> 0
    }
  }

  /** A batch that came by message, its first record's number and its entries (packBatch). */
  add (first, records) {
    this.batches.set(first, records)
  }

  /** Takes every record that can be taken in order now; the count taken. */
  drain () {
    const before = this.next
    for (;;) {
      const batch = this.batches.get(this.next)
      if (batch !== undefined) {
        this.batches.delete(this.next)
        unpackBatch(batch, this.takeOne)
        continue
      }
      this.reader.drain(this.takeEntry)
      if (!this.batches.has(this.next)) break
    }
    return (this.next - before) >>> 0
  }

  /** Whether the ring holds records that wait for a batch still on its way. */
  held () {
    return this.reader.any()
  }
}

/** The entries of a batch sent by message: each a frame's length (u32) and the frame. */
function packBatch (frames, bytes) {
  const data = Buffer.from(new ArrayBuffer(bytes + 4 * frames.length))
  let at = 0
  for (const frame of frames) {
    data.writeUInt32BE(frame.length, at)
    frame.copy(data, at + 4)
    at += 4 + frame.length
  }
  return data.buffer
}

function unpackBatch (buffer, take) {
  const data = Buffer.from(buffer)
  let at = 0
  while (at < data.length) {
    const length = data.readUInt32BE(at)
    take(data.subarray(at + 4, at + 4 + length))
    at += 4 + length
  }
}

module.exports = {
  InOrder,
  CELL_DROPPED,
  CELL_QUEUED,
  CELL_QUEUED_BYTES,
  CELL_SENT,
  CELL_TAKEN,
  CELL_TAKEN_BYTES,
  CELL_UNANSWERED,
  RingReader,
  RingWriter,
  createShared,
  packBatch,
  unpackBatch
}

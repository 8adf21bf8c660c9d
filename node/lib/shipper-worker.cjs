'use strict'
// The worker thread of a ThreadedShipper (lib/threaded-shipper.cjs): it takes the frames the
// application's thread hands over, in the order of their record numbers, and ships them with a
// Shipper, whose counters it keeps in the shared cells. Messages from the application: a batch
// of records ({ records, first, count }) and the close ({ close }); it answers the close with
// the final counters ({ closed }), and passes on failures ({ failure }).

const fs = require('fs')
const os = require('os')
const { parentPort, workerData } = require('worker_threads')
const { Shipper } = require('./shipper.cjs')
const { echoedName } = require('./frames.cjs')
const ring = require('./ring.cjs')

// While frames come, the ring is looked at this often (ms, the shipper's pause between small
// writes); once it is found empty the worker sleeps until the application's next frame wakes it.
const POLL = 4
// Frames taken over are copied side by side into chunks of this size (they then leave as one
// write), larger ones alone.
const CHUNK_SIZE = 256 * 1024

// The worker gives way to the application's threads when they want the CPU: its work (a few
// microseconds a record) waits, the application's does not. Linux keeps a nice value for each
// thread; elsewhere the worker keeps the process's.
const NICER = 10

function giveWay () {
  try {
    const thread = Number(fs.readlinkSync('/proc/thread-self').split('/').pop())
    if (thread !== process.pid) os.setPriority(thread, Math.min(19, os.getPriority(thread) + NICER))
  } catch {
    // not Linux, or not allowed: the same priority as the application
  }
}
giveWay()

const { options, shared } = workerData
const cells = new Float64Array(shared.cells)
const reader = new ring.RingReader(shared)
const shipper = new Shipper(options, cells)
shipper.onError = (error) => {
  parentPort.postMessage({ failure: { name: error.name, message: error.message, code: error.code, address: error.address } })
}

let takenBytes = 0
let closing = false
let polling = null
let sleeping = false

let chunk = Buffer.allocUnsafe(CHUNK_SIZE)
let chunkUsed = 0
let lastName = null // the last name's bytes and the part of them a reply echoes
let lastEchoed = null

/** A record's frame, copied out of the ring or a batch, to the shipper. */
function take (view) {
  let frame
  if (view.length > CHUNK_SIZE / 4) {
    frame = Buffer.from(view)
  } else {
    if (chunkUsed + view.length > CHUNK_SIZE) {
      chunk = Buffer.allocUnsafe(CHUNK_SIZE)
      chunkUsed = 0
    }
    view.copy(chunk, chunkUsed)
    frame = chunk.subarray(chunkUsed, chunkUsed + view.length)
    chunkUsed += view.length
  }
  const nameLength = frame.readUInt16BE(0)
  const name = frame.subarray(2, 2 + nameLength)
  if (lastName === null || !name.equals(lastName)) {
    lastName = name
    lastEchoed = echoedName(name)
  }
  shipper.push(frame, lastEchoed)
  takenBytes += frame.length
  cells[ring.CELL_TAKEN_BYTES] = takenBytes
  cells[ring.CELL_TAKEN] = cells[ring.CELL_TAKEN] + 1
}

const records = new ring.InOrder(reader, take)
const drain = () => records.drain() > 0

/** Looks at the ring every POLL ms while frames come; sleeps once it is empty. */
function poll () {
  polling = null
  if (closing) return
  if (drain()) {
    polling = setTimeout(poll, POLL)
    return
  }
  if (records.held()) return // held up by a batch still on its way: its message wakes us
  sleeping = true
  reader.sleep().then(() => {
    sleeping = false
    if (polling === null) poll()
  })
}

parentPort.on('message', async (message) => {
  if (message.records) {
    records.add(message.first, message.records)
    if (!sleeping && polling === null) poll()
    else if (polling === null) drain()
    return
  }
  if (message.close) {
    closing = true
    clearTimeout(polling)
    drain()
    const counters = await shipper.close()
    parentPort.postMessage({ closed: counters })
  }
})

poll()

// The hand-over of frames from the application's thread to the transport's worker: records
// put into the shared ring and records sent in batches come out in the order of their numbers,
// whenever the batches arrive, across the ring's end, and the ring frees what was taken.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import ring from '../lib/ring.cjs'

const frame = (number, size) => Buffer.from(`${number}:`.padEnd(size, '.'))

/**
 * Runs `steps` over a ring of `ringBytes`: ['ring', count, size] puts records into the ring
 * (while they fit: the rest go into a batch, as the application does), ['batch', count, size]
 * into one batch, ['deliver'] hands the batches over, ['drain'] lets the reader take what it
 * can. Returns the numbers taken, in order, and the records logged.
 */
function run (ringBytes, steps) {
  const shared = ring.createShared(ringBytes)
  const writer = new ring.RingWriter(shared)
  const taken = []
  const order = new ring.InOrder(new ring.RingReader(shared), (view) => {
    const text = view.toString()
    taken.push(Number(text.slice(0, text.indexOf(':'))))
  })
  let logged = 0
  let batch = null
  let waiting = [] // batches not handed over yet
  const close = () => {
    if (batch !== null) waiting.push(batch)
    batch = null
  }
  for (const [step, count, size] of steps) {
    if (step === 'deliver') {
      close()
      for (const { first, frames } of waiting) order.add(first, ring.packBatch(frames, frames.reduce((n, f) => n + f.length, 0)))
      waiting = []
    } else if (step === 'drain') {
      order.drain()
    } else {
      for (let i = 0; i < count; i++, logged++) {
        const bytes = frame(logged, size)
        if (step === 'ring' && batch === null && writer.put(bytes, logged)) continue
        if (batch === null) batch = { first: logged, frames: [] }
        batch.frames.push(bytes)
      }
      if (step === 'batch') close()
    }
  }
  return { taken, logged, held: order.held() }
}

test('records come out in the order logged, however ring and batches interleave', () => {
  const cases = [
    ['the ring alone, across its end many times', 256, [['ring', 5, 20], ['drain'], ['ring', 5, 30], ['drain'], ['ring', 7, 17], ['drain'], ['ring', 3, 50], ['drain']]],
    ['a batch there before the ring is drained', 1024, [['ring', 3, 20], ['batch', 2, 20], ['ring', 3, 20], ['deliver'], ['drain']]],
    ['a batch that comes after the drain', 1024, [['ring', 3, 20], ['batch', 2, 20], ['ring', 3, 20], ['drain'], ['deliver'], ['drain']]],
    ['a batch first', 1024, [['batch', 2, 20], ['ring', 3, 20], ['drain'], ['deliver'], ['drain']]],
    ['batches back to back, then the ring', 1024, [['batch', 1, 20], ['batch', 2, 20], ['ring', 2, 20], ['deliver'], ['drain']]],
    ['a full ring: the rest in a batch, then the ring again', 128, [['ring', 10, 20], ['deliver'], ['drain'], ['ring', 3, 20], ['drain']]],
    ['a frame too large for the ring goes in a batch', 256, [['ring', 2, 20], ['ring', 1, 100], ['ring', 2, 20], ['deliver'], ['drain']]]
  ]
  for (const [name, ringBytes, steps] of cases) {
    const { taken, logged, held } = run(ringBytes, steps)
    assert.deepEqual(taken, [...Array(logged).keys()], name)
    assert.equal(held, false, `${name}: the ring is empty`)
  }
})

test('records held up by a batch on its way stay in the ring until it comes', () => {
  const shared = ring.createShared(1024)
  const writer = new ring.RingWriter(shared)
  const taken = []
  const order = new ring.InOrder(new ring.RingReader(shared), (view) => taken.push(view.toString()))
  assert.ok(writer.put(Buffer.from('zero'), 0))
  assert.ok(writer.put(Buffer.from('two'), 2)) // record 1 goes by message
  assert.equal(order.drain(), 1)
  assert.equal(order.held(), true)
  order.add(1, ring.packBatch([Buffer.from('one')], 3))
  assert.equal(order.drain(), 2)
  assert.deepEqual(taken, ['zero', 'one', 'two'])
  assert.equal(writer.used(), 0, 'the space of the records taken is free')
})

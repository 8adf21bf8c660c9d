// Every byte example of docs/protocol.md: the frames this package encodes are the bytes shown,
// the replies it reads are the ones a real server sends, and each exchange happens as shown.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { Client, encodeRequest } from 'quorlin'
import { ReplyReader, withKeepAlive } from '../lib/frames.cjs'
import { SOURCE_DIR, WAIT, startHost } from './hosts.mjs'

/** The text blocks of the document: [{ line, steps: [{ send: Buffer|'FIN', back: Buffer }], closes }] */
function examples () {
  const text = fs.readFileSync(path.join(SOURCE_DIR, 'docs', 'protocol.md'), 'utf8').split('\n')
  const found = []
  let current = null
  text.forEach((line, index) => {
    if (current === null && line === '```text') {
      current = { line: index + 1, steps: [], closes: false }
    } else if (current !== null && line === '```') {
      found.push(current)
      current = null
    } else if (current !== null) {
      const [direction, ...rest] = line.split(' ')
      const bytes = rest.join(' ').split('#')[0].trim()
      if (direction === '->' && bytes === 'FIN') current.steps.push({ send: 'FIN', back: Buffer.alloc(0) })
      else if (direction === '->') current.steps.push({ send: Buffer.from(bytes.replace(/ /g, ''), 'hex'), back: Buffer.alloc(0) })
      else if (direction === '<-') {
        const step = current.steps[current.steps.length - 1]
        step.back = Buffer.concat([step.back, Buffer.from(bytes.replace(/ /g, ''), 'hex')])
      } else if (line === '== closed') current.closes = true
      else throw new Error(`protocol.md line ${index + 1}: cannot read ${line}`)
    }
  })
  return found
}

/** The name and values of a whole frame with a count of 0 or more, or null for any other bytes. */
function decodeFrame (bytes) {
  if (bytes.length < 4) return null
  const nameLength = bytes.readInt16BE(0)
  if (nameLength < 0 || bytes.length < 4 + nameLength) return null
  const name = bytes.subarray(2, 2 + nameLength)
  const count = bytes.readInt16BE(2 + nameLength)
  if (count < 0) return null
  let at = 4 + nameLength
  const values = []
  for (let i = 0; i < count; i++) {
    if (bytes.length < at + 4) return null
    const length = bytes.readInt32BE(at)
    if (length < 0 || bytes.length < at + 4 + length) return null
    values.push(bytes.subarray(at + 4, at + 4 + length))
    at += 4 + length
  }
  return at === bytes.length ? { name, values } : null
}

/** Sends each step's bytes on one connection and reads what comes back, as the example does. */
function exchange (port, steps) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port })
    const received = []
    let got = Buffer.alloc(0)
    let index = -1
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('the exchange hung')) }, WAIT)
    const next = () => {
      while (++index < steps.length) {
        const step = steps[index]
        if (step.send === 'FIN') socket.end()
        else socket.write(step.send)
        if (step.back.length > 0) return
        received.push(Buffer.alloc(0))
      }
    }
    socket.on('connect', next)
    socket.on('data', (chunk) => {
      got = Buffer.concat([got, chunk])
      while (index < steps.length && got.length >= steps[index].back.length && steps[index].back.length > 0) {
        received.push(got.subarray(0, steps[index].back.length))
        got = got.subarray(steps[index].back.length)
        next()
      }
    })
    socket.on('error', () => {})
    socket.on('close', () => {
      clearTimeout(timer)
      while (received.length < steps.length) received.push(got.length > 0 ? got : Buffer.alloc(0))
      resolve({ received, closed: true })
    })
  })
}

let host
before(async () => { host = await startHost({ reply: 'ok' }) })
after(async () => { await host.stop() })

test('the documented exchanges are what a real server does', async () => {
  const all = examples()
  assert.ok(all.length >= 13, 'the examples of docs/protocol.md')
  for (const example of all) {
    const { received, closed } = await exchange(host.port, example.steps)
    assert.deepEqual(received.map((bytes) => bytes.toString('hex')),
      example.steps.map((step) => step.back.toString('hex')), `protocol.md line ${example.line}`)
    assert.equal(closed, example.closes, `protocol.md line ${example.line}`)
  }
})

test('the frames the package encodes are the documented bytes', () => {
  let encoded = 0
  for (const example of examples()) {
    for (const step of example.steps) {
      const frame = step.send !== 'FIN' && decodeFrame(step.send)
      if (!frame) continue // a frame this package never sends: cut, two at once, negative counts
      assert.deepEqual(encodeRequest(frame.name, frame.values), step.send, `protocol.md line ${example.line}`)
      encoded++
    }
  }
  assert.ok(encoded >= 8)
  // The chain's first name is what a Chain makes of "a".
  assert.deepEqual(withKeepAlive('a'), Buffer.from('a||KeepAlive'))
})

test('the documented replies read as their payloads', () => {
  for (const example of examples()) {
    const reader = new ReplyReader()
    const replies = reader.take(Buffer.concat(example.steps.map((step) => step.back)))
    assert.equal(reader.started, false, `protocol.md line ${example.line}`)
    for (const reply of replies) assert.equal(reply.reply.toString(), 'ok', `protocol.md line ${example.line}`)
  }
})

test('the client sends each documented one-shot message and gets its reply', async () => {
  const client = new Client({ port: host.port })
  for (const example of examples()) {
    const [first] = example.steps
    const frame = first.send !== 'FIN' && example.steps.length === 1 && decodeFrame(first.send)
    if (!frame || frame.name.toString().includes('||')) continue
    const reply = await client.send(frame.name, frame.values)
    assert.equal(reply === null ? null : reply.toString(), first.back.length > 0 ? 'ok' : null,
      `protocol.md line ${example.line}`)
  }
})

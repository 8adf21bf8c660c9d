// pino's lines made into frames: the scan that reads a line where its values stand gives the
// same record as reading the whole line with JSON.parse, for lines as pino writes them and for
// lines it must leave to JSON.parse; lines cut between writes arrive whole, once.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import pinoLines from '../lib/pino-lines.cjs'

const { PinoLines } = pinoLines

/** The name and the four values of a frame, the fields parsed. */
function decode (frame) {
  const nameLength = frame.readUInt16BE(0)
  const values = []
  let at = 4 + nameLength
  for (let i = 0; i < frame.readUInt16BE(2 + nameLength); i++) {
    const length = frame.readUInt32BE(at)
    values.push(frame.subarray(at + 4, at + 4 + length).toString())
    at += 4 + length
  }
  assert.equal(at, frame.length)
  return { name: frame.subarray(2, 2 + nameLength).toString(), level: values[0], message: values[1], time: values[2], fields: JSON.parse(values[3]) }
}

/** What the reader gives for each text written (`scan` false: every line through JSON.parse). */
function read (writes, { scan = true, messageKey = 'msg', levels = null } = {}) {
  const out = []
  const lines = new PinoLines({ push: (frame) => out.push(decode(Buffer.from(frame))), failed: (error) => out.push(`failed: ${error.name}`) })
  lines.configure(levels, messageKey)
  let scanned = 0
  if (!scan) lines.scan = () => false
  else {
    const real = lines.scan.bind(lines)
    lines.scan = (line) => real(line) && ++scanned > 0
  }
  for (const text of writes) lines.hold(text)
  lines.end()
  return { out, scanned }
}

const T = 1766000000000
const ISO = new Date(T).toISOString()
// Lines, and whether the scan reads them (else it leaves them to JSON.parse).
const LINES = [
  [`{"level":30,"time":${T},"pid":7,"hostname":"box","name":"shop","user":"ann","order":1,"msg":"order placed"}`, true],
  [`{"level":30,"time":${T},"msg":"no fields"}`, true],
  [`{"level":40,"time":${T}}`, true],
  [`{"level":50,"time":${T},"name":"shop","err":{"type":"Error","message":"boom","stack":"Error: boom\\n    at x"},"msg":"boom"}`, true],
  [`{"level":30,"time":"2026-01-02T03:04:05.678Z","list":[1,"two",{"three":[3]}],"msg":"iso time"}`, true],
  [`{"level":30,"time":${T},"msg":"caf\\u00e9 \\"quoted\\" \\\\ é 😀 \\n"}`, true],
  [`{"level":30,"time":${T},"a":"x","msg":"in the middle","b":"y"}`, true],
  [`{"level":30,"a":1,"time":${T},"b":2,"msg":"time in the middle"}`, true],
  [`{"level":30,"time":${T},"x":-1.5e3,"y":0,"z":true,"w":null,"v":false,"o":{},"p":[],"msg":"values"}`, true],
  [`{"level":30,"time":${T},"name":"shop","name":"shop.child","msg":"a child's name"}`, true],
  [`{"level":30,"time":${T},"name":7,"msg":"a name that is no text"}`, true],
  [`{"level":30,"time":${T},"msg":"first","msg":"second"}`, true],
  [`{"level":30,"time":${T},"level":40,"msg":"two levels"}`, true],
  [`{"level":30,"time":1.5,"msg":"a time in fractions"}`, true],
  [`{"level":30,"time":"nonsense","msg":"a time that is no time"}`, false],
  [`{"level":30,"time":${T},"msg":12}`, false],
  [`{"level":"info","time":${T},"msg":"a level that is text"}`, false],
  [`{"time":${T},"msg":"no level"}`, false],
  [`{"level":30, "time":${T},"msg":"spaces"}`, false],
  [`{"level":30,"time":${T},"k\\u0041":"an escaped key","msg":"m"}`, false],
  [`{"level":30,"time":${T},"__proto__":{"x":1},"msg":"an entry named __proto__"}`, true],
  [`{"level":30, "time":${T},"__proto__":{"x":1},"msg":"an entry named __proto__"}`, false],
  ['42', false],
  ['"text"', false]
]
// Lines that are no JSON: counted failed, whichever way they are read.
const BROKEN = [`{"level":30,"time":${T},"x":01,"msg":"m"}`, `{"level":30,"time":${T},"bad":"\\q","msg":"m"}`,
  `{"level":30,"time":${T},"bad":{"a":1,},"msg":"m"}`, 'not json', `{"level":30,"time":${T},"msg":"m"`]

/** The records of LINES with the time of the reading, where a line has no time, made the same. */
function timesOfReading (records) {
  records.forEach((record, i) => {
    const value = JSON.parse(LINES[i][0])
    if (typeof value !== 'object' || value.time === undefined || record.fields.time !== undefined) record.time = 'now'
  })
  return records
}

test('the scan reads what JSON.parse reads', () => {
  const writes = LINES.map(([line]) => line + '\n')
  const scanned = read(writes)
  const parsed = read(writes, { scan: false })
  timesOfReading(scanned.out)
  timesOfReading(parsed.out)
  // Entries a record has twice go as pino wrote them; a JSON reader takes the last, as here.
  for (let i = 0; i < LINES.length; i++) assert.deepEqual(scanned.out[i], parsed.out[i], LINES[i][0])
  assert.equal(read(writes.slice(0, 1)).out[0].time, ISO)
  for (const line of LINES.map(([line]) => line).filter((line) => line.includes('__proto__'))) {
    assert.deepEqual(Object.getOwnPropertyDescriptor(read([line + '\n']).out[0].fields, '__proto__')?.value, { x: 1 }, line)
  }
  assert.equal(scanned.scanned, LINES.filter(([, scans]) => scans).length,
    'lines the scan reads: ' + LINES.filter((_, i) => read([LINES[i][0] + '\n']).scanned === 1).map(([line]) => line).join('\n'))
})

test('lines that are no JSON count as failed', () => {
  for (const scan of [true, false]) {
    assert.deepEqual(read(BROKEN.map((line) => line + '\n'), { scan }).out, BROKEN.map(() => 'failed: SyntaxError'))
  }
})

test('lines cut between writes arrive whole and once, in order', () => {
  const text = LINES.map(([line]) => line + '\r\n').join('')
  const whole = timesOfReading(read([text]).out)
  for (const size of [1, 7, 64, 1000]) {
    const writes = []
    for (let at = 0; at < text.length; at += size) writes.push(text.slice(at, at + size))
    assert.deepEqual(timesOfReading(read(writes).out), whole, `writes of ${size}`)
  }
  assert.equal(read([LINES[0][0]]).out.length, 1, 'a last line without its end of line')
})

test('text held is read a slice a turn, all of it, in order, before its end is read', async () => {
  const out = []
  const shipper = { queueBytes: 2000000, queuedBytes: 0, push: (frame) => out.push(decode(Buffer.from(frame)).fields.seq), failed: assert.fail }
  const lines = new PinoLines(shipper)
  const text = (first, count) => Array.from({ length: count }, (_, i) => `{"level":30,"time":${T},"seq":${first + i},"msg":"m"}\n`).join('')
  lines.hold(text(0, 20000)) // about 1 MB: several slices
  lines.hold(text(20000, 10))
  assert.equal(out.length, 0, 'read in later turns')
  shipper.queuedBytes = 1500000 // the queue and the text held stay within queueBytes
  lines.hold(text(20010, 1))
  assert.ok(out.length > 0 && lines.heldChars <= 500000, `${out.length} read, ${lines.heldChars} held`)
  for (let turn = 0; turn < 1000 && lines.heldChars > 0; turn++) await new Promise((resolve) => setImmediate(resolve))
  lines.hold(text(20011, 5))
  lines.hold(text(20016, 5).slice(0, -1)) // the last line's end never comes
  lines.end()
  assert.deepEqual(out, Array.from({ length: 20021 }, (_, i) => i))
  assert.equal(lines.heldChars, 0)
})

test('lines still held at the end\'s deadline count as dropped, as take() would count them', () => {
  const writes = ['{"level":30,"msg":"a"}\n\r\n\n{"level":30,', '"msg":"b"}\r\n{"level":30,"msg":"c"}\n', '{"level":30,"msg":"d"}']
  for (const cut of [0, 1]) { // nothing read, or the first write's start of a line taken already
    const read = []
    const shipper = { dropped: 0, queueBytes: Infinity, queuedBytes: 0, push: (frame) => read.push(decode(Buffer.from(frame)).message), failed: assert.fail }
    const lines = new PinoLines(shipper)
    if (cut) lines.take(writes[0])
    for (const text of writes.slice(cut)) lines.hold(text)
    lines.end(performance.now() - 1)
    assert.deepEqual([read, shipper.dropped], cut ? [['a'], 3] : [[], 4])
    assert.equal(lines.heldChars, 0)
  }
})

test('custom levels and message key', () => {
  const { out } = read([`{"level":35,"time":${T},"text":"checked","msg":"a field"}\n`], { messageKey: 'text', levels: { audit: 35, info: 30 } })
  assert.deepEqual(out, [{ name: 'audit||KeepAlive', level: 'audit', message: 'checked', time: ISO, fields: { msg: 'a field' } }])
})

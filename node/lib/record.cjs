'use strict'
// The message a log record becomes: its name is the logger's name (or the level) with
// "||KeepAlive", and its four values are, in this order,
//   1. the level ("info"), 2. the message text, 3. the time (ISO 8601, UTC, milliseconds),
//   4. every other field of the record, as one JSON object ("{}" when there is none); a time
//      that cannot be read as one stays there, and the time of the log call is sent instead.

const { MAX_NAME_BYTES, echoedName, withKeepAlive } = require('./frames.cjs')

const KEEP_ALIVE = '||KeepAlive'
const NAME_CACHE_SIZE = 256 // distinct names whose encoded form is kept

const names = new Map()

/**
 * The message name of a logger's name: `bytes`, the UTF-8 of "<name>||KeepAlive" cut (at a
 * character) to what a frame holds, and `echoed`, the part of it that a reply echoes.
 */
function messageName (name) {
  let encoded = names.get(name)
  if (encoded !== undefined) return encoded
  let text = Buffer.from(typeof name === 'string' && name.length > 0 ? name : 'log', 'utf8')
  const room = MAX_NAME_BYTES - KEEP_ALIVE.length
  if (text.length > room) {
    let end = room
    while (end > 0 && (text[end] & 0xc0) === 0x80) end-- // not inside a character
    text = text.subarray(0, end)
  }
  const bytes = withKeepAlive(text)
  encoded = { bytes, echoed: echoedName(bytes) }
  if (names.size >= NAME_CACHE_SIZE) names.clear()
  names.set(name, encoded)
  return encoded
}

// Frames are written straight into a shared chunk, and each is a view of its part of it: a
// chunk is freed once every record in it has been answered.
const CHUNK_SIZE = 256 * 1024
let chunk = Buffer.allocUnsafe(CHUNK_SIZE)
let chunkUsed = 0

/**
 * One request frame of a name (its bytes) and four texts. The fields may also be a writer of
 * their text: its `length` in UTF-16 units, `put(buffer, at)` writing its UTF-8 and giving the
 * offset after it, and `toString()`.
 */
function encodeRecord (name, level, message, time, fields) {
  const most = mostBytes(name, level, message, time, fields)
  if (most > CHUNK_SIZE / 4) return encodeLarge(name, level, message, time, String(fields))
  if (chunkUsed + most > CHUNK_SIZE) {
    chunk = Buffer.allocUnsafe(CHUNK_SIZE)
    chunkUsed = 0
  }
  const start = chunkUsed
  chunkUsed = putFrame(chunk, start, name, level, message, time, fields) // frames in a row leave as one view
  return chunk.subarray(start, chunkUsed)
}

// A frame that is copied away at once (the winston transport hands it to its worker) is
// written into one buffer used again and again: no new memory a record.
const scratch = Buffer.allocUnsafe(CHUNK_SIZE / 4)

/** Like encodeRecord, but the frame is valid only until the next call. */
function encodeTransient (name, level, message, time, fields) {
  if (mostBytes(name, level, message, time, fields) > scratch.length) return encodeLarge(name, level, message, time, fields)
  return scratch.subarray(0, putFrame(scratch, 0, name, level, message, time, fields))
}

// UTF-8 takes at most 3 bytes for each UTF-16 unit: room for that much is room enough, and the
// bytes need no counting before they are written.
function mostBytes (name, level, message, time, fields) {
  return 2 + name.length + 2 + 16 + 3 * (level.length + message.length + time.length + fields.length)
}

/** Writes a frame at `start` of `buffer` (which has room for it); the offset after it. */
function putFrame (buffer, start, name, level, message, time, fields) {
  buffer.writeUInt16BE(name.length, start)
  buffer.set(name, start + 2)
  let at = start + 2 + name.length
  buffer.writeUInt16BE(4, at)
  at += 2
  at = putText(buffer, at, level)
  at = putText(buffer, at, message)
  at = putText(buffer, at, time)
  if (typeof fields === 'string') return putText(buffer, at, fields)
  const end = fields.put(buffer, at + 4)
  buffer.writeUInt32BE(end - at - 4, at)
  return end
}

// Texts up to this long are copied a unit at a time while they are ASCII (a level, a time, a
// short message): quicker than a call into Node's UTF-8 writer.
const SHORT_TEXT = 32

/** Writes a value's length and its UTF-8 bytes at `at`; the offset after them. */
function putText (buffer, at, text) {
  const length = writeUtf8(buffer, text, at + 4)
  buffer.writeUInt32BE(length, at)
  return at + 4 + length
}

/** Writes the UTF-8 of `text` at `at` of `buffer` (which has room for it); its length. */
function writeUtf8 (buffer, text, at) {
  if (text.length <= SHORT_TEXT) {
    let i = 0
    for (; i < text.length; i++) {
      const unit = text.charCodeAt(i)
      if (unit >= 0x80) break
      buffer[at + i] = unit
    }
    if (i === text.length) return i
  }
  return utf8Write.call(buffer, text, at)
}

// Node's UTF-8 writer itself, without the checks of buffer.write where Node has it.
const utf8Write = typeof Buffer.prototype.utf8Write === 'function' ? Buffer.prototype.utf8Write : Buffer.prototype.write

function encodeLarge (name, level, message, time, fields) {
  const texts = [level, message, time, fields]
  let size = 4 + name.length
  for (const text of texts) size += 4 + Buffer.byteLength(text)
  const frame = Buffer.allocUnsafe(size)
  frame.writeUInt16BE(name.length, 0)
  name.copy(frame, 2)
  let at = 2 + name.length
  frame.writeUInt16BE(4, at)
  at += 2
  for (const text of texts) at = putText(frame, at, text)
  return frame
}

/** Values JSON cannot hold as they are: big integers as text, errors with their parts. */
function replacer (key, value) {
  if (typeof value === 'bigint') return value.toString()
  if (value instanceof Error) {
    const shown = { name: value.name, message: value.message, stack: value.stack }
    for (const own of Object.keys(value)) shown[own] = value[own]
    return shown
  }
  return value
}

/**
 * JSON text of any object; never throws (a repeated object is written "[Circular]"). `plain`
 * tells that no value at the top is an error or a big integer, which then needs no replacer.
 */
function fieldsJson (fields, plain = false) {
  try {
    return (plain ? JSON.stringify(fields) : JSON.stringify(fields, replacer)) || '{}'
  } catch (error) {
    const seen = new WeakSet()
    try {
      return JSON.stringify(fields, (key, value) => {
        value = replacer(key, value)
        if (typeof value === 'object' && value !== null) {
          if (seen.has(value)) return '[Circular]'
          seen.add(value)
        }
        return value
      }) || '{}'
    } catch (again) {
      return JSON.stringify({ unserializable: String(again && again.message) })
    }
  }
}

/** A message text: strings as they are, anything else as JSON. */
function messageText (message) {
  if (typeof message === 'string') return message
  if (message === undefined || message === null) return ''
  if (message instanceof Error) return message.message
  return typeof message === 'object' ? fieldsJson(message) : String(message)
}

let lastMillis = NaN // the last time written, and its text: records come many a millisecond
let lastText = ''
let lastSecond = NaN // the second of lastText, and its text up to the milliseconds
let secondText = ''
let lastGiven = '' // the last time given as text, and its ISO 8601 form
let lastGivenIso = ''
const ISO_UTC = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/

/**
 * A time as ISO 8601 text in UTC: numbers as milliseconds since 1970, texts as Date reads them
 * (a text without a zone as local time), nothing as now; '' for what cannot be read as a time.
 */
function timeText (time) {
  if (typeof time === 'string') {
    if (time === lastGiven) return lastGivenIso
    const millis = Date.parse(time)
    const iso = ISO_UTC.test(time) ? time : Number.isNaN(millis) ? '' : new Date(millis).toISOString()
    lastGiven = time
    lastGivenIso = iso
    return iso
  }
  const millis = time === undefined ? Date.now() : Number(time)
  if (millis === lastMillis) return lastText
  const second = Math.floor(millis / 1000)
  if (second === lastSecond && Number.isInteger(millis)) { // only the milliseconds change
    const ms = millis - second * 1000
    lastText = secondText + (ms < 10 ? '00' : ms < 100 ? '0' : '') + ms + 'Z'
  } else {
    const date = new Date(millis)
    if (Number.isNaN(date.getTime())) return ''
    lastText = date.toISOString()
    lastSecond = lastText.length === 24 && Number.isInteger(millis) ? second : NaN // years 0 to 9999
    secondText = lastText.slice(0, 20)
  }
  lastMillis = millis
  return lastText
}

/** Whether a value needs the replacer: an error or a big integer. */
function special (value) {
  return typeof value === 'bigint' || value instanceof Error
}

module.exports = { special, messageName, encodeRecord, encodeTransient, fieldsJson, messageText, timeText, writeUtf8 }

'use strict'
// The message a log record becomes: its name is the logger's name (or the level) with
// "||KeepAlive", and its four values are, in this order,
//   1. the level ("info"), 2. the message text, 3. the time (ISO 8601, UTC, milliseconds),
//   4. every other field of the record, as one JSON object ("{}" when there is none).

const { MAX_NAME_BYTES, withKeepAlive } = require('./frames.cjs')

const KEEP_ALIVE = '||KeepAlive'
const NAME_CACHE_SIZE = 256 // distinct names whose encoded form is kept

const names = new Map()

/** The UTF-8 bytes of "<name>||KeepAlive", cut (at a character) to what a frame holds. */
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
  encoded = withKeepAlive(text)
  if (names.size >= NAME_CACHE_SIZE) names.clear()
  names.set(name, encoded)
  return encoded
}

/** One request frame of a name (bytes) and four texts, built in one allocation. */
function encodeRecord (name, level, message, time, fields) {
  const levelLength = Buffer.byteLength(level)
  const messageLength = Buffer.byteLength(message)
  const timeLength = Buffer.byteLength(time)
  const fieldsLength = Buffer.byteLength(fields)
  const frame = Buffer.allocUnsafe(2 + name.length + 2 + 16 + levelLength + messageLength + timeLength + fieldsLength)
  frame.writeUInt16BE(name.length, 0)
  name.copy(frame, 2)
  let at = 2 + name.length
  frame.writeUInt16BE(4, at)
  at += 2
  frame.writeUInt32BE(levelLength, at)
  at += 4 + frame.utf8Write(level, at + 4)
  frame.writeUInt32BE(messageLength, at)
  at += 4 + frame.utf8Write(message, at + 4)
  frame.writeUInt32BE(timeLength, at)
  at += 4 + frame.utf8Write(time, at + 4)
  frame.writeUInt32BE(fieldsLength, at)
  frame.utf8Write(fields, at + 4)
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

/** JSON text of any object; never throws (a repeated object is written "[Circular]"). */
function fieldsJson (fields) {
  try {
    return JSON.stringify(fields, replacer) || '{}'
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

function timeText (time) {
  if (typeof time === 'string') return time
  const date = time === undefined ? new Date() : new Date(time)
  return Number.isNaN(date.getTime()) ? String(time) : date.toISOString()
}

module.exports = { messageName, encodeRecord, fieldsJson, messageText, timeText }

'use strict'
// Request frames, the reply reader, and the names that choose between one-shot requests and
// keep-alive chains. Every integer on the wire is signed and big-endian.

const MAX_NAME_BYTES = 32767
const MAX_VALUES = 32767
const MAX_VALUE_BYTES = 2147483647
const REPLY_CAPACITY = 512 // the longest reply a quorlin server sends
const KEEP_ALIVE = Buffer.from('||KeepAlive')

function outOfRange (text) {
  const error = new RangeError(text)
  error.code = 'ERR_OUT_OF_RANGE'
  return error
}

/** Bytes as they are (Buffer, Uint8Array), text in UTF-8. */
function asBuffer (data, what) {
  if (typeof data === 'string') return Buffer.from(data, 'utf8')
  if (Buffer.isBuffer(data)) return data
  if (data instanceof Uint8Array) return Buffer.from(data.buffer, data.byteOffset, data.byteLength)
  const error = new TypeError(`${what} must be a string, a Buffer or a Uint8Array`)
  error.code = 'ERR_INVALID_ARG_TYPE'
  throw error
}

/** The bytes of one request frame; a RangeError when the message does not fit in one. */
function encodeRequest (name, values = []) {
  name = asBuffer(name, 'the name')
  if (!Array.isArray(values)) values = [values]
  if (name.length > MAX_NAME_BYTES) throw outOfRange(`the name is longer than ${MAX_NAME_BYTES} bytes`)
  if (values.length > MAX_VALUES) throw outOfRange(`more than ${MAX_VALUES} values`)
  const parts = values.map((value) => asBuffer(value, 'a value'))
  let size = 4 + name.length
  for (let i = 0; i < parts.length; i++) {
    if (parts[i].length > MAX_VALUE_BYTES) {
      throw outOfRange(`value ${i + 1} is longer than ${MAX_VALUE_BYTES} bytes`)
    }
    size += 4 + parts[i].length
  }
  const frame = Buffer.allocUnsafe(size)
  frame.writeUInt16BE(name.length, 0)
  name.copy(frame, 2)
  let at = 2 + name.length
  frame.writeUInt16BE(parts.length, at)
  at += 2
  for (const part of parts) {
    frame.writeUInt32BE(part.length, at)
    part.copy(frame, at + 4)
    at += 4 + part.length
  }
  return frame
}

/** The part of a name that the server looks at and echoes: up to its first zero byte. */
function echoedName (name) {
  const zero = name.indexOf(0)
  return zero < 0 ? name : name.subarray(0, zero)
}

/** The name with ||KeepAlive in the part the server looks at, unless it is there already. */
function withKeepAlive (name) {
  name = asBuffer(name, 'the name')
  const head = echoedName(name)
  if (head.includes(KEEP_ALIVE)) return name
  return Buffer.concat([head, KEEP_ALIVE, name.subarray(head.length)])
}

/**
 * Takes reply frames out of the bytes of a connection as they arrive. `take(chunk)` returns
 * the replies that are complete, as { name, reply } Buffers, and throws a message text (a
 * string) when the bytes cannot be a reply from a quorlin server. `started` tells whether the
 * bytes of a reply are waiting for the rest.
 */
class ReplyReader {
  constructor () {
    this.pending = null
  }

  get started () {
    return this.pending !== null && this.pending.length > 0
  }

  take (chunk) {
    let data = this.pending === null ? chunk : Buffer.concat([this.pending, chunk])
    const replies = []
    for (;;) {
      if (data.length < 2) break
      const nameLength = data.readInt16BE(0)
      if (nameLength < 0) throw new Error('the reply has a negative name length')
      if (data.length < 6 + nameLength) break
      const length = data.readInt32BE(2 + nameLength)
      if (length < 0 || length > REPLY_CAPACITY) {
        throw new Error(`the reply length ${length} is outside 0 to ${REPLY_CAPACITY}`)
      }
      const end = 6 + nameLength + length
      if (data.length < end) break
      replies.push({ name: data.subarray(2, 2 + nameLength), reply: data.subarray(6 + nameLength, end) })
      data = data.subarray(end)
    }
    this.pending = data.length > 0 ? data : null
    return replies
  }
}

module.exports = {
  MAX_NAME_BYTES,
  MAX_VALUES,
  MAX_VALUE_BYTES,
  REPLY_CAPACITY,
  asBuffer,
  encodeRequest,
  echoedName,
  withKeepAlive,
  ReplyReader
}

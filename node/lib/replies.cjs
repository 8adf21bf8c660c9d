'use strict'
// Reply frames read in place, as they arrive on a connection: no copies, no objects a reply.

const { REPLY_CAPACITY } = require('./frames.cjs')

/**
 * Calls `visit(data, nameStart, nameEnd)` for each whole reply at the start of `data`; returns
 * the number of bytes those replies take, or stops early when `visit` returns false. Throws a
 * message text (a string) when the bytes cannot be a reply from a quorlin server.
 */
function scanReplies (data, visit) {
  let at = 0
  while (data.length - at >= 2) {
    const nameLength = data.readInt16BE(at)
    if (nameLength < 0) throw 'the reply has a negative name length' // eslint-disable-line no-throw-literal
    if (data.length - at < 6 + nameLength) break
    const length = data.readInt32BE(at + 2 + nameLength)
    if (length < 0 || length > REPLY_CAPACITY) {
      throw `the reply length ${length} is outside 0 to ${REPLY_CAPACITY}` // eslint-disable-line no-throw-literal
    }
    const end = at + 6 + nameLength + length
    if (data.length < end) break
    if (visit(data, at + 2, at + 2 + nameLength) === false) return end
    at = end
  }
  return at
}

/** Whether bytes `start` to `end` of `data` are the bytes of `name`. */
function sameName (name, data, start, end) {
  return name.length === end - start && name.compare(data, start, end) === 0
}

module.exports = { scanReplies, sameName }

'use strict'
// pino's records, as the lines of JSON its worker thread writes to a transport, made into
// frames. A write holds as many lines as the application logged since the worker last read
// pino's buffer: they are split, read and encoded in one go, without a stream object a record.
//
// pino's application thread waits when pino's buffer (4 MiB) is full, until the worker has
// taken all of it. So the text is taken at once and held, and read a slice at a time in later
// turns of the worker's event loop (its replies and writes go between). Text held waits to be
// sent as the shipper's queue does, and the two together stay within the queue's bound
// (queueBytes): past it, the oldest text is read at once, and what the queue cannot take is
// dropped.

const { encodeRecord, fieldsJson, messageName, messageText, timeText, writeUtf8 } = require('./record.cjs')

const LEVELS = { 10: 'trace', 20: 'debug', 30: 'info', 40: 'warn', 50: 'error', 60: 'fatal' }
// Text read in one turn of the event loop while more is held (UTF-16 units; as many bytes for
// ASCII); at least this much is held whatever room the queue has.
const SLICE_CHARS = 128 * 1024
const RETURN = 13
const QUOTE = 34
const COMMA = 44
const COLON = 58
const BACKSLASH = 92
const OPENING_BRACKET = 91
const CLOSING_BRACKET = 93
const OPENING_BRACE = 123
const CLOSING_BRACE = 125
const NUMBER = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?$/
const WORDS = ['true', 'false', 'null']
const HEX4 = /^[0-9a-fA-F]{4}$/
const ESCAPES = [34, 92, 47, 98, 102, 110, 114, 116] // " \\ / b f n r t

function isNumberPart (c) {
  return (c >= 48 && c <= 57) || c === 45 || c === 43 || c === 46 || c === 101 || c === 69 // 0-9 - + . e E
}

/** The whole number written from `start` to `end` (digits only, up to 15 of them); -1 if not one. */
function wholeNumber (line, start, end) {
  if (end <= start || end - start > 15) return -1
  let value = 0
  for (let i = start; i < end; i++) {
    const digit = line.charCodeAt(i) - 48
    if (digit < 0 || digit > 9) return -1
    value = value * 10 + digit
  }
  return value
}

class PinoLines {
  /** `shipper`: where the frames and the failures go; `messageNameOption`: pino.cjs's `messageName`. */
  constructor (shipper, messageNameOption) {
    this.shipper = shipper
    this.messageNameOption = messageNameOption
    this.rest = '' // the start of a line whose end has not come yet
    this.held = [] // texts taken and not read yet, the first read from heldFrom on
    this.heldFrom = 0
    this.heldChars = 0
    this.reading = null // the immediate that reads the next slice
    this.readSlice = () => {
      this.reading = null
      this.readHeld(SLICE_CHARS)
      if (this.heldChars > 0) this.reading = setImmediate(this.readSlice)
    }
    this.level = ''
    this.time = ''
    this.message = ''
    this.name = null
    this.escaped = false
    this.keyInitial = 0
    this.fields = new LineFields() // the fields of the line scanned last
    this.configure(null, 'msg')
  }

  /** pino's levels ({ label: number }, null for its own) and its message key. */
  configure (levels, messageKey) {
    this.labels = LEVELS
    if (levels !== null) {
      this.labels = {}
      for (const [label, number] of Object.entries(levels)) this.labels[number] = label
    }
    this.messageKey = messageKey
    this.quotedKey = JSON.stringify(messageKey) + ':'
    this.keyInitial = this.quotedKey.charCodeAt(1)
  }

  /** Takes text written by pino's worker, to be read soon (see above). */
  hold (text) {
    if (text.length === 0) return
    this.held.push(text)
    this.heldChars += text.length
    const room = Math.max(SLICE_CHARS, this.shipper.queueBytes - this.shipper.queuedBytes) || SLICE_CHARS
    if (this.heldChars > room) this.readHeld(this.heldChars - room)
    if (this.reading === null && this.heldChars > 0) this.reading = setImmediate(this.readSlice)
  }

  /** Reads about `count` units of the text held (whole texts, or up to a line's end in one). */
  readHeld (count) {
    while (count > 0 && this.held.length > 0) {
      const text = this.held[0]
      const left = text.length - this.heldFrom
      let end = text.length
      if (left > count) {
        end = text.indexOf('\n', this.heldFrom + count)
        end = end < 0 ? text.length : end + 1
      }
      this.take(this.heldFrom === 0 && end === text.length ? text : text.slice(this.heldFrom, end))
      count -= end - this.heldFrom
      this.heldChars -= end - this.heldFrom
      this.heldFrom = end
      if (end === text.length) {
        this.held.shift()
        this.heldFrom = 0
      }
    }
  }

  /** Reads all the text held now. */
  readAll () {
    clearImmediate(this.reading)
    this.reading = null
    this.readHeld(Infinity)
  }

  /** Reads text written by pino's worker at once: whole lines, and maybe the start of one. */
  take (text) {
    if (this.rest !== '') {
      text = this.rest + text
      this.rest = ''
    }
    let start = 0
    for (;;) {
      const newline = text.indexOf('\n', start)
      if (newline < 0) break
      let end = newline
      if (end > start && text.charCodeAt(end - 1) === RETURN) end--
      if (end > start) this.line(text.slice(start, end))
      start = newline + 1
    }
    if (start < text.length) this.rest = text.slice(start)
  }

  /**
   * Reads what is held, and the start of a line left at the end (only from a broken write),
   * until `deadline` (a performance.now() time); the lines left then count as dropped.
   */
  end (deadline = Infinity) {
    clearImmediate(this.reading)
    this.reading = null
    while (this.heldChars > 0 && performance.now() < deadline) this.readHeld(SLICE_CHARS)
    if (this.heldChars > 0) {
      this.shipper.dropped += this.linesHeld()
      this.held = []
      this.heldFrom = 0
      this.heldChars = 0
      this.rest = ''
    }
    const rest = this.rest
    this.rest = ''
    if (rest !== '') this.line(rest)
  }

  /** The lines in the text held (with the start of one taken before), as take() counts them. */
  linesHeld () {
    let count = 0
    let begun = this.rest !== ''
    for (let i = 0; i < this.held.length; i++) {
      const text = this.held[i]
      let at = i === 0 ? this.heldFrom : 0
      for (;;) {
        const newline = text.indexOf('\n', at)
        if (newline < 0) {
          if (at < text.length) begun = true
          break
        }
        const length = newline - at - (newline > at && text.charCodeAt(newline - 1) === RETURN ? 1 : 0)
        if (begun || length > 0) count++
        begun = false
        at = newline + 1
      }
    }
    return begun ? count + 1 : count
  }

  line (line) {
    let scanned = false
    try {
      scanned = this.scan(line)
    } catch (error) {
      // an escape the scan could not read: the whole line is read below
    }
    if (!scanned) return this.parsed(line)
    try {
      const name = messageName(this.messageNameOption || (this.name !== null ? this.name : this.level))
      this.shipper.push(encodeRecord(name.bytes, this.level, this.message, this.time, this.fields), name.echoed)
    } catch (error) {
      this.shipper.failed(error)
    }
  }

  /** A line read with JSON.parse, for those the scan leaves. */
  parsed (line) {
    let record
    try {
      record = JSON.parse(line)
    } catch (error) {
      this.shipper.failed(error)
      return
    }
    try {
      if (record === null || typeof record !== 'object') record = { data: record, time: Date.now() }
      const level = this.labels[record.level] || String(record.level)
      const time = timeText(record.time)
      const fields = this.fieldsOf(record, time)
      const name = messageName(this.messageNameOption || (typeof record.name === 'string' ? record.name : level))
      this.shipper.push(encodeRecord(name.bytes, level, messageText(record[this.messageKey]),
        time || timeText(undefined), fields), name.echoed)
    } catch (error) {
      this.shipper.failed(error)
    }
  }

  /**
   * Reads a line as pino writes it, without building the object: a JSON object whose entries
   * are told apart by their keys, the level (a whole number), the time (a number or a text
   * that is a time), the message (a text) and the name (a text) read, the other entries kept
   * as they were written, for the fields. Sets level, time, message, name and fields and
   * returns true; false for a line laid out otherwise (read whole then), where a key or one of
   * these values has escapes, or a value is not one of JSON's.
   */
  scan (line) {
    const last = line.length - 1
    if (line.charCodeAt(0) !== OPENING_BRACE || line.charCodeAt(last) !== CLOSING_BRACE) return false
    let level = -1
    let time = null
    let message = ''
    let name = null
    const fields = this.fields
    fields.reset(line)
    let at = 1
    if (last === 1) return false // {}: no level
    for (;;) {
      const keyStart = at
      if (line.charCodeAt(at) !== QUOTE) return false
      at = this.stringEnd(line, at)
      if (at < 0 || this.escaped || line.charCodeAt(at) !== COLON) return false
      const keyLength = at - keyStart
      const valueStart = ++at
      at = this.valueEnd(line, at)
      if (at < 0) return false
      const c = line.charCodeAt(at)
      if (c !== COMMA && (c !== CLOSING_BRACE || at !== last)) return false
      const initial = line.charCodeAt(keyStart + 1) // the key's first character tells most keys apart
      if (keyLength === 7 && initial === 108 && line.startsWith('"level"', keyStart)) { // l
        level = wholeNumber(line, valueStart, at)
        if (level < 0) return false
      } else if (keyLength === 6 && initial === 116 && line.startsWith('"time"', keyStart)) { // t
        time = this.timeOf(line, valueStart, at)
        if (time === '') return false // a time that is no time stays among the fields
      } else if (keyLength === this.quotedKey.length - 1 && initial === this.keyInitial && line.startsWith(this.quotedKey, keyStart)) {
        message = this.textOf(line, valueStart, at)
        if (message === null) return false
      } else {
        if (keyLength === 6 && initial === 110 && line.startsWith('"name"', keyStart)) name = this.textOf(line, valueStart, at) // n
        fields.add(keyStart, at)
      }
      if (c === CLOSING_BRACE) break
      at++
    }
    if (level < 0) return false
    this.level = this.labels[level] || String(level)
    this.time = time === null ? timeText(undefined) : time
    this.message = message
    this.name = name
    return true
  }

  /** The offset after the JSON text that starts at `at` with a quote; -1 if it is none. */
  stringEnd (line, at) {
    this.escaped = false
    for (let i = at + 1; i < line.length; i++) {
      const c = line.charCodeAt(i)
      if (c === QUOTE) return i + 1
      if (c === BACKSLASH) {
        this.escaped = true
        const next = line.charCodeAt(++i)
        if (next === 117) { // \uXXXX
          if (!HEX4.test(line.slice(i + 1, i + 5))) return -1
          i += 4
        } else if (!ESCAPES.includes(next)) {
          return -1
        }
      } else if (c < 0x20) {
        return -1
      }
    }
    return -1
  }

  /**
   * The offset after the JSON value that starts at `at`: a text, a number, true, false, null,
   * or an object or array (which JSON.parse checks); -1 if it is none.
   */
  valueEnd (line, at) {
    const first = line.charCodeAt(at)
    if (first === QUOTE) return this.stringEnd(line, at)
    if (first === OPENING_BRACE || first === OPENING_BRACKET) {
      let depth = 0
      for (let i = at; i < line.length; i++) {
        const c = line.charCodeAt(i)
        if (c === QUOTE) {
          i = this.stringEnd(line, i)
          if (i < 0) return -1
          i--
        } else if (c === OPENING_BRACE || c === OPENING_BRACKET) {
          depth++
        } else if ((c === CLOSING_BRACE || c === CLOSING_BRACKET) && --depth === 0) {
          JSON.parse(line.slice(at, i + 1)) // throws if it is no JSON
          return i + 1
        }
      }
      return -1
    }
    let end = at
    while (end < line.length && isNumberPart(line.charCodeAt(end))) end++
    if (end > at) {
      const plain = wholeNumber(line, at, end) >= 0 && (first !== 48 || end === at + 1) // no leading 0
      return plain || NUMBER.test(line.slice(at, end)) ? end : -1
    }
    for (const word of WORDS) if (line.startsWith(word, at)) return at + word.length
    return -1
  }

  /** A text value's text, null when the value is no text. */
  textOf (line, start, end) {
    if (line.charCodeAt(start) !== QUOTE) return null
    this.stringEnd(line, start)
    return this.escaped ? JSON.parse(line.slice(start, end)) : line.slice(start + 1, end - 1)
  }

  /** The time of a value, as timeText makes it; '' for one that is no time. */
  timeOf (line, start, end) {
    if (line.charCodeAt(start) === QUOTE) {
      const text = this.textOf(line, start, end)
      return text === null ? '' : timeText(text)
    }
    const millis = wholeNumber(line, start, end)
    return millis < 0 ? timeText(Number(line.slice(start, end))) : timeText(millis)
  }

  /** Every entry of the record but its level, message and time (unless it is no time). */
  fieldsOf (record, time) {
    const fields = {}
    let any = false
    for (const key in record) {
      if (key !== 'level' && key !== this.messageKey && (key !== 'time' || time === '')) {
        // an own entry, even one named __proto__ (which an assignment would take as the prototype)
        Object.defineProperty(fields, key, { value: record[key], enumerable: true, writable: true, configurable: true })
        any = true
      }
    }
    return any ? fieldsJson(fields, true) : '{}' // parsed JSON holds no errors
  }
}

/**
 * The fields of a scanned line: some of its entries, written as one JSON object straight from
 * the line into a frame (see encodeRecord).
 */
class LineFields {
  constructor () {
    this.line = ''
    this.ranges = [] // start and end offsets of the entries kept, those side by side as one
    this.count = 0
    this.length = 2 // of the JSON text, in UTF-16 units
  }

  reset (line) {
    this.line = line
    this.count = 0
    this.length = 2
  }

  /** Keeps the entry from `start` to `end` of the line. */
  add (start, end) {
    const last = 2 * this.count - 1
    if (this.count > 0 && this.ranges[last] === start - 1) { // only a comma between
      this.length += end - this.ranges[last]
      this.ranges[last] = end
      return
    }
    this.ranges[last + 1] = start
    this.ranges[last + 2] = end
    this.length += (this.count > 0 ? 1 : 0) + end - start
    this.count++
  }

  put (buffer, at) {
    buffer[at++] = OPENING_BRACE
    for (let i = 0; i < this.count; i++) {
      if (i > 0) buffer[at++] = COMMA
      at += writeUtf8(buffer, this.line.slice(this.ranges[2 * i], this.ranges[2 * i + 1]), at)
    }
    buffer[at++] = CLOSING_BRACE
    return at
  }

  toString () {
    const entries = []
    for (let i = 0; i < this.count; i++) entries.push(this.line.slice(this.ranges[2 * i], this.ranges[2 * i + 1]))
    return '{' + entries.join(',') + '}'
  }
}

module.exports = { PinoLines }

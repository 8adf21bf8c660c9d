'use strict'
// A client of quorlin servers: one message on a connection of its own, or a keep-alive chain
// whose replies come back in the order of the messages.

const { connect, serverOptions } = require('./connect.cjs')
const { BrokenReplyError, ChainClosedError, ClosedWithoutReplyError, TimeoutError } = require('./errors.cjs')
const { ReplyReader, echoedName, encodeRequest, withKeepAlive, asBuffer } = require('./frames.cjs')

function connected (server) {
  return new Promise((resolve, reject) => {
    const { socket } = connect(server, (error) => (error ? reject(error) : resolve(socket)))
  })
}

/** Where the server is ({ host, port }) and how long to wait for it (timeout, ms). */
class Client {
  constructor (options = {}) {
    this.server = serverOptions(options)
  }

  get address () {
    return this.server.address
  }

  /**
   * Sends one message on a new connection. Resolves with the reply, or with null when the host
   * declined the message (the server closed the connection without a reply).
   */
  async send (name, values = []) {
    const frame = encodeRequest(name, values)
    const expected = echoedName(asBuffer(name, 'the name'))
    const server = this.server
    const socket = await connected(server)
    return new Promise((resolve, reject) => {
      const reader = new ReplyReader()
      const finish = (error, reply) => {
        clearTimeout(timer)
        socket.destroy()
        if (error) reject(error)
        else resolve(reply)
      }
      const timer = setTimeout(() => {
        finish(new TimeoutError(server.address, `no reply within ${server.timeout} ms`))
      }, server.timeout)
      socket.on('data', (chunk) => {
        let replies
        try {
          replies = reader.take(chunk)
        } catch (problem) {
          return finish(new BrokenReplyError(server.address, problem.message))
        }
        if (replies.length > 0) finish(checkedReply(server, replies[0], expected), replies[0].reply)
      })
      socket.on('end', () => {
        if (reader.started) {
          finish(new BrokenReplyError(server.address, 'the server closed the connection in the middle of a reply'))
        } else {
          finish(null, null)
        }
      })
      socket.on('error', (error) => finish(error))
      // The sending side closes after the frame: the server serves it and closes in order.
      socket.end(frame)
    })
  }

  /** Opens one connection for a keep-alive chain; resolves with the Chain. */
  async chain () {
    return new Chain(this.server, await connected(this.server))
  }
}

/** A reply that echoes another name than the request's is no reply to it. */
function checkedReply (server, reply, expected) {
  if (reply.name.equals(expected)) return null
  return new BrokenReplyError(server.address, 'the reply echoes another name than the message\'s')
}

/**
 * Messages over one connection. Each name gets "||KeepAlive" (unless it holds it already), so
 * that the server's channel waits for the next message. Several sends may be on their way at
 * once; their replies come back in order. A message that the host declines gets no reply: when
 * no reply has come for `timeout` ms while sends wait, every waiting send rejects with
 * QUORLIN_TIMEOUT and the chain is closed (a late reply cannot be told from the next one's).
 */
class Chain {
  constructor (server, socket) {
    this.server = server
    this.socket = socket
    this.waiting = [] // { resolve, reject, expected }, oldest first
    this.reader = new ReplyReader()
    this.closed = false
    this.ended = null // resolves when the connection has closed
    this.timer = null
    this.ended = new Promise((resolve) => socket.once('close', resolve))
    socket.on('data', (chunk) => this.received(chunk))
    socket.on('end', () => this.fail(this.reader.started
      ? new BrokenReplyError(server.address, 'the server closed the connection in the middle of a reply')
      : new ClosedWithoutReplyError(server.address)))
    socket.on('error', (error) => this.fail(error))
  }

  get address () {
    return this.server.address
  }

  /** Sends one message; resolves with its reply, as a Buffer. */
  send (name, values = []) {
    if (this.closed) return Promise.reject(new ChainClosedError(this.server.address))
    let frame, expected
    try {
      const keptAlive = withKeepAlive(name)
      frame = encodeRequest(keptAlive, values)
      expected = echoedName(keptAlive)
    } catch (error) {
      return Promise.reject(error)
    }
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject, expected })
      if (this.timer === null) this.arm()
      this.socket.write(frame)
    })
  }

  /**
   * Ends the chain cleanly: closes the sending side; the server serves what it has, answers and
   * closes. Resolves once the connection has closed, within the time-out.
   */
  async close () {
    this.closed = true
    if (!this.socket.destroyed) {
      this.socket.end()
      const timer = setTimeout(() => this.destroy(), this.server.timeout)
      await this.ended
      clearTimeout(timer)
    }
  }

  /** Closes the connection at once; sends still waiting reject with QUORLIN_CHAIN_CLOSED. */
  destroy () {
    this.fail(new ChainClosedError(this.server.address))
  }

  arm () {
    clearTimeout(this.timer)
    this.timer = setTimeout(() => {
      this.fail(new TimeoutError(this.server.address, `no reply within ${this.server.timeout} ms`))
    }, this.server.timeout)
  }

  received (chunk) {
    let replies
    try {
      replies = this.reader.take(chunk)
    } catch (problem) {
      return this.fail(new BrokenReplyError(this.server.address, problem.message))
    }
    for (const reply of replies) {
      const waiting = this.waiting.shift()
      if (waiting === undefined) {
        return this.fail(new BrokenReplyError(this.server.address, 'a reply came for no message'))
      }
      const error = checkedReply(this.server, reply, waiting.expected)
      if (error) {
        waiting.reject(error)
        return this.fail(error)
      }
      waiting.resolve(reply.reply)
    }
    clearTimeout(this.timer)
    this.timer = null
    if (this.waiting.length > 0) this.arm()
  }

  /** Every send still waiting rejects with `error`; the chain is over. */
  fail (error) {
    this.closed = true
    clearTimeout(this.timer)
    this.timer = null
    const waiting = this.waiting
    this.waiting = []
    for (const { reject } of waiting) reject(error)
    this.socket.destroy()
  }
}

module.exports = { Client, Chain }

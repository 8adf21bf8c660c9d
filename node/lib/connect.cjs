'use strict'
// One TCP connection to a server, within a time-out. Servers listen on IPv4 only.

const net = require('net')
const { TimeoutError } = require('./errors.cjs')

/** Checks and fills in { host, port, timeout }; the address text "host:port" too. */
function serverOptions (options = {}) {
  const host = options.host === undefined ? '127.0.0.1' : String(options.host)
  const port = options.port === undefined ? 7400 : options.port
  const timeout = options.timeout === undefined ? 5000 : options.timeout
  if (net.isIPv6(host) || host.startsWith('[')) {
    throw invalid('IPv6 addresses are not supported: quorlin servers listen on IPv4 only')
  }
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw invalid('the port must be 1 to 65535')
  if (!(timeout > 0)) throw invalid('the time-out must be above 0 milliseconds')
  return { host, port, timeout, address: `${host}:${port}` }
}

function invalid (text) {
  const error = new RangeError(text)
  error.code = 'ERR_OUT_OF_RANGE'
  return error
}

/**
 * Starts a connection; `done(error)` is called once, when it is up (error null) or has
 * failed: Node's own error (ECONNREFUSED, ENOTFOUND, ...) or a TimeoutError. `onread`, if
 * given, is Node's option of that name: the bytes read go to its callback, not to 'data'.
 */
function connect (server, done, onread) {
  const socket = net.connect({ host: server.host, port: server.port, family: 4, onread })
  socket.setNoDelay(true)
  let finished = false
  const finish = (error) => {
    if (finished) return
    finished = true
    clearTimeout(timer)
    socket.off('error', finish)
    if (error) socket.destroy()
    done(error)
  }
  const timer = setTimeout(() => {
    finish(new TimeoutError(server.address, `cannot connect within ${server.timeout} ms`))
  }, server.timeout)
  socket.once('connect', () => finish(null))
  socket.on('error', finish)
  return { socket, timer }
}

module.exports = { serverOptions, connect }

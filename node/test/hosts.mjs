// Servers for the tests, all on loopback and all bounded in time: quorlin-host from the build,
// a host over the quorlin library with a handler that declines some messages, and small
// misbehaving servers written here.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import net from 'node:net'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
export const SOURCE_DIR = process.env.QUORLIN_SOURCE_DIR || path.resolve(here, '..', '..')
export const HOST = process.env.QUORLIN_HOST || path.join(SOURCE_DIR, 'build', 'tools', 'quorlin-host')
export const LIBRARY = process.env.QUORLIN_LIBRARY || path.join(SOURCE_DIR, 'build', 'libquorlin.so')
export const SCALE = Math.max(Number(process.env.QUORLIN_TEST_TIME_SCALE) || 1, 1)
export const WAIT = 30000 * SCALE // generous: only catches a hang

// The directories of the hosts' output, removed when the test file's process ends.
const scratch = []
process.on('exit', () => {
  for (const directory of scratch) fs.rmSync(directory, { recursive: true, force: true })
})

// A socket bound to a port on every address and never listening, for as long as the test
// holds it. On Linux a connect to that port is refused, no port the kernel hands out (to a
// bind, listen or connect on port 0, on any address, in any process) is ever that one, and,
// as the socket has SO_REUSEADDR, a host given the port (the library's server binds every
// address with SO_REUSEADDR too) can listen on it; once that host ends, the port refuses
// again instead of coming free. The socket accepts nothing: it opens no door.
const HELD_PORT = `
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 0))
print(s.getsockname()[1], flush=True)
sys.stdin.read()
`

/** A port that refuses connections and is the test's own until `release()`. */
export async function holdPort () {
  const child = spawn('python3', ['-c', HELD_PORT], { stdio: ['pipe', 'pipe', 'inherit'] })
  const port = await new Promise((resolve, reject) => {
    child.stdout.once('data', (text) => resolve(Number(String(text).trim())))
    child.once('exit', () => reject(new Error('the port holder ended')))
  })
  const ended = new Promise((resolve) => child.once('exit', resolve))
  return {
    port,
    release: () => { child.stdin.end(); return ended }
  }
}

/** Resolves once `check()` is true, polling; rejects after `limit` ms. */
export async function waitUntil (check, limit = WAIT, what = 'the condition') {
  const deadline = Date.now() + limit
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 10))
  }
}

/**
 * A serving process: its standard output goes to a file (so that a test which blocks, as
 * pino's end() does, never stalls the host on a full pipe), its standard error into `status`
 * lines. `stop()` sends SIGTERM and resolves with the exit code, releasing a held port.
 */
class Served {
  constructor (command, args, env, held) {
    this.held = held // the port holder to release once the process has ended
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlin-node-test-'))
    scratch.push(directory)
    this.output = path.join(directory, 'stdout')
    const out = fs.openSync(this.output, 'w')
    this.child = spawn(command, args, { stdio: ['pipe', out, 'pipe'], env: { ...process.env, ...env } })
    fs.closeSync(out)
    this.status = []
    this.errors = ''
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve(code ?? signal)))
    let rest = ''
    this.child.stderr.setEncoding('utf8')
    this.child.stderr.on('data', (text) => {
      this.errors += text
      const parts = (rest + text).split('\n')
      rest = parts.pop()
      this.status.push(...parts)
    })
  }

  /** The lines printed so far. */
  get lines () {
    const text = fs.readFileSync(this.output, 'utf8')
    return text.slice(0, text.lastIndexOf('\n') + 1).split('\n').slice(0, -1)
  }

  /** The messages printed as JSON, one a line. */
  get messages () {
    return this.lines.filter((line) => line.startsWith('{')).map((line) => JSON.parse(line))
  }

  async started () {
    let exited = false
    this.exited.then(() => { exited = true })
    const listening = () => [...this.lines, ...this.status].some((line) => line.startsWith('listening on'))
    await waitUntil(() => listening() || exited, WAIT, 'the host to listen')
    return listening()
  }

  async stop () {
    this.child.kill('SIGTERM')
    const status = await this.exited
    if (this.held) await this.held.release()
    return status
  }
}

/**
 * quorlin-host --json on a port held for it (released when it stops), or on `port`, one the
 * test holds itself (a host that goes away and comes back).
 */
export async function startHost ({ port, reply = 'ok' } = {}) {
  const held = port === undefined ? await holdPort() : null
  const chosen = port ?? held.port
  const host = new Served(HOST, ['--json', '--port', String(chosen), '--reply', reply], {}, held)
  host.port = chosen
  if (await host.started()) return host
  await host.stop()
  throw new Error(`quorlin-host did not start: ${host.errors}`)
}

// A host over the quorlin library whose handler declines every message with a value holding
// "decline", and waits 50 ms before it answers one with a value holding "slow"; it prints each
// message's name, values and serving thread (one a connection) as JSON, one a line.
const DECLINING_HOST = `
import json, sys, threading, time, quorlin
def handle(message):
    values = [v.decode("utf-8", "replace") for v in message.values]
    print(json.dumps({"name": message.name.decode(), "values": values, "thread": threading.get_ident()}), flush=True)
    if any("slow" in v for v in values):
        time.sleep(0.05)
    return None if any("decline" in v for v in values) else b"ok"
with quorlin.Host(handle, port=int(sys.argv[1])):
    print("listening on", sys.argv[1], flush=True)
    sys.stdin.read()
`

export async function startDecliningHost () {
  const held = await holdPort()
  const host = new Served('python3', ['-c', DECLINING_HOST, String(held.port)], {
    PYTHONPATH: path.join(SOURCE_DIR, 'python'),
    QUORLIN_LIBRARY: LIBRARY
  }, held)
  host.port = held.port
  if (await host.started()) return host
  await host.stop()
  throw new Error(`the declining host did not start: ${host.errors}`)
}

/** A TCP server whose each connection gets `serve(socket)`; closed with `close()`. */
export async function startRawServer (serve) {
  const sockets = new Set()
  const server = net.createServer((socket) => {
    sockets.add(socket)
    socket.on('close', () => sockets.delete(socket))
    socket.on('error', () => {})
    serve(socket)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    port: server.address().port,
    accepted: () => sockets.size,
    close: () => new Promise((resolve) => {
      for (const socket of sockets) socket.destroy()
      server.close(() => resolve())
    })
  }
}

// A listening socket that never accepts, its backlog of one filled by the test.
const FULL_BACKLOG = `
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(0)
print(s.getsockname()[1], flush=True)
sys.stdin.read()
`

/** A port whose accept queue is full: a connect there does not complete. */
export async function startFullBacklog () {
  const child = spawn('python3', ['-c', FULL_BACKLOG], { stdio: ['pipe', 'pipe', 'inherit'] })
  const port = await new Promise((resolve, reject) => {
    child.stdout.once('data', (text) => resolve(Number(String(text).trim())))
    child.once('exit', () => reject(new Error('the listener ended')))
  })
  const fillers = []
  for (let i = 0; i < 16; i++) { // until a connect no longer completes
    const socket = net.connect({ host: '127.0.0.1', port })
    socket.on('error', () => {})
    fillers.push(socket)
    const done = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 300 * SCALE)
      socket.once('connect', () => { clearTimeout(timer); resolve(true) })
    })
    if (!done) break
  }
  return {
    port,
    close: () => {
      for (const socket of fillers) socket.destroy()
      child.stdin.end()
      child.kill()
    }
  }
}

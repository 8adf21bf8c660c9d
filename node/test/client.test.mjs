// The client and chains against real servers: quorlin-host, a host that declines, and servers
// that misbehave in the ways a client must survive.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { Client, encodeRequest } from 'quorlin'
import { SCALE, WAIT, holdPort, startDecliningHost, startFullBacklog, startHost, startRawServer, waitUntil } from './hosts.mjs'

let host
before(async () => { host = await startHost({ reply: 'logged' }) })
after(async () => { await host.stop() })

test('values are Buffers, Uint8Arrays or UTF-8 strings, and arrive whole', async () => {
  const client = new Client({ port: host.port })
  const reply = await client.send('app.started', ['pid=42', Buffer.from([0, 0xff]), new Uint8Array([7]), 'été', ''])
  assert.deepEqual(reply, Buffer.from('logged'))
  await waitUntil(() => host.messages.some((m) => m.name === 'app.started'))
  const message = host.messages.find((m) => m.name === 'app.started')
  assert.deepEqual(message.values, ['pid=42', { base64: 'AP8=' }, '\u0007', 'été', ''])
})

test('frames that do not fit are refused before anything is sent', async () => {
  const client = new Client({ port: host.port })
  const cases = [
    ['a name over 32767 bytes', 'x'.repeat(32768), []],
    ['more than 32767 values', 'n', new Array(32768).fill('')]
  ]
  for (const [what, name, values] of cases) {
    await assert.rejects(client.send(name, values), { code: 'ERR_OUT_OF_RANGE' }, what)
  }
  await assert.rejects(client.send('n', [42]), { code: 'ERR_INVALID_ARG_TYPE' })
  assert.equal(encodeRequest('x'.repeat(32767)).length, 32771) // the longest name fits
})

test('a reply of 512 bytes is read, and so is an empty one', async () => {
  for (const reply of ['x'.repeat(512), '']) {
    const server = await startHost({ reply })
    try {
      assert.deepEqual(await new Client({ port: server.port }).send('n'), Buffer.from(reply))
    } finally {
      await server.stop()
    }
  }
})

test('a chain sends many messages on one connection, replies in order', async () => {
  const chain = await new Client({ port: host.port }).chain()
  const replies = await Promise.all([1, 2, 3].map((step) => chain.send('job', [`step=${step}`])))
  assert.deepEqual(replies.map(String), ['logged', 'logged', 'logged'])
  assert.equal(String(await chain.send('job', ['step=4'])), 'logged')
  await chain.close()
  await assert.rejects(chain.send('job'), { code: 'QUORLIN_CHAIN_CLOSED' })
  const chained = host.messages.filter((m) => m.name === 'job||KeepAlive')
  assert.deepEqual(chained.map((m) => m.values[0]), ['step=1', 'step=2', 'step=3', 'step=4'])
  assert.equal(new Set(chained.map((m) => m.thread)).size, 1, 'one connection, one channel')
})

// Servers that break a reply, each with what the client must make of it.
const onData = (serve) => (socket) => socket.once('data', () => serve(socket))
const broken = [
  ['closes before a reply', onData((socket) => socket.end()), null, 'QUORLIN_CLOSED_WITHOUT_REPLY'],
  ['closes inside a reply', onData((socket) => socket.end(Buffer.from('0001', 'hex'))), 'QUORLIN_BROKEN_REPLY', 'QUORLIN_BROKEN_REPLY'],
  ['answers with 513 bytes', onData((socket) => socket.end(Buffer.concat([Buffer.from('000161' + '00000201', 'hex'), Buffer.alloc(513)]))),
    'QUORLIN_BROKEN_REPLY', 'QUORLIN_BROKEN_REPLY'],
  ['echoes another name', onData((socket) => socket.end(Buffer.from('00017a000000026f6b', 'hex'))), 'QUORLIN_BROKEN_REPLY', 'QUORLIN_BROKEN_REPLY'],
  ['accepts and never reads', (socket) => socket.pause(), 'QUORLIN_TIMEOUT', 'QUORLIN_TIMEOUT']
]

test('servers that break replies give errors with codes', async () => {
  for (const [what, serve, oneShot, chained] of broken) {
    const server = await startRawServer(serve)
    try {
      // Only the server that never reads is waited out; every other one answers, however
      // busy the machine, well within the generous wait.
      const timeout = chained === 'QUORLIN_TIMEOUT' ? 300 : WAIT
      const client = new Client({ port: server.port, timeout })
      const sent = client.send('a')
      if (oneShot === null) assert.equal(await sent, null, what)
      else await assert.rejects(sent, { code: oneShot }, what)
      const chain = await client.chain()
      await assert.rejects(chain.send('a'), { code: chained }, `${what}, in a chain`)
      await chain.close()
    } finally {
      await server.close()
    }
  }
})

test('nothing listening is ECONNREFUSED, as Node reports it', async () => {
  const refusing = await holdPort()
  try {
    const client = new Client({ port: refusing.port })
    await assert.rejects(client.send('a'), { code: 'ECONNREFUSED', syscall: 'connect' })
    await assert.rejects(client.chain(), { code: 'ECONNREFUSED' })
  } finally {
    await refusing.release()
  }
})

test('a full backlog is a connect time-out', async () => {
  const listener = await startFullBacklog()
  try {
    await assert.rejects(new Client({ port: listener.port, timeout: 300 }).send('a'), { code: 'QUORLIN_TIMEOUT' })
  } finally {
    listener.close()
  }
})

test('a declined message: null on its own, a time-out in a chain', async () => {
  const declining = await startDecliningHost()
  try {
    const client = new Client({ port: declining.port, timeout: WAIT })
    assert.equal(await client.send('app', ['decline me']), null)
    assert.equal(String(await client.send('app', ['keep me'])), 'ok')
    // In a chain the declined message ends only by the time-out: short enough to wait out,
    // generous for the answered one before it.
    const chain = await new Client({ port: declining.port, timeout: 5000 * SCALE }).chain()
    assert.equal(String(await chain.send('app', ['first'])), 'ok')
    await assert.rejects(chain.send('app', ['decline me']), { code: 'QUORLIN_TIMEOUT' })
    await assert.rejects(chain.send('app', ['after']), { code: 'QUORLIN_CHAIN_CLOSED' })
  } finally {
    await declining.stop()
  }
})

test('options are checked', () => {
  for (const options of [{ host: '::1' }, { port: 0 }, { port: 70000 }, { timeout: 0 }]) {
    assert.throws(() => new Client(options), { code: 'ERR_OUT_OF_RANGE' }, JSON.stringify(options))
  }
})

// The winston and the pino transport end to end, with real winston and pino, against real
// servers: every record arrives exactly once, and every record ends in one of the counters.
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { once } from 'node:events'
import { after, before, describe, test } from 'node:test'
import pino from 'pino'
import winston from 'winston'
import QuorlinTransport from 'quorlin/winston'
import { SCALE, WAIT, holdPort, startDecliningHost, startFullBacklog, startHost, startRawServer, waitUntil } from './hosts.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const QUICK = { timeout: 1000 * SCALE, retryDelay: 20, maxRetryDelay: 200, closeTimeout: 3000 * SCALE }
const BURST = 50000 // records logged without a pause: about 7 MB of frames

/** A logger of each kind, with the same face: log(seq, text), close() -> counters. */
const kinds = {
  winston (options) {
    const transport = new QuorlinTransport(options)
    const logger = winston.createLogger({ level: 'debug', transports: [transport] })
    return {
      transport,
      log: (seq, text, level = 'info', fields = {}) => logger.log(level, text, { seq, ...fields }),
      async close () {
        logger.end()
        await once(logger, 'finish')
        return transport.counters
      }
    }
  },
  pino (options, name = 'shop') {
    const transport = pino.transport({ target: 'quorlin/pino', options })
    const counters = once(transport, 'quorlinCounters')
    const logger = pino({ name, level: 'debug' }, transport)
    return {
      log: (seq, text, level = 'info') => logger[level]({ seq, msg: text }),
      async close () {
        transport.end()
        const [reported] = await counters
        return reported
      }
    }
  }
}

/** The sequence numbers of the records a host printed, in the order they came. */
function sequence (host) {
  return host.messages.map((message) => JSON.parse(typeof message.values[3] === 'string' ? message.values[3] : '{}').seq)
}

/** Logs `count` records from `first` on, yielding to the event loop now and then as apps do. */
async function logMany (logger, first, count, text = (seq) => `record ${seq}`) {
  for (let seq = first; seq < first + count; seq++) {
    logger.log(seq, text(seq))
    if (seq % 200 === 0) await new Promise((resolve) => setImmediate(resolve))
  }
}

for (const [kind, make] of Object.entries(kinds)) {
  describe(`the ${kind} transport`, () => {
    let host
    before(async () => { host = await startHost() })
    after(async () => { await host.stop() })

    test('every record arrives once, in order, laid out as documented', async () => {
      const before = host.messages.length
      const logger = make({ port: host.port })
      await logMany(logger, 0, 3000)
      logger.log(3000, 'last', 'warn')
      const counters = await logger.close()
      assert.deepEqual(counters, { sent: 3001, unanswered: 0, dropped: 0, pending: 0 })
      const messages = host.messages.slice(before)
      assert.deepEqual(messages.map((m) => JSON.parse(m.values[3]).seq), [...Array(3001).keys()])
      const last = messages[3000]
      assert.equal(last.name, kind === 'pino' ? 'shop||KeepAlive' : 'warn||KeepAlive')
      assert.equal(last.values.length, 4)
      assert.deepEqual(last.values.slice(0, 2), ['warn', 'last'])
      assert.match(last.values[2], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/)
      assert.equal(new Set(messages.map((m) => m.thread)).size, 1, 'one connection')
    })

    test('fields JSON cannot hold as they are still arrive, and never throw into the app', async () => {
      const before = host.messages.length
      const logger = make({ port: host.port, messageName: 'odd.fields' })
      const looped = { name: 'loop' }
      looped.self = looped
      if (kind === 'winston') logger.log(0, 'odd', 'info', { error: new Error('boom'), big: 10n ** 20n, looped })
      else logger.log(0, { text: 'not a string' }, 'info')
      assert.deepEqual(await logger.close(), { sent: 1, unanswered: 0, dropped: 0, pending: 0 })
      const [message] = host.messages.slice(before)
      assert.equal(message.name, 'odd.fields||KeepAlive')
      const fields = JSON.parse(message.values[3])
      if (kind === 'winston') {
        assert.equal(message.values[1], 'odd')
        assert.deepEqual([fields.error.name, fields.error.message, fields.big, fields.looped.self],
          ['Error', 'boom', '100000000000000000000', '[Circular]'])
        assert.match(fields.error.stack, /^Error: boom/)
      } else {
        assert.equal(message.values[1], '{"text":"not a string"}')
      }
    })

    test('with nothing listening, records are dropped and close is bounded', async () => {
      const refusing = await holdPort()
      try {
        const logger = make({ ...QUICK, port: refusing.port })
        await logMany(logger, 0, 50)
        assert.deepEqual(await logger.close(), { sent: 0, unanswered: 0, dropped: 50, pending: 0 })
        if (logger.transport) assert.equal(logger.transport.lastError.code, 'ECONNREFUSED')
      } finally {
        await refusing.release()
      }
    })

    test('a full backlog and a host that never reads: every record counted once', async () => {
      const servers = [await startFullBacklog(), await startRawServer((socket) => socket.pause())]
      try {
        for (const server of servers) {
          const logger = make({ ...QUICK, port: server.port, window: 8 })
          await logMany(logger, 0, 50)
          const counters = await logger.close()
          assert.equal(counters.sent, 0)
          assert.equal(counters.unanswered + counters.dropped, 50, JSON.stringify(counters))
        }
      } finally {
        for (const server of servers) await server.close()
      }
    })

    test('a host that goes away and comes back gets every record once', async () => {
      const held = await holdPort() // refuses while the host is away, and stays the test's
      const port = held.port
      let first = await startHost({ port })
      const logger = make({ ...QUICK, port, closeTimeout: 20000 * SCALE })
      let second
      try {
        await logMany(logger, 0, 100)
        await waitUntil(() => first.messages.length === 100, undefined, 'the first records')
        await first.stop()
        await logMany(logger, 100, 100) // queued while the host is away
        second = await startHost({ port })
        await logMany(logger, 200, 100)
        const counters = await logger.close()
        assert.deepEqual(counters, { sent: 300, unanswered: 0, dropped: 0, pending: 0 })
        assert.deepEqual([...sequence(first), ...sequence(second)].sort((a, b) => a - b), [...Array(300).keys()])
      } finally {
        first = null
        if (second) await second.stop()
        await held.release()
      }
    })

    test('records the host declines are unanswered, the rest sent, none sent twice', async () => {
      const declining = await startDecliningHost()
      try {
        const logger = make({ ...QUICK, port: declining.port })
        await logMany(logger, 0, 200, (seq) => (seq % 10 === 3 ? `decline ${seq}` : `record ${seq}`))
        assert.deepEqual(await logger.close(), { sent: 180, unanswered: 20, dropped: 0, pending: 0 })
        assert.deepEqual(sequence(declining), [...Array(200).keys()])
      } finally {
        await declining.stop()
      }
    })

    test('a reply for a later record under another name shows the declined ones at once', async () => {
      const declining = await startDecliningHost()
      try {
        // Named after their levels: each warn record declined, each info record answered. No
        // quiet spell is needed to count them, so a time-out longer than the test changes nothing.
        const logger = make({ ...QUICK, port: declining.port, timeout: 60000 }, undefined)
        for (let seq = 0; seq < 100; seq++) {
          if (seq % 10 === 3) logger.log(seq, `decline ${seq}`, 'warn')
          else logger.log(seq, `record ${seq}`)
        }
        logger.log(100, 'last')
        assert.deepEqual(await logger.close(), { sent: 91, unanswered: 10, dropped: 0, pending: 0 })
        assert.deepEqual(sequence(declining), [...Array(101).keys()])
      } finally {
        await declining.stop()
      }
    })

    test('a host that declines more records than the window holds: one connection, none lost', async () => {
      const declining = await startDecliningHost()
      try {
        // One name for all, and a time-out longer than the test: only the quiet spell that
        // follows the host's pace frees the window. On a busy machine that spell grows with the
        // host's pace, so the close may wait longer than QUICK's 3 s for the last replies.
        const logger = make({ ...QUICK, port: declining.port, window: 8, timeout: 60000, closeTimeout: 20000 * SCALE })
        await logMany(logger, 0, 300, (seq) => (seq % 10 === 3 ? `decline ${seq}` : `record ${seq}`))
        assert.deepEqual(await logger.close(), { sent: 270, unanswered: 30, dropped: 0, pending: 0 })
        assert.deepEqual(sequence(declining), [...Array(300).keys()])
        assert.equal(new Set(declining.messages.map((m) => m.thread)).size, 1, 'one connection')
      } finally {
        await declining.stop()
      }
    })

    test('a host slower than the quiet spell: its late replies count as sent, and the close waits for them', async () => {
      const declining = await startDecliningHost()
      try {
        // 50 ms a reply, far above the first quiet spell: the records on their way are counted
        // declined first, and each reply that comes after all moves one back to sent. The
        // host takes 2 s for them all, twice closeTimeout: the close waits while it answers.
        const logger = make({ ...QUICK, port: declining.port, timeout: 60000, closeTimeout: 1000 * SCALE })
        await logMany(logger, 0, 40, (seq) => `slow ${seq}`)
        assert.deepEqual(await logger.close(), { sent: 40, unanswered: 0, dropped: 0, pending: 0 })
        assert.deepEqual(sequence(declining), [...Array(40).keys()])
        assert.equal(new Set(declining.messages.map((m) => m.thread)).size, 1, 'one connection')
      } finally {
        await declining.stop()
      }
    })

    test('a burst logged in one go on a healthy host: every record arrives', async () => {
      const before = host.messages.length
      const logger = make({ port: host.port }) // the defaults
      for (let seq = 0; seq < BURST; seq++) logger.log(seq, `burst ${seq}`)
      // Arrived before the end: pino's thread-stream gives a transport's end at most 10 s, and
      // a busy machine can take longer than that to ship the whole burst.
      await waitUntil(() => host.messages.length - before >= BURST, undefined, 'the burst')
      assert.deepEqual(await logger.close(), { sent: BURST, unanswered: 0, dropped: 0, pending: 0 })
      assert.deepEqual(host.messages.slice(before).map((m) => JSON.parse(m.values[3]).seq), [...Array(BURST).keys()])
    })

    test('a full queue drops what does not fit, and counts it', async () => {
      // Each record's frame takes 70 to 100 bytes: 8 to 11 of them fit in 800.
      const refusing = await holdPort()
      try {
        for (const limit of [{ queueSize: 10 }, { queueBytes: 800 }]) {
          const logger = make({ ...QUICK, port: refusing.port, ...limit })
          for (let seq = 0; seq < 30; seq++) logger.log(seq, 'burst')
          if (logger.transport) {
            const { dropped } = logger.transport
            assert.ok(limit.queueSize ? dropped === 20 : dropped >= 19 && dropped <= 22, `${dropped} dropped at once`)
          }
          const counters = await logger.close()
          assert.equal(counters.sent + counters.unanswered + counters.pending, 0, JSON.stringify(limit))
          assert.equal(counters.dropped, 30, JSON.stringify(limit))
        }
      } finally {
        await refusing.release()
      }
    })
  })
}

test('the pino transport follows custom levels and the message key', async () => {
  const host = await startHost()
  try {
    const transport = pino.transport({ target: 'quorlin/pino', options: { port: host.port } })
    const counters = once(transport, 'quorlinCounters')
    const logger = pino({ messageKey: 'text', customLevels: { audit: 35 }, level: 'audit' }, transport)
    logger.audit({ user: 'ann' }, 'checked')
    transport.end()
    assert.deepEqual((await counters)[0], { sent: 1, unanswered: 0, dropped: 0, pending: 0 })
    const [message] = host.messages
    assert.deepEqual([message.name, ...message.values.slice(0, 2)], ['audit||KeepAlive', 'audit', 'checked'])
    assert.equal(JSON.parse(message.values[3]).user, 'ann')
  } finally {
    await host.stop()
  }
})

// pino's end() blocks the application's thread until its transport has closed, and throws
// into it after 10 s. A host that answers each record in 50 ms keeps the close waiting (it
// never goes quiet for closeTimeout) for 20 s: the transport gives up at its close limit.
test('pino\'s end() returns in time with a backlog the host cannot answer within it', async () => {
  const declining = await startDecliningHost()
  try {
    const transport = pino.transport({ target: 'quorlin/pino', options: { port: declining.port, timeout: 60000 } })
    const counters = once(transport, 'quorlinCounters')
    const ended = once(transport, 'finish') // rejects on the error end() raises when it takes too long
    const logger = pino({ name: 'slow' }, transport)
    const SLOW = 400
    for (let seq = 0; seq < SLOW; seq++) logger.info({ seq }, `slow ${seq}`)
    await waitUntil(() => declining.messages.length > 0, undefined, 'the first record')
    transport.end()
    await ended
    const [reported] = await counters
    assert.equal(reported.pending, 0)
    assert.equal(reported.sent + reported.unanswered + reported.dropped, SLOW, JSON.stringify(reported))
    assert.ok(reported.sent < SLOW, `the host could not answer them all in time: ${JSON.stringify(reported)}`)
  } finally {
    await declining.stop()
  }
})

// Programs that run out of work while their records are pending: with the host there they
// send them first, with the host away they still end once closeTimeout has passed.
const EXITING = {
  winston: `import winston from 'winston'
    import QuorlinTransport from 'quorlin/winston'
    const transport = new QuorlinTransport({ port: PORT, closeTimeout: 500, retryDelay: 20 })
    winston.createLogger({ transports: [transport] }).info('at exit', { seq: 0 })
    process.on('exit', () => console.log(JSON.stringify(transport.counters)))`,
  pino: `import pino from 'pino'
    const transport = pino.transport({ target: 'quorlin/pino', options: { port: PORT, closeTimeout: 500, retryDelay: 20 } })
    pino({ name: 'exit' }, transport).info({ seq: 0 }, 'at exit')`
}

test('a program that runs out of work sends what is pending, or ends within closeTimeout', async () => {
  const host = await startHost()
  const refusing = await holdPort()
  try {
    for (const [kind, code] of Object.entries(EXITING)) {
      for (const port of [host.port, refusing.port]) {
        const printed = execFileSync('node', ['--input-type=module', '-e', code.replace('PORT', String(port))],
          { encoding: 'utf8', timeout: WAIT })
        if (kind === 'winston') {
          const { sent, dropped } = JSON.parse(printed)
          assert.deepEqual([sent, dropped], port === host.port ? [1, 0] : [0, 1], kind)
        }
      }
    }
    await waitUntil(() => host.messages.length === 2)
    assert.deepEqual(host.messages.map((m) => m.values[1]), ['at exit', 'at exit'])
  } finally {
    await host.stop()
    await refusing.release()
  }
})

// winston's handlers of crashes wait for the transport's 'finish' before they end the process;
// the crash record must have arrived by then.
test('winston\'s handlers of crashes end the process once the crash record has arrived', async () => {
  const host = await startHost()
  try {
    const crashes = { uncaughtException: 'throw new Error(\'crash\')', unhandledRejection: 'Promise.reject(new Error(\'crash\'))' }
    for (const [kind, crash] of Object.entries(crashes)) {
      const code = `import winston from 'winston'
        import QuorlinTransport from 'quorlin/winston'
        const transport = new QuorlinTransport({ port: ${host.port}, handleExceptions: true, handleRejections: true })
        winston.createLogger({ transports: [transport] }).info('before the crash')
        setTimeout(() => { ${crash} }, 10)`
      const run = spawnSync('node', ['--input-type=module', '-e', code], { encoding: 'utf8', timeout: WAIT })
      assert.equal(run.status, 1, run.stderr)
    }
    await waitUntil(() => host.messages.length === 4)
    assert.deepEqual(host.messages.map((m) => m.values[1].split('\n')[0]),
      ['before the crash', 'uncaughtException: crash', 'before the crash', 'unhandledRejection: crash'])
  } finally {
    await host.stop()
  }
})

test('winston timestamps go as ISO 8601 in UTC; one that is no time stays among the fields', async () => {
  const host = await startHost()
  try {
    // winston's timestamp format; whether the time value is that moment (to the second) in UTC.
    const cases = [['YYYY-MM-DD HH:mm:ss', true], [undefined, true], ['HH:mm', false]]
    const stamps = []
    const loggedAt = []
    const keep = winston.format((info) => { stamps.push(info.timestamp); return info })
    for (const [format] of cases) {
      const transport = new QuorlinTransport({ port: host.port, format: winston.format.combine(winston.format.timestamp({ format }), keep()) })
      const logger = winston.createLogger({ transports: [transport] })
      loggedAt.push(Date.now())
      logger.info('stamped')
      logger.end()
      await once(logger, 'finish')
    }
    await waitUntil(() => host.messages.length === cases.length)
    cases.forEach(([format, readable], i) => {
      const [, message, time, json] = host.messages[i].values
      const fields = JSON.parse(json)
      assert.equal(message, 'stamped')
      assert.match(time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/, String(format))
      assert.ok(Math.abs(Date.parse(time) - loggedAt[i]) < 2000 * SCALE, `${format}: ${time}`)
      assert.deepEqual(fields, readable ? {} : { timestamp: stamps[i] }, String(format))
    })
    assert.equal(host.messages[1].values[2], stamps[1], 'an ISO 8601 time in UTC goes as it is')
  } finally {
    await host.stop()
  }
})

// The winston transport's socket work runs in a worker thread of its own: its records are sent
// and answered while the application's thread never returns to its event loop.
test('winston records are sent and answered while the application\'s thread stays busy', async () => {
  const host = await startHost()
  try {
    const transport = new QuorlinTransport({ port: host.port })
    const logger = winston.createLogger({ transports: [transport] })
    for (let seq = 0; seq < 100; seq++) logger.info('while busy', { seq })
    const nap = new Int32Array(new SharedArrayBuffer(4))
    const until = Date.now() + WAIT
    while (transport.sent < 100 && Date.now() < until) Atomics.wait(nap, 0, 0, 1) // blocks this thread
    assert.deepEqual(transport.counters, { sent: 100, unanswered: 0, dropped: 0, pending: 0 })
    logger.end()
    await once(logger, 'finish')
  } finally {
    await host.stop()
  }
})

// Records reach the transport's worker through shared memory, and by message those that do
// not fit there (the large ones, and those that find it full): they still leave in order.
test('winston records of every size arrive in the order logged', async () => {
  const host = await startHost()
  try {
    const large = 'x'.repeat(300 * 1024)
    const sizes = [['small', 20], ['large', 1], ['small', 20], ['large', 2], ['small', 5000], ['large', 1], ['small', 3]]
    const transport = new QuorlinTransport({ port: host.port })
    const logger = winston.createLogger({ transports: [transport] })
    let seq = 0
    for (const [size, count] of sizes) {
      for (let i = 0; i < count; i++) logger.info(size === 'large' ? large : 'small', { seq: seq++ })
      if (count === 1) await new Promise((resolve) => setImmediate(resolve))
    }
    logger.end()
    await once(logger, 'finish')
    assert.deepEqual(transport.counters, { sent: seq, unanswered: 0, dropped: 0, pending: 0 })
    await waitUntil(() => host.messages.length >= seq, undefined, 'every record')
    assert.deepEqual(sequence(host), [...Array(seq).keys()])
    assert.equal(host.messages.filter((m) => m.values[1] === large).length, 4)
  } finally {
    await host.stop()
  }
})

// A cluster (cluster-app.mjs): each worker is a process of its own with transports of its own.
test('every worker of a cluster delivers everything it logs', async () => {
  const host = await startHost()
  try {
    execFileSync('node', [path.join(here, 'cluster-app.mjs'), String(host.port)], { encoding: 'utf8', timeout: WAIT })
    const expected = []
    for (const kind of ['pino', 'winston']) {
      for (let worker = 0; worker < 3; worker++) for (let seq = 0; seq < 500; seq++) expected.push(`${kind} ${worker} ${seq}`)
    }
    await waitUntil(() => host.messages.length >= expected.length, undefined, 'every record')
    const seen = host.messages.map((m) => {
      const fields = JSON.parse(m.values[3])
      return `${m.name.replace('||KeepAlive', '')} ${fields.worker} ${fields.seq}`
    })
    assert.deepEqual(seen.sort(), expected.sort())
  } finally {
    await host.stop()
  }
})

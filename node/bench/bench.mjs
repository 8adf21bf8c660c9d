// Records per second through each transport, and what one log call costs the application,
// beside the same loggers writing to a file and winston's Stream transport to a TCP sink.
//   node bench/bench.mjs --port HOST_PORT --sink SINK_PORT --dir SCRATCH [--short] [--only LABEL]
// The host (quorlin-host --json into a file) and the sink run in processes of their own.
import { once } from 'node:events'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { parseArgs } from 'node:util'
import pino from 'pino'
import winston from 'winston'
import QuorlinTransport from 'quorlin/winston'

const { values: args } = parseArgs({
  options: { port: { type: 'string' }, sink: { type: 'string' }, dir: { type: 'string' }, short: { type: 'boolean' }, only: { type: 'string' } }
})
const port = Number(args.port)
const RECORDS = args.short ? 2000 : 100000 // records of a throughput run
const CALLS = args.short ? 1000 : 20000 // timed calls of a cost run
const BATCH = 100 // calls between two turns of the event loop, as an application's work has
const yieldLoop = () => new Promise((resolve) => setImmediate(resolve))
const meta = (i) => ({ user: 'ann', order: i, items: 3 })

/** Logs `count` records in batches; the seconds taken until `finish()` resolves. */
async function throughput (log, finish, count) {
  const start = process.hrtime.bigint()
  for (let i = 0; i < count; i++) {
    log(i)
    if (i % BATCH === BATCH - 1) await yieldLoop()
  }
  const result = await finish()
  return { seconds: Number(process.hrtime.bigint() - start) / 1e9, result }
}

/** The median and 99th percentile of one call, in microseconds. */
async function callCost (log, count) {
  const times = new Float64Array(count)
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint()
    log(i)
    times[i] = Number(process.hrtime.bigint() - start) / 1000
    if (i % BATCH === BATCH - 1) await yieldLoop()
  }
  times.sort()
  return { median: times[Math.floor(count / 2)], p99: times[Math.floor(count * 0.99)] }
}

const file = (name) => path.join(args.dir, name)

function winstonQuorlin (options = {}) {
  const transport = new QuorlinTransport({ port, queueSize: RECORDS + 1, ...options })
  const logger = winston.createLogger({ transports: [transport] })
  return {
    log: (i) => logger.info('order placed', meta(i)),
    finish: async () => { logger.end(); await once(logger, "finish"); return transport.counters }
  }
}

function winstonStream (stream) {
  const logger = winston.createLogger({ transports: [new winston.transports.Stream({ stream })] })
  return {
    log: (i) => logger.info('order placed', meta(i)),
    finish: async () => { logger.end(); await once(logger, 'finish'); await new Promise((resolve) => stream.end(resolve)) }
  }
}

function pinoQuorlin () {
  const transport = pino.transport({ target: 'quorlin/pino', options: { port, queueSize: RECORDS + 1 } })
  const counters = once(transport, 'quorlinCounters')
  const logger = pino({ name: 'bench' }, transport)
  return {
    log: (i) => logger.info(meta(i), 'order placed'),
    finish: async () => {
      transport.end()
      const keep = setTimeout(() => {}, 20000) // pino's worker alone keeps no process alive
      const [reported] = await counters
      clearTimeout(keep)
      return reported
    }
  }
}

function pinoFile (name) {
  const destination = pino.destination({ dest: file(name), sync: false })
  const logger = pino({ name: 'bench' }, destination)
  return {
    ready: once(destination, 'ready'),
    log: (i) => logger.info(meta(i), 'order placed'),
    finish: () => new Promise((resolve) => { destination.flushSync(); destination.end(); destination.once('close', resolve) })
  }
}

async function tcpSink () {
  const socket = net.connect({ host: '127.0.0.1', port: Number(args.sink) })
  await once(socket, 'connect')
  return socket
}

const rows = []
async function measure (label, make) {
  if (args.only && !label.startsWith(args.only)) return
  let logger = make()
  await logger.ready
  const run = await throughput(logger.log, logger.finish, RECORDS)
  logger = make()
  await logger.ready
  const cost = await callCost(logger.log, CALLS)
  await logger.finish()
  const row = { label, rate: RECORDS / run.seconds, median: cost.median, p99: cost.p99, counters: run.result }
  rows.push(row)
  console.log(`${label.padEnd(44)} ${Math.round(row.rate).toString().padStart(8)} records/s` +
    `   per call: median ${row.median.toFixed(2)} us, p99 ${row.p99.toFixed(2)} us` +
    (row.counters && row.counters.sent !== undefined ? `   ${JSON.stringify(row.counters)}` : ''))
}

let fileCount = 0
await measure('winston -> quorlin transport -> quorlin-host', () => winstonQuorlin())
await measure('winston -> Stream transport -> file', () => winstonStream(fs.createWriteStream(file(`winston-${fileCount++}.log`))))
const sinks = []
await measure('winston -> Stream transport -> TCP sink', () => {
  const socket = net.connect({ host: '127.0.0.1', port: Number(args.sink) })
  sinks.push(socket)
  return { ...winstonStream(socket), ready: once(socket, 'connect') }
})
await measure('pino -> quorlin transport (worker) -> quorlin-host', () => pinoQuorlin())
await measure('pino -> pino.destination -> file', () => pinoFile(`pino-${fileCount++}.log`))
void tcpSink

const by = (label) => rows.find((row) => row.label.startsWith(label))
const ratio = (a, b) => (by(a).median / by(b).median).toFixed(2)
if (!args.only) console.log(`per-call median, quorlin over file: winston ${ratio('winston -> quorlin', 'winston -> Stream transport -> file')}x, ` +
  `pino ${ratio('pino -> quorlin', 'pino -> pino.destination')}x`)
fs.writeFileSync(file('results.json'), JSON.stringify(rows, null, 2))

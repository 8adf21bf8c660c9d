// The Node.js transports' benchmark, with the defaults users get, side by side in one run with
// winston's File and Stream transports and pino/file. Each case runs in a process of its own;
// the hosts run in processes of their own too (started by run.sh, which pins them).
//   node bench/bench.mjs --ports HOSTS.json --dir SCRATCH --http-cpus LIST [--short]
// HOSTS.json: { "host": quorlin-host --json > /dev/null, "counting": a host that answers all,
// "declining": one that declines every 10th record, "slow": one that takes 1 ms a reply,
// "sink": a TCP sink }.
import { execFileSync, fork, spawn } from 'node:child_process'
import cluster from 'node:cluster'
import { once } from 'node:events'
import fs from 'node:fs'
import http from 'node:http'
import net from 'node:net'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { parseArgs } from 'node:util'
import pino from 'pino'
import winston from 'winston'
import QuorlinTransport from 'quorlin/winston'

const here = fileURLToPath(import.meta.url)
const { values: args } = parseArgs({
  options: {
    ports: { type: 'string' },
    dir: { type: 'string' },
    'http-cpus': { type: 'string' },
    short: { type: 'boolean' },
    case: { type: 'string' },
    kind: { type: 'string' },
    serve: { type: 'string' }
  }
})
const ports = JSON.parse(fs.readFileSync(args.ports, 'utf8'))
const SHORT = Boolean(args.short)
const RECORDS = SHORT ? 5000 : 100000 // a throughput run
const BURST = SHORT ? 10000 : 200000 // records logged without a pause
const SLOW_RECORDS = SHORT ? 300 : 3000 // to the host that takes 1 ms a reply
const WORKERS = 4
const WORKER_RECORDS = SHORT ? 2000 : 25000 // each cluster worker, through each logger
const HTTP_SECONDS = SHORT ? 1 : 4
const HTTP_WARM_UP = SHORT ? 0.5 : 1 // seconds of load before the measured ones
const ROUNDS = SHORT ? 1 : 5 // each figure is the median of this many runs
const HTTP_ROUNDS = SHORT ? 1 : 7
const HTTP_CONNECTIONS = 32
const BATCH = 100 // log calls between two turns of the event loop, as an application's work has
const turn = () => new Promise((resolve) => setImmediate(resolve))
const meta = (i) => ({ user: 'ann', order: i, items: 3 })
const file = (name) => path.join(args.dir, name)

/** Time this process's main thread waited for a CPU while it could run, ms (schedstat). */
function mainThreadWaitMillis () {
  try {
    return Number(fs.readFileSync(`/proc/self/task/${process.pid}/schedstat`, 'utf8').split(' ')[1]) / 1e6
  } catch {
    return 0
  }
}

/**
 * CPU time of this process's main thread, ms: from /proc/self/task/PID/schedstat, to the
 * nanosecond, where the kernel has it, else from .../stat, in clock ticks of 10 ms.
 */
function mainThreadMillis () {
  try {
    return Number(fs.readFileSync(`/proc/self/task/${process.pid}/schedstat`, 'utf8').split(' ')[0]) / 1e6
  } catch {
    const fields = fs.readFileSync(`/proc/self/task/${process.pid}/stat`, 'utf8').split(') ')[1].split(' ')
    return (Number(fields[11]) + Number(fields[12])) * 10
  }
}

// -- the loggers, each with log(i) and finish() -> counters or null ------------------------

function winstonWith (transport) {
  const logger = winston.createLogger({ transports: [transport] })
  return {
    log: (i) => logger.info('order placed', meta(i)),
    finish: async () => {
      logger.end()
      await once(logger, 'finish')
      return transport instanceof QuorlinTransport ? transport.counters : null
    }
  }
}

function pinoWith (target, options) {
  const transport = pino.transport({ target, options })
  const counters = target === 'quorlin/pino' ? once(transport, 'quorlinCounters') : null
  const logger = pino({ name: 'bench' }, transport)
  return {
    ready: once(transport, 'ready'),
    log: (i) => logger.info(meta(i), 'order placed'),
    finish: async () => {
      const keep = setTimeout(() => {}, 60000) // pino's worker alone keeps no process alive
      transport.end()
      const result = counters ? (await counters)[0] : (await once(transport, 'close'), null)
      clearTimeout(keep)
      return result
    }
  }
}

function tcpStream (port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => resolve(socket))
  })
}

const LOGGERS = {
  'winston quorlin': (port = ports.host) => winstonWith(new QuorlinTransport({ port })),
  'winston File': () => winstonWith(new winston.transports.File({ filename: file(`winston-${process.pid}.log`) })),
  'winston Stream file': () => winstonWith(new winston.transports.Stream({ stream: fs.createWriteStream(file(`stream-${process.pid}.log`)) })),
  'winston Stream TCP': async () => winstonWith(new winston.transports.Stream({ stream: await tcpStream(ports.sink) })),
  'pino quorlin': (port = ports.host) => pinoWith('quorlin/pino', { port }),
  'pino pino/file': () => pinoWith('pino/file', { destination: file(`pino-${process.pid}.log`) })
}

// -- one case, in a process of its own: prints one JSON line ------------------------------

/** Logs `count` records, `batch` between turns (0: all in one go); measures until finish. */
async function run (logger, count, batch) {
  await logger.ready
  const times = []
  const cpu = process.cpuUsage()
  const mainBefore = mainThreadMillis()
  const start = performance.now()
  for (let i = 0; i < count; i++) {
    if (i % 10 === 0) {
      const before = performance.now()
      logger.log(i)
      times.push(performance.now() - before)
    } else {
      logger.log(i)
    }
    if (batch > 0 && i % batch === batch - 1) await turn()
  }
  const counters = await logger.finish()
  const seconds = (performance.now() - start) / 1000
  const used = process.cpuUsage(cpu)
  times.sort((a, b) => a - b)
  return {
    rate: count / seconds,
    processUs: (used.user + used.system) / count,
    mainUs: ((mainThreadMillis() - mainBefore) * 1000) / count,
    median: times[Math.floor(times.length / 2)] * 1000,
    p99: times[Math.floor(times.length * 0.99)] * 1000,
    logged: count,
    counters
  }
}

async function clusterCase () {
  if (cluster.isPrimary) {
    const totals = { logged: 0, sent: 0, unanswered: 0, dropped: 0 }
    const start = performance.now()
    const workers = []
    for (let i = 0; i < WORKERS; i++) {
      const worker = cluster.fork()
      workers.push(new Promise((resolve) => {
        worker.on('message', (counters) => {
          totals.logged += 2 * WORKER_RECORDS
          for (const key of ['sent', 'unanswered', 'dropped']) totals[key] += counters[key]
          worker.disconnect()
        })
        worker.on('exit', resolve)
      }))
    }
    await Promise.all(workers)
    return { ...totals, seconds: (performance.now() - start) / 1000 }
  }
  const loggers = [LOGGERS['winston quorlin'](), LOGGERS['pino quorlin']()]
  for (const logger of loggers) await logger.ready
  for (let i = 0; i < WORKER_RECORDS; i++) {
    for (const logger of loggers) logger.log(i)
    if (i % BATCH === BATCH - 1) await turn()
  }
  const [a, b] = await Promise.all(loggers.map((logger) => logger.finish()))
  process.send({ sent: a.sent + b.sent, unanswered: a.unanswered + b.unanswered, dropped: a.dropped + b.dropped })
  return null
}

/**
 * An HTTP server whose every request logs one record through `kind`; sends its port, then, when
 * told to stop, what it served and its main thread's CPU time a request.
 */
async function serveHttp (kind) {
  const logger = await LOGGERS[kind]()
  await logger.ready
  let served = 0
  const server = http.createServer((request, response) => {
    logger.log(served++)
    response.end('ok')
  })
  server.keepAliveTimeout = 60000
  server.listen(0, '127.0.0.1', () => process.send(server.address().port))
  let mainBefore = 0
  let servedBefore = 0
  let cpuBefore = null
  let waitBefore = 0
  process.on('message', async (message) => {
    if (message === 'start') {
      mainBefore = mainThreadMillis()
      waitBefore = mainThreadWaitMillis()
      cpuBefore = process.cpuUsage()
      servedBefore = served
      return
    }
    const requests = Math.max(1, served - servedBefore)
    const mainUs = ((mainThreadMillis() - mainBefore) * 1000) / requests
    const cpu = process.cpuUsage(cpuBefore)
    const processUs = (cpu.user + cpu.system) / requests
    const waitUs = ((mainThreadWaitMillis() - waitBefore) * 1000) / requests
    server.close()
    server.closeAllConnections()
    process.send({ served, mainUs, processUs, waitUs, counters: await logger.finish() })
  })
}

/**
 * Requests per second that `connections` keep-alive clients get from the server at `port`,
 * over HTTP_SECONDS after HTTP_WARM_UP seconds of the same load (not counted).
 */
async function httpLoad (port, connections) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: connections })
  const from = performance.now() + HTTP_WARM_UP * 1000
  const until = from + HTTP_SECONDS * 1000
  let done = 0
  const client = async () => {
    for (let now = performance.now(); now < until; now = performance.now()) {
      await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port, agent, path: '/orders' }, (response) => {
          response.resume()
          response.on('end', resolve)
        }).on('error', reject)
      })
      if (now >= from) done++
    }
  }
  await Promise.all(Array.from({ length: connections }, client))
  agent.destroy()
  return done / HTTP_SECONDS
}

/**
 * The HTTP server on its CPUs (QUORLIN_BENCH_HTTP_SERVER_CPUS: two, for its main thread and the
 * work it hands off), the load from one process on each CPU of --http-cpus, HTTP_CONNECTIONS
 * keep-alive clients in all: the server is the bottleneck. The server's CPU is counted over the
 * measured seconds, after the warm-up (which lets both sides' code be compiled first).
 */
async function httpCase (kind) {
  const serverCpus = process.env.QUORLIN_BENCH_HTTP_SERVER_CPUS || process.env.QUORLIN_BENCH_APP_CPUS
  const server = spawn('taskset', ['-c', serverCpus, process.execPath, here,
    '--ports', args.ports, '--dir', args.dir, '--serve', kind], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] })
  const [port] = await once(server, 'message')
  const loadCpus = args['http-cpus'].split(',')
  const each = Math.ceil(HTTP_CONNECTIONS / loadCpus.length)
  const loads = loadCpus.map((cpu) => {
    const load = spawn('taskset', ['-c', cpu, process.execPath, here, '--ports', args.ports,
      '--dir', args.dir, '--case', 'http-load', '--kind', `${port},${each}`, ...(SHORT ? ['--short'] : [])],
    { stdio: ['ignore', 'pipe', 'inherit'] })
    let output = ''
    load.stdout.on('data', (text) => { output += text })
    return once(load, 'exit').then(() => JSON.parse(output).rate)
  })
  const started = setTimeout(() => server.send('start'), HTTP_WARM_UP * 1000 + 200) // the loads' start-up too
  const rates = await Promise.all(loads)
  clearTimeout(started)
  server.send('stop')
  const [result] = await once(server, 'message')
  server.kill()
  return { rate: rates.reduce((a, b) => a + b, 0), ...result }
}

const CASES = {
  throughput: async (kind) => run(await LOGGERS[kind](), RECORDS, BATCH),
  'one a turn': async (kind) => run(await LOGGERS[kind](), RECORDS, 1),
  declining: (kind) => run(LOGGERS[kind](ports.declining), RECORDS, BATCH),
  counting: (kind) => run(LOGGERS[kind](ports.counting), RECORDS, BATCH),
  slow: (kind) => run(LOGGERS[kind](ports.slow), SLOW_RECORDS, 1),
  burst: (kind) => run(LOGGERS[kind](), BURST, 0),
  cluster: () => clusterCase(),
  http: (kind) => httpCase(kind),
  'http-load': async (target) => ({ rate: await httpLoad(...target.split(',').map(Number)) })
}

// -- the whole run: every case in a fresh process, the table at the end -------------------

function measure (name, kind = '') {
  const output = execFileSync(process.execPath, [here, '--ports', args.ports, '--dir', args.dir,
    '--http-cpus', args['http-cpus'] || '', '--case', name, '--kind', kind, ...(SHORT ? ['--short'] : [])],
  { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], timeout: 600000 })
  return JSON.parse(output.trim().split('\n').pop())
}

const counted = (c) => (c ? `sent ${c.sent}, unanswered ${c.unanswered}, dropped ${c.dropped}` : '')
const us = (value) => value.toFixed(2)
const rate = (value) => Math.round(value).toLocaleString('en-US')
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = sorted.length >> 1
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2
}
const spread = (values) => `${Math.min(...values).toFixed(2)}-${Math.max(...values).toFixed(2)}`

/**
 * Runs case `name` for each of `kinds`, `rounds` times, the kinds in turn within a round (so
 * that those compared run side by side); each kind's rounds, and their median of each figure.
 */
async function rounds (name, kinds, count = ROUNDS, one = measure, alternate = false) {
  const runs = Object.fromEntries(kinds.map((kind) => [kind, []]))
  for (let round = 0; round < count; round++) {
    for (const kind of alternate && round % 2 ? [...kinds].reverse() : kinds) runs[kind].push(await one(name, kind))
  }
  const medians = {}
  for (const kind of kinds) {
    const all = runs[kind]
    medians[kind] = { ...all[all.length - 1], runs: all }
    for (const key of Object.keys(all[0])) {
      if (typeof all[0][key] === 'number') medians[kind][key] = median(all.map((r) => r[key]))
    }
    // The counters of the last round, or of one that dropped records or whose counts do not
    // add up to the records logged.
    const wrong = all.find((r) => r.counters && (r.counters.dropped > 0 ||
      (r.logged && r.counters.sent + r.counters.unanswered + r.counters.dropped !== r.logged)))
    medians[kind].counters = (wrong || all[all.length - 1]).counters
  }
  return medians
}

/** The median, and the range, over the rounds of a ratio of figure `key` of kind `a` over `b`. */
function ratioOf (measured, a, b, key) {
  const ratios = measured[a].runs.map((run, i) => run[key] / measured[b].runs[i][key])
  return { median: median(ratios), range: spread(ratios) }
}
const shown = (r) => `${r.median.toFixed(2)} (${r.range})`

async function main () {
  const lines = []
  const say = (line) => { console.log(line); lines.push(line) }
  say(`CPUs: hosts on ${process.env.QUORLIN_BENCH_HOST_CPUS || '?'}, this program on ${process.env.QUORLIN_BENCH_APP_CPUS || '?'}` +
    (args['http-cpus'] ? `, the HTTP load on ${args['http-cpus']}` : ''))
  say(`records of a throughput run: ${RECORDS}, ${BATCH} log calls a turn of the event loop; ` +
    `each figure the median of ${ROUNDS} rounds, each in a fresh process, the loggers compared in turn within a round; ` +
    'ratios the median of the rounds\' ratios, with their range')
  say('')
  say('| logger and destination | records/s | per call, median | per call, p99 | main thread CPU a record | process CPU a record |')
  say('|---|---|---|---|---|---|')
  const rows = await rounds('throughput', Object.keys(LOGGERS))
  for (const kind of Object.keys(LOGGERS)) {
    const r = rows[kind]
    say(`| ${kind} | ${rate(r.rate)} | ${us(r.median)} us | ${us(r.p99)} us | ${us(r.mainUs)} us | ${us(r.processUs)} us |` +
      (r.counters ? ` ${counted(r.counters)}` : ''))
  }
  const turnRows = await rounds('one a turn', ['winston quorlin', 'winston File', 'pino quorlin', 'pino pino/file'])
  say('')
  say('winston, CPU a record, quorlin transport over File transport, main thread / whole process:')
  say(`- ${BATCH} a turn: ${shown(ratioOf(rows, 'winston quorlin', 'winston File', 'mainUs'))} / ` +
    `${shown(ratioOf(rows, 'winston quorlin', 'winston File', 'processUs'))}`)
  say(`- one a turn: ${shown(ratioOf(turnRows, 'winston quorlin', 'winston File', 'mainUs'))} / ` +
    `${shown(ratioOf(turnRows, 'winston quorlin', 'winston File', 'processUs'))}` +
    ` (${us(turnRows['winston quorlin'].mainUs)} us against ${us(turnRows['winston File'].mainUs)} us on the main thread, ` +
    `${us(turnRows['winston quorlin'].processUs)} us against ${us(turnRows['winston File'].processUs)} us in all)`)
  say('pino, main thread CPU a record, quorlin transport over pino/file:')
  say(`- ${BATCH} a turn: ${shown(ratioOf(rows, 'pino quorlin', 'pino pino/file', 'mainUs'))}` +
    ` (${us(rows['pino quorlin'].mainUs)} us against ${us(rows['pino pino/file'].mainUs)} us)`)
  say(`- one a turn: ${shown(ratioOf(turnRows, 'pino quorlin', 'pino pino/file', 'mainUs'))}` +
    ` (${us(turnRows['pino quorlin'].mainUs)} us against ${us(turnRows['pino pino/file'].mainUs)} us)`)

  say('')
  say('a host that declines every 10th record, against one that declines none (the same host program):')
  for (const kind of ['winston quorlin', 'pino quorlin']) {
    const both = await rounds('hosts', ['counting', 'declining'], ROUNDS, (name, host) => measure(host, kind))
    say(`- ${kind}: ${rate(both.declining.rate)} against ${rate(both.counting.rate)} records/s, ` +
      `${shown(ratioOf(both, 'declining', 'counting', 'rate'))}x; ${counted(both.declining.counters)}`)
  }

  say('')
  say(`a host that takes 1 ms a reply, ${SLOW_RECORDS} records one a turn:`)
  const slow = await rounds('slow', ['winston quorlin', 'pino quorlin'])
  for (const kind of ['winston quorlin', 'pino quorlin']) {
    say(`- ${kind}: per call median ${us(slow[kind].median)} us, p99 ${us(slow[kind].p99)} us; ${counted(slow[kind].counters)}`)
  }

  say('')
  say(`a burst: ${BURST} records in one loop, to quorlin-host --json writing to /dev/null:`)
  const burst = await rounds('burst', ['winston quorlin', 'pino quorlin'])
  for (const kind of ['winston quorlin', 'pino quorlin']) {
    say(`- ${kind}: ${rate(burst[kind].rate)} records/s; ${counted(burst[kind].counters)}`)
  }

  say('')
  const c = measure('cluster')
  say(`cluster: ${WORKERS} workers, each ${WORKER_RECORDS} records through winston and as many through pino: ` +
    `logged ${c.logged}, ${counted(c)}, ${c.seconds.toFixed(1)} s`)

  if (args['http-cpus']) {
    say('')
    say(`an HTTP server that logs each request through winston, on CPUs ${process.env.QUORLIN_BENCH_HTTP_SERVER_CPUS}, ` +
      `${HTTP_CONNECTIONS} keep-alive clients in ${args['http-cpus'].split(',').length} processes on CPUs ${args['http-cpus']}, ` +
      `${HTTP_SECONDS} s after ${HTTP_WARM_UP} s of warm-up, ${HTTP_ROUNDS} rounds, every other one in the opposite order:`)
    const h = await rounds('http', ['winston File', 'winston quorlin'], HTTP_ROUNDS, (name, kind) => httpCase(kind), true)
    for (const kind of ['winston File', 'winston quorlin']) {
      say(`- ${kind}: ${rate(h[kind].rate)} requests/s; CPU a request: main thread ${us(h[kind].mainUs)} us, ` +
        `process ${us(h[kind].processUs)} us; the main thread waited for a CPU ${us(h[kind].waitUs)} us a request` +
        (h[kind].counters ? `; ${counted(h[kind].counters)}` : ''))
    }
    say(`- quorlin over File: ${shown(ratioOf(h, 'winston quorlin', 'winston File', 'rate'))}x the requests/s, ` +
      `${shown(ratioOf(h, 'winston quorlin', 'winston File', 'mainUs'))}x the main thread CPU a request`)
  }
  fs.writeFileSync(file('results.md'), lines.join('\n') + '\n')
}

if (args.serve) {
  await serveHttp(args.serve)
} else if (args.case) {
  const result = await CASES[args.case](args.kind)
  if (result !== null) console.log(JSON.stringify(result))
  if (cluster.isPrimary) process.exit(0)
} else {
  await main()
}

// A cluster of 3 workers; each logs 500 records through winston and as many through pino to
// the port given, then leaves the cluster and ends when its event loop runs dry.
//   node test/cluster-app.mjs PORT
import cluster from 'node:cluster'
import pino from 'pino'
import winston from 'winston'
import QuorlinTransport from 'quorlin/winston'

const port = Number(process.argv[2])
if (cluster.isPrimary) {
  for (let i = 0; i < 3; i++) cluster.fork({ WORKER: String(i) })
} else {
  const worker = Number(process.env.WORKER)
  const w = winston.createLogger({ transports: [new QuorlinTransport({ port, messageName: 'winston' })] })
  const p = pino({ name: 'pino' }, pino.transport({ target: 'quorlin/pino', options: { port } }))
  for (let seq = 0; seq < 500; seq++) {
    w.info('from a worker', { worker, seq })
    p.info({ worker, seq }, 'from a worker')
  }
  cluster.worker.disconnect() // leaves the cluster; process.disconnect() would make it exit at once
}

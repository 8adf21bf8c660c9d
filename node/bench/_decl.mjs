import { once } from 'node:events'
import winston from 'winston'
import QuorlinTransport from 'quorlin/winston'
const port = Number(process.argv[2]); const N = Number(process.argv[3] || 100000)
const transport = new QuorlinTransport({ port, window: Number(process.env.W || 128) })
const logger = winston.createLogger({ transports: [transport] })
const t0 = performance.now()
for (let i = 0; i < N; i++) { logger.info('order placed', { user: 'ann', order: i, items: 3 }); if (i % 100 === 99) await new Promise(r => setImmediate(r)) }
logger.end(); await once(logger, 'finish')
const s = (performance.now() - t0) / 1000
console.log(Math.round(N / s), 'records/s', JSON.stringify(transport.counters), 'quiet', transport.shipper.quietTime().toFixed(2), 'reply', transport.shipper.replyGap.toFixed(3), 'late', transport.shipper.lateFactor)

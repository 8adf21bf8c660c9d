// Uses each declared name as an application would; `tsc --noEmit` checks it against the
// package's declarations.
import { Client, Chain, Counters, QuorlinError, TimeoutError, encodeRequest, REPLY_CAPACITY } from 'quorlin'
import QuorlinTransport = require('quorlin/winston')
import { QuorlinTransport as NamedTransport } from 'quorlin/winston'
import quorlinTransport from 'quorlin/pino'
import winston from 'winston'

async function main (): Promise<void> {
  const client = new Client({ host: '127.0.0.1', port: 7400, timeout: 1000 })
  const reply: Buffer | null = await client.send('app.started', ['pid=42', Buffer.from('x'), new Uint8Array([1])])
  const chain: Chain = await client.chain()
  const replies: Buffer[] = await Promise.all([chain.send('job'), chain.send('job', ['step=2'])])
  await chain.close()
  chain.destroy()
  try {
    await client.send('x')
  } catch (error) {
    if (error instanceof QuorlinError) console.log(error.code, error.address)
  }
  const timeout: 'QUORLIN_TIMEOUT' = new TimeoutError('127.0.0.1:7400', 'no reply').code
  const frame: Buffer = encodeRequest('n', ['v'])
  const capacity: 512 = REPLY_CAPACITY

  const transport = new QuorlinTransport({ port: 7400, level: 'info', window: 64, messageName: (info) => String(info.level) })
  const named: QuorlinTransport = new NamedTransport({ queueBytes: 1 << 20 })
  winston.createLogger({ transports: [transport, named] }).info('hello')
  const counters: Counters = await transport.close()
  const flushed: boolean = await transport.flush(100)
  const lastError: Error | null = transport.lastError
  const stream = await quorlinTransport({ port: 7400, messageName: 'app' })
  console.log(reply, replies, timeout, frame, capacity, counters.sent + transport.sent, flushed, lastError, stream.writable)
}

void main()

// An ES module application: the named and the default import of the winston transport are
// the same class, its type included.
import QuorlinTransport, { QuorlinTransport as Named } from 'quorlin/winston'
import quorlinTransport from 'quorlin/pino'
import { Client, Counters } from 'quorlin'
import winston from 'winston'

const transport: Named = new Named({ port: 7400, messageName: 'app' })
const same: QuorlinTransport = transport
const options: QuorlinTransport.Options = { queueBytes: 1 << 20 }
winston.createLogger({ transports: [transport, new QuorlinTransport(options)] }).info('hello')
const counters: Promise<Counters> = same.close()
void counters
void quorlinTransport({ port: 7400 })
void new Client().send('app.started')

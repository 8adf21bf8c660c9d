import { Writable } from 'stream'
import { ShipperOptions } from './index'

declare namespace quorlinTransport {
  interface Options extends ShipperOptions {
    /** The message name. The record's `name`, else its level, by default. */
    messageName?: string
  }
}

/**
 * The pino transport, for pino.transport({ target: 'quorlin/pino', options }). At its close it
 * reports its counters as the event 'quorlinCounters' of pino's transport stream.
 */
declare function quorlinTransport (options?: quorlinTransport.Options): Promise<Writable>

export = quorlinTransport

import TransportStream = require('winston-transport')
import { Counters, ShipperOptions } from './index'

declare namespace QuorlinTransport {
  interface Options extends ShipperOptions, TransportStream.TransportStreamOptions {
    /** The message name: a string, or a function of the record. The record's `label`, else its level, by default. */
    messageName?: string | ((info: Record<string, unknown>) => string)
  }
  /** The same class, for `import { QuorlinTransport } from 'quorlin/winston'`. */
  type QuorlinTransport = _QuorlinTransport
  const QuorlinTransport: typeof _QuorlinTransport
}

type _QuorlinTransport = QuorlinTransport
declare const _QuorlinTransport: typeof QuorlinTransport

/** A winston transport that ships each record to a quorlin server. */
declare class QuorlinTransport extends TransportStream {
  constructor (options?: QuorlinTransport.Options)
  readonly sent: number
  readonly unanswered: number
  readonly dropped: number
  readonly pending: number
  readonly counters: Counters
  /** The last failure met (a refused connection, a time-out, ...), or null. */
  readonly lastError: Error | null
  /** Resolves with true once nothing is pending, with false after `timeout` ms (closeTimeout). */
  flush (timeout?: number): Promise<boolean>
  /** Sends what is pending (while the host answers; closeTimeout without a reply ends the wait), ends the connection; resolves with the counters. */
  close (): Promise<Counters>
}

export = QuorlinTransport

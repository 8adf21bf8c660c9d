// Types of the quorlin package: a client of quorlin servers.

/** A name or a value: bytes as they are, text in UTF-8. */
export type Bytes = Buffer | Uint8Array | string

export interface ClientOptions {
  /** A host name or a dotted IPv4 address (servers listen on IPv4 only). Default "127.0.0.1". */
  host?: string
  /** Default 7400. */
  port?: number
  /** Milliseconds for the connect and for each reply. Default 5000. */
  timeout?: number
}

export class Client {
  constructor (options?: ClientOptions)
  /** "host:port" */
  readonly address: string
  /**
   * Sends one message on a connection of its own. Resolves with the reply, or with null when
   * the host declined the message (the server closed the connection without a reply).
   */
  send (name: Bytes, values?: Bytes[]): Promise<Buffer | null>
  /** Opens one connection for a keep-alive chain. */
  chain (): Promise<Chain>
}

export class Chain {
  readonly address: string
  /**
   * Sends one message ("||KeepAlive" is added to its name); resolves with its reply. Several
   * sends may wait at once; replies come back in order.
   */
  send (name: Bytes, values?: Bytes[]): Promise<Buffer>
  /** Closes the sending side and resolves once the server has answered and closed. */
  close (): Promise<void>
  /** Closes the connection at once; waiting sends reject with QUORLIN_CHAIN_CLOSED. */
  destroy (): void
}

export type QuorlinErrorCode =
  | 'QUORLIN_CLOSED_WITHOUT_REPLY'
  | 'QUORLIN_BROKEN_REPLY'
  | 'QUORLIN_TIMEOUT'
  | 'QUORLIN_CHAIN_CLOSED'

export class QuorlinError extends Error {
  constructor (code: QuorlinErrorCode, address: string, text: string)
  readonly code: QuorlinErrorCode
  /** "host:port" */
  readonly address: string
}
export class ClosedWithoutReplyError extends QuorlinError {
  constructor (address: string)
  readonly code: 'QUORLIN_CLOSED_WITHOUT_REPLY'
}
export class BrokenReplyError extends QuorlinError {
  constructor (address: string, text: string)
  readonly code: 'QUORLIN_BROKEN_REPLY'
}
export class TimeoutError extends QuorlinError {
  constructor (address: string, text: string)
  readonly code: 'QUORLIN_TIMEOUT'
}
export class ChainClosedError extends QuorlinError {
  constructor (address: string)
  readonly code: 'QUORLIN_CHAIN_CLOSED'
}

/** The bytes of one request frame; throws a RangeError (ERR_OUT_OF_RANGE) when it does not fit. */
export function encodeRequest (name: Bytes, values?: Bytes[]): Buffer
/** The name with "||KeepAlive" before its first zero byte, unless it holds it there already. */
export function withKeepAlive (name: Bytes): Buffer

export const MAX_NAME_BYTES: 32767
export const MAX_VALUES: 32767
export const MAX_VALUE_BYTES: 2147483647
export const REPLY_CAPACITY: 512

/** Options of the winston and the pino transport. */
export interface ShipperOptions extends ClientOptions {
  /** Records sent and not yet answered, at most. Default 1024. */
  window?: number
  /** Bytes of encoded records waiting to be sent, at most; more are dropped. Default 64 MiB. */
  queueBytes?: number
  /** Records waiting to be sent, at most, besides queueBytes; more are dropped. No limit by default. */
  queueSize?: number
  /** The first pause before reconnecting, ms. Default 100. */
  retryDelay?: number
  /** The longest pause before reconnecting, ms. Default 10000. */
  maxRetryDelay?: number
  /** How long close() waits without a reply before it gives up on pending records, and flush() waits in all, ms. Default 5000. */
  closeTimeout?: number
  /** How long close() takes at most in all, ms; what is still pending then is dropped or unanswered. No limit by default (the pino transport's: 8000). */
  closeLimit?: number
  /** Connections a record is sent on before it is dropped. Default 3. */
  sendAttempts?: number
}

export interface Counters {
  /** Records answered by the host. */
  sent: number
  /** Records sent that got no reply: declined (a later reply showed it, or the connection went quiet with them on their way). */
  unanswered: number
  /** Records never delivered: queue full (queueBytes), closed, the connection lost on every attempt. */
  dropped: number
  /** Records queued or on their way. */
  pending: number
}

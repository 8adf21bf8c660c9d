import quorlinTransport from './pino.cjs'

export default quorlinTransport

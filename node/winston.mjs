import QuorlinTransport from './winston.cjs'

export { QuorlinTransport }
export default QuorlinTransport

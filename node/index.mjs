// The ES module entry: the same objects as the CommonJS one, so both can be used side by side.
import quorlin from './index.cjs'

export const {
  Client, Chain, QuorlinError, ClosedWithoutReplyError, BrokenReplyError, TimeoutError, ChainClosedError,
  encodeRequest, withKeepAlive, MAX_NAME_BYTES, MAX_VALUES, MAX_VALUE_BYTES, REPLY_CAPACITY
} = quorlin
export default quorlin

'use strict'
// quorlin: send messages to quorlin servers, one at a time or in keep-alive chains.
const { Client, Chain } = require('./lib/client.cjs')
const errors = require('./lib/errors.cjs')
const { encodeRequest, withKeepAlive, MAX_NAME_BYTES, MAX_VALUES, MAX_VALUE_BYTES, REPLY_CAPACITY } = require('./lib/frames.cjs')

module.exports = {
  Client,
  Chain,
  ...errors,
  encodeRequest,
  withKeepAlive,
  MAX_NAME_BYTES,
  MAX_VALUES,
  MAX_VALUE_BYTES,
  REPLY_CAPACITY
}

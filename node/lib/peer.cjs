'use strict'
// The loggers' own modules, which the transports build on. They are found from this package,
// and, for a package installed as a link to its folder (`npm install ./node`, where npm puts
// them into the application's node_modules, out of this folder's reach), from the
// application's folder.

const path = require('path')
const { createRequire } = require('module')

function requirePeer (name) {
  try {
    return require(name)
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error
    try {
      return createRequire(path.join(process.cwd(), 'package.json'))(name)
    } catch (again) {
      if (again.code !== 'MODULE_NOT_FOUND') throw again
      throw error
    }
  }
}

module.exports = { requirePeer }

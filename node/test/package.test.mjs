// The package as npm users get it: `npm pack` gives quorlin-<version>.tgz with the files an
// application needs, and a fresh application that installs it (or links to its folder) with
// winston and pino from the registry logs through both to quorlin-host.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, test } from 'node:test'
import { SOURCE_DIR, WAIT, startHost } from './hosts.mjs'

const PACKAGE_DIR = path.join(SOURCE_DIR, 'node')
const npm = (args, cwd) => execFileSync('npm', [...args, '--no-audit', '--no-fund', '--prefer-offline'],
  { cwd, encoding: 'utf8', timeout: 5 * WAIT, stdio: ['ignore', 'pipe', 'pipe'] })

const APP_ESM = `
import { Client } from 'quorlin'
import QuorlinTransport from 'quorlin/winston'
import winston from 'winston'
import pino from 'pino'
const port = Number(process.argv[2])
console.log(String(await new Client({ port }).send('app.started', ['esm'])))
const logger = winston.createLogger({ transports: [new QuorlinTransport({ port, messageName: 'scratch.winston' })] })
logger.info('from winston', { app: 'scratch' })
const transport = pino.transport({ target: 'quorlin/pino', options: { port } })
pino({ name: 'scratch.pino' }, transport).info({ app: 'scratch' }, 'from pino')
// Both transports send what is pending before the process exits.
`
const APP_CJS = `
const { Client, TimeoutError } = require('quorlin')
const QuorlinTransport = require('quorlin/winston')
const pinoTransport = require('quorlin/pino')
console.log(typeof Client, typeof TimeoutError, typeof QuorlinTransport, typeof pinoTransport)
`

test('npm pack gives a package that a fresh application installs, or links to, and logs through', async () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlin-npm-'))
  after(() => fs.rmSync(scratch, { recursive: true, force: true }))
  const { version } = JSON.parse(fs.readFileSync(path.join(PACKAGE_DIR, 'package.json'), 'utf8'))
  if (process.env.QUORLIN_VERSION) assert.equal(version, process.env.QUORLIN_VERSION, 'the project version')
  const [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', scratch], PACKAGE_DIR))
  assert.equal(packed.filename, `quorlin-${version}.tgz`)
  const files = packed.files.map((file) => file.path).sort()
  assert.equal(fs.readFileSync(path.join(PACKAGE_DIR, 'LICENSE'), 'utf8'),
    fs.readFileSync(path.join(SOURCE_DIR, 'LICENSE'), 'utf8'), 'the package has the project\'s licence')
  for (const needed of ['README.md', 'LICENSE', 'index.cjs', 'index.mjs', 'index.d.ts', 'winston.cjs', 'pino.cjs', 'lib/shipper.cjs', 'package.json']) {
    assert.ok(files.includes(needed), needed)
  }
  assert.ok(!files.some((file) => file.startsWith('test/') || file.startsWith('node_modules/')), files.join(' '))

  // As a file, and as a link to the folder of a clone without node_modules (npm puts the
  // package's dependencies into the application's node_modules then).
  const clone = path.join(scratch, 'clone')
  fs.mkdirSync(clone)
  execFileSync('tar', ['xzf', path.join(scratch, packed.filename), '-C', clone])
  const installs = [['the packed file', path.join(scratch, packed.filename)], ['a link to its folder', path.join(clone, 'package')]]
  for (const [index, [what, source]] of installs.entries()) {
    const app = path.join(scratch, `app-${index}`)
    fs.mkdirSync(app)
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'scratch-app', private: true }))
    npm(['install', source, 'winston', 'pino'], app)
    fs.writeFileSync(path.join(app, 'app.mjs'), APP_ESM)
    fs.writeFileSync(path.join(app, 'app.cjs'), APP_CJS)
    assert.equal(execFileSync('node', ['app.cjs'], { cwd: app, encoding: 'utf8', timeout: WAIT }),
      'function function function function\n', what)

    const host = await startHost()
    let output
    try {
      output = execFileSync('node', ['app.mjs', String(host.port)], { cwd: app, encoding: 'utf8', timeout: WAIT })
    } finally {
      await host.stop()
    }
    assert.equal(output, 'ok\n', what)
    const seen = host.messages.map((message) => [message.name, ...message.values.slice(0, 2)])
    assert.deepEqual(seen.sort(), [
      ['app.started', 'esm'],
      ['scratch.pino||KeepAlive', 'info', 'from pino'],
      ['scratch.winston||KeepAlive', 'info', 'from winston']
    ], what)
  }
})

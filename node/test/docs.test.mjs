// The examples of docs/node.md do what it says: each program prints the block after it, and
// quorlin-host prints the lines the document shows for the loggers' records.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { SOURCE_DIR, WAIT, startHost, waitUntil } from './hosts.mjs'

const DOC_PORT = '7400' // the port the examples are written with
const PACKAGE_DIR = path.join(SOURCE_DIR, 'node')

function blocks () {
  const lines = fs.readFileSync(path.join(SOURCE_DIR, 'docs', 'node.md'), 'utf8').split('\n')
  const found = []
  let current = null
  lines.forEach((line, index) => {
    if (current === null && line.startsWith('```')) current = { info: line.slice(3).trim(), line: index + 1, lines: [] }
    else if (current !== null && line.startsWith('```')) { found.push(current); current = null } else if (current !== null) current.lines.push(line)
  })
  return found
}

/** A host line without what changes from run to run. */
function steady (message) {
  const values = message.values.slice()
  const fields = JSON.parse(values[3])
  delete fields.pid
  delete fields.hostname
  return JSON.stringify({ name: message.name, values: [values[0], values[1], fields] })
}

let host
before(async () => { host = await startHost({ reply: 'logged' }) })
after(async () => { await host.stop() })

test('each example prints the block after it', () => {
  const all = blocks()
  const examples = all.map((block, i) => [block, all[i + 1]]).filter(([block]) => block.info === 'js')
  assert.ok(examples.length >= 5)
  for (const [block, output] of examples) {
    const where = `node.md line ${block.line}`
    assert.equal(output.info, 'text', where)
    const code = block.lines.join('\n').replaceAll(DOC_PORT, String(host.port))
    const commonJs = code.includes('require(')
    const printed = execFileSync('node', commonJs ? ['-e', code] : ['--input-type=module', '-e', code],
      { cwd: PACKAGE_DIR, encoding: 'utf8', timeout: WAIT })
    assert.deepEqual(printed.split('\n').slice(0, -1), output.lines, where)
  }
})

test('the host prints the records as the document shows them', async () => {
  const shown = blocks().filter((block) => block.info === 'json').flatMap((block) => block.lines)
  assert.equal(shown.length, 4)
  await waitUntil(() => host.messages.filter((m) => m.name === 'shop.orders||KeepAlive').length >= 4)
  const printed = host.messages.filter((m) => m.name === 'shop.orders||KeepAlive').map(steady)
  assert.deepEqual(printed, shown.map((line) => steady(JSON.parse(line))))
})

// The hand-written declarations hold what the package exports: an application's use of every
// name type-checks against them.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createRequire } from 'node:module'
import path from 'node:path'
import { test } from 'node:test'
import { fileURLToPath } from 'node:url'
import * as quorlin from 'quorlin'

const here = path.dirname(fileURLToPath(import.meta.url))

test('the declarations type-check an application that uses every name', () => {
  const tsc = createRequire(import.meta.url).resolve('typescript/bin/tsc')
  execFileSync(process.execPath, [tsc, '-p', path.join(here, 'types')], { encoding: 'utf8', stdio: 'pipe' })
})

test('the ES module entry and the CommonJS entry give the same objects', () => {
  const required = createRequire(import.meta.url)('quorlin')
  assert.deepEqual(Object.keys(quorlin).filter((name) => name !== 'default').sort(), Object.keys(required).sort())
  for (const name of Object.keys(required)) assert.equal(quorlin[name], required[name], name)
})

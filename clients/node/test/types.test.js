'use strict';

// The TypeScript declarations, checked with tsc --strict against a file that uses them.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { it } = require('node:test');

const tsc = spawnSync('tsc', ['--version'], { encoding: 'utf8' });
const skip = tsc.error ? 'tsc not found (Debian package node-typescript)' : false;

it('index.d.ts checks with tsc --strict as a host uses it', { skip }, () => {
  const result = spawnSync('tsc', [
    '--strict', '--noEmit', '--target', 'es2020', '--lib', 'es2020,dom', '--module', 'commonjs',
    '--moduleResolution', 'node', path.join(__dirname, 'types-use.ts'), path.join(__dirname, '../index.d.ts'),
  ], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});

it('declares what the package exports, and nothing it does not', () => {
  const declared = [...require('node:fs').readFileSync(path.join(__dirname, '../index.d.ts'), 'utf8')
    .matchAll(/^export declare (?:class|function) (\w+)/gm)].map((m) => m[1]).sort();
  const exported = Object.keys(require('..')).filter((name) => name !== 'FrameDemuxer').sort();
  assert.deepEqual(declared, exported);
});

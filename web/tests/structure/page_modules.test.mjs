// Page modules stay small: no function of a page script (web/static) is
// longer than about 150 lines, so that no module becomes one long closure.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { functionLengths } from '../support/function_lengths.mjs';

const STATIC = fileURLToPath(new URL('../../static/', import.meta.url));
const LIMIT = 150;

function scripts(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return scripts(path);
    return entry.name.endsWith('.js') ? [path] : [];
  });
}

test('the scanner measures functions of every kind and skips strings, templates and regular expressions', () => {
  const source = [
    'function a() {', "  const s = '}{';", '  const t = `${ { x: 1 }.x }}`;', '  const r = /[}{]/g;', '}',
    'const b = (x) => {', '  return x;', '};',
    'const c = { d(y) {', '  if (y) { return 1; }', '  return 2;', '} };',
  ].join('\n');
  assert.deepEqual(functionLengths(source).map(({ name, lines }) => [name, lines]),
    [['a', 5], ['b', 3], ['d', 4]]);
  assert.throws(() => functionLengths('function x() {'), /unbalanced/);
});

test(`no function of a page script is longer than ${LIMIT} lines`, () => {
  const long = [];
  for (const path of scripts(STATIC)) {
    for (const fn of functionLengths(readFileSync(path, 'utf8'))) {
      if (fn.lines > LIMIT) long.push(`${relative(STATIC, path)}:${fn.line} ${fn.name} (${fn.lines} lines)`);
    }
  }
  assert.deepEqual(long, []);
});

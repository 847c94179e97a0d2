// Fails when index.d.ts or docs/errors.md lists error codes other than the add-on's, or the types list them in
// another order. The add-on's codes come from the core's one list of error kinds, and then the binding's own.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { deepStrictEqual } from 'node:assert/strict';
import { dirname, join } from 'node:path';

const root = join(dirname(new URL(import.meta.url).pathname), '..');
const source = (name) => readFileSync(join(root, name), 'utf8');
const { ErrorCode } = createRequire(import.meta.url)(join(root, 'packages/node'));

const types = source('packages/node/index.d.ts');
const start = types.indexOf('export const ErrorCode: {');
const declared = [...types.slice(start, types.indexOf('};', start)).matchAll(/readonly (\w+): '([^']+)';/g)];
deepStrictEqual(
  declared.map(([, key, value]) => [key, value]),
  Object.entries(ErrorCode),
  'index.d.ts declares the members of ErrorCode that the add-on has, in its order',
);

const errors = source('docs/errors.md');
const rows = errors
  .slice(errors.indexOf('## Codes'))
  .split('\n')
  .filter((line) => line.startsWith('| `'));
const documented = rows.flatMap((row) => [...row.split('|')[1].matchAll(/`([^`]+)`/g)].map((match) => match[1]));
deepStrictEqual(documented.sort(), Object.values(ErrorCode).sort(), 'docs/errors.md explains every code once');

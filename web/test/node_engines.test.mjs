// The check that keeps the lock installable on Debian 12's Node.js (scripts/test runs it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { satisfies, refusing } from '../../scripts/node-engines.mjs';

test('engines ranges against a version', () => {
  const cases = [
    ['18.20.0', '>=18', true], ['18.20.0', '>= 20', false], ['18.20.0', '>=18.12', true],
    ['18.20.0', '^18.17.0 || >=20.5.0', true], ['18.16.0', '^18.17.0 || >=20.5.0', false],
    ['18.20.0', '^16.14.0 || >=18.0.0', true], ['18.20.0', '>=14.17 <20', true], ['20.1.0', '>=14.17 <20', false],
    ['18.20.0', '>=0.10', true], ['18.20.0', '*', true], ['18.20.0', '18.x', true], ['18.20.0', '16.x', false],
    ['18.20.0', '~18.19', false], ['18.20.0', '~18.20.0', true], ['18.20.0', '^20', false],
    ['18.20.0', '16 - 18', true], ['18.20.0', '12 - 16', false], ['18.20.0', '>16', true], ['18.20.0', '>18', false],
    ['18.20.0', '<=18', true], ['18.20.0', '<= 18.19', false], ['18.20.0', 'node >= 4', false],
  ];
  for (const [v, range, want] of cases) assert.equal(satisfies(v, range), want, `${v} in "${range}"`);
});

test('a locked package that needs a newer node is named with its range', () => {
  const lock = { packages: {
    '': { engines: { node: '>=20' } },
    'node_modules/ok': { version: '1.0.0', engines: { node: '>=12' } },
    'node_modules/mermaid/node_modules/marked': { version: '16.4.2', engines: { node: '>= 20' } },
  } };
  assert.deepEqual(refusing(lock, '18.20.0'), [{ name: 'marked', version: '16.4.2', range: '>= 20' }]);
});

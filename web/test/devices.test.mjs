import { test } from 'node:test';
import assert from 'node:assert/strict';
import { presence, readSeen, noteSeen, whenText, offlineText, awayText } from '../devices.mjs';

const status = (device, value) => [`${device}/_/status`, { device, app: '_', name: 'status', value }];

test('presence: the relay\'s list, with the live status atoms over it, in name order', () => {
  const atoms = new Map([status('mini', 'online'), ['mini/term/status', { device: 'mini', app: 'term', name: 'status', value: '1 个会话' }]]);
  const listed = [{ name: 'mac', online: true }, { name: 'mini', online: false }, { name: '', online: true }, null];
  assert.deepEqual(presence(atoms, listed), [{ name: 'mac', online: true }, { name: 'mini', online: true }]);
  assert.deepEqual(presence(new Map([status('mac', 'offline')]), [{ name: 'mac', online: true }]), [{ name: 'mac', online: false }]);
  assert.deepEqual(presence(new Map(), undefined), []);
});

test('last seen online: noted at most once a minute, read back from whatever storage held', () => {
  const t0 = Date.UTC(2025, 4, 3, 6, 0);
  const devices = [{ name: 'mac', online: true }, { name: 'mini', online: false }];
  const seen = noteSeen({}, devices, t0);
  assert.deepEqual(seen, { mac: t0 });
  assert.equal(noteSeen(seen, devices, t0 + 30000), null);
  assert.deepEqual(noteSeen(seen, devices, t0 + 61000), { mac: t0 + 61000 });
  for (const text of ['', 'not json', '[1]', 'null']) assert.deepEqual(readSeen(text), {});
  assert.deepEqual(readSeen(JSON.stringify(seen)), seen);
});

test('since when, in the words of a phone', () => {
  const now = new Date(2025, 4, 3, 14, 30).getTime();
  const cases = [
    [now - 30000, '刚才'],
    [new Date(2025, 4, 3, 9, 5).getTime(), '今天 09:05'],
    [new Date(2025, 4, 2, 23, 59).getTime(), '昨天 23:59'],
    [new Date(2025, 0, 9, 8, 0).getTime(), '1月9日 08:00'],
    [new Date(2024, 11, 31, 8, 0).getTime(), '2024年12月31日 08:00'],
  ];
  for (const [ms, want] of cases) assert.equal(whenText(ms, now), want);
});

test('a view showing the last state of Macs gone offline says which', () => {
  const on = (name) => ({ name, online: true });
  const off = (name) => ({ name, online: false });
  const cases = [
    [[on('mac')], ['mac'], ''],
    [[off('mac')], ['mac'], 'mac 不在线'],
    [[off('mac'), on('mini')], ['mini'], ''], // nothing of it shown
    [[off('a'), off('b')], ['a', 'b'], 'Mac 都不在线'],
    [[off('a'), on('b')], ['a', 'b'], 'a 不在线'],
    [[off('a'), off('b'), on('c')], ['a', 'b', 'c'], '2 台 Mac 不在线'],
  ];
  for (const [devices, shown, want] of cases) assert.equal(awayText(devices, new Set(shown)), want, JSON.stringify(devices));
});

test('an offline Mac is named as paired and offline, with since when where it is known', () => {
  const now = new Date(2025, 4, 3, 14, 30).getTime();
  const at = new Date(2025, 4, 3, 9, 5).getTime();
  let t = offlineText([{ name: 'mac', online: false }], { mac: at }, now);
  assert.equal(t.title, 'mac 不在线');
  assert.equal(t.text, '这台 Mac「mac」已经配对好了，只是现在没有连上中继，上次在线是今天 09:05。');
  t = offlineText([{ name: 'mac', online: false }], {}, now);
  assert.equal(t.text, '这台 Mac「mac」已经配对好了，只是现在没有连上中继。');
  t = offlineText([{ name: 'a', online: false }, { name: 'b', online: false }], { a: at - 1000, b: at }, now);
  assert.equal(t.title, 'Mac 都不在线');
  assert.equal(t.text, '「a」「b」这 2 台 Mac 已经配对好了，只是现在没有连上中继，上次在线是今天 09:05。');
});

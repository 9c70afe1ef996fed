import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadSetting, saveSetting, loadNamed, SETTINGS, isUnitInterval } from '../src/settings.js';

class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    this.map.set(k, String(v));
  }
}

const throwing = {
  getItem() {
    throw new Error('SecurityError');
  },
  setItem() {
    throw new Error('QuotaExceededError');
  },
};

test('loadSetting validates what it reads', () => {
  const cases = [
    // [name, stored raw text or undefined, expected]
    ['volume', undefined, 0.8],
    ['volume', '0.35', 0.35],
    ['volume', '0', 0],
    ['volume', '1', 1],
    ['volume', '1.5', 0.8],
    ['volume', '-0.1', 0.8],
    ['volume', '"0.5"', 0.8],
    ['volume', 'not json', 0.8],
    ['volume', 'null', 0.8],
    ['sort', '"popular"', 'popular'],
    ['sort', '"Popular"', 'newest'],
    ['sort', '"random"', 'newest'],
    ['repeat', '"one"', 'one'],
    ['repeat', '"twice"', 'off'],
    ['repeat', 'true', 'off'],
    ['shuffle', 'true', true],
    ['shuffle', '"true"', false],
    ['offlineOnly', '1', false],
    ['lyricsOpen', 'true', true],
    ['category', '"rock-songs"', 'rock-songs'],
    ['category', '42', '__all__'],
    ['category', '{"a":1}', '__all__'],
  ];
  for (const [name, raw, want] of cases) {
    const storage = new MemoryStorage(raw === undefined ? {} : { [`onyxplayer.${name}`]: raw });
    assert.deepEqual(loadNamed(name, storage), want, `${name} = ${raw}`);
  }
});

test('loadSetting falls back when storage is missing or throws', () => {
  assert.equal(loadSetting('volume', 0.8, isUnitInterval, null), 0.8);
  assert.equal(loadSetting('volume', 0.8, isUnitInterval, throwing), 0.8);
});

test('saveSetting writes JSON under the prefix and swallows storage failures', () => {
  const storage = new MemoryStorage();
  saveSetting('repeat', 'all', storage);
  saveSetting('volume', 0.35, storage);
  assert.equal(storage.getItem('onyxplayer.repeat'), '"all"');
  assert.equal(storage.getItem('onyxplayer.volume'), '0.35');
  assert.equal(loadNamed('repeat', storage), 'all');
  assert.doesNotThrow(() => saveSetting('repeat', 'one', throwing));
});

test('every stored setting has a valid default', () => {
  for (const [name, [fallback, check]] of Object.entries(SETTINGS)) {
    assert.ok(check(fallback), name);
  }
});

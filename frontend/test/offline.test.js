import { test } from 'node:test';
import assert from 'node:assert/strict';
import { armConfirm, ARM_MS } from '../src/offline.js';

function fakeButton(text) {
  const classes = new Set();
  let onClick = null;
  return {
    textContent: text,
    classList: { add: (c) => classes.add(c), remove: (c) => classes.delete(c), has: (c) => classes.has(c) },
    addEventListener: (name, fn) => {
      if (name === 'click') onClick = fn;
    },
    click: () => onClick(),
  };
}

function fakeTimers() {
  const timers = [];
  return {
    timers,
    setTimer: (fn, ms) => {
      const t = { fn, ms, cancelled: false };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      t.cancelled = true;
    },
    expire: () => timers.filter((t) => !t.cancelled).forEach((t) => ((t.cancelled = true), t.fn())),
  };
}

test('armConfirm: two clicks act, one click and a pause does nothing', () => {
  const btn = fakeButton('Offline-Speicher leeren');
  const clock = fakeTimers();
  let runs = 0;
  armConfirm(btn, 'Wirklich alles löschen?', () => (runs += 1), clock);

  btn.click();
  assert.equal(btn.textContent, 'Wirklich alles löschen?');
  assert.ok(btn.classList.has('is-armed'));
  assert.equal(clock.timers[0].ms, ARM_MS);
  assert.equal(ARM_MS, 4000);
  btn.click();
  assert.equal(runs, 1);
  assert.equal(btn.textContent, 'Offline-Speicher leeren');
  assert.ok(!btn.classList.has('is-armed'));
  assert.ok(clock.timers[0].cancelled);

  btn.click();
  clock.expire();
  assert.equal(btn.textContent, 'Offline-Speicher leeren');
  assert.ok(!btn.classList.has('is-armed'));
  btn.click(); // arms again, does not act
  assert.equal(runs, 1);
});

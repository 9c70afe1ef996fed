import { test } from 'node:test';
import assert from 'node:assert/strict';
import { armConfirm, ARM_MS, createOffline } from '../src/offline.js';
import { createUiState } from '../src/state.js';
import { fakeDocument, fakeRegistry } from './fake-element.js';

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

/** The offline box over fake elements; the back end's calls are counted. */
function offlineBox() {
  const els = fakeRegistry();
  const ui = createUiState(null);
  ui.online = true;
  ui.tracks = [{ id: 'a', cached: false }, { id: 'b', cached: false }, { id: 'c', cached: true }];
  const toasts = [];
  const api = {
    GetCacheStats: async () => ({ tracks: 1, bytes: 0, dir: '/c' }),
    CancelCacheAll: async () => {},
  };
  const box = createOffline({ doc: fakeDocument, els, ui, api, toasts: { show: (text, kind = 'info') => toasts.push(`${kind}: ${text}`) }, list: { render() {} } });
  return { els, ui, box, toasts };
}

test('the end of a download-all job: saved, failed, and stopped by the user', async (t) => {
  const cases = [
    { name: 'all saved', final: { done: 3, failed: 0, total: 3 }, want: ['info: 3 Songs offline gespeichert.'] },
    { name: 'with failures', final: { done: 2, failed: 1, total: 3 }, want: ['error: 2 Songs gespeichert, 1 fehlgeschlagen.'] },
    { name: 'nothing to fetch', final: { done: 0, failed: 0, total: 0 }, want: [] },
    // The tracks in hand at the cancel come back as failed: still a stop, not an error.
    { name: 'cancelled with tracks in hand', cancel: true, final: { done: 1, failed: 2, total: 3 }, want: ['info: Download abgebrochen: 1 von 3 Songs gespeichert.'] },
    // Tracks never handed out tell a stop even without this page's click (another window, shutdown).
    { name: 'stopped elsewhere', final: { done: 1, failed: 1, total: 5 }, want: ['info: Download abgebrochen: 1 von 5 Songs gespeichert.'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { els, box, toasts } = offlineBox();
      box.onCacheProgress({ done: 0, failed: 0, total: c.final.total, running: true });
      assert.equal(els['cache-progress'].hasAttribute('hidden'), false);
      assert.equal(els['cache-all-btn'].hasAttribute('hidden'), true);
      if (c.cancel) await els['cache-cancel-btn'].click();
      box.onCacheProgress({ ...c.final, running: false });
      assert.deepEqual(toasts, c.want);
      assert.equal(els['cache-progress'].hasAttribute('hidden'), true);
      assert.equal(els['cache-all-btn'].hasAttribute('hidden'), false);
    });
  }
  await t.test('a cancel counts for its own job only', async () => {
    const { els, box, toasts } = offlineBox();
    box.onCacheProgress({ done: 0, failed: 0, total: 2, running: true });
    await els['cache-cancel-btn'].click();
    box.onCacheProgress({ done: 0, failed: 2, total: 2, running: false });
    box.onCacheProgress({ done: 0, failed: 0, total: 2, running: true });
    box.onCacheProgress({ done: 1, failed: 1, total: 2, running: false });
    assert.deepEqual(toasts, ['info: Download abgebrochen: 0 von 2 Songs gespeichert.', 'error: 1 Songs gespeichert, 1 fehlgeschlagen.']);
  });
});

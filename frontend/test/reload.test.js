import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createReloader, RELOAD_ONLINE_MS, RELOAD_OFFLINE_MS } from '../src/reload.js';
import { createUiState } from '../src/state.js';
import { fakeRegistry } from './fake-element.js';

const tracks = [{ id: 'a', title: 'A' }];

/** A reloader whose LoadLibrary answers from a script of outcomes. */
function setup(outcomes) {
  const els = fakeRegistry();
  const ui = createUiState(null);
  const toasts = [];
  const timers = [];
  const calls = [];
  const api = {
    async LoadLibrary() {
      const next = outcomes.shift();
      if (next instanceof Error) throw next;
      return next;
    },
  };
  const reloader = createReloader({
    els,
    ui,
    api,
    player: { refreshTracks: () => calls.push('refreshTracks') },
    toasts: { show: (text, kind = 'info') => toasts.push(`${kind}: ${text}`) },
    status: { updateNetworkStatus: () => calls.push('network') },
    categories: { render: () => calls.push('categories') },
    list: { render: () => calls.push('list') },
    offline: { refreshCacheStats: () => calls.push('stats') },
    setTimeout: (fn, ms) => timers.push({ fn, ms }) && timers.at(-1),
    clearTimeout: () => {},
  });
  return { els, ui, toasts, timers, calls, reloader };
}

const online = { online: true, fetchedAt: '2026-01-01T00:00:00Z', tracks };
const offline = { online: false, fetchedAt: '2026-01-01T00:00:00Z', tracks };

test('"Wieder online." only after an earlier load in this run failed', async (t) => {
  const cases = [
    { name: 'a first load that reaches the site is no return', script: [online], want: [] },
    { name: 'online, online', script: [online, online], want: [] },
    // the page starts as offline, so a first load offline is no change (the banner says it)
    { name: 'offline, then online', script: [offline, online], want: ['info: Wieder online.'] },
    {
      name: 'online, offline, online',
      script: [online, offline, online],
      want: ['error: onyxveil.com ist nicht erreichbar – Offline-Modus.', 'info: Wieder online.'],
    },
    {
      name: 'a rejected load, then online',
      script: [new Error('boom'), online],
      want: ['error: Songliste konnte nicht geladen werden: boom', 'info: Wieder online.'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { toasts, reloader } = setup([...c.script]);
      for (let i = 0; i < c.script.length; i += 1) await reloader.reload(false);
      assert.deepEqual(toasts, c.want);
    });
  }
});

test('a user-initiated load says so whatever came before', async () => {
  const { toasts, reloader } = setup([online, offline]);
  await reloader.reload(true);
  await reloader.reload(true);
  assert.deepEqual(toasts, ['info: Songliste aktualisiert.', 'error: onyxveil.com ist nicht erreichbar – Offline-Modus.']);
});

test('one load at a time, the redraw after it, and the next timer by the outcome', async () => {
  const { els, ui, timers, calls, reloader } = setup([online, offline]);
  const first = reloader.reload(false);
  assert.equal(ui.loading, true);
  assert.equal(els['refresh-btn'].classList.contains('is-spinning'), true);
  await reloader.reload(true); // dropped while the first runs
  await first;
  assert.equal(ui.loading, false);
  assert.equal(els['refresh-btn'].classList.contains('is-spinning'), false);
  assert.deepEqual(ui.tracks, tracks);
  assert.deepEqual(calls, ['list', 'refreshTracks', 'network', 'categories', 'list', 'stats']);
  assert.deepEqual(timers.map((t) => t.ms), [RELOAD_ONLINE_MS]);
  await timers[0].fn();
  assert.deepEqual(timers.map((t) => t.ms), [RELOAD_ONLINE_MS, RELOAD_OFFLINE_MS]);
});

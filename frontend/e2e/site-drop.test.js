// The site goes away while a queue plays: the first failed track checks the connection at
// once, the page turns offline with one notice and plays on with the next saved track.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_SITE_ARGS, openStack, stopStack, callBridge, rowIds, toasts, waitForToast } from './harness.js';

const SITE = 'onyxveil.com';
let stack;
let page;

before(async () => {
  stack = await openStack({ tracks: 10, siteArgs: [...DEFAULT_SITE_ARGS, '--audio-seconds', '20'], toasts: true });
  page = stack.page;
});

after(() => stopStack(stack));

test('a dropped site is one toast and the banner, and playback goes on with a saved track', async () => {
  await callBridge(stack.player, 'SetAutoCache', false); // only the track saved below is saved
  const ids = await rowIds(page);
  const saved = ids[4];
  await page.hover(`#list .row[data-id="${saved}"]`);
  await page.click(`#list .row[data-id="${saved}"] .row-offline`);
  await page.waitForFunction((i) => document.querySelector(`#list .row[data-id="${i}"] .row-offline`).classList.contains('is-cached'), saved);

  await page.dblclick(`#list .row[data-id="${ids[0]}"] .row-title`);
  // The whole first track is in the element's buffer before the site goes.
  await page.waitForFunction(() => {
    const a = window.__onyx.player.audio;
    return a.buffered.length > 0 && Number.isFinite(a.duration) && a.buffered.end(a.buffered.length - 1) >= a.duration - 0.1 && !a.paused;
  }, null, { timeout: 30_000 });
  assert.equal(await page.textContent('#net-pill'), 'Online');
  const before = (await toasts(page)).length;

  await stack.site.stop();
  await page.click('#next-btn'); // ids[1] is not saved and the site is gone
  await page.waitForFunction((id) => window.__onyx.player.current?.id === id && window.__onyx.player.playing, saved, { timeout: 30_000 });
  await waitForToast(page, `${SITE} ist nicht erreichbar – Offline-Modus.`);
  assert.equal(await page.textContent('#net-pill'), 'Offline');
  assert.equal(await page.isVisible('#offline-banner'), true);
  const said = (await toasts(page)).slice(before).map((t) => t.text);
  assert.deepEqual(said, [`${SITE} ist nicht erreichbar – Offline-Modus.`]);
  assert.deepEqual(stack.browser.pageErrors, []);
});

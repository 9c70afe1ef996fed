// Offline storage against the real back end: one save, download-all with progress and cancel,
// emptying behind the two-click confirmation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_SITE_ARGS, openStack, stopStack, openPage, callBridge, rowIds, toasts, until, waitForToast, watchElement, watched, screenshot } from './harness.js';

const TRACKS = 24;
let stack;
let page;

const cachedRows = () => page.$$eval('#list .row.is-cached', (rows) => rows.length);
const statsText = () => page.textContent('#cache-stats');

before(async () => {
  // Each site answer waits a little, so a download-all job lasts long enough to be cancelled.
  stack = await openStack({ tracks: TRACKS, siteArgs: [...DEFAULT_SITE_ARGS, '--latency-ms', '150'], toasts: true });
  page = stack.page;
  await page.waitForFunction(() => document.getElementById('cache-stats').textContent !== '–');
});

after(() => stopStack(stack));

test('start-up state of the offline box', async () => {
  assert.match(await statsText(), new RegExp(`^0 von ${TRACKS} Songs gespeichert · 0\u00a0B$`));
  assert.equal(await page.textContent('#cache-all-btn'), `Alle offline speichern (${TRACKS})`);
  assert.equal(await page.isEnabled('#cache-all-btn'), true);
  assert.equal(await page.isHidden('#cache-progress'), true);
  const stats = await callBridge(stack.player, 'GetCacheStats');
  assert.equal(await page.getAttribute('#cache-stats', 'title'), stats.dir);
  // the automatic-save box mirrors the back end's setting
  const info = await callBridge(stack.player, 'Init');
  assert.equal(await page.isChecked('#auto-cache'), info.settings.autoCache);
});

test('saving one track marks its row and updates the statistics', async () => {
  const [id] = await rowIds(page);
  const btn = `#list .row[data-id="${id}"] .row-offline`;
  await page.hover(`#list .row[data-id="${id}"]`);
  assert.equal(await page.getAttribute(btn, 'title'), 'Offline speichern');
  await page.click(btn);
  await page.waitForFunction((sel) => document.querySelector(sel).classList.contains('is-cached'), btn);
  assert.equal(await page.getAttribute(btn, 'title'), 'Offline gespeichert');
  assert.equal(await page.isEnabled(btn), true);
  await page.waitForFunction((n) => document.getElementById('cache-stats').textContent.startsWith(`1 von ${n} Songs gespeichert · `), TRACKS);
  assert.doesNotMatch(await statsText(), / 0\u00a0B$/);
  assert.equal(await page.textContent('#cache-all-btn'), `Alle offline speichern (${TRACKS - 1})`);
  const lib = await callBridge(stack.player, 'LoadLibrary');
  assert.equal(lib.tracks.find((t) => t.id === id).cached, true);
  // a click on a saved track only arms the removal of its copy, which lapses after 4 seconds
  assert.equal(await page.getAttribute(btn, 'aria-label'), 'Offline-Kopie entfernen');
  await page.click(btn);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.row-offline.is-busy').length), 0);
  assert.equal(await page.getAttribute(btn, 'aria-label'), 'Wirklich entfernen?');
  await page.waitForFunction((sel) => !document.querySelector(sel).classList.contains('is-armed'), btn, { timeout: 6000 });
  assert.equal(await page.getAttribute(btn, 'aria-label'), 'Offline-Kopie entfernen');
  assert.equal(await page.$eval(btn, (b) => b.classList.contains('is-cached')), true);
});

test('"Offline-Kopie entfernen" takes one saved track away after a second click', async () => {
  const [, id] = await rowIds(page);
  const row = `#list .row[data-id="${id}"]`;
  const btn = `${row} .row-offline`;
  await page.hover(row);
  await page.click(btn);
  await page.waitForFunction((sel) => document.querySelector(sel).classList.contains('is-cached'), btn);
  await page.waitForFunction((n) => document.getElementById('cache-stats').textContent.startsWith(`2 von ${n} Songs`), TRACKS);
  await page.dblclick(btn); // two clicks within the 4 seconds
  await waitForToast(page, `Offline-Kopie von „${await page.textContent(`${row} .row-title`)}“ entfernt.`);
  assert.equal(await page.$eval(btn, (b) => b.classList.contains('is-cached')), false);
  assert.equal(await page.getAttribute(btn, 'aria-label'), 'Offline speichern');
  await page.waitForFunction((n) => document.getElementById('cache-stats').textContent.startsWith(`1 von ${n} Songs`), TRACKS);
  assert.equal(await page.textContent('#cache-all-btn'), `Alle offline speichern (${TRACKS - 1})`);
  const lib = await callBridge(stack.player, 'LoadLibrary');
  assert.equal(lib.tracks.find((t) => t.id === id).cached, false);
});

test('the storage limit: "Unbegrenzt" by default, kept by the back end; over it only automatic saves go', async () => {
  const options = await page.$$eval('#cache-limit option', (os) => os.map((o) => o.textContent));
  assert.deepEqual(options, ['Unbegrenzt', '1 GB', '2 GB', '5 GB', '10 GB', '20 GB']);
  assert.equal(await page.inputValue('#cache-limit'), '0');
  await page.selectOption('#cache-limit', { label: '2 GB' });
  await page.waitForFunction(async () => {
    const r = await fetch('call/GetCacheLimit', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '[]' });
    return (await r.json()).result.bytes === 2 * 1024 ** 3;
  });
  await page.$eval('.offline-box', (b) => b.scrollIntoView());
  await screenshot(page, 'offline-box-limit');
  await page.reload();
  await openPage(stack);
  assert.equal(await page.inputValue('#cache-limit'), String(2 * 1024 ** 3));

  // A limit below one track's size: a track saved while listening goes again at once, the
  // one saved by hand stays.
  const ids = await rowIds(page);
  const hand = ids[0];
  assert.match(await page.getAttribute(`#list .row[data-id="${hand}"]`, 'class'), /is-cached/);
  await callBridge(stack.player, 'SetAutoCache', true);
  await callBridge(stack.player, 'SetCacheLimit', 1);
  const heard = ids[5];
  await page.evaluate(() => {
    window.__removed = [];
    const es = new EventSource('events');
    es.addEventListener('cache:removed', (e) => window.__removed.push(JSON.parse(e.data)));
  });
  await page.dblclick(`#list .row[data-id="${heard}"] .row-title`);
  await page.waitForFunction((id) => window.__removed.includes(id), heard, { timeout: 60_000 });
  await page.waitForFunction((id) => !document.querySelector(`#list .row[data-id="${id}"]`).classList.contains('is-cached'), heard);
  assert.match(await page.getAttribute(`#list .row[data-id="${hand}"]`, 'class'), /is-cached/);
  const lib = await callBridge(stack.player, 'LoadLibrary');
  assert.equal(lib.tracks.find((t) => t.id === heard).cached, false);
  assert.equal(lib.tracks.find((t) => t.id === hand).cached, true);
  // The limit stays for the rest of the file: a late automatic save of the heard track is
  // removed again rather than change what download-all finds to do.
  await page.click('#play-btn');
});

test('the automatic-save switch reaches the back end', async () => {
  const was = await page.isChecked('#auto-cache');
  // Each click's change reaches the back end on its own time: wait for each to arrive.
  const backEndSays = (want) => until(async () => (await callBridge(stack.player, 'Init')).settings.autoCache === want, { what: `autoCache ${want}` });
  await page.click('#auto-cache');
  await backEndSays(!was);
  await page.click('#auto-cache');
  await backEndSays(was);
  assert.equal(await page.isChecked('#auto-cache'), was);
});

test('download-all shows progress, ends with a toast and marks every row', async () => {
  await watchElement(page, 'cache-progress');
  const missing = Number(/\((\d+)\)$/.exec(await page.textContent('#cache-all-btn'))[1]);
  await page.click('#cache-all-btn');
  const want = `${missing} Songs offline gespeichert.`;
  await waitForToast(page, want, 120_000);
  const seen = await watched(page, 'cache-progress');
  assert.ok(seen.some((s) => !s.hidden && / \/ \d+/.test(s.text)), JSON.stringify(seen));
  assert.equal(await page.isHidden('#cache-progress'), true);
  assert.equal(await cachedRows(), TRACKS);
  await page.waitForFunction((n) => document.getElementById('cache-stats').textContent.startsWith(`${n} von ${n} Songs`), TRACKS);
  assert.equal(await page.textContent('#cache-all-btn'), 'Alle Songs sind offline verfügbar');
  assert.equal(await page.isDisabled('#cache-all-btn'), true);
});

test('clearing needs two clicks within 4 seconds', async () => {
  await page.click('#clear-cache-btn');
  assert.equal(await page.textContent('#clear-cache-btn'), 'Wirklich alles löschen?');
  assert.match(await page.getAttribute('#clear-cache-btn', 'class'), /is-armed/);
  await page.waitForFunction(() => !document.getElementById('clear-cache-btn').classList.contains('is-armed'), null, { timeout: 6000 });
  assert.equal(await page.textContent('#clear-cache-btn'), 'Offline-Speicher leeren');
  assert.equal(await cachedRows(), TRACKS, 'one click and a pause clears nothing');

  await page.dblclick('#clear-cache-btn');
  await waitForToast(page, 'Offline-Speicher geleert.');
  assert.equal(await cachedRows(), 0);
  await page.waitForFunction((n) => document.getElementById('cache-stats').textContent.startsWith(`0 von ${n} Songs`), TRACKS);
  assert.equal(await page.textContent('#cache-all-btn'), `Alle offline speichern (${TRACKS})`);
  const lib = await callBridge(stack.player, 'LoadLibrary');
  assert.ok(lib.tracks.every((t) => !t.cached));
});

test('cancelling download-all stops it and reports what was saved', async () => {
  await watchElement(page, 'cache-progress-text');
  const isFinal = (t) => / Songs (offline )?gespeichert/.test(t.text);
  const earlier = (await toasts(page)).filter(isFinal).length;
  // Start and cancel as soon as the job reports itself running.
  await page.evaluate(() => {
    const box = document.getElementById('cache-progress');
    new MutationObserver((_, mo) => {
      if (!box.hidden) {
        mo.disconnect();
        document.getElementById('cache-cancel-btn').click();
      }
    }).observe(box, { attributes: true });
    document.getElementById('cache-all-btn').click();
  });
  await page.waitForFunction((n) => window.__toasts.filter((t) => / Songs (offline )?gespeichert/.test(t.text)).length > n, earlier, { timeout: 120_000 });
  // A stop is no failure: a neutral toast with what was saved.
  const final = (await toasts(page)).filter(isFinal).at(-1);
  const m = new RegExp(`^Download abgebrochen: (\\d+) von ${TRACKS} Songs gespeichert\\.$`).exec(final.text);
  assert.ok(m, `the final toast says the download was stopped: ${final.text}`);
  assert.equal(final.kind, 'info');
  const done = Number(m[1]);
  assert.ok(done < TRACKS, `cancel stopped the job early: ${final.text}`);
  assert.equal(await page.isHidden('#cache-progress'), true);
  assert.equal(await page.isVisible('#cache-all-btn'), true);
  await page.waitForFunction((n) => document.querySelectorAll('#list .row.is-cached').length === n, done);
  const texts = (await watched(page, 'cache-progress-text')).map((s) => s.text);
  assert.ok(texts.some((t) => new RegExp(`^\\d+ / ${TRACKS}`).test(t)), JSON.stringify(texts));
  assert.deepEqual(stack.browser.pageErrors, []);
});

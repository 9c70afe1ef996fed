// Favourites and recently played against the real back end: the heart on each row, the
// "Favoriten" and "Zuletzt gehört" lists, kept over reloads, offline and a catalogue that
// lost a track for a while.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_SITE_ARGS, openStack, stopStack, openPage, startDemoSite, callBridge, rowIds, screenshot } from './harness.js';

const TRACKS = 12;
let stack;
let page;
let ids;

const heart = (id) => page.locator(`#list .row[data-id="${id}"] .row-fav`);
const ownCount = (key) => page.textContent(`#cat-list .cat[data-key="${key}"] .cat-count`);

async function toggleHeart(id) {
  await page.hover(`#list .row[data-id="${id}"]`);
  await heart(id).click();
}

async function showAll() {
  await page.click('#cat-list .cat[data-key="__all__"]');
}

before(async () => {
  // Long tracks: none ends and starts the next, which would join the recently played.
  stack = await openStack({ tracks: TRACKS, siteArgs: [...DEFAULT_SITE_ARGS, '--audio-seconds', '120'] });
  page = stack.page;
  ids = await rowIds(page);
});

after(() => stopStack(stack));

test('the heart says its state and the back end keeps it', async () => {
  await page.hover(`#list .row[data-id="${ids[1]}"]`);
  assert.equal(await heart(ids[1]).getAttribute('aria-pressed'), 'false');
  assert.equal(await heart(ids[1]).getAttribute('aria-label'), 'Zu Favoriten hinzufügen');
  assert.equal(await ownCount('__favorites__'), '0');
  for (const id of [ids[1], ids[4], ids[TRACKS - 1]]) await toggleHeart(id);
  assert.equal(await heart(ids[1]).getAttribute('aria-pressed'), 'true');
  assert.equal(await heart(ids[1]).getAttribute('aria-label'), 'Aus Favoriten entfernen');
  assert.equal(await ownCount('__favorites__'), '3');
  await page.waitForFunction(async (want) => {
    const r = await fetch('call/GetFavorites', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '[]' });
    return (await r.json()).result.ids.length === want;
  }, 3);
  assert.deepEqual((await callBridge(stack.player, 'GetFavorites')).ids, [ids[1], ids[4], ids[TRACKS - 1]]);
  // The sidebar lists them above the categories, after "Alle Songs".
  const keys = await page.$$eval('#cat-list .cat', (bs) => bs.map((b) => b.dataset.key));
  assert.deepEqual(keys.slice(0, 3), ['__all__', '__favorites__', '__recent__']);
});

test('the favourites view lists them in the chosen sort and survives a reload', async () => {
  await page.click('#cat-list .cat[data-key="__favorites__"]');
  assert.equal(await page.textContent('#view-title'), 'Favoriten');
  assert.equal(await page.textContent('#view-count'), '3 Songs');
  assert.deepEqual(await rowIds(page), [ids[1], ids[4], ids[TRACKS - 1]]);
  await page.selectOption('#sort', 'title');
  const titles = await page.$$eval('#list .row .row-title', (es) => es.map((e) => e.textContent));
  assert.deepEqual(titles, [...titles].sort(new Intl.Collator('de', { sensitivity: 'base', numeric: true }).compare));
  await screenshot(page, 'favorites-view');
  await page.selectOption('#sort', 'newest');
  await page.reload();
  await openPage(stack);
  assert.equal(await page.textContent('#view-title'), 'Favoriten');
  assert.deepEqual(await rowIds(page), [ids[1], ids[4], ids[TRACKS - 1]]);
  // Before the row was pointed at, its mark comes from the row's class.
  assert.match(await page.getAttribute(`#list .row[data-id="${ids[4]}"]`, 'class'), /is-favorite/);
  await page.hover(`#list .row[data-id="${ids[4]}"]`);
  assert.equal(await heart(ids[4]).getAttribute('aria-pressed'), 'true');
  // Taking the heart away.
  await toggleHeart(ids[4]);
  assert.equal(await ownCount('__favorites__'), '2');
  await page.waitForFunction(async () => {
    const r = await fetch('call/GetFavorites', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '[]' });
    return (await r.json()).result.ids.length === 2;
  });
});

test('a track the catalogue drops stays a favourite and comes back with it; offline they stay', async () => {
  const port = stack.site.port;
  await stack.site.stop();
  stack.site = await startDemoSite({ tracks: TRACKS - 4, port, extra: DEFAULT_SITE_ARGS });
  await page.reload();
  await openPage(stack);
  const known = await page.evaluate(() => window.__onyx.ui.tracks.map((t) => t.id));
  const lost = [ids[1], ids[TRACKS - 1]].filter((id) => !known.includes(id));
  assert.ok(lost.length > 0, 'a favourite is gone from the catalogue');
  assert.deepEqual(await rowIds(page), [ids[1], ids[TRACKS - 1]].filter((id) => known.includes(id)));
  assert.equal(await ownCount('__favorites__'), String(2 - lost.length));
  assert.deepEqual((await callBridge(stack.player, 'GetFavorites')).ids, [ids[1], ids[TRACKS - 1]]);

  // The whole catalogue again: shown again.
  await stack.site.stop();
  stack.site = await startDemoSite({ tracks: TRACKS, port, extra: DEFAULT_SITE_ARGS });
  await page.reload();
  await openPage(stack);
  assert.deepEqual(await rowIds(page), [ids[1], ids[TRACKS - 1]]);

  // Offline: the snapshot and the favourites remain.
  await stack.site.stop();
  await page.reload();
  await openPage(stack);
  assert.equal(await page.textContent('#net-pill'), 'Offline');
  assert.deepEqual(await rowIds(page), [ids[1], ids[TRACKS - 1]]);
  assert.equal(await ownCount('__favorites__'), '2');
  stack.site = await startDemoSite({ tracks: TRACKS, port, extra: DEFAULT_SITE_ARGS });
  await page.reload();
  await openPage(stack);
  await showAll();
});

test('"Zuletzt gehört" lists the tracks started, most recent first, without the sort', async () => {
  for (const id of [ids[2], ids[5], ids[2], ids[7]]) {
    await page.dblclick(`#list .row[data-id="${id}"] .row-title`);
    // Started: the audio began to play.
    await page.waitForFunction((want) => window.__onyx.player.current?.id === want && window.__onyx.player.countedThisStart, id);
  }
  assert.equal(await ownCount('__recent__'), '3');
  await page.click('#cat-list .cat[data-key="__recent__"]');
  assert.equal(await page.textContent('#view-title'), 'Zuletzt gehört');
  assert.deepEqual(await rowIds(page), [ids[7], ids[2], ids[5]]);
  assert.equal(await page.isDisabled('#sort'), true);
  await page.reload();
  await openPage(stack);
  assert.deepEqual(await rowIds(page), [ids[7], ids[2], ids[5]]);
  await showAll();
  assert.equal(await page.isEnabled('#sort'), true);
  assert.deepEqual(stack.browser.pageErrors, []);
});

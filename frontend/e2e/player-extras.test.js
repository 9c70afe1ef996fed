// Small things of the player bar and the list: the current track shown in the list from the
// bar, search without accents, muting and the wheel on the volume, results from the top.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_SITE_ARGS, openStack, stopStack, rowIds, until } from './harness.js';

const TRACKS = 60;
let stack;
let page;
let ids;

const listScroll = () => page.$eval('#list-wrap', (w) => w.scrollTop);
// Whether the row is inside the list's box; what was measured, when it is not.
const rowVisible = async (id) => {
  const got = await page.evaluate((want) => {
    const w = document.getElementById('list-wrap');
    const wrap = w.getBoundingClientRect();
    const r = document.querySelector(`#list .row[data-id="${want}"]`)?.getBoundingClientRect();
    const inside = Boolean(r) && r.top >= wrap.top && r.bottom <= wrap.bottom;
    return inside || JSON.stringify({ row: r && [r.top, r.bottom], wrap: [wrap.top, wrap.bottom], scrollTop: w.scrollTop, scrollHeight: w.scrollHeight });
  }, id);
  if (got !== true && process.env.ONYX_E2E_TRACE) console.error('row not in view', got);
  return got === true;
};
const search = async (text) => {
  await page.fill('#search', text);
  await page.waitForFunction((t) => window.__onyx.ui.query === t, text);
};

before(async () => {
  // Long tracks: the current one stays current while the scenario looks for it.
  stack = await openStack({ tracks: TRACKS, siteArgs: [...DEFAULT_SITE_ARGS, '--audio-seconds', '120'] });
  page = stack.page;
  ids = await rowIds(page);
});

after(() => stopStack(stack));

test('a click on the title or cover in the player bar shows the current track in the list', async () => {
  const target = ids[TRACKS - 3];
  await page.$eval(`#list .row[data-id="${target}"]`, (r) => r.scrollIntoView());
  await page.dblclick(`#list .row[data-id="${target}"] .row-title`);
  await page.waitForFunction((id) => window.__onyx.player.current?.id === id, target);
  await page.$eval('#list-wrap', (w) => (w.scrollTop = 0));
  assert.equal(await rowVisible(target), false);
  await page.click('#now-title');
  await page.waitForFunction((id) => document.activeElement?.dataset?.id === id, target);
  // WebKitGTK scrolls smoothly: the row arrives in view a few frames later.
  await until(() => rowVisible(target), { what: 'the current row in view' });

  // Hidden by a category and a search: "Alle Songs" comes first.
  const other = await page.evaluate((id) => {
    const t = window.__onyx.ui.tracks.find((x) => x.id === id);
    return window.__onyx.ui.tracks.find((x) => x.categorySlug && x.categorySlug !== t.categorySlug)?.categorySlug;
  }, target);
  await page.click(`#cat-list .cat[data-key="${other}"]`);
  await search('zzz-nichts');
  assert.equal(await page.$(`#list .row[data-id="${target}"]`), null);
  await page.click('#now-cover');
  await page.waitForFunction((id) => document.activeElement?.dataset?.id === id, target);
  assert.equal(await page.textContent('#view-title'), 'Alle Songs');
  assert.equal(await page.inputValue('#search'), '');
  await until(() => rowVisible(target), { what: 'the current row in view' });
});

test('search ignores accents and ß on both sides', async () => {
  const results = {};
  for (const q of ['marchen', 'Märchen', 'strasse', 'Straße']) {
    await search(q);
    results[q] = await rowIds(page);
  }
  assert.ok(results.marchen.length > 0, 'the demo catalogue has a Märchen');
  assert.deepEqual(results.marchen, results['Märchen']);
  assert.deepEqual(results.strasse, results['Straße']);
  // The search covers the title and the category name.
  const texts = await page.evaluate((found) => found.map((id) => window.__onyx.ui.tracks.find((t) => t.id === id)).map((t) => `${t.title} ${t.categoryName}`), results.marchen);
  for (const t of texts) assert.match(t, /märchen/i);
  await search('');
});

test('the speaker mutes and unmutes; the wheel over the volume moves it by 5 %', async () => {
  assert.equal(await page.getAttribute('#mute-btn', 'aria-pressed'), 'false');
  assert.equal(await page.getAttribute('#mute-btn', 'aria-label'), 'Stumm schalten');
  await page.click('#mute-btn');
  assert.equal(await page.getAttribute('#mute-btn', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('#mute-btn', 'aria-label'), 'Ton an');
  assert.equal(await page.evaluate(() => window.__onyx.player.audio.muted), true);
  await page.click('#mute-btn');
  assert.equal(await page.evaluate(() => window.__onyx.player.audio.muted), false);
  assert.equal(await page.getAttribute('#mute-btn', 'aria-label'), 'Stumm schalten');

  await page.evaluate(() => {
    const v = document.getElementById('volume');
    v.value = '50';
    v.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.hover('#volume');
  await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => document.getElementById('volume').value === '55');
  // WebKit keeps the volume in single precision (0.550000011920929).
  assert.ok(Math.abs((await page.evaluate(() => window.__onyx.player.audio.volume)) - 0.55) < 1e-6);
  await page.mouse.wheel(0, 100);
  await page.mouse.wheel(0, 100);
  await page.waitForFunction(() => document.getElementById('volume').value === '45');
  assert.equal(await page.evaluate(() => localStorage.getItem('onyxplayer.volume')), '0.45');
});

test('a new search, category, sort or offline switch shows the list from its top', async () => {
  const scrolled = async () => {
    await page.$eval('#list-wrap', (w) => (w.scrollTop = w.scrollHeight));
    assert.ok((await listScroll()) > 0);
  };
  const cat = await page.evaluate(() => window.__onyx.ui.tracks.find((t) => t.categorySlug).categorySlug);
  const actions = [
    ['search', () => search('e')],
    ['sort', () => page.selectOption('#sort', 'title')],
    ['category', () => page.click(`#cat-list .cat[data-key="${cat}"]`)],
    ['all songs', () => page.click('#cat-list .cat[data-key="__all__"]')],
    ['offline switch', () => page.click('#offline-only')],
    ['offline switch off', () => page.click('#offline-only')],
  ];
  for (const [name, act] of actions) {
    await scrolled().catch(() => {}); // a short result may not scroll at all
    await act();
    assert.equal(await listScroll(), 0, name);
  }
  await search('');
  await page.selectOption('#sort', 'newest');
  assert.deepEqual(stack.browser.pageErrors, []);
});

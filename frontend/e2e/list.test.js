// A long song list: every row stays in the page through searches, sorts, categories and
// filters, as the list's own children; rows the browser skips keep their height;
// thumbnails load only near the view; rows far down still scroll, click and take keys.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openStack, stopStack, openPage, callBridge, rowIds } from './harness.js';
import { categoriesOf, filterAndSort } from '../src/library.js';

const TRACKS = 400;
let stack;
let page;
let library;

before(async () => {
  stack = await openStack({ tracks: TRACKS, timeout: 120_000 });
  page = stack.page;
  library = await callBridge(stack.player, 'LoadLibrary');
  assert.equal(library.tracks.length, TRACKS);
});

after(() => stopStack(stack));

/** What the page shows against what it should show for a filter; throws on the first difference. */
async function assertList(filter, label) {
  const want = filterAndSort(library.tracks, filter).map((t) => t.id);
  assert.deepEqual(await rowIds(page), want, label);
  const shape = await page.evaluate(() => {
    const ctx = window.__onyx;
    const list = document.getElementById('list');
    const groups = [...list.children];
    const children = groups.flatMap((g) => [...g.children]);
    return {
      // The rows are the children of the list's groups, nothing in between; every group but
      // the last is full.
      ids: children.map((r) => (r.classList.contains('row') ? r.dataset.id : `not a row: ${r.className}`)),
      positions: children.map((r) => r.querySelector('.row-index')?.textContent),
      groups: groups.every((g, i) => g.classList.contains('row-group') && g.children.length === (i < groups.length - 1 ? 100 : children.length - 100 * i) && g.children.length > 0),
      rowById: [...ctx.list.rowById].every(([id, row]) => row.dataset.id === id && row.parentNode.parentNode === list) && ctx.list.rowById.size === children.length,
    };
  });
  assert.deepEqual(shape.ids, want, `${label}: children of the list`);
  // New rows are drawn a screenful first, the rest in the next frame.
  await page.evaluate(() => window.__onyx.list.allShown());
  shape.height = await page.$eval('#list', (list) => list.getBoundingClientRect().height);
  shape.rowHeights = await page.$$eval('#list .row', (rows) => [...new Set(rows.map((r) => r.getBoundingClientRect().height))]);
  assert.deepEqual(shape.positions, want.map((_, i) => String(i + 1)), `${label}: numbering`);
  assert.equal(shape.groups, true, `${label}: groups`);
  assert.equal(shape.rowById, true, `${label}: rowById`);
  // Groups away from view are skipped by the browser yet keep their height, so the list is exactly as tall as its rows.
  assert.equal(shape.height, want.length * 56, `${label}: list height`);
  if (want.length > 0) {
    assert.deepEqual(shape.rowHeights, [56], `${label}: row heights`);
    // The top row is in view: its thumbnail gets a source, whether the row is new or moved.
    await page.waitForFunction(() => document.querySelector('#list .row .row-cover img').hasAttribute('src'));
  }
}

const search = async (query) => {
  await page.fill('#search', query);
  await page.waitForFunction((q) => window.__onyx.ui.query === q, query);
};

test('searches, sorts, categories and filters keep every row, in order, as the children of the list', async () => {
  await assertList({}, 'start');
  const cat = categoriesOf(library.tracks).find((c) => c.key !== '__none__');
  const word = library.tracks.find((t) => /^[a-z]{4}/i.test(t.title)).title.slice(0, 4);
  const steps = [
    ['narrow by one letter', async () => search('a'), { query: 'a' }],
    ['narrow further', async () => search(word), { query: word }],
    ['widen to everything', async () => search(''), {}],
    ['sort by title', async () => page.selectOption('#sort', 'title'), { sort: 'title' }],
    ['search in title order', async () => search('e'), { sort: 'title', query: 'e' }],
    ['sort by plays', async () => page.selectOption('#sort', 'popular'), { sort: 'popular', query: 'e' }],
    ['widen in plays order', async () => search(''), { sort: 'popular' }],
    ['sort by length', async () => page.selectOption('#sort', 'duration'), { sort: 'duration' }],
    ['one category', async () => page.click(`#cat-list .cat[data-key="${cat.key}"]`), { sort: 'duration', category: cat.key }],
    ['all categories', async () => page.click('#cat-list .cat[data-key="__all__"]'), { sort: 'duration' }],
    ['sort by category', async () => page.selectOption('#sort', 'category'), { sort: 'category' }],
    ['back to the site order', async () => page.selectOption('#sort', 'newest'), {}],
    ['no match', async () => search('kein-treffer-xyz'), { query: 'kein-treffer-xyz' }],
    ['everything again', async () => search(''), {}],
  ];
  for (const [label, act, filter] of steps) {
    await act();
    await assertList(filter, label);
  }
  assert.deepEqual(stack.browser.pageErrors, []);
});

test('thumbnails get a source only near the view; scrolling down brings them', async () => {
  await openPage(stack); // a fresh page: earlier views brought other rows near the view
  const hasSource = (id) => page.$eval(`#list .row[data-id="${id}"] .row-cover img`, (img) => img.hasAttribute('src'));
  const first = library.tracks[0].id;
  const last = library.tracks[TRACKS - 1].id;
  await page.$eval('#list-wrap', (w) => (w.scrollTop = 0));
  await page.waitForFunction((id) => document.querySelector(`#list .row[data-id="${id}"] .row-cover img`).hasAttribute('src'), first);
  assert.equal(await hasSource(last), false, 'a row 20,000 pixels down has no source yet');
  const loaded = await page.$$eval('#list .row-cover img[src]', (imgs) => imgs.length);
  assert.ok(loaded < TRACKS / 2, `${loaded} of ${TRACKS} thumbnails were given a source`);

  await page.$eval('#list-wrap', (w) => (w.scrollTop = w.scrollHeight));
  await page.waitForFunction((id) => document.querySelector(`#list .row[data-id="${id}"] .row-cover img`).hasAttribute('src'), last);
  const box = await page.$eval(`#list .row[data-id="${last}"]`, (r) => {
    const b = r.getBoundingClientRect();
    const w = document.getElementById('list-wrap').getBoundingClientRect();
    return { inside: b.top >= w.top && b.bottom <= w.bottom, height: b.height };
  });
  assert.deepEqual(box, { inside: true, height: 56 });
  await page.$eval('#list-wrap', (w) => (w.scrollTop = 0));
});

test('a row far down plays on double-click and saves from the keyboard', async () => {
  const far = library.tracks[TRACKS - 3];
  // Playwright scrolls the row into view first, as a user would.
  await page.dblclick(`#list .row[data-id="${far.id}"] .row-title`);
  await page.waitForFunction((id) => window.__onyx.player.current?.id === id, far.id);
  await page.waitForFunction((id) => document.querySelector(`#list .row[data-id="${id}"]`).classList.contains('is-current'), far.id);
  await page.click('#play-btn');
  await page.waitForFunction(() => !window.__onyx.player.playing);

  // Focus the offline button of a row that is out of view, then press Enter.
  await page.$eval('#list-wrap', (w) => (w.scrollTop = 0));
  const other = library.tracks[TRACKS - 40];
  const btn = `#list .row[data-id="${other.id}"] .row-offline`;
  await page.focus(`#list .row[data-id="${other.id}"]`); // the row gets its buttons
  await page.focus(btn);
  await page.keyboard.press('Enter');
  await page.waitForFunction((sel) => document.querySelector(sel).classList.contains('is-cached'), btn, { timeout: 60_000 });
  assert.equal(await page.evaluate((id) => window.__onyx.ui.tracks.find((t) => t.id === id).cached, other.id), true);
  assert.deepEqual(stack.browser.pageErrors, []);
});

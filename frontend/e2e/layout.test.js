// The page at the smallest window and from the keyboard: what stays in view and readable, the
// list as one tab stop, a track that fails to load, and the state before the first load.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, stopStack, openPage, callBridge, rowIds, screenshot, recordToasts, toasts, waitForToast } from './harness.js';
import { categoriesOf, filterAndSort } from '../src/library.js';

const SMALL = { width: 900, height: 600 };
const MEDIUM = { width: 1240, height: 800 };
let stack;
let page;
let library;

before(async () => {
  stack = await startStack({ tracks: 60, viewport: SMALL });
  page = stack.page;
  await recordToasts(page);
  library = await callBridge(stack.player, 'LoadLibrary');
});

after(() => stopStack(stack));

/** Where an element lies, and whether its middle can be seen (nothing lies over it). */
const box = (selector) =>
  page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height, seen: el === hit || el.contains(hit) };
  });

/** Whether an element's text is cut: wider than its box, or (`lines`) taller. */
const isCut = (selector, lines = false) =>
  page.$eval(selector, (el, l) => el.scrollWidth > el.clientWidth + 1 || (l && el.scrollHeight > el.clientHeight + 1), lines);

test('before the first load: loading text without a count, and nothing to save yet', async () => {
  // Hold the first library load, to look at the page while it runs.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/call/LoadLibrary', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(stack.player.url);
  await page.waitForFunction(() => document.getElementById('empty').textContent === 'Songs werden geladen …');
  assert.equal(await page.textContent('#view-count'), '');
  assert.equal(await page.isDisabled('#cache-all-btn'), true);
  assert.equal(await page.textContent('#cache-all-btn'), 'Alle offline speichern');
  // The idle player text fits the narrow window.
  assert.equal(await isCut('#now-title', true), false, 'idle title cut');
  assert.equal(await isCut('#now-sub', true), false, 'idle hint cut');
  release();
  await openPage(stack);
  await page.unroute('**/call/LoadLibrary');
  assert.equal(await page.textContent('#view-count'), '60 Songs');
  assert.equal(await page.isEnabled('#cache-all-btn'), true);
  // A start that reaches the site is no return from offline.
  assert.deepEqual((await toasts(page)).filter((t) => t.text === 'Wieder online.'), []);
});

test('the offline box stays in view at 1240×800 and 900×600; the categories scroll on their own', async () => {
  // "Alle Songs", "Favoriten", "Zuletzt gehört" and the catalogue's own: eleven buttons or more.
  const cats = await page.$$eval('#cat-list .cat', (bs) => bs.length);
  assert.equal(cats, categoriesOf(library.tracks).length + 3);
  assert.ok(cats >= 11, `eleven categories or more, got ${cats}`);
  for (const size of [MEDIUM, SMALL]) {
    await page.setViewportSize(size);
    const label = `${size.width}×${size.height}`;
    const player = await box('.playerbar');
    for (const id of ['#cache-stats', '#auto-cache', '#cache-all-btn', '#clear-cache-btn']) {
      const b = await box(id);
      assert.ok(b.bottom <= player.top, `${label}: ${id} above the player bar (${b.bottom} > ${player.top})`);
      assert.equal(b.seen, true, `${label}: ${id} in view`);
    }
    const scroll = await page.evaluate(() => {
      const side = document.querySelector('.sidebar');
      const list = document.getElementById('cat-list');
      return { side: side.scrollHeight > side.clientHeight, list: list.scrollHeight > list.clientHeight };
    });
    assert.equal(scroll.side, false, `${label}: the sidebar itself does not scroll`);
    if (size === SMALL) assert.equal(scroll.list, true, `${label}: the category list scrolls`);
    // The last category can be scrolled to and chosen.
    await page.$eval('#cat-list .cat:last-child', (b) => b.scrollIntoView());
    assert.equal((await box('#cat-list .cat:last-child')).seen, true, `${label}: last category reachable`);
  }
});

test('900×600 with lyrics open: titles, categories and the head stay readable', async () => {
  await page.setViewportSize(SMALL);
  const track = library.tracks.find((t) => t.categoryName && t.lyrics.trim() !== '');
  await page.dblclick(`#list .row[data-id="${track.id}"] .row-title`);
  await page.waitForFunction((id) => window.__onyx.player.current?.id === id, track.id);
  if (await page.isHidden('#lyrics')) await page.click('#lyrics-btn');
  assert.equal(await page.isVisible('#lyrics'), true);
  assert.equal(await page.textContent('#lyrics-title'), track.title);
  const lyrics = await box('aside.lyrics');
  assert.ok(lyrics.width >= 240, `lyrics panel ${lyrics.width}px wide`);

  const row = `#list .row[data-id="${track.id}"]`;
  const title = await box(`${row} .row-title`);
  const cat = await box(`${row} .row-cat`);
  assert.ok(title.width >= 120, `title column ${title.width}px`);
  assert.ok(cat.width >= 60, `category column ${cat.width}px`);
  assert.equal(title.seen, true, 'the title is not under the lyrics');
  assert.equal(cat.seen, true, 'the category is not under the lyrics');
  // The header labels keep apart and the view title is whole.
  const labels = await page.$$eval('.list-head > span', (ss) => ss.map((s) => s.getBoundingClientRect()).map((r) => [r.left, r.right]));
  assert.ok(labels[2][1] <= labels[3][0], 'Titel and Kategorie do not overlap');
  assert.equal(await isCut('#view-title'), false, 'view title cut');
  assert.equal((await box('#view-title')).seen, true);
  assert.equal((await box('#sort')).seen, true, 'the sort selection is not under the lyrics');
  assert.equal((await box('#lyrics-close')).seen, true);
  await screenshot(page, 'small-900x600-lyrics-open');
  await page.click('#lyrics-close');
  assert.equal(await page.isHidden('#lyrics'), true);
});

test('the list is one tab stop; arrows move, Enter plays, the row buttons show', async () => {
  await page.setViewportSize(MEDIUM);
  const ids = await rowIds(page);
  const active = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      const row = el.closest('#list .row');
      return { id: el.id, row: row?.dataset.id ?? null, cls: el.classList.contains('row') ? 'row' : el.className };
    });
  await page.focus('#sort');
  await page.keyboard.press('Tab');
  assert.deepEqual(await active(), { id: '', row: ids[0], cls: 'row' });
  // Two rows down; the row shows its buttons and takes them into the tab order.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal((await active()).row, ids[2]);
  const row = `#list .row[data-id="${ids[2]}"]`;
  // the buttons fade in
  await page.waitForFunction((sel) => [...document.querySelectorAll(`${sel} button`)].every((b) => getComputedStyle(b).opacity === '1'), row);
  const shown = await page.$eval(row, (r) =>
    [...r.querySelectorAll('button')].map((b) => ({ cls: b.className.split(' ').pop(), display: getComputedStyle(b).display, opacity: getComputedStyle(b).opacity })),
  );
  assert.deepEqual(shown, [
    { cls: 'row-play', display: 'grid', opacity: '1' },
    { cls: 'row-next', display: 'grid', opacity: '1' },
    { cls: 'row-enqueue', display: 'grid', opacity: '1' },
    { cls: 'row-fav', display: 'grid', opacity: '1' },
    { cls: 'row-offline', display: 'grid', opacity: '1' },
    { cls: 'row-web', display: 'grid', opacity: '1' },
  ]);
  await screenshot(page, 'keyboard-focus-row');
  const tabs = [];
  for (let i = 0; i < 7; i += 1) {
    await page.keyboard.press('Tab');
    tabs.push(await active());
  }
  assert.deepEqual(tabs.slice(0, 6).map((a) => [a.row, a.cls]), [
    [ids[2], 'row-play'],
    [ids[2], 'row-action row-next'],
    [ids[2], 'row-action row-enqueue'],
    [ids[2], 'row-action row-fav'],
    [ids[2], 'row-action row-offline'],
    [ids[2], 'row-action row-web'],
  ]);
  assert.equal(tabs[6].row, null, 'the seventh Tab leaves the list');
  // Back into the list lands on the row last focused.
  for (let i = 0; i < 7; i += 1) await page.keyboard.press('Shift+Tab');
  assert.deepEqual(await active(), { id: '', row: ids[2], cls: 'row' });
  await page.keyboard.press('ArrowUp');
  assert.equal((await active()).row, ids[1]);
  await page.keyboard.press('End');
  assert.equal((await active()).row, ids.at(-1));
  await page.keyboard.press('Home');
  assert.equal((await active()).row, ids[0]);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction((id) => window.__onyx.player.current?.id === id && window.__onyx.player.playing, ids[1]);
  // Only one row of the list takes Tab.
  assert.equal(await page.$$eval('#list [tabindex="0"]', (els) => els.filter((e) => e.classList.contains('row')).length), 1);
  // A click takes the tab stop along but does not leave the row looking focused.
  await page.click(`#list .row[data-id="${ids[4]}"] .row-title`);
  await page.mouse.move(5, 5);
  // the hover fades out
  await page.waitForFunction((id) => getComputedStyle(document.querySelector(`#list .row[data-id="${id}"] .row-web`)).opacity === '0', ids[4]);
  assert.equal((await active()).row, ids[4]);
  assert.equal(await page.$$eval('#list .row.is-focused', (r) => r.length), 0);
});

test('shuffle, repeat and lyrics say whether they are on', async () => {
  const pressed = () => page.$$eval('#shuffle-btn, #repeat-btn, #lyrics-btn', (bs) => bs.map((b) => b.getAttribute('aria-pressed')));
  const start = await pressed();
  assert.deepEqual(start, ['false', 'false', 'false']);
  await page.click('#shuffle-btn');
  await page.click('#repeat-btn');
  await page.click('#lyrics-btn');
  assert.deepEqual(await pressed(), ['true', 'true', 'true']);
  await page.click('#repeat-btn'); // "one" is still on
  assert.deepEqual(await pressed(), ['true', 'true', 'true']);
  await page.click('#repeat-btn');
  await page.click('#shuffle-btn');
  await page.click('#lyrics-btn');
  assert.deepEqual(await pressed(), ['false', 'false', 'false']);
});

test('a track that failed to load shows as stopped', async () => {
  // A track that a search finds alone: a queue of one does not skip on.
  const track = library.tracks.find((t) => filterAndSort(library.tracks, { query: t.title }).length === 1);
  assert.ok(track, 'a track with a title of its own');
  const audioOf = (url) => url.pathname.endsWith(`/audio/${track.id}`);
  await page.route(audioOf, (route) => route.fulfill({ status: 502, body: 'gone' }));
  await page.fill('#search', track.title);
  await page.waitForFunction((id) => window.__onyx.ui.view.length === 1 && window.__onyx.ui.view[0].id === id, track.id);
  await page.dblclick(`#list .row[data-id="${track.id}"] .row-title`);
  await waitForToast(page, `„${track.title}“ konnte nicht geladen werden.`);
  const look = () =>
    page.evaluate((id) => ({
      play: !document.getElementById('play-icon').hasAttribute('hidden'),
      pause: !document.getElementById('pause-icon').hasAttribute('hidden'),
      playing: document.querySelector(`#list .row[data-id="${id}"]`).classList.contains('is-playing'),
      current: document.querySelector(`#list .row[data-id="${id}"]`).classList.contains('is-current'),
    }), track.id);
  assert.deepEqual(await look(), { play: true, pause: false, playing: false, current: true });
  await page.waitForTimeout(2000); // past the skip delay: still shown as stopped
  assert.deepEqual(await look(), { play: true, pause: false, playing: false, current: true });
  await page.unroute(audioOf);
  // Play tries the track again; now it loads.
  await page.click('#play-btn');
  await page.waitForFunction(() => window.__onyx.player.playing && window.__onyx.player.audio.currentTime > 0.2, null, { timeout: 30_000 });
  assert.deepEqual(await look(), { play: false, pause: true, playing: true, current: true });
  await page.fill('#search', '');
  assert.deepEqual(stack.browser.pageErrors, []);
});

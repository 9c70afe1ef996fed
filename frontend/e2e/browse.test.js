// Browsing the real catalogue: list, categories and counts, search, sort modes, filters, safety.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openStack, stopStack, openPage, callBridge, rowIds, screenshot } from './harness.js';
import { categoriesOf, filterAndSort, SORT_MODES } from '../src/library.js';

let stack;
let page;
let library;

before(async () => {
  stack = await openStack({ tracks: 40, toasts: true });
  page = stack.page;
  library = await callBridge(stack.player, 'LoadLibrary');
  assert.equal(library.online, true, 'the demo site is reachable');
  assert.ok(library.tracks.length === 40, `40 tracks, got ${library.tracks.length}`);
});

after(() => stopStack(stack));

test('the list and the categories show the whole catalogue', async () => {
  assert.deepEqual(await rowIds(page), library.tracks.map((t) => t.id));
  assert.equal(await page.textContent('#view-title'), 'Alle Songs');
  assert.equal(await page.textContent('#view-count'), '40 Songs');
  assert.equal(await page.textContent('#net-pill'), 'Online');
  assert.equal(await page.getAttribute('#net-pill', 'class'), 'pill pill-on');
  assert.equal(await page.isHidden('#offline-banner'), true);

  const buttons = await page.$$eval('#cat-list .cat', (bs) =>
    bs.map((b) => ({ name: b.querySelector('.cat-name').textContent, count: b.querySelector('.cat-count').textContent, active: b.classList.contains('is-active') })),
  );
  const want = [
    { name: 'Alle Songs', count: '40', active: true },
    { name: 'Favoriten', count: '0', active: false },
    { name: 'Zuletzt gehört', count: '0', active: false },
    ...categoriesOf(library.tracks).map((c) => ({ name: c.name, count: String(c.count), active: false })),
  ];
  assert.deepEqual(buttons, want);
  assert.ok(buttons.length > 2, 'the demo catalogue has categories');

  // rows carry the formatted columns
  const first = library.tracks[0];
  const cells = await page.$$eval(`#list .row[data-id="${first.id}"] > div`, (ds) => ds.map((d) => d.textContent));
  assert.equal(cells.length, 7);
  assert.equal(cells[2], first.title);
  assert.equal(cells[3], first.categoryName || '–');
});

test('choosing a category filters, titles and remembers the view', async () => {
  const cat = categoriesOf(library.tracks).find((c) => c.key !== '__none__');
  await page.click(`#cat-list .cat[data-key="${cat.key}"]`);
  assert.equal(await page.textContent('#view-title'), cat.name);
  assert.equal(await page.textContent('#view-count'), cat.count === 1 ? '1 Song' : `${cat.count} Songs`);
  assert.deepEqual(await rowIds(page), filterAndSort(library.tracks, { category: cat.key }).map((t) => t.id));
  assert.equal(await page.evaluate(() => localStorage.getItem('onyxplayer.category')), JSON.stringify(cat.key));
  assert.equal(await page.getAttribute(`#cat-list .cat[data-key="${cat.key}"]`, 'class'), 'cat is-active');

  await page.reload();
  await openPage(stack);
  assert.equal(await page.textContent('#view-title'), cat.name);
  await page.click('#cat-list .cat[data-key="__all__"]');
  assert.equal(await page.textContent('#view-count'), '40 Songs');
});

test('search waits for a 120 ms pause, then filters; Escape clears at once', async () => {
  const target = library.tracks.find((t) => /[a-z]{3}/i.test(t.title) && !t.title.includes('<'));
  const query = target.title.slice(0, Math.min(6, target.title.length)).toUpperCase();
  const expected = filterAndSort(library.tracks, { query }).map((t) => t.id);
  assert.ok(expected.length < 40, 'the query narrows the list');

  await page.keyboard.press('Control+f');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');

  // All keystrokes inside one task: the debounce alone decides when the list redraws.
  const redraws = await page.evaluate(async (q) => {
    const list = document.getElementById('list');
    let count = 0;
    const mo = new MutationObserver(() => (count += 1));
    mo.observe(list, { childList: true, subtree: true });
    const input = document.getElementById('search');
    for (let i = 1; i <= q.length; i += 1) {
      input.value = q.slice(0, i);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
    await new Promise((r) => setTimeout(r, 60));
    const early = count;
    await new Promise((r) => setTimeout(r, 400));
    mo.disconnect();
    return { early, total: count };
  }, query);
  assert.deepEqual(redraws, { early: 0, total: 1 });
  assert.deepEqual(await rowIds(page), expected);

  // Escape while a new timer runs: cleared at once, focus leaves the field.
  await page.focus('#search');
  await page.keyboard.type('zzzz');
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('#search'), '');
  assert.notEqual(await page.evaluate(() => document.activeElement.id), 'search');
  assert.equal((await rowIds(page)).length, 40);
  await page.waitForTimeout(300);
  assert.equal((await rowIds(page)).length, 40);

  await page.focus('#search');
  await page.keyboard.type('kein-treffer-xyz');
  await page.waitForFunction(() => !document.getElementById('empty').hidden);
  assert.equal(await page.textContent('#empty'), 'Keine Treffer.');
  assert.equal(await page.textContent('#view-count'), '0 Songs');
  await page.keyboard.press('Escape');
});

test('every sort mode orders the list and is remembered', async () => {
  const options = await page.$$eval('#sort option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, SORT_MODES.map((m) => [m.key, m.label]));
  for (const mode of SORT_MODES) {
    await page.selectOption('#sort', mode.key);
    assert.deepEqual(await rowIds(page), filterAndSort(library.tracks, { sort: mode.key }).map((t) => t.id), mode.key);
    assert.equal(await page.evaluate(() => localStorage.getItem('onyxplayer.sort')), JSON.stringify(mode.key));
  }
  await page.selectOption('#sort', 'newest');
});

test('offline-only with nothing saved shows its empty text', async () => {
  await page.check('#offline-only');
  assert.equal(await page.textContent('#empty'), 'Keine offline gespeicherten Songs in dieser Ansicht.');
  assert.equal((await rowIds(page)).length, 0);
  await page.uncheck('#offline-only');
  assert.equal((await rowIds(page)).length, 40);
});

test('markup in site data stays text', async () => {
  const hostile = library.tracks.filter((t) => /[<>]/.test(t.title) || /[<>]/.test(t.categoryName));
  assert.ok(hostile.length > 0, 'the demo catalogue carries titles with markup');
  for (const t of hostile) {
    const row = `#list .row[data-id="${t.id}"]`;
    assert.equal(await page.textContent(`${row} .row-title`), t.title);
    assert.equal(await page.$$eval(`${row} .row-title *, ${row} .row-cat *`, (n) => n.length), 0);
  }
  assert.deepEqual(stack.browser.dialogs, []);
  assert.deepEqual(stack.browser.pageErrors, []);
  await screenshot(page, 'normal-view');
});

test('styling: hidden always wins, reduced motion stops animations, long titles are cut', async () => {
  assert.equal(await page.$eval('#cache-progress', (e) => getComputedStyle(e).display), 'none');
  assert.equal(await page.$eval('#repeat-one', (e) => getComputedStyle(e).display), 'none');

  const spin = () =>
    page.evaluate(() => {
      const b = document.getElementById('refresh-btn');
      b.classList.add('is-spinning');
      const name = getComputedStyle(b.querySelector('.icon')).animationName;
      b.classList.remove('is-spinning');
      return name;
    });
  // The rows' own animations live on pseudo-elements: the equaliser and a saving button's icon.
  const rowPulses = () =>
    page.evaluate(() => {
      const row = document.querySelector('#list .row');
      const btn = row.querySelector('.row-offline');
      const was = [row.classList.contains('is-playing'), btn.classList.contains('is-busy')];
      row.classList.add('is-playing');
      btn.classList.add('is-busy');
      const names = [getComputedStyle(row.querySelector('.row-nr'), '::after').animationName, getComputedStyle(btn, '::before').animationName];
      row.classList.toggle('is-playing', was[0]);
      btn.classList.toggle('is-busy', was[1]);
      return names;
    });
  assert.equal(await spin(), 'spin');
  await page.hover('#list .row .row-title'); // the row gets its buttons
  assert.deepEqual(await rowPulses(), ['pulse', 'pulse']);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.equal(await spin(), 'none');
  assert.deepEqual(await rowPulses(), ['none', 'none']);
  assert.equal(await page.$eval('#toasts', () => {
    const t = document.createElement('div');
    t.className = 'toast toast-info';
    document.getElementById('toasts').appendChild(t);
    const s = getComputedStyle(t);
    const out = `${s.animationName}|${s.transitionDuration}`;
    t.remove();
    return out;
  }), 'none|0s');
  await page.emulateMedia({ reducedMotion: 'no-preference' });

  const long = library.tracks.reduce((a, b) => (b.title.length > a.title.length ? b : a));
  const cut = await page.$eval(`#list .row[data-id="${long.id}"] .row-title`, (e) => ({
    overflow: getComputedStyle(e).textOverflow,
    clipped: e.scrollWidth > e.clientWidth,
  }));
  assert.deepEqual(cut, { overflow: 'ellipsis', clipped: true });
});

test('redraws renumber the rows and show what changed while a row was filtered out', async () => {
  const positions = () => page.$$eval('#list .row .row-index', (cells) => cells.map((c) => c.textContent));
  const numbered = (n) => Array.from({ length: n }, (_, i) => String(i + 1));

  // Narrow the list to one category, save a track outside it, then show everything again.
  const cat = categoriesOf(library.tracks).find((c) => c.key !== '__none__');
  const outside = library.tracks.find((t) => (t.categorySlug || '__none__') !== cat.key);
  await page.click(`#cat-list .cat[data-key="${cat.key}"]`);
  assert.deepEqual(await positions(), numbered(cat.count));
  assert.equal(await page.$(`#list .row[data-id="${outside.id}"]`), null);

  await callBridge(stack.player, 'CacheTrack', outside.id);
  await page.waitForFunction((id) => window.__onyx.ui.tracks.find((t) => t.id === id).cached, outside.id);
  await page.click('#cat-list .cat[data-key="__all__"]');

  assert.deepEqual(await rowIds(page), library.tracks.map((t) => t.id));
  assert.deepEqual(await positions(), numbered(40));
  // A row shows that its track is saved before it has buttons, and its offline button says so.
  const savedRow = `#list .row[data-id="${outside.id}"]`;
  assert.equal(await page.$eval(savedRow, (r) => r.classList.contains('is-cached')), true);
  const markWithoutButtons = await page.evaluate(() => {
    const probe = document.createElement('div');
    probe.className = 'row is-cached';
    probe.innerHTML = '<div class="row-actions"></div>';
    document.getElementById('list').appendChild(probe);
    const mask = getComputedStyle(probe.firstChild, '::after').maskImage;
    probe.remove();
    return mask;
  });
  assert.match(markWithoutButtons, /^url\(/);
  await page.hover(savedRow);
  const btn = `${savedRow} .row-offline`;
  assert.equal(await page.$eval(btn, (b) => b.classList.contains('is-cached')), true);
  assert.equal(await page.$eval(`${savedRow} .row-actions`, (c) => getComputedStyle(c, '::after').content), 'none');
  assert.equal(await page.getAttribute(btn, 'title'), 'Offline gespeichert');
  // The button's icon is its ::before, masked with the check mark; an unsaved row shows the arrow.
  const unsaved = library.tracks.find((t) => t.id !== outside.id && !t.cached);
  await page.hover(`#list .row[data-id="${unsaved.id}"]`);
  const icons = await page.evaluate(
    ([saved, other]) => {
      const mask = (name) => {
        const probe = document.createElement('span');
        probe.style.maskImage = `var(--icon-${name})`;
        document.body.appendChild(probe);
        const image = getComputedStyle(probe).maskImage;
        probe.remove();
        return image;
      };
      const shown = (id) => getComputedStyle(document.querySelector(`#list .row[data-id="${id}"] .row-offline`), '::before').maskImage;
      return { saved: shown(saved), other: shown(other), check: mask('check'), download: mask('download') };
    },
    [outside.id, unsaved.id],
  );
  assert.notEqual(icons.check, icons.download);
  assert.equal(icons.saved, icons.check);
  assert.equal(icons.other, icons.download);

  // Another order renumbers from 1 as well.
  await page.selectOption('#sort', 'title');
  assert.deepEqual(await rowIds(page), filterAndSort(library.tracks, { sort: 'title' }).map((t) => t.id));
  assert.deepEqual(await positions(), numbered(40));
  await page.selectOption('#sort', 'newest');
  assert.deepEqual(await positions(), numbered(40));
  assert.deepEqual(stack.browser.pageErrors, []);
});

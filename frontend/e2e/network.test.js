// Losing and regaining the site: the demo site is stopped and started again on the same port.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, stopStack, startDemoSite, openPage, rowIds, screenshot, recordToasts, toasts, waitForToast } from './harness.js';

const TRACKS = 10;
const SITE = 'onyxveil.com';
let stack;
let page;
let saved;

before(async () => {
  stack = await startStack({ tracks: TRACKS });
  page = stack.page;
  await recordToasts(page);
  // Fake clock, so the 60-second offline reload can be reached without waiting a minute.
  await page.clock.install();
  await page.clock.resume(); // time flows as usual; the test only jumps it ahead
  await openPage(stack);
});

after(() => stopStack(stack));

test('two quick refresh clicks run one load and show one toast', async () => {
  await page.evaluate(() => {
    const b = document.getElementById('refresh-btn');
    b.click();
    b.click();
  });
  await waitForToast(page, 'Songliste aktualisiert.');
  await page.waitForFunction(() => !window.__onyx.ui.loading);
  const count = (await toasts(page)).filter((t) => t.text === 'Songliste aktualisiert.').length;
  assert.equal(count, 1);
});

test('offline: pill, banner, dimmed rows; saved tracks still play', async () => {
  const ids = await rowIds(page);
  saved = ids.slice(0, 2);
  for (const id of saved) {
    await page.hover(`#list .row[data-id="${id}"]`);
    await page.click(`#list .row[data-id="${id}"] .row-offline`);
    await page.waitForFunction((i) => document.querySelector(`#list .row[data-id="${i}"] .row-offline`).classList.contains('is-cached'), id);
  }

  await stack.site.stop();
  await page.click('#refresh-btn');
  await waitForToast(page, `${SITE} ist nicht erreichbar – Offline-Modus.`);
  await page.waitForFunction(() => !window.__onyx.ui.loading);
  assert.equal(await page.textContent('#net-pill'), 'Offline');
  assert.equal(await page.getAttribute('#net-pill', 'class'), 'pill pill-off');
  assert.equal(await page.getAttribute('#net-pill', 'title'), 'Keine Verbindung – nur offline gespeicherte Songs sind abspielbar');
  const banner = await page.textContent('#offline-banner');
  assert.match(banner, /^Offline – Songliste vom \d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}\. Nur gespeicherte Songs sind abspielbar\. Plays werden gesammelt und später übertragen\.$/);
  assert.equal(await page.isVisible('#offline-banner'), true);
  assert.deepEqual(await rowIds(page), ids, 'the saved library is still listed');

  for (const id of ids) {
    const row = `#list .row[data-id="${id}"]`;
    const unavailable = await page.evaluate((sel) => document.querySelector(sel).classList.contains('is-unavailable'), row);
    assert.equal(unavailable, !saved.includes(id), id);
    if (unavailable) {
      assert.equal(await page.getAttribute(row, 'title'), 'Offline nicht verfügbar');
      await page.hover(row);
      assert.equal(await page.isDisabled(`${row} .row-offline`), true);
    }
  }
  assert.equal(await page.isDisabled('#cache-all-btn'), true);

  // an unsaved track refuses, a saved one plays from the cache
  const unsavedId = ids.find((id) => !saved.includes(id));
  const unsavedTitle = await page.textContent(`#list .row[data-id="${unsavedId}"] .row-title`);
  await page.dblclick(`#list .row[data-id="${unsavedId}"] .row-title`);
  await waitForToast(page, `„${unsavedTitle}“ ist offline nicht verfügbar.`);
  await page.dblclick(`#list .row[data-id="${saved[1]}"] .row-title`);
  await page.waitForFunction((id) => {
    const p = window.__onyx.player;
    return p.current?.id === id && p.playing && p.audio.currentTime > 0.2;
  }, saved[1], { timeout: 30_000 });
  // the play waits in the queue while the site is away
  await page.waitForFunction(() => !document.getElementById('plays-pill').hidden, null, { timeout: 30_000 });
  assert.equal(await page.textContent('#plays-pill'), '1 Play wartet');
  await screenshot(page, 'offline');
});

test('back online: the timed reload says so and the queued play is sent', async () => {
  const port = stack.site.port;
  stack.site = await startDemoSite({ tracks: TRACKS, port, extra: stack.siteArgs });
  await page.clock.fastForward(61_000);
  await waitForToast(page, 'Wieder online.', 60_000);
  await page.waitForFunction(() => !window.__onyx.ui.loading);
  assert.equal(await page.textContent('#net-pill'), 'Online');
  assert.equal(await page.isHidden('#offline-banner'), true);
  assert.equal(await page.$$eval('#list .row.is-unavailable', (r) => r.length), 0);
  await page.waitForFunction(() => document.getElementById('plays-pill').hidden, null, { timeout: 60_000 });
  assert.deepEqual(stack.browser.pageErrors, []);
});

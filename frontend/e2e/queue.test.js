// Shaping the play queue against the real back end: play next, add to the queue, the
// "Warteschlange" panel with removing, moving (buttons and Alt+arrows) and double-click.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_SITE_ARGS, openStack, stopStack, rowIds, screenshot, waitForToast } from './harness.js';

let stack;
let page;
let ids;

const rowButton = (id, name) => page.locator(`#list .row[data-id="${id}"]`).getByRole('button', { name, exact: true });
const panelTitles = () => page.$$eval('#queue-list .queue-entry .queue-title', (es) => es.map((e) => e.textContent));
const titleOf = (id) => page.evaluate((want) => window.__onyx.ui.tracks.find((t) => t.id === want).title, id);
const upcomingIds = () => page.evaluate(() => {
  const p = window.__onyx.player;
  return p.order.slice(p.pos).map((i) => p.queue[i].id);
});

async function clickRowAction(id, name) {
  await page.hover(`#list .row[data-id="${id}"]`);
  await rowButton(id, name).click();
}

before(async () => {
  // Long tracks: none ends by itself and moves the queue on while the scenario shapes it.
  stack = await openStack({ tracks: 10, siteArgs: [...DEFAULT_SITE_ARGS, '--audio-seconds', '120'], toasts: true });
  page = stack.page;
  ids = await rowIds(page);
});

after(() => stopStack(stack));

test('with nothing current, "Als Nächstes spielen" starts playback of that track', async () => {
  await clickRowAction(ids[4], 'Als Nächstes spielen');
  await page.waitForFunction((id) => window.__onyx.player.current?.id === id && window.__onyx.player.playing, ids[4]);
  assert.deepEqual(await upcomingIds(), [ids[4]]);
});

test('play next and add to the queue shape what comes after the current track', async () => {
  await page.dblclick(`#list .row[data-id="${ids[0]}"] .row-title`);
  await page.waitForFunction((id) => window.__onyx.player.current?.id === id, ids[0]);
  await clickRowAction(ids[7], 'Als Nächstes spielen');
  await clickRowAction(ids[2], 'Zur Warteschlange hinzufügen');
  assert.deepEqual(await upcomingIds(), [ids[0], ids[7], ...ids.slice(1), ids[2]]);

  await page.click('#queue-btn');
  assert.equal(await page.getAttribute('#queue-btn', 'aria-pressed'), 'true');
  assert.equal(await page.isVisible('#queue-panel'), true);
  const titles = await Promise.all([ids[0], ids[7], ...ids.slice(1), ids[2]].map(titleOf));
  assert.deepEqual(await panelTitles(), titles);
  assert.match(await page.getAttribute('#queue-list .queue-entry:first-child', 'class'), /is-current/);
  assert.equal(await page.locator('#queue-list .queue-entry:first-child button').count(), 0, 'the current entry stays');
  await screenshot(page, 'queue-panel');

  // Remove the third entry (ids[1]); move the last one up by a button.
  const entry = (n) => page.locator(`#queue-list .queue-entry:nth-child(${n})`);
  await entry(3).getByRole('button', { name: 'Entfernen', exact: true }).click();
  assert.deepEqual(await upcomingIds(), [ids[0], ids[7], ...ids.slice(2), ids[2]]);
  const last = await page.locator('#queue-list .queue-entry').count();
  await entry(last).getByRole('button', { name: 'Nach oben', exact: true }).click();
  let up = await upcomingIds();
  assert.deepEqual(up.slice(-2), [ids[2], ids[9]]);

  // Alt+Up and Alt+Down on the focused entry; the focus follows the entry.
  await entry(2).focus();
  await page.keyboard.press('Alt+ArrowDown');
  up = await upcomingIds();
  assert.deepEqual(up.slice(0, 3), [ids[0], ids[2], ids[7]]);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.place), String(await page.evaluate(() => window.__onyx.player.pos + 2)));
  await page.keyboard.press('Alt+ArrowUp');
  assert.deepEqual((await upcomingIds()).slice(0, 3), [ids[0], ids[7], ids[2]]);
  // It never passes the current track.
  await page.keyboard.press('Alt+ArrowUp');
  assert.deepEqual((await upcomingIds()).slice(0, 2), [ids[0], ids[7]]);

  // Next plays the shaped order; a double-click plays an entry.
  await page.click('#next-btn');
  await page.waitForFunction((id) => window.__onyx.player.current?.id === id, ids[7]);
  assert.equal((await panelTitles())[0], await titleOf(ids[7]));
  await entry(3).dblclick();
  const third = up[3];
  await page.waitForFunction((id) => window.__onyx.player.current?.id === id && window.__onyx.player.playing, third);
  // Filtering and sorting the list afterwards leaves the queue alone.
  const before = await upcomingIds();
  await page.selectOption('#sort', 'title');
  await page.fill('#search', 'x');
  await page.waitForFunction(() => window.__onyx.ui.query === 'x');
  assert.deepEqual(await upcomingIds(), before);
  await page.fill('#search', '');
  await page.selectOption('#sort', 'newest');

  await page.click('#queue-close');
  assert.equal(await page.isHidden('#queue-panel'), true);
  assert.equal(await page.getAttribute('#queue-btn', 'aria-pressed'), 'false');
  assert.deepEqual(stack.browser.pageErrors, []);
});

test('the queue entries show site text as text', async () => {
  await page.click('#queue-btn');
  assert.equal(await page.$$eval('#queue-list .queue-title *, #queue-list .queue-sub *', (n) => n.length), 0);
  await page.click('#queue-btn');
});

test('toasts stand beside the open panel, not over its entries', async () => {
  await clickRowAction(ids[3], 'Zur Warteschlange hinzufügen');
  await waitForToast(page, `„${await titleOf(ids[3])}“ zur Warteschlange hinzugefügt.`);
  await page.click('#queue-btn');
  // The toasts' column ends left of the panel whatever it holds (the toast may be gone by
  // now), so its edge is what counts.
  const [toastsRight, panelLeft] = await page.evaluate(() => [
    document.getElementById('toasts').getBoundingClientRect().right,
    document.getElementById('queue-panel').getBoundingClientRect().left,
  ]);
  assert.ok(toastsRight <= panelLeft, `toasts end at ${toastsRight}, the panel starts at ${panelLeft}`);
  await page.click('#queue-btn');
  const closed = await page.evaluate(() => document.getElementById('toasts').getBoundingClientRect().right);
  assert.ok(closed > panelLeft, 'with the panel closed the toasts keep their corner');
});

// Picking up after a restart against the real back end: the current track, paused where it
// was, with the same queue and order; tracks the catalogue lost leave the queue.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_SITE_ARGS, openStack, stopStack, openPage, startDemoSite, rowIds, toasts } from './harness.js';
import { formatDuration } from '../src/format.js';

let stack;
let page;

const playerState = () =>
  page.evaluate(() => {
    const p = window.__onyx.player;
    return {
      current: p.current?.id ?? null,
      playing: p.playing,
      time: p.audio.currentTime,
      queue: p.queue.map((t) => t.id),
      order: p.order.slice(),
      pos: p.pos,
    };
  });

async function playAndSeek(id, seconds) {
  await page.dblclick(`#list .row[data-id="${id}"] .row-title`);
  await page.waitForFunction((want) => window.__onyx.player.current?.id === want && window.__onyx.player.playing && Number.isFinite(window.__onyx.player.audio.duration), id);
  await page.evaluate((t) => window.__onyx.player.seek(t), seconds);
  await page.waitForFunction((t) => window.__onyx.player.audio.currentTime >= t, seconds);
}

async function reopen() {
  await page.reload();
  await openPage(stack);
  await page.waitForFunction(() => window.__onyx.started === true);
}

before(async () => {
  stack = await openStack({ tracks: 12, siteArgs: [...DEFAULT_SITE_ARGS, '--audio-seconds', '40'], toasts: true });
  page = stack.page;
});

after(() => stopStack(stack));

test('after a reload the last track stands paused where it was, and play continues there', async () => {
  const ids = await rowIds(page);
  await playAndSeek(ids[3], 17);
  await page.click('#play-btn'); // pause: written at once
  await page.waitForFunction(() => !window.__onyx.player.playing);
  const before = await playerState();
  await reopen();
  const after = await playerState();
  assert.equal(after.current, ids[3]);
  assert.equal(after.playing, false);
  assert.deepEqual(after.queue, before.queue);
  assert.deepEqual(after.order, before.order);
  assert.equal(after.pos, before.pos);
  assert.equal(await page.textContent('#now-title'), await page.textContent(`#list .row[data-id="${ids[3]}"] .row-title`));
  assert.match(await page.getAttribute(`#list .row[data-id="${ids[3]}"]`, 'class'), /is-current/);
  // Where it stood when paused (the pause lands a moment after the seek), within 2 s, and
  // the bar says so.
  assert.ok(before.time >= 17, `paused after the seek: ${before.time}`);
  await page.waitForFunction((t) => Math.abs(window.__onyx.player.audio.currentTime - t) < 2, before.time);
  const shown = await page.evaluate(() => window.__onyx.player.audio.currentTime);
  assert.equal(await page.textContent('#time-cur'), formatDuration(shown));
  // Play continues there: the first position heard playing is the stored one, not the start.
  await page.evaluate(() => {
    const a = window.__onyx.player.audio;
    a.addEventListener('timeupdate', () => (window.__resumedAt ??= a.paused ? undefined : a.currentTime));
  });
  await page.click('#play-btn');
  await page.waitForFunction(() => window.__onyx.player.playing && window.__resumedAt !== undefined);
  const resumedAt = await page.evaluate(() => window.__resumedAt);
  assert.ok(Math.abs(resumedAt - before.time) < 2, `continued from ${resumedAt}, stored ${before.time}`);
});

test('a shuffled queue comes back in the same order, written while playing and on close', async () => {
  const ids = await rowIds(page);
  await page.click('#shuffle-btn');
  await playAndSeek(ids[5], 9);
  const before = await playerState();
  assert.equal(before.playing, true);
  // No pause: the page's hiding writes the place.
  await reopen();
  const after = await playerState();
  assert.equal(after.current, ids[5]);
  assert.deepEqual(after.order, before.order);
  assert.equal(after.pos, 0);
  await page.waitForFunction((t) => Math.abs(window.__onyx.player.audio.currentTime - t) < 2, before.time);
  // Next follows the restored order.
  await page.click('#next-btn');
  await page.waitForFunction((want) => window.__onyx.player.current?.id === want, before.queue[before.order[1]]);
  await page.click('#shuffle-btn');
});

test('tracks the catalogue no longer lists leave the restored queue; a lost current one restores nothing', async () => {
  const ids = await rowIds(page);
  const last = ids.at(-1);
  await playAndSeek(ids[0], 3);
  await page.click('#play-btn');
  await page.waitForFunction(() => !window.__onyx.player.playing);
  const before = await playerState();
  assert.ok(before.queue.includes(last));

  // The same site, now with fewer tracks.
  const port = stack.site.port;
  await stack.site.stop();
  stack.site = await startDemoSite({ tracks: 8, port, extra: DEFAULT_SITE_ARGS });
  await reopen();
  const kept = await page.evaluate(() => window.__onyx.ui.tracks.map((t) => t.id));
  const after = await playerState();
  if (kept.includes(before.current)) {
    assert.equal(after.current, before.current);
    assert.deepEqual(after.queue, before.queue.filter((id) => kept.includes(id)));
    assert.ok(after.queue.length < before.queue.length, 'the lost tracks are gone from the queue');
  }
  // Now make the current track one that is gone. The record is written from a page of the
  // same origin that is not the player, which would write its own when it goes.
  await page.goto(new URL('no-such-page', stack.player.url).href);
  await page.evaluate((all) => {
    const rec = JSON.parse(localStorage.getItem('onyxplayer.queue'));
    rec.ids = all;
    rec.order = all.map((_, i) => i);
    localStorage.setItem('onyxplayer.queue', JSON.stringify(rec));
    localStorage.setItem('onyxplayer.resume', JSON.stringify({ id: all.at(-1), pos: all.length - 1, position: 4, counted: true }));
  }, before.queue);
  await openPage(stack);
  await page.waitForFunction(() => window.__onyx.started === true);
  assert.ok(!kept.includes(before.queue.at(-1)));
  assert.equal((await playerState()).current, null);
  assert.equal(await page.textContent('#now-title'), 'Kein Song ausgewählt');
  assert.deepEqual(await toasts(page), [], 'nothing is said');
  assert.deepEqual(stack.browser.pageErrors, []);
});

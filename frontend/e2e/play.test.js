// Playing from the list against the real back end: audio, play reports, transport, lyrics.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_SITE_ARGS, startStack, stopStack, openPage, callBridge, rowIds, screenshot, recordToasts, watchElement, watched } from './harness.js';

let stack;
let page;
let library;
const audioRequests = [];

const state = () =>
  page.evaluate(() => {
    const p = window.__onyx.player;
    const a = p.audio;
    return { current: p.current?.id ?? null, playing: p.playing, time: a.currentTime, duration: a.duration, src: a.src, volume: a.volume };
  });

const dblclickRow = (id) => page.dblclick(`#list .row[data-id="${id}"] .row-title`);

async function waitPlaying(id, minTime = 0.3) {
  await page.waitForFunction(
    ([want, t]) => {
      const p = window.__onyx.player;
      return p.current?.id === want && p.playing && p.audio.currentTime > t;
    },
    [id, minTime],
    { timeout: 30_000 },
  );
}

before(async () => {
  // Half-minute tracks leave room to seek in both directions; one large track ("bigtrack")
  // is more than the browser buffers at once, so seeking far into it needs a new range.
  stack = await startStack({ tracks: 12, siteArgs: [...DEFAULT_SITE_ARGS, '--audio-seconds', '30', '--big-mb', '48'] });
  page = stack.page;
  await recordToasts(page);
  page.on('request', (req) => {
    if (req.url().includes('/audio/')) audioRequests.push({ url: req.url(), range: req.headers().range ?? null });
  });
  await openPage(stack);
  library = await callBridge(stack.player, 'LoadLibrary');
});

after(() => stopStack(stack));

test('a double-click plays real audio, reports the play and the pending pill drains', async () => {
  const ids = await rowIds(page);
  const first = library.tracks.find((t) => t.id === ids[0]);
  await watchElement(page, 'plays-pill');
  const before = await page.textContent(`#list .row[data-id="${first.id}"] .row-plays`);

  await dblclickRow(first.id);
  await waitPlaying(first.id);
  const s = await state();
  assert.ok(s.src.endsWith(`/audio/${first.id}`), s.src);
  assert.equal(await page.textContent('#now-title'), first.title);
  assert.equal(await page.textContent('#now-sub'), first.categoryName || 'ONYXVEIL');
  assert.equal(await page.title(), `${first.title} – ONYXVEIL Player`);
  const rowClass = await page.getAttribute(`#list .row[data-id="${first.id}"]`, 'class');
  assert.match(rowClass, /is-current/);
  assert.match(rowClass, /is-playing/);
  assert.equal(await page.isHidden('#play-icon'), true);
  assert.equal(await page.getAttribute('#play-btn', 'title'), 'Pause (Leertaste)');

  // The play is counted: the row's count rises by one and the queue empties again.
  const beforeCount = Number(before.replace(/\./g, ''));
  await page.waitForFunction(
    ([id, n]) => document.querySelector(`#list .row[data-id="${id}"] .row-plays`).textContent.replace(/\./g, '') === String(n),
    [first.id, beforeCount + 1],
  );
  await page.waitForFunction(() => document.getElementById('plays-pill').hidden && (window.__watch['plays-pill'] ?? []).length > 1, null, { timeout: 30_000 });
  const pillStates = await watched(page, 'plays-pill');
  assert.ok(pillStates.some((p) => !p.hidden && p.text === '1 Play wartet'), JSON.stringify(pillStates));
  const status = await callBridge(stack.player, 'PlayStatus');
  assert.equal(status.pending, 0);

  // every audio request of the media element is a ranged one
  assert.ok(audioRequests.length > 0);
  assert.ok(audioRequests.every((r) => r.range && r.range.startsWith('bytes=')), JSON.stringify(audioRequests));
});

test('pause and resume do not report again', async () => {
  const s0 = await callBridge(stack.player, 'PlayStatus');
  await page.click('#play-btn');
  await page.waitForFunction(() => !window.__onyx.player.playing);
  assert.equal(await page.isHidden('#pause-icon'), true);
  await page.keyboard.press('Space');
  await page.waitForFunction(() => window.__onyx.player.playing);
  await page.waitForTimeout(300);
  const s1 = await callBridge(stack.player, 'PlayStatus');
  assert.equal(s1.pending, s0.pending);
  assert.equal(await page.evaluate(() => window.__onyx.player.countedThisStart), true);
});

test('seeking by slider and by arrow keys asks for byte ranges', async () => {
  const big = library.tracks.find((t) => t.id === 'bigtrack');
  assert.ok(big, 'the demo site lists its large track');
  await dblclickRow(big.id);
  await waitPlaying(big.id, 0.2);
  await page.waitForFunction(() => Number.isFinite(window.__onyx.player.audio.duration) && window.__onyx.player.audio.duration > 60);
  const { duration } = await state();
  const requestsBefore = audioRequests.length;
  // Drag to 80 %: input events preview, the change event seeks.
  await page.evaluate(() => {
    const seek = document.getElementById('seek');
    seek.value = '800';
    seek.dispatchEvent(new Event('input', { bubbles: true }));
  });
  assert.equal(await page.evaluate(() => window.__onyx.ui.seeking), true);
  await page.evaluate(() => document.getElementById('seek').dispatchEvent(new Event('change', { bubbles: true })));
  assert.equal(await page.evaluate(() => window.__onyx.ui.seeking), false);
  let s = await state();
  assert.ok(Math.abs(s.time - duration * 0.8) < 1.5, `time ${s.time} of ${duration}`);
  await waitPlaying(big.id, duration * 0.8);
  const ranged = audioRequests.slice(requestsBefore).filter((r) => r.url.endsWith('/audio/bigtrack'));
  assert.ok(
    ranged.some((r) => /^bytes=[1-9]\d*-/.test(r.range ?? '')),
    `a seek past the buffer asks for a later range: ${JSON.stringify(audioRequests)}`,
  );

  // Arrow keys: minus 5 seconds, then plus 5.
  await page.evaluate(() => document.activeElement?.blur());
  const t0 = (await state()).time;
  await page.keyboard.press('ArrowLeft');
  s = await state();
  assert.ok(s.time < t0 - 3.5 && s.time > t0 - 6, `left: ${t0} → ${s.time}`);
  await page.keyboard.press('ArrowRight');
  const s2 = await state();
  assert.ok(s2.time > s.time + 3.5, `right: ${s.time} → ${s2.time}`);
  // The slider follows the position; every audio request of the element names a range.
  await page.waitForFunction(() => Number(document.getElementById('seek').value) > 700);
  const fill = await page.evaluate(() => document.getElementById('seek').style.getPropertyValue('--fill'));
  assert.match(fill, /^\d+(\.\d+)?%$/);
  for (const r of audioRequests) assert.ok(r.range?.startsWith('bytes='), JSON.stringify(r));
});

test('next, previous, shuffle and repeat', async () => {
  const ids = await rowIds(page);
  await dblclickRow(ids[0]);
  await waitPlaying(ids[0], 0.1);
  await page.click('#next-btn');
  await waitPlaying(ids[1], 0.1);
  assert.match(await page.getAttribute(`#list .row[data-id="${ids[1]}"]`, 'class'), /is-current/);
  assert.doesNotMatch(await page.getAttribute(`#list .row[data-id="${ids[0]}"]`, 'class'), /is-current/);
  await page.click('#prev-btn'); // within 3 s: the track before
  await page.waitForFunction((id) => window.__onyx.player.current?.id === id, ids[0]);

  // Only the current row is marked, also after it was filtered out and shown again.
  const marked = () => page.$$eval('#list .row.is-current', (rs) => rs.map((r) => r.dataset.id));
  assert.deepEqual(await marked(), [ids[0]]);
  await page.selectOption('#sort', 'title');
  await page.fill('#search', 'kein-treffer-xyz');
  await page.waitForFunction(() => !document.getElementById('empty').hidden);
  assert.deepEqual(await marked(), []);
  await page.focus('#search');
  await page.keyboard.press('Escape');
  await page.selectOption('#sort', 'newest');
  await page.evaluate(() => window.__onyx.list.allShown());
  assert.deepEqual(await marked(), [ids[0]]);
  await page.waitForFunction((id) => document.querySelector(`#list .row[data-id="${id}"]`).classList.contains('is-playing'), ids[0]);

  await page.click('#shuffle-btn');
  assert.equal(await page.getAttribute('#shuffle-btn', 'title'), 'Zufallswiedergabe: an');
  assert.match(await page.getAttribute('#shuffle-btn', 'class'), /is-on/);
  assert.equal(await page.evaluate(() => localStorage.getItem('onyxplayer.shuffle')), 'true');
  const order = await page.evaluate(() => window.__onyx.player.order.slice());
  assert.equal(order[0], 0);
  assert.deepEqual([...order].sort((a, b) => a - b), ids.map((_, i) => i));
  await page.click('#shuffle-btn');
  assert.equal(await page.getAttribute('#shuffle-btn', 'title'), 'Zufallswiedergabe: aus');

  const titles = [];
  for (let i = 0; i < 3; i += 1) {
    await page.click('#repeat-btn');
    titles.push([await page.getAttribute('#repeat-btn', 'title'), await page.isVisible('#repeat-one')]);
  }
  assert.deepEqual(titles, [
    ['Alle wiederholen', false],
    ['Song wiederholen', true],
    ['Wiederholen: aus', false],
  ]);
  assert.equal(await page.evaluate(() => localStorage.getItem('onyxplayer.repeat')), '"off"');
});

test('the end of a track plays the next one', async () => {
  const ids = await rowIds(page);
  await dblclickRow(ids[2]);
  await page.waitForFunction(() => Number.isFinite(window.__onyx.player.audio.duration));
  await page.evaluate(() => {
    const a = window.__onyx.player.audio;
    a.currentTime = Math.max(0, a.duration - 0.5);
  });
  await waitPlaying(ids[3], 0.1);
});

test('the lyrics panel shows the current song as text', async () => {
  const withMarkup = library.tracks.find((t) => /[<>]/.test(t.lyrics)) ?? library.tracks.find((t) => t.lyrics.trim() !== '');
  assert.ok(withMarkup, 'the demo catalogue has lyrics');
  await dblclickRow(withMarkup.id);
  await page.waitForFunction((id) => window.__onyx.player.current?.id === id, withMarkup.id);
  assert.equal(await page.isHidden('#lyrics'), true);
  const contentWidth = () => page.$eval('main.content', (e) => e.getBoundingClientRect().width);
  const widthBefore = await contentWidth();
  await page.click('#lyrics-btn');
  assert.ok(Math.abs(widthBefore - (await contentWidth()) - 340) < 1.5, 'the lyrics column takes 340px from the content');
  assert.equal(await page.isVisible('#lyrics'), true);
  assert.match(await page.getAttribute('#app', 'class'), /has-lyrics/);
  assert.match(await page.getAttribute('#lyrics-btn', 'class'), /is-on/);
  assert.equal(await page.textContent('#lyrics-title'), withMarkup.title);
  assert.equal(await page.textContent('#lyrics-text'), withMarkup.lyrics.trim());
  assert.equal(await page.$$eval('#lyrics-text *, #lyrics-title *', (n) => n.length), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('onyxplayer.lyricsOpen')), 'true');
  const noLyrics = library.tracks.find((t) => t.lyrics.trim() === '');
  if (noLyrics) {
    await dblclickRow(noLyrics.id);
    await page.waitForFunction(() => document.getElementById('lyrics-text').textContent === 'Für diesen Song sind keine Lyrics hinterlegt.');
  }
  await dblclickRow(withMarkup.id);
  await waitPlaying(withMarkup.id, 0.5);
  await screenshot(page, 'lyrics-open');
  await page.click('#lyrics-close');
  assert.equal(await page.isHidden('#lyrics'), true);
  assert.doesNotMatch(await page.getAttribute('#app', 'class'), /has-lyrics/);
  assert.deepEqual(stack.browser.dialogs, []);
  assert.deepEqual(stack.browser.pageErrors, []);
});

test('volume slider sets and remembers the volume', async () => {
  await page.evaluate(() => {
    const v = document.getElementById('volume');
    v.value = '35';
    v.dispatchEvent(new Event('input', { bubbles: true }));
  });
  assert.equal((await state()).volume, 0.35);
  assert.equal(await page.evaluate(() => localStorage.getItem('onyxplayer.volume')), '0.35');
  await page.reload();
  await openPage(stack);
  assert.equal(await page.inputValue('#volume'), '35');
});

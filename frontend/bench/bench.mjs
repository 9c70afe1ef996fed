// Page benchmark at 10,000 tracks against the real back end and the demo site:
//  - time to render the whole list when no row exists yet (goal: under 150 ms),
//  - a redraw of the list already built, whose rows are kept,
//  - one search keystroke until the list is redrawn, the 120 ms pause not counted (goal: under 100 ms),
//  - the page's memory with all rows in place.
// The first build is printed beside a reference measured in the same page and run: the same
// number of plain rows (seven text cells, no buttons, icons or images), so the ratio shows what
// our rows cost on this machine.
import { readFile, readdir } from 'node:fs/promises';
import { startStack, stopStack, openPage } from '../e2e/harness.js';

const TRACKS = Number(process.env.BENCH_TRACKS || 10_000);
const RUNS = Number(process.env.BENCH_RUNS || 7);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const ms = (x) => `${x.toFixed(1)} ms`;
const mb = (x) => `${(x / 1024 / 1024).toFixed(1)} MB`;

const stack = await startStack({ tracks: TRACKS });
try {
  const { page } = stack;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  // Memory of the page: resident size of this browser's renderer processes (found by their
  // profile folder on the command line), the JS heap, and the DOM size.
  const rendererRss = async () => {
    let kb = 0;
    for (const pid of await readdir('/proc')) {
      if (!/^\d+$/.test(pid)) continue;
      const cmd = await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '');
      if (!cmd.includes('--type=renderer')) continue;
      if (!cmd.includes(stack.browser.profile) && !cmd.includes('--user-data-dir')) continue;
      const status = await readFile(`/proc/${pid}/status`, 'utf8').catch(() => '');
      if (cmd.includes(stack.browser.profile)) kb += Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
    }
    return kb * 1024;
  };
  const memory = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = await page.evaluate(() => performance.memory?.usedJSHeapSize ?? NaN);
    const { nodes } = await cdp.send('Memory.getDOMCounters');
    return { heap, nodes, rss: await rendererRss() };
  };

  // First show the list empty (offline-only, nothing saved yet) for the memory reference.
  await page.addInitScript(() => localStorage.setItem('onyxplayer.offlineOnly', 'true'));
  await openPage(stack, { timeout: 300_000 });
  await page.waitForFunction((n) => window.__onyx.ui.tracks.length === n, TRACKS, { timeout: 120_000 });
  const empty = await memory();
  await page.evaluate(() => {
    localStorage.setItem('onyxplayer.offlineOnly', 'false');
    document.getElementById('offline-only').click();
  });
  await page.waitForFunction((n) => document.querySelectorAll('#list .row').length === n, TRACKS);
  const full = await memory();

  // Waits for the browser to be idle and its garbage collected, so no run pays for an earlier one.
  const settle = async () => {
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    await cdp.send('HeapProfiler.collectGarbage');
  };

  // First build: the list drawn while no row exists yet, as at start-up. Each run first shows an
  // empty library, which drops every row, then the whole library again. Timed through style and
  // layout, and separately until the browser has drawn the next frame.
  const firstBuild = [];
  const firstFrame = [];
  for (let i = 0; i < RUNS; i += 1) {
    await page.evaluate(() => {
      const ctx = window.__onyx;
      window.__benchTracks = ctx.ui.tracks;
      ctx.ui.tracks = [];
      ctx.list.render();
      void document.getElementById('list-wrap').scrollHeight;
    });
    await settle();
    const t = await page.evaluate(async () => {
      const ctx = window.__onyx;
      const wrap = document.getElementById('list-wrap');
      const t0 = performance.now();
      ctx.ui.tracks = window.__benchTracks;
      ctx.list.render();
      void wrap.scrollHeight; // include style and layout
      const t1 = performance.now();
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      return { build: t1 - t0, frame: performance.now() - t0 };
    });
    if ((await page.evaluate(() => document.querySelectorAll('#list .row').length)) !== TRACKS) {
      throw new Error('the first build did not show every track');
    }
    firstBuild.push(t.build);
    firstFrame.push(t.frame);
  }

  // Redraw: the page's own redraw of a list already built (rows are reused), through layout.
  await settle();
  const redraw = await page.evaluate((runs) => {
    const ctx = window.__onyx;
    const wrap = document.getElementById('list-wrap');
    const times = [];
    for (let i = 0; i < runs; i += 1) {
      const t0 = performance.now();
      ctx.list.render();
      void wrap.scrollHeight; // include style and layout
      times.push(performance.now() - t0);
    }
    return times;
  }, RUNS);

  // Reference: the same number of plain rows (seven text cells, no buttons, images or icons),
  // built straight into an empty list like the page's own, with the same row class, so the
  // browser skips the same rows away from view.
  const reference = [];
  for (let i = 0; i < RUNS; i += 1) {
    await page.evaluate(() => document.getElementById('list').replaceChildren());
    await settle();
    reference.push(
      await page.evaluate(() => {
        const list = document.getElementById('list');
        const wrap = document.getElementById('list-wrap');
        const tracks = window.__onyx.ui.tracks;
        const t0 = performance.now();
        const frag = document.createDocumentFragment();
        tracks.forEach((t, n) => {
          const row = document.createElement('div');
          row.className = 'row';
          for (const text of [String(n + 1), '', t.title, t.categoryName, String(t.playCount), String(t.duration), '']) {
            const cell = document.createElement('div');
            cell.textContent = text;
            row.appendChild(cell);
          }
          frag.appendChild(row);
        });
        list.replaceChildren(frag);
        void wrap.scrollHeight;
        return performance.now() - t0;
      }),
    );
  }
  // Give the page its own list back: an empty library drops the rows the page still keeps.
  await page.evaluate(() => {
    const ctx = window.__onyx;
    const tracks = ctx.ui.tracks;
    document.getElementById('list').replaceChildren();
    ctx.ui.tracks = [];
    ctx.list.render();
    ctx.ui.tracks = tracks;
    ctx.list.render();
  });
  await settle();

  // Search: a keystroke until the redrawn list is laid out, minus the 120 ms pause.
  const searches = [];
  for (let i = 0; i < RUNS; i += 1) {
    const letter = 'aeinorst'[i % 8];
    searches.push(
      await page.evaluate(async (q) => {
        const input = document.getElementById('search');
        const list = document.getElementById('list');
        const wrap = document.getElementById('list-wrap');
        let timerFired = 0;
        const done = new Promise((resolve) => {
          new MutationObserver((_, mo) => {
            mo.disconnect();
            void wrap.scrollHeight;
            resolve(performance.now());
          }).observe(list, { childList: true, subtree: true });
        });
        // measure from the moment the debounce timer fires (the pause itself not counted)
        const origSetTimeout = window.setTimeout;
        window.setTimeout = (fn, delay, ...args) =>
          origSetTimeout(() => {
            timerFired = performance.now();
            fn(...args);
          }, delay);
        const t0 = performance.now();
        input.value = q;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        window.setTimeout = origSetTimeout;
        const t1 = await done;
        return { afterPause: t1 - timerFired, total: t1 - t0 };
      }, letter),
    );
    await page.evaluate(() => {
      const input = document.getElementById('search');
      input.value = '';
      window.__onyx.ui.query = '';
      window.__onyx.list.render();
    });
  }

  const first = median(firstBuild);
  const frame = median(firstFrame);
  const r = median(redraw);
  const ref = median(reference);
  const s = median(searches.map((x) => x.afterPause));
  const sTotal = median(searches.map((x) => x.total));
  console.log(`page benchmark, ${TRACKS} tracks, median of ${RUNS} runs`);
  console.log(
    `first build:        ${ms(first)} (goal < 150 ms), ${ms(frame)} until the next frame  ` +
      `reference plain rows ${ms(ref)}  ratio ${(first / ref).toFixed(2)}`,
  );
  console.log(`redraw, rows kept:  ${ms(r)}  ratio to the first build ${(r / first).toFixed(2)}`);
  console.log(`search keystroke:   ${ms(s)} after the pause (goal < 100 ms), ${ms(sTotal)} including the 120 ms pause  ratio to the first build ${(s / first).toFixed(2)}`);
  console.log(
    `memory with rows:   renderer ${mb(full.rss)}, JS heap ${mb(full.heap)}, ${full.nodes} DOM nodes  ` +
      `reference empty list: renderer ${mb(empty.rss)}, JS heap ${mb(empty.heap)}, ${empty.nodes} nodes  ` +
      `rows cost ${mb(full.rss - empty.rss)} resident, ${(full.nodes - empty.nodes) / TRACKS} nodes per row`,
  );
  console.log(`goals: first build ${first < 150 ? 'met' : 'MISSED'}, search ${s < 100 ? 'met' : 'MISSED'}`);
} finally {
  await stopStack(stack);
}

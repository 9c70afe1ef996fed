// Page benchmark at 10,000 tracks against the real back end and the demo site:
//  - time to render the whole list (goal: under 150 ms),
//  - one search keystroke until the list is redrawn, the 120 ms pause not counted (goal: under 100 ms),
//  - the page's memory with all rows in place.
// Each figure is printed beside a reference measured in the same page and run: the same number
// of plain rows (seven text cells, no icons or images), so the ratio shows what our rows cost.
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
  await cdp.send('Performance.enable');
  const metrics = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics: m } = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(m.map((x) => [x.name, x.value]));
  };

  await openPage(stack);
  await page.waitForFunction((n) => window.__onyx.ui.tracks.length === n, TRACKS, { timeout: 120_000 });

  // Render: the page's own redraw, through layout.
  const render = await page.evaluate((runs) => {
    const ctx = window.__onyx;
    const wrap = document.getElementById('list-wrap');
    const times = [];
    for (let i = 0; i < runs; i += 1) {
      const t0 = performance.now();
      ctx.renderList();
      void wrap.scrollHeight; // include style and layout
      times.push(performance.now() - t0);
    }
    return times;
  }, RUNS);

  // Reference: the same number of plain rows, built and laid out in the same list.
  const reference = await page.evaluate((runs) => {
    const list = document.getElementById('list');
    const wrap = document.getElementById('list-wrap');
    const tracks = window.__onyx.ui.tracks;
    const times = [];
    for (let i = 0; i < runs; i += 1) {
      const t0 = performance.now();
      const frag = document.createDocumentFragment();
      for (const t of tracks) {
        const row = document.createElement('div');
        row.className = 'row';
        for (const text of [String(t.order + 1), '', t.title, t.categoryName, String(t.playCount), String(t.duration), '']) {
          const cell = document.createElement('div');
          cell.textContent = text;
          row.appendChild(cell);
        }
        frag.appendChild(row);
      }
      list.replaceChildren(frag);
      void wrap.scrollHeight;
      times.push(performance.now() - t0);
    }
    window.__onyx.renderList();
    return times;
  }, RUNS);

  // Memory with all rows, and with an empty list as the reference.
  const full = await metrics();
  await page.evaluate(() => document.getElementById('list').replaceChildren());
  const empty = await metrics();
  await page.evaluate(() => window.__onyx.renderList());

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
          }).observe(list, { childList: true });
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
      window.__onyx.renderList();
    });
  }

  const r = median(render);
  const ref = median(reference);
  const s = median(searches.map((x) => x.afterPause));
  const sTotal = median(searches.map((x) => x.total));
  console.log(`page benchmark, ${TRACKS} tracks, median of ${RUNS} runs`);
  console.log(`render list:        ${ms(r)} (goal < 150 ms)  reference plain rows ${ms(ref)}  ratio ${(r / ref).toFixed(2)}`);
  console.log(`search keystroke:   ${ms(s)} after the pause (goal < 100 ms), ${ms(sTotal)} including the 120 ms pause  ratio to render ${(s / r).toFixed(2)}`);
  console.log(
    `memory with rows:   JS heap ${mb(full.JSHeapUsedSize)}, ${full.Nodes} DOM nodes  ` +
      `reference empty list: JS heap ${mb(empty.JSHeapUsedSize)}, ${empty.Nodes} nodes  ` +
      `rows cost ${mb(full.JSHeapUsedSize - empty.JSHeapUsedSize)} heap, ${full.Nodes - empty.Nodes} nodes`,
  );
  console.log(`goals: render ${r < 150 ? 'met' : 'MISSED'}, search ${s < 100 ? 'met' : 'MISSED'}`);
} finally {
  await stopStack(stack);
}

// Page benchmark at 10,000 tracks against the real back end and the demo site, in the two
// engines the page runs in: headless Chromium and WebKitGTK (the Linux window's engine,
// through bench/webkit_page.cpp in a window on the display, or on Xvfb when there is none):
//  - time until the whole list is drawn when no row exists yet (goal: under 150 ms),
//  - a redraw of the list already built, whose rows are kept,
//  - one search keystroke until the list is redrawn, the 120 ms pause not counted (goal: under 100 ms),
//  - the page's memory with all rows in place.
// The first build is printed beside a reference measured in the same page and run: the same
// number of plain rows (seven text cells, no buttons, icons or images), so the ratio shows what
// our rows cost on this machine.
import { spawn } from 'node:child_process';
import { access, readFile, readdir } from 'node:fs/promises';
import { constants as fsc } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { BIN_DIR, launchBrowser, requirePrograms, startDemoSite, startPlayer } from '../e2e/harness.js';

const TRACKS = Number(process.env.BENCH_TRACKS || 10_000);
const RUNS = Number(process.env.BENCH_RUNS || 7);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const ms = (x) => `${x.toFixed(1)} ms`;
const mb = (x) => `${(x / 1024 / 1024).toFixed(1)} MB`;


const READY = () =>
  window.__onyx && window.__onyx.ui && !window.__onyx.ui.loading && document.getElementById('net-pill').textContent !== '';

// Resident size of the processes whose command line passes `match`, in bytes.
async function rssOf(match) {
  let kb = 0;
  for (const pid of await readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    const cmd = await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '');
    if (!match(cmd, pid)) continue;
    const status = await readFile(`/proc/${pid}/status`, 'utf8').catch(() => '');
    kb += Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
  }
  return kb * 1024;
}

// One engine as the benchmark uses it: open the page (optionally with the offline-only filter
// stored first), evaluate a function with one argument in it, collect garbage where the engine
// lets us, and measure memory.
async function chromiumEngine(url) {
  const browser = await launchBrowser();
  const { page } = browser;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  return {
    name: 'Chromium',
    async open(offlineOnly) {
      if (offlineOnly) await page.addInitScript(() => localStorage.setItem('onyxplayer.offlineOnly', 'true'));
      await page.goto(url);
      await page.waitForFunction(READY, null, { timeout: 300_000 });
    },
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    collectGarbage: () => cdp.send('HeapProfiler.collectGarbage'),
    async memory() {
      await cdp.send('HeapProfiler.collectGarbage');
      const heap = await page.evaluate(() => performance.memory?.usedJSHeapSize ?? NaN);
      const { nodes } = await cdp.send('Memory.getDOMCounters');
      // This browser's renderer processes, found by their profile folder on the command line.
      const rss = await rssOf((cmd) => cmd.includes('--type=renderer') && cmd.includes(browser.profile));
      return { heap, nodes, rss };
    },
    close: () => browser.close(),
  };
}

async function webkitEngine(url) {
  const harness = path.join(BIN_DIR, 'onyx-webkit-page');
  await access(harness, fsc.X_OK);
  const env = { ...process.env, GTK_A11Y: 'none', NO_AT_BRIDGE: '1' };
  const [file, args] = process.env.DISPLAY ? [harness, [url]] : ['xvfb-run', ['-a', '-s', '-screen 0 1600x1000x24', harness, url]];
  const proc = spawn(file, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const errors = [];
  createInterface({ input: proc.stderr }).on('line', (l) => errors.push(l) > 40 && errors.shift());
  const answers = createInterface({ input: proc.stdout })[Symbol.asyncIterator]();
  const answer = async () => {
    const { value, done } = await answers.next();
    if (done) throw new Error(`onyx-webkit-page ended\n${errors.join('\n')}`);
    const reply = JSON.parse(value);
    if (!reply.ok) throw new Error(`in WebKitGTK: ${reply.error}`);
    return reply.value;
  };
  const send = (cmd) => {
    proc.stdin.write(`${JSON.stringify(cmd)}\n`);
    return answer();
  };
  await answer(); // the first load
  const evaluate = (fn, arg) => send({ op: 'eval', src: fn.toString(), arg: arg ?? null });
  const waitFor = async (fn, arg, timeout) => {
    for (const end = Date.now() + timeout; !(await evaluate(fn, arg)); ) {
      if (Date.now() > end) throw new Error(`WebKitGTK: waited ${timeout} ms for ${fn}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  // The web process of this harness: the one started below its process (under a sandbox).
  const webProcess = async () => {
    const below = new Set([String(proc.pid)]);
    let grew = true;
    const parents = new Map();
    for (const pid of await readdir('/proc')) {
      if (!/^\d+$/.test(pid)) continue;
      const stat = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
      parents.set(pid, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    }
    while (grew) {
      grew = false;
      for (const [pid, ppid] of parents) if (below.has(ppid) && !below.has(pid)) grew = below.add(pid) && true;
    }
    return below;
  };
  return {
    name: 'WebKitGTK',
    async open(offlineOnly) {
      if (offlineOnly) await evaluate(() => localStorage.setItem('onyxplayer.offlineOnly', 'true'));
      await send({ op: 'load', url });
      await waitFor(READY, null, 300_000);
    },
    evaluate,
    collectGarbage: async () => {},
    async memory() {
      const nodes = await evaluate(() => document.getElementsByTagName('*').length);
      const mine = await webProcess();
      const rss = await rssOf((cmd, pid) => mine.has(pid) && cmd.includes('WebKitWebProcess'));
      return { heap: NaN, nodes, rss };
    },
    async close() {
      proc.stdin.end();
      const killer = setTimeout(() => proc.kill('SIGKILL'), 10_000);
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
      clearTimeout(killer);
    },
  };
}

// Every figure of one engine, on the page at `url` with TRACKS tracks.
async function measure(engine) {
  // First show the list empty (offline-only, nothing saved yet) for the memory reference.
  await engine.open(true);
  const poll = async (fn, arg, timeout) => {
    for (const end = Date.now() + timeout; !(await engine.evaluate(fn, arg)); ) {
      if (Date.now() > end) throw new Error(`${engine.name}: waited ${timeout} ms for ${fn}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  await poll((n) => window.__onyx.ui.tracks.length === n, TRACKS, 120_000);
  const empty = await engine.memory();
  await engine.evaluate(() => {
    localStorage.setItem('onyxplayer.offlineOnly', 'false');
    document.getElementById('offline-only').click();
  });
  await poll((n) => document.querySelectorAll('#list .row').length === n, TRACKS, 120_000);
  await engine.evaluate(() => window.__onyx.list.allShown());
  const full = await engine.memory();

  // Waits until every row is drawn, the browser is idle and its garbage collected, so no run
  // pays for an earlier one (and nothing is measured while rows are still being shown).
  const settle = async () => {
    await engine.evaluate(() => window.__onyx.list.allShown());
    await engine.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    await engine.collectGarbage();
  };

  // First build: the list drawn while no row exists yet, as at start-up. Each run first shows an
  // empty library, which drops every row, then the whole library again. Timed until every row is
  // shown and drawn (the list shows new rows a screenful first, the rest over the next frames),
  // and until the first screenful has been through style and layout.
  const firstBuild = [];
  const firstScreen = [];
  for (let i = 0; i < RUNS; i += 1) {
    await engine.evaluate(() => {
      const ctx = window.__onyx;
      window.__benchTracks = ctx.ui.tracks;
      ctx.ui.tracks = [];
      ctx.list.render();
      void document.getElementById('list-wrap').scrollHeight;
    });
    await settle();
    const t = await engine.evaluate(async () => {
      const ctx = window.__onyx;
      const wrap = document.getElementById('list-wrap');
      const t0 = performance.now();
      ctx.ui.tracks = window.__benchTracks;
      ctx.list.render();
      void wrap.scrollHeight; // include style and layout
      const t1 = performance.now();
      await ctx.list.allShown();
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      return { screen: t1 - t0, all: performance.now() - t0 };
    });
    if ((await engine.evaluate(() => document.querySelectorAll('#list .row').length)) !== TRACKS) {
      throw new Error('the first build did not show every track');
    }
    firstBuild.push(t.all);
    firstScreen.push(t.screen);
  }

  // Redraw: the page's own redraw of a list already built (rows are reused), through layout.
  await settle();
  const redraw = await engine.evaluate((runs) => {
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
  // browser skips the same rows away from view; timed until drawn, as the first build.
  const reference = [];
  for (let i = 0; i < RUNS; i += 1) {
    await engine.evaluate(() => document.getElementById('list').replaceChildren());
    await settle();
    reference.push(
      await engine.evaluate(async () => {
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
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        return performance.now() - t0;
      }),
    );
  }
  // Give the page its own list back: an empty library drops the rows the page still keeps.
  await engine.evaluate(() => {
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
      await engine.evaluate(async (q) => {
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
    await engine.evaluate(() => {
      const input = document.getElementById('search');
      input.value = '';
      window.__onyx.ui.query = '';
      window.__onyx.list.render();
    });
  }

  return {
    first: median(firstBuild),
    screen: median(firstScreen),
    redraw: median(redraw),
    reference: median(reference),
    search: median(searches.map((x) => x.afterPause)),
    searchTotal: median(searches.map((x) => x.total)),
    empty,
    full,
  };
}

await requirePrograms();
const site = await startDemoSite({ tracks: TRACKS, extra: ['--uncounted-every', '0'] });
const results = [];
try {
  const player = await startPlayer(site.url);
  try {
    for (const make of [chromiumEngine, webkitEngine]) {
      let engine;
      try {
        engine = await make(player.url);
        results.push({ name: engine.name, ...(await measure(engine)) });
      } catch (err) {
        results.push({ name: make === chromiumEngine ? 'Chromium' : 'WebKitGTK', error: err.message.split('\n')[0] });
      } finally {
        await engine?.close();
      }
    }
  } finally {
    await player.stop();
    await player.removeData();
  }
} finally {
  await site.stop();
}

const col = (text) => String(text).padEnd(36);
const row = (label, f) => console.log(`${label.padEnd(46)}${results.map((r) => col(r.error ? '–' : f(r))).join('')}`);
console.log(`page benchmark, ${TRACKS} tracks, median of ${RUNS} runs`);
console.log(`${''.padEnd(46)}${results.map((r) => col(r.name)).join('')}`);
for (const r of results) if (r.error) console.log(`${r.name}: not measured: ${r.error}`);
row('first build, every row drawn (goal < 150 ms)', (r) => ms(r.first));
row('  first screenful through layout', (r) => ms(r.screen));
row('  reference: plain rows', (r) => ms(r.reference));
row('  ratio to the reference', (r) => (r.first / r.reference).toFixed(2));
row('redraw, rows kept', (r) => `${ms(r.redraw)} (${(r.redraw / r.first).toFixed(2)} of first)`);
row('search keystroke (goal < 100 ms)', (r) => `${ms(r.search)} after the pause`);
row('  including the 120 ms pause', (r) => ms(r.searchTotal));
row('memory with rows: renderer', (r) => `${mb(r.full.rss)} (empty list ${mb(r.empty.rss)})`);
row('  JS heap', (r) => (Number.isNaN(r.full.heap) ? 'not available' : `${mb(r.full.heap)} (empty list ${mb(r.empty.heap)})`));
// Chromium counts every node, WebKitGTK's figure (no such counter there) elements only.
row('  DOM nodes per row (WebKit: elements)', (r) => ((r.full.nodes - r.empty.nodes) / TRACKS).toFixed(1));
row('goals', (r) => `first build ${r.first < 150 ? 'met' : 'MISSED'}, search ${r.search < 100 ? 'met' : 'MISSED'}`);
if (results.some((r) => r.error)) process.exitCode = 1;

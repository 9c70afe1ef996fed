// Page benchmark at 10,000 tracks against the real back end and the demo site, in the two
// engines the page runs in: headless Chromium and WebKitGTK (the Linux window's engine,
// through bench/webkit_page.cpp in a window on the display, or on Xvfb when there is none):
//  - time until the whole list is drawn when no row exists yet (goal: under 150 ms),
//  - a redraw of the list already built, whose rows are kept,
//  - one search keystroke until the list is redrawn, the 120 ms pause not counted (goal: under 100 ms),
//  - the page's memory with all rows in place (goal: the page's own renderer process at most
//    250 MB; every renderer process of the engine is printed beside it),
//  - a sort change until the list is painted with the covers of the rows in view set (goal:
//    at most 250 ms), and back to all rows from a narrowed list by Escape in the search field,
//    "Alle Songs" and the offline-only box (goal: at most 250 ms each),
//  - a scripted scroll that only writes the scroll position, 40 px a frame (goal: 60 fps and
//    no frame over 33 ms),
//  - the longest stretch the page could not answer (one task with its style, layout and
//    paint) during any of the above (goal: none over 100 ms).
// Sort, back to all rows and the scroll are printed beside the same done to plain rows; sort
// and search also beside plain rows whose texts are rewritten in place, no row moved (the
// least a change can do that keeps every row in the document).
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

// In-page helpers, installed after each page load (window.__bench):
//  - painted(): resolves once the list is drawn whole, a frame has been painted, and the rows
//    in view have their cover's source (the thumbnails of the rows in view are part of the
//    painted list a user waits for);
//  - watch(): starts watching how long the page could not answer (a timer chain: a gap in it is
//    one task with the style, layout and paint after it); the function it returns stops it and
//    gives the longest gap;
//  - timed(act): runs act, then waits for painted(); gives the time and the longest gap;
//  - scroll(frames): scrolls the list 40 px in each frame by writing its scroll position only;
//    gives the frame rate, the longest frame and the longest gap.
const INSTALL = () => {
  const wrap = document.getElementById('list-wrap');
  const list = document.getElementById('list');
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const rowsInView = () => {
    const rows = list.getElementsByClassName('row');
    if (rows.length === 0) return [];
    const top = list.getBoundingClientRect().top - wrap.getBoundingClientRect().top + wrap.scrollTop;
    const h = rows[0].getBoundingClientRect().height || 56;
    const first = Math.min(rows.length - 1, Math.max(0, Math.floor((wrap.scrollTop - top) / h)));
    const count = Math.min(Math.ceil(wrap.clientHeight / h) + 1, rows.length - first);
    return Array.from({ length: count }, (_, i) => rows[first + i]);
  };
  const painted = async () => {
    await window.__onyx.list.allShown();
    for (let i = 0; i < 120; i += 1) {
      await frame();
      if (rowsInView().every((row) => row.querySelector('img')?.hasAttribute('src') ?? true)) return;
    }
    throw new Error('the covers of the rows in view were never set');
  };
  const watch = () => {
    const w = { last: performance.now(), worst: 0, on: true };
    const tick = () => {
      const now = performance.now();
      w.worst = Math.max(w.worst, now - w.last);
      w.last = now;
      if (w.on) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    return () => {
      w.on = false;
      return Math.max(w.worst, performance.now() - w.last);
    };
  };
  const timed = async (act) => {
    const stop = watch();
    await frame();
    const t0 = performance.now();
    await act();
    await painted();
    const time = performance.now() - t0;
    return { time, blocked: stop() };
  };
  const scroll = async (frames) => {
    wrap.scrollTop = 0;
    await painted();
    const stop = watch();
    const stamps = [];
    await new Promise((resolve) => {
      const step = (ts) => {
        stamps.push(ts);
        if (stamps.length > frames) return resolve();
        wrap.scrollTop += 40;
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
    const blocked = stop();
    const gaps = stamps.slice(1).map((t, i) => t - stamps[i]);
    wrap.scrollTop = 0;
    await frame();
    return { fps: (1000 * frames) / (stamps[frames] - stamps[0]), worst: Math.max(...gaps), blocked };
  };
  window.__bench = { frame, painted, watch, timed, scroll };
};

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
  // The process that draws the page: the browser names it in the first event of a trace.
  // The browser runs other renderer processes of its own beside it (its own headless page, a
  // spare one), which hold a few hundred MB that do not depend on the page.
  const pageRenderer = async () => {
    const events = [];
    const collect = (e) => events.push(...e.value);
    cdp.on('Tracing.dataCollected', collect);
    const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
    await cdp.send('Tracing.start', { categories: 'disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
    await cdp.send('Tracing.end');
    await done;
    cdp.off('Tracing.dataCollected', collect);
    const frames = events.find((e) => e.name === 'TracingStartedInBrowser')?.args?.data?.frames ?? [];
    const pid = frames.find((f) => !f.parent)?.processId;
    if (!pid) throw new Error("the trace did not name the page's renderer process");
    return String(pid);
  };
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
      const pid = await pageRenderer();
      const rss = await rssOf((_, p) => p === pid);
      // Every renderer process of this browser, found by its profile folder on the command line.
      const allRenderers = await rssOf((cmd) => cmd.includes('--type=renderer') && cmd.includes(browser.profile));
      return { heap, nodes, rss, allRenderers };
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
      return { heap: NaN, nodes, rss, allRenderers: rss };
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
  await engine.evaluate(INSTALL);
  const SCROLL_FRAMES = 240;
  const SCROLL_RUNS = Math.max(1, Math.ceil(RUNS / 2));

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
  // built straight into an empty list like the page's own, with the same row class, in groups
  // of rows as the page's (see list.js), so the browser skips the same rows away from view;
  // timed until drawn, as the first build.
  const groupPlain = () => {
    window.__putPlain = (keys) => {
      const frag = document.createDocumentFragment();
      let group = null;
      for (const k of keys) {
        if (!group || group.childNodes.length === 100) {
          group = document.createElement('div');
          group.className = 'row-group';
          frag.appendChild(group);
        }
        group.appendChild(window.__plainRows[k]);
        group.style.setProperty('--rows', String(group.childNodes.length));
      }
      document.getElementById('list').replaceChildren(frag);
    };
  };
  await engine.evaluate(groupPlain);
  const reference = [];
  for (let i = 0; i < RUNS; i += 1) {
    await engine.evaluate(() => document.getElementById('list').replaceChildren());
    await settle();
    reference.push(
      await engine.evaluate(async () => {
        const wrap = document.getElementById('list-wrap');
        const tracks = window.__onyx.ui.tracks;
        const t0 = performance.now();
        window.__plainRows = tracks.map((t, n) => {
          const row = document.createElement('div');
          row.className = 'row';
          for (const text of [String(n + 1), '', t.title, t.categoryName, String(t.playCount), String(t.duration), '']) {
            const cell = document.createElement('div');
            cell.textContent = text;
            row.appendChild(cell);
          }
          return row;
        });
        window.__putPlain(tracks.keys());
        void wrap.scrollHeight;
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        return performance.now() - t0;
      }),
    );
  }
  // The same changes done to the plain rows: put in title order and back, narrowed to the rows
  // of a search and back to all of them, scrolled.
  const narrow = await engine.evaluate(() => window.__onyx.ui.tracks[0].title.slice(0, 4).toLowerCase());
  const plain = { sort: [], back: [], scroll: [], rewrite: [], search: [] };
  // The least a change of the list can do when it keeps every row in the document and moves
  // none: rewrite in place the texts that differ (title, category, plays, length), and for a
  // narrowed list drop the rows after the last match. Plain rows, timed like the page's.
  await engine.evaluate(() => {
    const put = (cell, text) => {
      if (cell.firstChild) cell.firstChild.data = text;
      else cell.textContent = text;
    };
    // The reference orders: by title, or else as they are (reversed where asked).
    window.__plainKeys = (byTitle, reverse) => {
      const tracks = window.__onyx.ui.tracks;
      const keys = [...tracks.keys()];
      const c = new Intl.Collator('de', { sensitivity: 'base', numeric: true });
      if (byTitle) keys.sort((a, b) => c.compare(tracks[a].title, tracks[b].title) || a - b);
      else if (reverse) keys.reverse();
      return keys;
    };
    window.__rewritePlain = (keys) => {
      const tracks = window.__onyx.ui.tracks;
      const groups = document.getElementById('list').children;
      let n = 0;
      for (const group of groups) {
        for (let row = group.firstElementChild; row; row = row.nextElementSibling, n += 1) {
          if (n >= keys.length) break;
          const t = tracks[keys[n]];
          const cells = row.children;
          put(cells[2], t.title);
          put(cells[3], t.categoryName);
          put(cells[4], String(t.playCount));
          put(cells[5], String(t.duration));
        }
      }
      // a narrowed list: the groups after the last match go, the last one keeps its matches
      const keep = Math.ceil(keys.length / 100);
      for (let g = groups.length - 1; g >= keep; g -= 1) groups[g].remove();
      const last = groups[keep - 1];
      while (last && last.childNodes.length > keys.length - (keep - 1) * 100) last.lastChild.remove();
    };
  });
  for (let i = 0; i < RUNS; i += 1) {
    await settle();
    plain.sort.push(
      await engine.evaluate(
        (byTitle) =>
          window.__bench.timed(() => window.__putPlain(window.__plainKeys(byTitle, false))),
        i % 2 === 0,
      ),
    );
    await engine.evaluate(async (q) => {
      const tracks = window.__onyx.ui.tracks;
      window.__putPlain([...tracks.keys()].filter((k) => `${tracks[k].title} ${tracks[k].categoryName}`.toLowerCase().includes(q)));
      await window.__bench.painted();
    }, narrow);
    await settle();
    plain.back.push(await engine.evaluate(() => window.__bench.timed(() => window.__putPlain(window.__onyx.ui.tracks.keys()))));
  }
  for (let i = 0; i < RUNS; i += 1) {
    await engine.evaluate(() => window.__putPlain(window.__onyx.ui.tracks.keys()));
    await settle();
    plain.rewrite.push(
      await engine.evaluate(
        (byTitle) =>
          window.__bench.timed(() => window.__rewritePlain(window.__plainKeys(byTitle, true))),
        i % 2 === 0,
      ),
    );
    await settle();
    plain.search.push(
      await engine.evaluate(
        (q) =>
          window.__bench.timed(() => {
            const tracks = window.__onyx.ui.tracks;
            window.__rewritePlain([...tracks.keys()].filter((k) => `${tracks[k].title} ${tracks[k].categoryName}`.toLowerCase().includes(q)));
          }),
        'aeinorst'[i % 8],
      ),
    );
  }
  await engine.evaluate(() => window.__putPlain(window.__onyx.ui.tracks.keys()));
  for (let i = 0; i < SCROLL_RUNS; i += 1) {
    await settle();
    plain.scroll.push(await engine.evaluate((f) => window.__bench.scroll(f), SCROLL_FRAMES));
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

  // Search: a keystroke until the redrawn list is painted, minus the 120 ms pause.
  const searches = [];
  for (let i = 0; i < RUNS; i += 1) {
    await settle();
    const letter = 'aeinorst'[i % 8];
    searches.push(
      await engine.evaluate(async (q) => {
        const input = document.getElementById('search');
        const list = document.getElementById('list');
        const stop = window.__bench.watch();
        let timerFired = 0;
        const changed = new Promise((resolve) => {
          new MutationObserver((_, mo) => {
            mo.disconnect();
            resolve();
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
        await changed;
        await window.__bench.painted();
        const t1 = performance.now();
        return { afterPause: t1 - timerFired, total: t1 - t0, blocked: stop() };
      }, letter),
    );
    await engine.evaluate(async () => {
      const input = document.getElementById('search');
      input.value = '';
      window.__onyx.ui.query = '';
      window.__onyx.list.render();
      await window.__bench.painted();
    });
  }

  // Sort changes, one mode after the other, each until painted.
  const MODES = ['title', 'popular', 'category', 'duration', 'newest'];
  const sorts = [];
  for (let i = 0; i < RUNS; i += 1) {
    await settle();
    sorts.push(
      await engine.evaluate(
        (mode) =>
          window.__bench.timed(() => {
            const sel = document.getElementById('sort');
            sel.value = mode;
            sel.dispatchEvent(new Event('change', { bubbles: true }));
          }),
        MODES[i % MODES.length],
      ),
    );
  }
  await engine.evaluate(async () => {
    const sel = document.getElementById('sort');
    sel.value = 'newest';
    sel.dispatchEvent(new Event('change', { bubbles: true }));
    await window.__bench.painted();
  });

  // Back to all rows from a narrowed list: Escape in the search field, "Alle Songs" after a
  // category, the offline-only box switched off (nothing is saved, so it showed no rows).
  const back = { escape: [], category: [], offline: [] };
  for (let i = 0; i < RUNS; i += 1) {
    await engine.evaluate(async (q) => {
      document.getElementById('search').value = q;
      window.__onyx.ui.query = q;
      window.__onyx.list.render();
      await window.__bench.painted();
    }, narrow);
    await settle();
    back.escape.push(
      await engine.evaluate(() =>
        window.__bench.timed(() => {
          const input = document.getElementById('search');
          input.focus();
          input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
        }),
      ),
    );
    await engine.evaluate(async () => {
      document.querySelectorAll('#cat-list .cat')[1].click();
      await window.__bench.painted();
    });
    await settle();
    back.category.push(await engine.evaluate(() => window.__bench.timed(() => document.querySelector('#cat-list .cat').click())));
    await engine.evaluate(async () => {
      document.getElementById('offline-only').click();
      await window.__bench.painted();
    });
    await settle();
    back.offline.push(await engine.evaluate(() => window.__bench.timed(() => document.getElementById('offline-only').click())));
  }
  if ((await engine.evaluate(() => document.querySelectorAll('#list .row').length)) !== TRACKS) {
    throw new Error('back to all rows did not show every track');
  }

  // Scrolling through the list.
  const scrolls = [];
  for (let i = 0; i < SCROLL_RUNS; i += 1) {
    await settle();
    scrolls.push(await engine.evaluate((f) => window.__bench.scroll(f), SCROLL_FRAMES));
  }

  const med = (xs, key) => median(xs.map((x) => x[key]));
  return {
    first: median(firstBuild),
    screen: median(firstScreen),
    redraw: median(redraw),
    reference: median(reference),
    search: median(searches.map((x) => x.afterPause)),
    searchTotal: median(searches.map((x) => x.total)),
    sort: med(sorts, 'time'),
    back: { escape: med(back.escape, 'time'), category: med(back.category, 'time'), offline: med(back.offline, 'time') },
    scroll: { fps: med(scrolls, 'fps'), worst: med(scrolls, 'worst') },
    blocked: {
      sort: med(sorts, 'blocked'),
      back: Math.max(med(back.escape, 'blocked'), med(back.category, 'blocked'), med(back.offline, 'blocked')),
      search: med(searches, 'blocked'),
      scroll: med(scrolls, 'blocked'),
    },
    plain: {
      sort: med(plain.sort, 'time'),
      back: med(plain.back, 'time'),
      rewrite: med(plain.rewrite, 'time'),
      search: med(plain.search, 'time'),
      scroll: { fps: med(plain.scroll, 'fps'), worst: med(plain.scroll, 'worst') },
      blocked: Math.max(med(plain.sort, 'blocked'), med(plain.back, 'blocked'), med(plain.scroll, 'blocked')),
      blockedInPlace: Math.max(med(plain.rewrite, 'blocked'), med(plain.search, 'blocked')),
    },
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
const row = (label, f) => console.log(`${label.padEnd(50)}${results.map((r) => col(r.error ? '–' : f(r))).join('')}`);
const vs = (x, ref) => `${ms(x)} (plain ${ms(ref)}, ${(x / ref).toFixed(2)}x)`;
// The goals. A frame of 60 fps is 16.7 ms; "no frame over 33 ms" allows one missed frame
// (two frame times, 33.3 ms), and 60 fps allows the measured rate a few per cent below 60.
const GOALS = [
  ['first build < 150 ms', (r) => r.first < 150],
  ['sort <= 250 ms', (r) => r.sort <= 250],
  ['back to all <= 250 ms', (r) => Math.max(r.back.escape, r.back.category, r.back.offline) <= 250],
  ['search <= 100 ms', (r) => r.search <= 100],
  ['scroll 60 fps', (r) => r.scroll.fps >= 57],
  ['no frame > 33 ms', (r) => r.scroll.worst <= 1000 / 30 + 0.5],
  ['no long task > 100 ms', (r) => Math.max(...Object.values(r.blocked)) <= 100],
  ['renderer <= 250 MB', (r) => r.full.rss <= 250 * 1024 * 1024],
];
console.log(`page benchmark, ${TRACKS} tracks, median of ${RUNS} runs (scrolling: ${Math.max(1, Math.ceil(RUNS / 2))} runs)`);
console.log(`${''.padEnd(50)}${results.map((r) => col(r.name)).join('')}`);
for (const r of results) if (r.error) console.log(`${r.name}: not measured: ${r.error}`);
row('first build, every row drawn (goal < 150 ms)', (r) => ms(r.first));
row('  first screenful through layout', (r) => ms(r.screen));
row('  reference: plain rows', (r) => ms(r.reference));
row('  ratio to the reference', (r) => (r.first / r.reference).toFixed(2));
row('redraw, rows kept', (r) => `${ms(r.redraw)} (${(r.redraw / r.first).toFixed(2)} of first)`);
row('sort change, to paint (goal <= 250 ms)', (r) => vs(r.sort, r.plain.sort));
row('  plain rows rewritten in place, moving none', (r) => ms(r.plain.rewrite));
row('back to all rows (goal <= 250 ms): Escape', (r) => vs(r.back.escape, r.plain.back));
row('  "Alle Songs"', (r) => ms(r.back.category));
row('  offline-only off', (r) => ms(r.back.offline));
row('search keystroke, to paint (goal <= 100 ms)', (r) => `${ms(r.search)} after the pause`);
row('  including the 120 ms pause', (r) => ms(r.searchTotal));
row('  plain rows narrowed in place, after the pause', (r) => ms(r.plain.search));
row('scroll 40 px/frame (goal 60 fps)', (r) => `${r.scroll.fps.toFixed(1)} fps (plain ${r.plain.scroll.fps.toFixed(1)})`);
row('  longest frame (goal <= 33 ms)', (r) => `${ms(r.scroll.worst)} (plain ${ms(r.plain.scroll.worst)})`);
row('longest task (goal <= 100 ms): sort', (r) => ms(r.blocked.sort));
row('  back to all rows', (r) => ms(r.blocked.back));
row('  search', (r) => ms(r.blocked.search));
row('  scroll', (r) => ms(r.blocked.scroll));
row('  plain rows, any of these', (r) => ms(r.plain.blocked));
row('  plain rows rewritten or narrowed in place', (r) => ms(r.plain.blockedInPlace));
row("page's renderer with rows (goal <= 250 MB)", (r) => `${mb(r.full.rss)} (empty list ${mb(r.empty.rss)})`);
row('  every renderer process of the engine, with rows', (r) => `${mb(r.full.allRenderers)} (empty list ${mb(r.empty.allRenderers)})`);
row('  JS heap', (r) => (Number.isNaN(r.full.heap) ? 'not available' : `${mb(r.full.heap)} (empty list ${mb(r.empty.heap)})`));
// Chromium counts every node, WebKitGTK's figure (no such counter there) elements only.
row('  DOM nodes per row (WebKit: elements)', (r) => ((r.full.nodes - r.empty.nodes) / TRACKS).toFixed(1));
const missed = (r) => GOALS.filter(([, met]) => !met(r)).map(([name]) => name);
for (const r of results) if (!r.error) console.log(`${r.name}: goals missed: ${missed(r).join(', ') || 'none'}`);
if (results.some((r) => r.error || missed(r).length > 0)) process.exitCode = 1;

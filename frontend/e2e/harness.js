// Runs the real programs for browser scenarios: the demo catalogue site, the player in
// browser mode (its own temporary data folders), and headless Chromium driven by Playwright,
// or with ONYX_E2E_ENGINE=webkit, WebKitGTK through the same page calls (webkit.js).
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, rm, access, symlink } from 'node:fs/promises';
import { constants as fsc } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { launchWebKit, WEBKIT_DRIVER } from './webkit.js';

export const FRONTEND_DIR = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
export const BIN_DIR = path.resolve(process.env.ONYX_BIN_DIR || path.join(FRONTEND_DIR, '../build/bin'));
// ONYX_PLAYER_EXE names the Windows build's OnyxPlayer.exe: the scenarios then run it under
// Wine (cmake/wine-run.sh, the build folder's own prefix) in place of the Linux player.
export const WINDOWS_PLAYER = process.env.ONYX_PLAYER_EXE ? path.resolve(process.env.ONYX_PLAYER_EXE) : null;
const WINE_RUN = path.join(FRONTEND_DIR, '../cmake/wine-run.sh');
// Beside the player's build folder, so runs against different build folders keep apart;
// ONYX_SCREENSHOT_DIR puts them elsewhere (./dev test: both Linux engines' under build/).
export const SCREENSHOT_DIR = process.env.ONYX_SCREENSHOT_DIR
  ? path.resolve(process.env.ONYX_SCREENSHOT_DIR)
  : path.resolve(WINDOWS_PLAYER ? path.dirname(WINDOWS_PLAYER) : BIN_DIR, '../screenshots');
export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
// The page's engine: chromium (the default) or webkit (WebKitGTK, on the X display in DISPLAY).
export const ENGINE = process.env.ONYX_E2E_ENGINE || 'chromium';
if (!['chromium', 'webkit'].includes(ENGINE)) throw new Error(`ONYX_E2E_ENGINE must be chromium or webkit, not ${ENGINE}`);
const WEBKIT_BROWSER = path.join(BIN_DIR, 'onyx-webkit-browser');
const START_TIMEOUT_MS = 30_000;

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
];

async function requireExecutable(file, hint) {
  try {
    await access(file, fsc.X_OK);
  } catch {
    throw new Error(`${file} is missing or not executable: ${hint}`);
  }
}

/** Checks for everything the scenarios need; throws with a clear reason when something is missing. */
export async function requirePrograms() {
  const hint = `build the binaries first (./dev build) or point ONYX_BIN_DIR at their folder (now ${BIN_DIR})`;
  await requireExecutable(path.join(BIN_DIR, 'onyx-demo-site'), hint);
  if (WINDOWS_PLAYER) {
    await requireExecutable(WINE_RUN, 'cmake/wine-run.sh is part of the tree');
    await access(WINDOWS_PLAYER, fsc.R_OK).catch(() => {
      throw new Error(`${WINDOWS_PLAYER} is missing: build it with ./dev windows`);
    });
  } else {
    await requireExecutable(path.join(BIN_DIR, 'onyxplayer'), hint);
  }
  if (ENGINE === 'webkit') {
    await requireExecutable(WEBKIT_BROWSER, hint);
    await requireExecutable(WEBKIT_DRIVER, 'install Debian webkit2gtk-driver (./dev setup)');
    if (!process.env.DISPLAY) throw new Error('WebKitGTK needs an X display: run the scenarios through tests/webkit/run.sh');
  } else {
    await requireExecutable(CHROMIUM, 'install Debian chromium (apt-get install chromium)');
  }
}

/** Starts a program that prints one URL line first; resolves with {url, proc, stop, output}. */
function startWithUrl(file, args, env, name) {
  const proc = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  const keep = (line) => {
    output.push(line);
    if (output.length > 400) output.shift();
  };
  createInterface({ input: proc.stderr }).on('line', keep);
  const lines = createInterface({ input: proc.stdout });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} printed no URL within ${START_TIMEOUT_MS} ms\n${output.join('\n')}`)), START_TIMEOUT_MS);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    lines.on('line', keep);
    proc.once('error', (err) => {
      clearTimeout(timer);
      reject(new Error(`${name} could not start: ${err.message}`));
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited early (code ${code}, signal ${signal})\n${output.join('\n')}`));
    });
  });
  const stop = async () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    // Wine turns SIGINT into the console's Ctrl+C, which the Windows program stops on.
    proc.kill(WINDOWS_PLAYER ? 'SIGINT' : 'SIGTERM');
    const killer = setTimeout(() => proc.kill('SIGKILL'), 10_000);
    await exited;
    clearTimeout(killer);
  };
  return url.then(
    (u) => ({ url: u, proc, stop, output, exited }),
    async (err) => {
      await stop();
      throw err;
    },
  );
}

/** The demo catalogue site; `port` 0 takes any free port. */
export async function startDemoSite({ tracks = 40, port = 0, extra = [] } = {}) {
  const site = await startWithUrl(
    path.join(BIN_DIR, 'onyx-demo-site'),
    ['--port', String(port), '--tracks', String(tracks), ...extra],
    process.env,
    'onyx-demo-site',
  );
  if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(site.url)) throw new Error(`unexpected demo site URL line: ${site.url}`);
  site.port = Number(new URL(site.url).port);
  return site;
}

/** The player in browser mode against `siteUrl`, with fresh data folders. */
export async function startPlayer(siteUrl, { dataDir } = {}) {
  const root = dataDir ?? (await mkdtemp(path.join(tmpdir(), 'onyx-e2e-')));
  await mkdir(path.join(root, 'config'), { recursive: true });
  await mkdir(path.join(root, 'cache'), { recursive: true });
  const env = {
    ...process.env,
    ONYX_PLAYER_SITE_URL: siteUrl,
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
  };
  const player = WINDOWS_PLAYER
    ? await startWindowsPlayer(root, env)
    : await startWithUrl(path.join(BIN_DIR, 'onyxplayer'), ['--browser', '--no-open'], env, 'onyxplayer');
  if (!/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/$/.test(player.url)) {
    await player.stop();
    throw new Error(`unexpected page URL line: ${player.url}`);
  }
  player.dataDir = root;
  player.removeData = () => rm(root, { recursive: true, force: true });
  return player;
}

/**
 * OnyxPlayer.exe under Wine with the data folders under root. Wine sets %AppData% and
 * %LocalAppData% from its prefix whatever the environment says, so the prefix's folders for
 * this program are pointed at root's for the run (one player at a time: the scenarios run
 * one after another).
 */
async function startWindowsPlayer(root, env) {
  const prefix = path.resolve(path.dirname(WINDOWS_PLAYER), '../wine');
  env = { ...env, WINEPREFIX: prefix };
  // The prefix is made on first use; --version ends at once.
  await new Promise((resolve, reject) => {
    const p = spawn(WINE_RUN, [WINDOWS_PLAYER, '--version'], { env, stdio: 'ignore' });
    p.once('error', reject);
    p.once('exit', resolve);
  });
  const profile = path.join(prefix, 'drive_c/users', userInfo().username, 'AppData');
  for (const [kind, sub] of [['config', 'Roaming'], ['cache', 'Local']]) {
    const own = path.join(root, kind, 'OnyxPlayer-dev');
    const link = path.join(profile, sub, 'OnyxPlayer-dev');
    await mkdir(own, { recursive: true });
    await mkdir(path.dirname(link), { recursive: true });
    await rm(link, { recursive: true, force: true });
    await symlink(own, link);
  }
  return startWithUrl(WINE_RUN, [WINDOWS_PLAYER, '--browser', '--no-open'], env, 'OnyxPlayer.exe');
}

/** Headless Chromium with a fresh profile; collects page errors so scenarios can assert none. */
export async function launchBrowser({ viewport = { width: 1400, height: 860 } } = {}) {
  if (ENGINE === 'webkit') return launchWebKit({ browserBinary: WEBKIT_BROWSER, viewport });
  const profile = await mkdtemp(path.join(tmpdir(), 'onyx-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  const dialogs = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  return {
    context,
    page,
    profile,
    pageErrors,
    dialogs,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** Everything one scenario needs, started in order and stopped in reverse. */
// Every play is counted by default, so the pending-plays pill drains in the scenarios.
export const DEFAULT_SITE_ARGS = ['--uncounted-every', '0'];

export async function startStack({ tracks = 40, viewport, siteArgs = DEFAULT_SITE_ARGS } = {}) {
  await requirePrograms();
  const cleanups = [];
  const stack = { cleanups, siteArgs };
  try {
    stack.site = await startDemoSite({ tracks, extra: siteArgs });
    cleanups.push(() => stack.site.stop());
    stack.player = await startPlayer(stack.site.url);
    cleanups.push(() => stack.player.removeData());
    cleanups.push(() => stack.player.stop());
    stack.browser = await launchBrowser({ viewport });
    cleanups.push(() => stack.browser.close());
    stack.page = stack.browser.page;
  } catch (err) {
    await stopStack(stack);
    throw err;
  }
  return stack;
}

/** Stops what startStack started; nothing when it never got as far as answering a stack. */
export async function stopStack(stack) {
  if (!stack) return;
  for (const fn of stack.cleanups.splice(0).reverse()) {
    try {
      await fn();
    } catch {
      // keep stopping the rest
    }
  }
}

/**
 * startStack, then the page opened as openPage does; with toasts, the page's toasts are
 * recorded from its first moment.
 */
export async function openStack({ toasts = false, timeout, ...options } = {}) {
  const stack = await startStack(options);
  try {
    if (toasts) await recordToasts(stack.page);
    await openPage(stack, { timeout });
  } catch (err) {
    await stopStack(stack);
    throw err;
  }
  return stack;
}

/** Opens the page and waits until the first library load has ended and every row is drawn. */
export async function openPage(stack, { timeout = 30_000 } = {}) {
  const { page } = stack;
  await page.goto(stack.player.url);
  await page.waitForFunction(() => window.__onyx && window.__onyx.ui && !window.__onyx.ui.loading && document.getElementById('net-pill').textContent !== '', null, { timeout });
  await page.evaluate(() => window.__onyx.list.allShown());
  return page;
}

export async function screenshot(page, name) {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const file = path.join(SCREENSHOT_DIR, ENGINE === 'chromium' ? `${name}.png` : `${name}-${ENGINE}.png`);
  await page.screenshot({ path: file });
  return file;
}

/** The tracks as the page holds them (the back end's LoadLibrary answer). */
export function pageTracks(page) {
  return page.evaluate(() => window.__onyx.ui.tracks.map((t) => ({ ...t })));
}

/** The ids of the list's rows, once the list has drawn every row of its last change. */
export const rowIds = (page) =>
  page.evaluate(async () => {
    await window.__onyx.list.allShown();
    return [...document.querySelectorAll('#list .row')].map((r) => r.dataset.id);
  });

/**
 * Polls `check` (an async function of the test process, for example a bound call) until it
 * answers truthy; the timeout only bounds a failure. Answers what check answered last.
 */
export async function until(check, { timeout = 30_000, what = 'the condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) throw new Error(`${what} did not hold within ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** Calls a bound operation the way the page does, from the test process (independent check). */
export async function callBridge(player, op, ...args) {
  const res = await fetch(new URL(`call/${op}`, player.url), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await res.json();
  if (!body.ok) throw new Error(body.error);
  return body.result;
}

/** Starts recording every text and hidden state an element goes through. */
export function watchElement(page, id) {
  return page.evaluate((elId) => {
    const el = document.getElementById(elId);
    window.__watch ??= {};
    const log = (window.__watch[elId] = [{ text: el.textContent, hidden: el.hasAttribute('hidden') }]);
    new MutationObserver(() => log.push({ text: el.textContent, hidden: el.hasAttribute('hidden') })).observe(el, {
      attributes: true,
      childList: true,
      characterData: true,
      subtree: true,
    });
  }, id);
}

export const watched = (page, id) => page.evaluate((elId) => window.__watch[elId], id);

/** Texts of the toasts shown so far (including ones already gone), recorded from page start. */
export async function recordToasts(page) {
  await page.addInitScript(() => {
    window.__toasts = [];
    const hook = () => {
      const box = document.getElementById('toasts');
      if (!box) return void setTimeout(hook, 5);
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 1) window.__toasts.push({ text: n.textContent, kind: n.classList.contains('toast-error') ? 'error' : 'info' });
      }).observe(box, { childList: true });
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', hook);
    else hook();
  });
}

export const toasts = (page) => page.evaluate(() => window.__toasts.slice());

export async function waitForToast(page, text, timeout = 30_000) {
  await page.waitForFunction((t) => window.__toasts.some((x) => x.text === t), text, { timeout });
}

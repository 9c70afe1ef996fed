// The scenarios' page in WebKitGTK: the part of Playwright's page API they use, over
// WebKitWebDriver (selenium-webdriver) and tests/gtk/webkit_browser.cpp.
//
// WebKitGTK's automation runs scripts, loads pages and takes screenshots, but simulates no
// input in its GTK 4 build: pointer and keys come from the X server instead (xdotool, XTEST),
// as a person's would, into the browser's window on this run's own display. Actions wait the
// way Playwright's do: for the element to be there, visible, steady, enabled and the one
// that receives the pointer, then scroll it into view.
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile, rename } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { Builder, Capabilities } from 'selenium-webdriver';
import remote from 'selenium-webdriver/remote/index.js';
import portprober from 'selenium-webdriver/net/portprober.js';

const run = promisify(execFile);
export const WEBKIT_DRIVER = process.env.WEBKIT_DRIVER_PATH || '/usr/bin/WebKitWebDriver';
const DEFAULT_TIMEOUT_MS = 30_000;

// Runs in every page before its own scripts: the page's errors reach the messages file, and
// the input events that arrived are counted, so an action ends once the page has had it.
const PAGE_HOOK = `(() => {
  const seen = (window.__e2eSeen = { mousedown: 0, mouseup: 0, keyup: 0, wheel: 0, move: null });
  addEventListener('mousedown', () => seen.mousedown++, true);
  addEventListener('mouseup', () => seen.mouseup++, true);
  addEventListener('keyup', () => seen.keyup++, true);
  addEventListener('wheel', () => seen.wheel++, { capture: true, passive: true });
  addEventListener('mousemove', (e) => (seen.move = [Math.round(e.clientX), Math.round(e.clientY)]), true);
  const post = (kind, text) => window.webkit.messageHandlers.e2e.postMessage(JSON.stringify({ kind, text: String(text) }));
  addEventListener('error', (e) => post('pageerror', e.error?.message ?? e.message));
  addEventListener('unhandledrejection', (e) => post('pageerror', e.reason?.message ?? e.reason));
  for (const name of ['alert', 'confirm', 'prompt']) {
    const own = window[name];
    window[name] = function (message, ...rest) {
      post('dialog', message);
      return own.call(this, message, ...rest);
    };
  }
})();`;

// In the page: the elements a selector chain finds. A step is {css} or {role, name, exact}.
const RESOLVE = `(chain) => {
  const accessibleName = (el) => {
    const ids = el.getAttribute('aria-labelledby');
    if (ids) return ids.split(/\\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' ').replace(/\\s+/g, ' ').trim();
    const label = el.getAttribute('aria-label');
    if (label) return label.trim();
    const text = el.textContent.replace(/\\s+/g, ' ').trim();
    return text || (el.getAttribute('title') ?? '').trim();
  };
  const roleOf = (el) => {
    const explicit = el.getAttribute('role');
    if (explicit) return explicit;
    const tag = el.localName;
    if (tag === 'button') return 'button';
    if (tag === 'input' && ['button', 'submit', 'reset'].includes(el.type)) return 'button';
    if (tag === 'a' && el.hasAttribute('href')) return 'link';
    return '';
  };
  const shown = (el) => !el.closest('[aria-hidden="true"]') && el.checkVisibility({ visibilityProperty: true });
  let found = [document];
  for (const step of chain) {
    const next = [];
    for (const scope of found) {
      if (step.css) next.push(...scope.querySelectorAll(step.css));
      else {
        for (const el of scope.querySelectorAll('*')) {
          if (roleOf(el) !== step.role || !shown(el)) continue;
          const name = accessibleName(el);
          if (step.name === undefined || (step.exact ? name === step.name : name.toLowerCase().includes(step.name.toLowerCase()))) next.push(el);
        }
      }
    }
    found = [...new Set(next)];
  }
  return found;
}`;

// Playwright's key names as X keysyms.
const KEYSYMS = {
  ArrowDown: 'Down',
  ArrowUp: 'Up',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  Alt: 'alt',
  Control: 'ctrl',
  Shift: 'shift',
  Meta: 'super',
  Enter: 'Return',
  Escape: 'Escape',
  Space: 'space',
  ' ': 'space',
  Tab: 'Tab',
  Home: 'Home',
  End: 'End',
  PageUp: 'Prior',
  PageDown: 'Next',
  Backspace: 'BackSpace',
  Delete: 'Delete',
};
const keysym = (combo) => combo.split('+').map((k) => KEYSYMS[k] ?? k).join('+');

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
// ONYX_E2E_TRACE=1: every page call and start step on stderr, with the time of day.
const trace = (...what) => {
  if (process.env.ONYX_E2E_TRACE) console.error(new Date().toISOString().slice(11, 23), ...what);
};

class Locator {
  constructor(page, chain, { strict = true } = {}) {
    this.page = page;
    this.chain = chain;
    this.strict = strict;
  }

  locator(css) {
    return new Locator(this.page, [...this.chain, { css }]);
  }

  getByRole(role, { name, exact = false } = {}) {
    return new Locator(this.page, [...this.chain, { role, name, exact }]);
  }

  count() {
    return this.page.script(`return (${RESOLVE})(arguments[0]).length;`, [this.chain]);
  }

  /** Runs fn(element, arg) in the page once the chain finds its element; waits for it. */
  async run(fn, arg, what) {
    return this.page.script(
      `const [chain, strict, arg, timeout, what] = arguments;
       const resolve = ${RESOLVE};
       const fn = (${fn});
       const end = Date.now() + timeout;
       for (;;) {
         const els = resolve(chain);
         if (strict && els.length > 1) throw new Error('strict mode: ' + els.length + ' elements for ' + JSON.stringify(chain));
         if (els.length) return await fn(els[0], arg);
         if (Date.now() > end) throw new Error(what + ': no element for ' + JSON.stringify(chain) + ' within ' + timeout + ' ms');
         await new Promise((r) => setTimeout(r, 20));
       }`,
      [this.chain, this.strict, arg ?? null, DEFAULT_TIMEOUT_MS, what],
    );
  }

  getAttribute(name) {
    return this.run((el, n) => el.getAttribute(n), name, 'getAttribute');
  }

  textContent() {
    return this.run((el) => el.textContent, null, 'textContent');
  }

  inputValue() {
    return this.run((el) => el.value, null, 'inputValue');
  }

  isChecked() {
    return this.run((el) => el.checked, null, 'isChecked');
  }

  isEnabled() {
    return this.run((el) => !(el.disabled || el.closest('[aria-disabled="true"]')), null, 'isEnabled');
  }

  async isDisabled() {
    return !(await this.isEnabled());
  }

  /** Like Playwright: no waiting; false when nothing is found. */
  isVisible() {
    return this.page.script(
      `const [chain] = arguments;
       const el = (${RESOLVE})(chain)[0];
       if (!el) return false;
       const r = el.getBoundingClientRect();
       return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility === 'visible';`,
      [this.chain],
    );
  }

  async isHidden() {
    return !(await this.isVisible());
  }

  focus() {
    return this.run((el) => el.focus(), null, 'focus');
  }

  fill(text) {
    // As Playwright's fill: the value is set and the page hears one input event.
    return this.run(
      (el, t) => {
        el.focus();
        el.value = t;
        el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: t }));
        el.dispatchEvent(new Event('change', { bubbles: true }));
      },
      text,
      'fill',
    );
  }

  selectOption(want) {
    return this.run(
      (el, w) => {
        const options = [...el.options];
        const pick = typeof w === 'string' ? options.find((o) => o.value === w) ?? options.find((o) => o.label === w) : options.find((o) => (w.label !== undefined ? o.label === w.label : o.value === w.value));
        if (!pick) throw new Error(`no option ${JSON.stringify(w)}`);
        el.value = pick.value;
        el.dispatchEvent(new Event('input', { bubbles: true }));
        el.dispatchEvent(new Event('change', { bubbles: true }));
        return [pick.value];
      },
      want,
      'selectOption',
    );
  }

  /**
   * Waits until the element can take the pointer and answers its centre in the window:
   * visible, enabled (for clicks), the same box on two frames, scrolled into view and the
   * one the pointer would hit there.
   */
  async point({ enabled }) {
    const end = Date.now() + DEFAULT_TIMEOUT_MS;
    let last = 'not found';
    for (let attempt = 0; ; attempt += 1) {
      const got = await this.run(
        async (el, [needEnabled, attempt]) => {
          const box = () => el.getBoundingClientRect();
          let r = box();
          if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility !== 'visible') return { wait: 'not visible' };
          if (needEnabled && el.disabled) return { wait: 'disabled' };
          // Into view in every scrolling box around it; when something still covers it, centred.
          el.scrollIntoView(attempt % 2 ? { block: 'center', inline: 'center' } : { block: 'nearest', inline: 'nearest' });
          const s = box();
          await new Promise((f) => requestAnimationFrame(() => requestAnimationFrame(f)));
          r = box();
          if (s.x !== r.x || s.y !== r.y) return { wait: 'moving' };
          const x = r.left + r.width / 2;
          const y = r.top + r.height / 2;
          const hit = document.elementFromPoint(x, y);
          if (!hit || !(hit === el || el.contains(hit))) return { wait: `covered by ${hit?.outerHTML.slice(0, 80)}` };
          return { x: Math.round(x), y: Math.round(y) };
        },
        [enabled, attempt],
        'point',
      );
      if (!got.wait) return got;
      last = got.wait;
      if (Date.now() > end) throw new Error(`${JSON.stringify(this.chain)}: ${last} after ${DEFAULT_TIMEOUT_MS} ms`);
      await pause(20);
    }
  }

  async hover() {
    const { x, y } = await this.point({ enabled: false });
    await this.page.pointerTo(x, y);
  }

  async click({ clickCount = 1 } = {}) {
    const { x, y } = await this.point({ enabled: true });
    await this.page.pointerTo(x, y);
    if (clickCount > 1) {
      // A double-click as a hand makes it: the presses within the desktop's double-click time.
      await this.page.input('mouseup', clickCount, ['click', '--repeat', String(clickCount), '1']);
      return;
    }
    // The release once the page has had the press: sent back to back, WebKitGTK now and then
    // loses the release of a press it is still handling.
    await this.page.input('mousedown', 1, ['mousedown', '1']);
    await this.page.input('mouseup', 1, ['mouseup', '1']);
  }

  dblclick() {
    return this.click({ clickCount: 2 });
  }
}

export class WebKitPage {
  constructor(driver, windowId, scriptsFile) {
    this.driver = driver;
    this.windowId = windowId;
    this.scriptsFile = scriptsFile;
    this.initScripts = [];
    this.mouseAt = null;
    this.keyboard = {
      press: (k) => this.input('keyup', k.split('+').length, ['key', '--clearmodifiers', keysym(k)]),
      type: (t) => this.input('keyup', [...t].length, ['type', '--', t]),
    };
    this.mouse = {
      move: (x, y) => this.pointerTo(x, y),
      // One notch of the wheel a call, in the direction of deltaY.
      wheel: async (dx, dy) => {
        if (dy) await this.input('wheel', 1, ['click', dy < 0 ? '4' : '5']);
        if (dx) await this.input('wheel', 1, ['click', dx < 0 ? '6' : '7']);
      },
    };
  }

  xdo(...args) {
    trace('xdotool', args.join(' '));
    return run('xdotool', args, { timeout: DEFAULT_TIMEOUT_MS });
  }

  /** Sends input through the X server and waits until the page has had `count` more `kind` events. */
  async input(kind, count, xdoArgs) {
    const before = await this.script('return window.__e2eSeen[arguments[0]];', [kind]);
    await this.xdo(...xdoArgs);
    await this.waitForFunction(([k, n]) => window.__e2eSeen[k] >= n, [kind, before + count]).catch(async (err) => {
      const seen = await this.script('return JSON.stringify(window.__e2eSeen);', []).catch((e) => e.message);
      throw new Error(`${err.message}; the page had ${seen} after xdotool ${xdoArgs.join(' ')}`);
    });
  }

  async pointerTo(x, y) {
    // A pointer already there moves nowhere, and the page hears nothing.
    if (this.mouseAt?.x === x && this.mouseAt?.y === y) return;
    await this.xdo('mousemove', '--window', this.windowId, String(x), String(y));
    await this.waitForFunction(([x, y]) => window.__e2eSeen.move?.[0] === x && window.__e2eSeen.move?.[1] === y, [x, y]);
    this.mouseAt = { x, y };
  }

  /** A script body with `arguments`, whose answer (awaited) comes back. */
  async script(body, args) {
    trace('script', body.slice(0, 160).replace(/\s+/g, ' '), JSON.stringify(args).slice(0, 200));
    return this.driver.executeScript(`return (async function () { ${body} }).apply(null, arguments);`, ...args);
  }

  evaluate(fn, arg) {
    return this.script(`return await (${fn})(arguments[0]);`, [arg ?? null]);
  }

  async waitForFunction(fn, arg, { timeout = DEFAULT_TIMEOUT_MS } = {}) {
    return this.script(
      `const [src, arg, timeout] = arguments;
       const fn = (${fn});
       const end = Date.now() + timeout;
       for (;;) {
         const got = await fn(arg);
         if (got) return got;
         if (Date.now() > end) throw new Error('waitForFunction: ' + src.slice(0, 200) + ' did not hold within ' + timeout + ' ms');
         await new Promise((r) => setTimeout(r, 20));
       }`,
      [String(fn), arg ?? null, timeout],
    );
  }

  async addInitScript(fn, arg) {
    this.initScripts.push(typeof fn === 'function' ? `(${fn})(${JSON.stringify(arg ?? null)});` : String(fn.content ?? fn));
    await this.writeScripts();
  }

  async writeScripts() {
    const tmp = `${this.scriptsFile}.new`;
    await writeFile(tmp, [PAGE_HOOK, ...this.initScripts].join('\n'));
    await rename(tmp, this.scriptsFile);
  }

  async goto(url) {
    await this.driver.get(url);
  }

  async reload() {
    await this.driver.navigate().refresh();
  }

  locator(css) {
    return new Locator(this, [{ css }]);
  }

  first(css) {
    return new Locator(this, [{ css }], { strict: false });
  }

  $eval(css, fn, arg) {
    return this.script(
      `const [css, arg] = arguments;
       const el = document.querySelector(css);
       if (!el) throw new Error('no element for ' + css);
       return await (${fn})(el, arg);`,
      [css, arg ?? null],
    );
  }

  $$eval(css, fn, arg) {
    return this.script(`return await (${fn})([...document.querySelectorAll(arguments[0])], arguments[1]);`, [css, arg ?? null]);
  }

  async $(css) {
    return (await this.script('return document.querySelector(arguments[0]) !== null;', [css])) ? { selector: css } : null;
  }

  click(css) {
    return this.first(css).click();
  }
  dblclick(css) {
    return this.first(css).dblclick();
  }
  hover(css) {
    return this.first(css).hover();
  }
  focus(css) {
    return this.first(css).focus();
  }
  fill(css, text) {
    return this.first(css).fill(text);
  }
  selectOption(css, want) {
    return this.first(css).selectOption(want);
  }
  textContent(css) {
    return this.first(css).textContent();
  }
  getAttribute(css, name) {
    return this.first(css).getAttribute(name);
  }
  inputValue(css) {
    return this.first(css).inputValue();
  }
  isChecked(css) {
    return this.first(css).isChecked();
  }
  isEnabled(css) {
    return this.first(css).isEnabled();
  }
  isDisabled(css) {
    return this.first(css).isDisabled();
  }
  isVisible(css) {
    return this.first(css).isVisible();
  }
  isHidden(css) {
    return this.first(css).isHidden();
  }

  /**
   * What the window shows, from the X server, once the page has drawn two frames since its
   * last change: WebKit's own snapshot waits for the page's next frame, and a page at rest
   * draws none.
   */
  async screenshot({ path: file }) {
    await this.script('await new Promise((f) => requestAnimationFrame(() => requestAnimationFrame(f)));', []);
    await run('import', ['-window', this.windowId, `png:${file}`], { timeout: DEFAULT_TIMEOUT_MS });
  }

}

/**
 * WebKitWebDriver with the scenarios' browser on the display in DISPLAY; answers what
 * launchBrowser answers for Chromium.
 */
export async function launchWebKit(options) {
  // Now and then a new session never completes: the browser comes up without its window and
  // the driver waits on it for good. Such a start is ended at its deadline and made afresh.
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await startWebKit(options);
    } catch (err) {
      if (attempt === START_ATTEMPTS) throw err;
      console.error(`WebKitGTK did not start (${err.message}); starting it again`);
    }
  }
}

const START_ATTEMPTS = 3;
// Generous: a start takes a few seconds even on a small, busy machine.
const START_DEADLINE_MS = 30_000;

/**
 * Resolves once `promise` settles or `ms` have passed, whichever comes first; the timer goes
 * with it (a pending one would keep the scenario's process alive for its whole length).
 */
function settled(promise, ms) {
  let timer;
  return Promise.race([
    Promise.resolve(promise).finally(() => clearTimeout(timer)),
    new Promise((resolve) => {
      timer = setTimeout(resolve, ms);
    }),
  ]);
}

/** Resolves as `promise` does, or rejects once `ms` have passed. */
function deadline(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
    }),
  ]);
}

async function startWebKit({ browserBinary, viewport = { width: 1400, height: 860 } }) {
  const dir = await mkdtemp(path.join(tmpdir(), 'onyx-webkit-'));
  const scriptsFile = path.join(dir, 'init.js');
  const messagesFile = path.join(dir, 'messages');
  await writeFile(scriptsFile, PAGE_HOOK);
  await writeFile(messagesFile, '');
  const port = await portprober.findFreePort('127.0.0.1');
  const service = new remote.DriverService(WEBKIT_DRIVER, {
    loopback: true,
    hostname: '127.0.0.1',
    port,
    args: [`--port=${port}`],
    // The browser's own leaks are GTK's and WebKit's, not the scenarios' concern.
    env: { ...process.env, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : ''}detect_leaks=0` },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  let driver;
  let browserPid = 0;
  // The session's end closes the browser; a driver or browser that does not answer in time
  // is ended all the same, so no window outlives its scenario file.
  const stop = async (d) => {
    trace('stopping WebKitWebDriver');
    if (d) await settled(d.quit().catch(() => {}), 10_000);
    await settled(service.kill(), 10_000);
    trace('stopped');
    if (browserPid > 0) {
      try {
        process.kill(browserPid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await rm(dir, { recursive: true, force: true });
  };
  const session = async () => {
    trace('starting WebKitWebDriver');
    const url = await service.start(DEFAULT_TIMEOUT_MS);
    const caps = new Capabilities({
      browserName: 'onyx-webkit-browser',
      'webkitgtk:browserOptions': {
        binary: browserBinary,
        args: ['--init-scripts', scriptsFile, '--messages', messagesFile, '--size', `${viewport.width}x${viewport.height}`],
      },
    });
    driver = await new Builder().usingServer(url).withCapabilities(caps).build();
    await driver.manage().setTimeouts({ script: 10 * 60_000, pageLoad: 60_000 });
    trace('session started');
    // The one window of the browser on this display; keys go to it.
    const { stdout } = await run('xdotool', ['search', '--sync', '--onlyvisible', '--classname', 'onyx-webkit-browser'], { timeout: DEFAULT_TIMEOUT_MS });
    const windowId = stdout.trim().split('\n').at(-1);
    browserPid = Number((await run('xdotool', ['getwindowpid', windowId], { timeout: DEFAULT_TIMEOUT_MS })).stdout.trim());
    await run('xdotool', ['windowfocus', '--sync', windowId], { timeout: DEFAULT_TIMEOUT_MS });
    const page = new WebKitPage(driver, windowId, scriptsFile);
    const messages = (kind) => {
      const lines = readFileSync(messagesFile, 'utf8').split('\n').filter(Boolean);
      return lines.map((l) => JSON.parse(l)).filter((m) => m.kind === kind).map((m) => m.text);
    };
    return {
      page,
      get pageErrors() {
        return messages('pageerror');
      },
      get dialogs() {
        return messages('dialog');
      },
      close: () => stop(driver),
    };
  };
  const started = session();
  started.catch(() => {}); // after a missed deadline its failure is already handled below
  try {
    return await deadline(started, START_DEADLINE_MS, 'starting WebKitWebDriver and the browser');
  } catch (err) {
    await stop(driver);
    throw err;
  }
}


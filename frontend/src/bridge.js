// One way to the back end, whichever host carries the page: the native window's message
// handler (WebKitGTK), the Windows window's web messages (WebView2), or the browser bridge
// (POST calls and Server-Sent Events beside the page).

export const OPERATIONS = [
  'Init', 'LoadLibrary', 'GetCacheStats', 'CacheTrack', 'StartCacheAll',
  'CancelCacheAll', 'ClearCache', 'SetAutoCache', 'RecordPlay', 'OpenTrackPage',
  'GetFavorites', 'SetFavorite', 'RemoveCachedTrack', 'GetCacheLimit', 'SetCacheLimit',
];

function asError(value) {
  if (value instanceof Error) return value;
  if (value && typeof value.message === 'string') return new Error(value.message);
  return new Error(String(value));
}

/**
 * The native window: calls through the message handler, events through window.__onyxEmit.
 * A result arrives as its JSON text (cheaper to carry than the value), nothing as undefined.
 */
export function nativeTransport(win) {
  const handler = win.webkit.messageHandlers.onyx;
  const listeners = new Map();
  win.__onyxEmit = (name, payload) => {
    for (const cb of listeners.get(name) ?? []) cb(payload);
  };
  return {
    kind: 'native',
    async call(op, args) {
      let text;
      try {
        text = await handler.postMessage({ op, args });
      } catch (err) {
        throw asError(err);
      }
      if (text === undefined || text === null) return undefined;
      try {
        return JSON.parse(text);
      } catch {
        throw new Error(`${op}: unexpected answer`);
      }
    },
    subscribe(name, cb) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(cb);
    },
  };
}

/**
 * The Windows window (WebView2): every call is a web message with an id; the window answers
 * with a message carrying the same id, and pushes events as messages naming the event.
 */
export function webviewTransport(win) {
  const channel = win.chrome.webview;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  channel.addEventListener('message', (ev) => {
    const msg = ev.data;
    if (!msg || typeof msg !== 'object') return;
    if (typeof msg.event === 'string') {
      for (const cb of listeners.get(msg.event) ?? []) cb(msg.payload);
      return;
    }
    const call = pending.get(msg.id);
    if (!call) return;
    pending.delete(msg.id);
    if (msg.ok === true) call.resolve(msg.result ?? undefined);
    else call.reject(new Error(typeof msg.error === 'string' ? msg.error : `${call.op}: bad answer`));
  });
  return {
    kind: 'native',
    call(op, args) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { op, resolve, reject });
        try {
          channel.postMessage({ id, op, args });
        } catch (err) {
          pending.delete(id);
          reject(asError(err));
        }
      });
    },
    subscribe(name, cb) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(cb);
    },
  };
}

/** The browser bridge: relative URLs, so the page's own location carries the token. */
export function httpTransport(win) {
  const base = new URL('./', win.location.href);
  let source = null;
  return {
    kind: 'http',
    async call(op, args) {
      const res = await win.fetch(new URL(`call/${encodeURIComponent(op)}`, base), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      let body;
      try {
        body = await res.json();
      } catch {
        throw new Error(`${op}: unexpected answer (HTTP ${res.status})`);
      }
      if (body && body.ok === true) return body.result ?? undefined;
      throw new Error(body && typeof body.error === 'string' ? body.error : `${op}: HTTP ${res.status}`);
    },
    subscribe(name, cb) {
      source ??= new win.EventSource(new URL('events', base));
      source.addEventListener(name, (ev) => {
        let payload;
        try {
          payload = JSON.parse(ev.data);
        } catch {
          return; // a damaged event is dropped, never half-applied
        }
        cb(payload);
      });
    },
  };
}

/** Picks the transport and wraps each operation in a function of the same name. */
export function createBridge(win = globalThis) {
  let transport;
  if (win.webkit?.messageHandlers?.onyx) transport = nativeTransport(win);
  else if (win.chrome?.webview) transport = webviewTransport(win);
  else transport = httpTransport(win);
  const api = { kind: transport.kind, subscribe: (name, cb) => transport.subscribe(name, cb) };
  for (const op of OPERATIONS) {
    api[op] = (...args) => transport.call(op, args);
  }
  return api;
}

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createBridge, OPERATIONS } from '../src/bridge.js';

function httpWindow(answer) {
  const requests = [];
  const sources = [];
  class FakeEventSource {
    constructor(url) {
      this.url = String(url);
      this.listeners = {};
      sources.push(this);
    }
    addEventListener(name, fn) {
      (this.listeners[name] ??= []).push(fn);
    }
    emit(name, data) {
      for (const fn of this.listeners[name] ?? []) fn({ data });
    }
  }
  return {
    requests,
    sources,
    location: { href: 'http://127.0.0.1:4000/0123abcd/' },
    EventSource: FakeEventSource,
    async fetch(url, init) {
      requests.push({ url: String(url), init });
      const { status = 200, body } = answer(String(url), JSON.parse(init.body));
      return {
        status,
        async json() {
          if (typeof body === 'string') throw new SyntaxError('not json');
          return body;
        },
      };
    },
  };
}

test('browser bridge: calls go to call/OPERATION beside the page with a JSON array', async () => {
  const win = httpWindow((url, args) => {
    if (url.endsWith('/Init')) return { body: { ok: true, result: { version: '1.0.0' } } };
    if (url.endsWith('/RecordPlay')) return { body: { ok: false, error: `invalid track id "${args[0]}"` } };
    if (url.endsWith('/ClearCache')) return { body: { ok: true, result: null } };
    if (url.endsWith('/OpenTrackPage')) return { status: 502, body: '<html>bad gateway</html>' };
    return { status: 400, body: { ok: false, error: 'unknown operation' } };
  });
  const api = createBridge(win);
  assert.equal(api.kind, 'http');
  for (const op of OPERATIONS) assert.equal(typeof api[op], 'function', op);

  assert.deepEqual(await api.Init(), { version: '1.0.0' });
  assert.equal(win.requests[0].url, 'http://127.0.0.1:4000/0123abcd/call/Init');
  assert.equal(win.requests[0].init.method, 'POST');
  assert.equal(win.requests[0].init.body, '[]');
  assert.equal(win.requests[0].init.headers['Content-Type'], 'application/json');

  await assert.rejects(api.RecordPlay('ABC'), { message: 'invalid track id "ABC"' });
  assert.equal(win.requests[1].init.body, '["ABC"]');
  assert.equal(await api.ClearCache(), undefined);
  await assert.rejects(api.OpenTrackPage('x'), /OpenTrackPage: unexpected answer \(HTTP 502\)/);
  await assert.rejects(api.SetAutoCache(true), { message: 'unknown operation' });
  assert.equal(win.requests.at(-1).init.body, '[true]');
});

test('browser bridge: events arrive through one event stream, decoded from JSON', () => {
  const win = httpWindow(() => ({ body: { ok: true, result: null } }));
  const api = createBridge(win);
  const got = [];
  api.subscribe('cache:track', (p) => got.push(['track', p]));
  api.subscribe('plays:status', (p) => got.push(['plays', p]));
  assert.equal(win.sources.length, 1);
  assert.equal(win.sources[0].url, 'http://127.0.0.1:4000/0123abcd/events');
  win.sources[0].emit('cache:track', '"0123"'); // an id of digits stays text
  win.sources[0].emit('plays:status', '{"pending":2,"lastError":"","lastSent":"0001-01-01T00:00:00Z"}');
  win.sources[0].emit('plays:status', '{broken');
  assert.deepEqual(got, [
    ['track', '0123'],
    ['plays', { pending: 2, lastError: '', lastSent: '0001-01-01T00:00:00Z' }],
  ]);
});

test('native bridge: message handler calls and __onyxEmit events', async () => {
  const posted = [];
  const win = {
    webkit: {
      messageHandlers: {
        onyx: {
          postMessage(msg) {
            posted.push(msg);
            if (msg.op === 'CacheTrack') return Promise.reject(new Error('not found on server'));
            if (msg.op === 'StartCacheAll') return Promise.reject('download is already running');
            if (msg.op === 'Init') return Promise.resolve('{"version":');
            // Results come as JSON text, nothing as undefined.
            return Promise.resolve(msg.op === 'GetCacheStats' ? '{"tracks":1,"bytes":2,"dir":"/c"}' : undefined);
          },
        },
      },
    },
  };
  const api = createBridge(win);
  assert.equal(api.kind, 'native');
  assert.deepEqual(await api.GetCacheStats(), { tracks: 1, bytes: 2, dir: '/c' });
  await assert.rejects(api.CacheTrack('abc'), { message: 'not found on server' });
  await assert.rejects(api.StartCacheAll(), { message: 'download is already running' });
  assert.equal(await api.ClearCache(), undefined);
  await assert.rejects(api.Init(), { message: 'Init: unexpected answer' });
  assert.deepEqual(posted[1], { op: 'CacheTrack', args: ['abc'] });
  const got = [];
  api.subscribe('cache:progress', (p) => got.push(p));
  api.subscribe('cache:progress', (p) => got.push({ again: p.done }));
  win.__onyxEmit('cache:progress', { done: 1, failed: 0, total: 3, running: true });
  win.__onyxEmit('cache:track', 'abc'); // nobody listens: ignored
  assert.deepEqual(got, [{ done: 1, failed: 0, total: 3, running: true }, { again: 1 }]);
});

test('windows bridge: web messages with ids, answers matched out of order, events by name', async () => {
  const posted = [];
  const listeners = [];
  const win = {
    chrome: {
      webview: {
        postMessage(msg) {
          posted.push(msg);
        },
        addEventListener(name, fn) {
          assert.equal(name, 'message');
          listeners.push(fn);
        },
      },
    },
  };
  const deliver = (data) => listeners.forEach((fn) => fn({ data }));
  const api = createBridge(win);
  assert.equal(api.kind, 'native');
  const stats = api.GetCacheStats();
  const cache = api.CacheTrack('abc');
  const clear = api.ClearCache();
  assert.deepEqual(posted, [
    { id: 1, op: 'GetCacheStats', args: [] },
    { id: 2, op: 'CacheTrack', args: ['abc'] },
    { id: 3, op: 'ClearCache', args: [] },
  ]);
  deliver({ id: 3, ok: true, result: null });
  deliver({ id: 2, ok: false, error: 'not found on server' });
  deliver({ id: 99, ok: true, result: 'nobody asked' }); // unknown id: ignored
  deliver('not an object');
  deliver({ id: 1, ok: true, result: { tracks: 1, bytes: 2, dir: 'C:\\c' } });
  assert.equal(await clear, undefined);
  await assert.rejects(cache, { message: 'not found on server' });
  assert.deepEqual(await stats, { tracks: 1, bytes: 2, dir: 'C:\\c' });
  deliver({ id: 1, ok: true, result: 'late duplicate' }); // already answered: ignored

  const got = [];
  api.subscribe('plays:status', (p) => got.push(p));
  deliver({ event: 'plays:status', payload: { pending: 1, lastError: '', lastSent: '' } });
  deliver({ event: 'cache:track', payload: 'abc' }); // nobody listens: ignored
  assert.deepEqual(got, [{ pending: 1, lastError: '', lastSent: '' }]);
});

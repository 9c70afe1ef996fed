/*
 * Serves, from memory, a two-file page that tests the bridge from the page's side, and reports
 * what it saw through the bridge's own Report call. The module script sends each request to the
 * onyx message handler as an { op, args } object. It checks echoes, rejections, malformed calls,
 * two calls running at once, events delivered through window.__onyxEmit, and cover and audio
 * loaded from the media server. It also checks the media session, that inline scripts are blocked,
 * OpenURL and localStorage. FindTestPageAsset maps a request path to one of the two entries, or to
 * nullptr.
 */
#include "test_page.hpp"

#include <array>

namespace onyx::testing {

namespace {

// The page's only script is the external test.js, so the later check that an appended inline
// script does not run tests the page's policy and not the page itself.
constexpr std::string_view kIndex = R"HTML(<!doctype html>
<html lang="de">
<head>
  <meta charset="utf-8">
  <title>ONYXVEIL Player</title>
  <script type="module" src="test.js"></script>
</head>
<body style="background:#050302;color:#f4e9dc;font-family:sans-serif">
  <h1 id="status">Brückentest läuft …</h1>
  <pre id="out"></pre>
</body>
</html>
)HTML";

// Each check only pushes onto failures, so one failed step never stops the later ones. If run
// rejects, the catch turns that into an "uncaught" entry, and Report is still sent with the
// failures and whatever run returned. run returns the probe value read before it writes 'seen':
// null on a first load, 'seen' on a later load if localStorage was kept.
constexpr std::string_view kScript = R"JS(
const handler = window.webkit.messageHandlers.onyx;
// Results arrive as JSON text, nothing as undefined.
const call = (op, ...args) => handler.postMessage({ op, args }).then((r) => (r === undefined ? r : JSON.parse(r)));
const failures = [];
const check = (name, ok, detail) => { if (!ok) failures.push(`${name}: ${detail}`); };
// Member order is not kept on the way from the back end (WebKit rebuilds the objects), and
// nothing may depend on it; everything else must arrive exactly.
const canon = (v) => Array.isArray(v) ? v.map(canon)
  : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, canon(v[k])])) : v;
const same = (a, b) => JSON.stringify(canon(a)) === JSON.stringify(canon(b));

const events = [];
let eventWaiter = null;
window.__onyxEmit = (name, payload) => {
  events.push([name, payload]);
  if (eventWaiter && events.length >= eventWaiter.n) eventWaiter.resolve(true);
};
const eventsArrived = (n, ms) => new Promise((resolve) => {
  if (events.length >= n) return resolve(true);
  eventWaiter = { n, resolve };
  setTimeout(() => resolve(false), ms);
});
const settle = (p) => p.then((value) => ({ value }), (e) => ({ error: e instanceof Error ? e.message : `not an Error: ${e}` }));
const loaded = (el, okEvent, ms) => new Promise((resolve) => {
  el.addEventListener(okEvent, () => resolve(true), { once: true });
  el.addEventListener('error', () => resolve(false), { once: true });
  setTimeout(() => resolve(false), ms);
});

async function run() {
  const init = await call('Init');
  check('Init', init && init.version === '1.0.0' && init.startupError === '', JSON.stringify(init));
  const media = init.mediaBaseURL;

  const sent = { text: 'Grüße – "zitiert" \\ </script> \u2028 ✓', big: 12345678901, half: 0.5, list: [1, null, true], nested: { a: [] } };
  const echo = await settle(call('Echo', sent, 2));
  check('Echo', same(echo.value, [sent, 2]), JSON.stringify(echo));

  const fail = await settle(call('Fail', 'Datei fehlt: "x"'));
  check('rejection', fail.error === 'Datei fehlt: "x"', JSON.stringify(fail));
  const unknown = await settle(call('Nope'));
  check('unknown op', unknown.error === 'unknown operation "Nope"', JSON.stringify(unknown));
  for (const bad of ['just text', { op: 5 }, { op: 'Echo', args: 'x' }, null]) {
    const r = await settle(handler.postMessage(bad));
    check('malformed ' + JSON.stringify(bad), typeof r.error === 'string' && r.error.startsWith('bad call'), JSON.stringify(r));
  }
  const broken = await settle(call('BrokenResult'));
  check('a result that is not JSON', broken.error === 'BrokenResult: result is not valid JSON', JSON.stringify(broken));
  const nothing = await settle(call('Nothing'));
  check('no result', 'value' in nothing && nothing.value === undefined, JSON.stringify(nothing));

  // Wait only returns once Release has run: the two calls must run at the same time.
  const waiting = settle(call('Wait'));
  await call('Release');
  const waited = await waiting;
  check('concurrent calls', waited.value === 'released', JSON.stringify(waited));

  // An undecodable payload is dropped; emitted first, it would arrive first.
  await call('Emit', 'bad', '{nope', 1);
  await call('Emit', 'cache:track', '"t1"', 3);
  await call('Emit', 'plays:status', '{"pending":2,"lastError":"","lastSent":"0001-01-01T00:00:00Z"}', 1);
  const arrived = await eventsArrived(4, 20000);
  const want = [['cache:track', 't1'], ['cache:track', 't1'], ['cache:track', 't1'],
                ['plays:status', { pending: 2, lastError: '', lastSent: '0001-01-01T00:00:00Z' }]];
  check('events', arrived && same(events, want), JSON.stringify(events));

  const img = new Image();
  const imgOK = loaded(img, 'load', 20000);
  img.src = `${media}/cover/t1`;
  check('cover from the media server', (await imgOK) && img.naturalWidth > 0, img.src);
  // What the player tells the desktop's media controls while a song plays.
  navigator.mediaSession.metadata = new MediaMetadata({
    title: 'Aschenglut', artist: 'ONYXVEIL', album: 'Ambient',
    artwork: [{ src: `${media}/cover/t1`, sizes: '256x256', type: 'image/svg+xml' }],
  });
  for (const action of ['play', 'pause', 'previoustrack', 'nexttrack']) {
    navigator.mediaSession.setActionHandler(action, () => {});
  }
  const audio = new Audio();
  const audioOK = loaded(audio, 'playing', 30000);
  audio.src = `${media}/audio/t1`;
  audio.loop = true;
  audio.play().catch((e) => failures.push(`audio.play: ${e}`));
  check('audio from the media server', await audioOK, audio.src);
  const mpris = await settle(call('Mpris'));
  check('media controls (MPRIS)', mpris.value && mpris.value.title === 'Aschenglut', JSON.stringify(mpris));
  audio.pause();

  window.__inline = false;
  const s = document.createElement('script');
  s.textContent = 'window.__inline = true;';
  document.head.append(s);
  check('inline script blocked', window.__inline === false, 'an inline script ran');
  check('secure context', window.isSecureContext, 'not a secure context');
  check('media session', 'mediaSession' in navigator, 'navigator.mediaSession missing');

  const opened = await settle(call('OpenURL', 'http://127.0.0.1:9/track/a%20b%2Fc'));
  check('OpenURL', 'value' in opened, JSON.stringify(opened));
  await call('OpenURL', 'file:///etc/passwd');

  const storage = localStorage.getItem('onyxplayer.probe');
  localStorage.setItem('onyxplayer.probe', 'seen');
  return { storage };
}

run()
  .catch((e) => { failures.push(`uncaught: ${e && e.stack || e}`); return {}; })
  .then(async (extra) => {
    document.getElementById('status').textContent = failures.length ? 'Fehler' : 'Alles gut';
    document.getElementById('out').textContent = failures.join('\n');
    await call('Report', { failures, ...extra });
  });
)JS";

// Each entry holds a path, a content type and a body that views the constants above, which live
// for the whole program. Both types name utf-8 because the texts hold non-ASCII characters such as
// ü, … and ✓.
const std::array<shell::Asset, 2> kAssets = {{
    {"index.html", "text/html; charset=utf-8", kIndex},
    {"test.js", "text/javascript; charset=utf-8", kScript},
}};

}  // namespace

// Searches the two entries in order and returns a pointer into the static array, which stays
// valid, or nullptr when no path matches. The match is exact: "test.js" is found, while "/test.js"
// and "x" give nullptr.
const shell::Asset* FindTestPageAsset(std::string_view path) {
  // An empty path, the page's root, stands for index.html.
  if (path.empty()) path = "index.html";
  for (const auto& a : kAssets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace onyx::testing

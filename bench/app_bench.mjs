// Whole back end, end to end, in browser mode against the demo site:
//  - LoadLibrary of N tracks over the bridge (fetch, snapshot, prune, view, JSON answer)
//    against the curl command fetching the same pages with keep-alive, in the same run.
//    The bound call is made by the curl command too, so both sides are timed the same way:
//    one curl process, until the last byte has arrived, its output dropped. (Node's own HTTP client needs some
//    40 ms more to take in a 5 MB answer; that is printed apart, with its JSON decoding.)
//  - the back end's resident memory after that load;
//  - time from process start to Init answering ready, with an empty cache, beside the time
//    the same binary takes to start, load its libraries and exit (--version), in the same run;
//  - LoadLibrary of N tracks in pages of 50 against the demo site answering each request
//    after 20 ms, where the site's latency, not our work, sets the time; beside it curl
//    fetching the same pages 8 at a time, as the load does;
//  - the connections each load opened to the site (the site counts what it accepts), for a
//    first load and for a second one right after it, which should reuse them.
// Exit status 1 when a goal is missed.
// Usage: node bench/app_bench.mjs BIN_DIR [tracks]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const bin = process.argv[2] || 'build-release/bin';
const tracks = Number(process.argv[3] || 10000);
const pageSize = 100;
const runs = 7;
const latencyMs = 20;
const latencyPageSize = 50;
const goals = { ratio: 2.5, rssMB: 60, readyMs: 100, latencyRatio: 1.25, connections: 8 };

function firstLine(child) {
  return new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    rl.once('line', (l) => resolve(l.trim()));
    child.once('exit', (c) => reject(new Error(`exited ${c} before printing its URL`)));
  });
}

async function callRaw(pageURL, op, args = []) {
  const r = await fetch(new URL(`call/${op}`, pageURL), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  return r.text();
}

async function call(pageURL, op, args = []) {
  return JSON.parse(await callRaw(pageURL, op, args));
}

// Connections the site has accepted so far, this question's own left out (curl opens one).
function accepted(siteURL) {
  return JSON.parse(execFileSync('curl', ['-s', '-f', `${siteURL}/demo/connections`]).toString()).accepted - 1;
}

// LoadLibrary called by curl, which drops the answer as the curl reference drops the
// pages: the answer's length in bytes.
function curlLoad(pageURL) {
  return Number(execFileSync('curl', ['-s', '-f', '-o', '/dev/null', '-w', '%{size_download}', '-X', 'POST',
    '-H', 'Content-Type: application/json', '-H', `Origin: ${new URL(pageURL).origin}`, '--data', '[]',
    new URL('call/LoadLibrary', pageURL).href]).toString());
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function startPlayer(siteURL) {
  const data = mkdtempSync(join(tmpdir(), 'onyx-bench-'));
  const env = { ...process.env, ONYX_PLAYER_SITE_URL: siteURL, XDG_CONFIG_HOME: join(data, 'config'), XDG_CACHE_HOME: join(data, 'cache') };
  const t0 = performance.now();
  const child = spawn(join(bin, 'onyxplayer'), ['--browser', '--no-open'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const pageURL = await firstLine(child);
  for (;;) {
    const r = await call(pageURL, 'Init');
    if (r.ok && r.result.startupError === '') break;
    if (r.ok && r.result.startupError !== 'app is still starting') throw new Error(r.result.startupError);
  }
  const readyMs = performance.now() - t0;
  return { child, pageURL, data, readyMs };
}

async function stop(p) {
  const done = new Promise((r) => p.child.once('exit', r));
  p.child.kill('SIGTERM');
  await done;
  rmSync(p.data, { recursive: true, force: true });
}

const site = spawn(join(bin, 'onyx-demo-site'), ['--port', '0', '--tracks', String(tracks), '--page-size', String(pageSize)], { stdio: ['ignore', 'pipe', 'ignore'] });
const siteURL = await firstLine(site);
const pages = Math.ceil(tracks / pageSize);
const urls = [];
for (let i = 1; i <= pages; i++) urls.push(`${siteURL}/api/tracks?sort=newest&page=${i}`);

const curlMs = [], loadMs = [], nodeMs = [], readyMs = [], versionMs = [], loadConns = [];
let rssKB = 0, anonKB = 0;
for (let i = 0; i < runs; i++) {
  let t = performance.now();
  execFileSync('curl', ['-s', '--compressed', ...urls.flatMap((u) => ['-o', '/dev/null', u])]);
  curlMs.push(performance.now() - t);

  t = performance.now();
  execFileSync(join(bin, 'onyxplayer'), ['--version']);
  versionMs.push(performance.now() - t);

  const p = await startPlayer(siteURL);
  readyMs.push(p.readyMs);
  // Like the reference, the timed call's client drops what it receives; the next call's
  // answer, which has exactly the same length, is the one checked.
  const before = accepted(siteURL);
  t = performance.now();
  const size = curlLoad(p.pageURL);
  loadMs.push(performance.now() - t);
  loadConns.push(accepted(siteURL) - before - 1);
  t = performance.now();
  const text = await callRaw(p.pageURL, 'LoadLibrary');
  const lib = JSON.parse(text);
  nodeMs.push(performance.now() - t);
  if (!lib.ok || !lib.result.online || lib.result.tracks.length !== tracks) throw new Error('load failed: ' + JSON.stringify(lib).slice(0, 200));
  if (size !== Buffer.byteLength(text)) throw new Error(`the timed answer had ${size} bytes, the checked one ${Buffer.byteLength(text)}`);
  const status = readFileSync(`/proc/${p.child.pid}/status`, 'utf8');
  rssKB = Math.max(rssKB, Number(/VmRSS:\s+(\d+)/.exec(status)[1]));
  anonKB = Math.max(anonKB, Number(/RssAnon:\s+(\d+)/.exec(status)[1]));
  await stop(p);
}
site.kill('SIGTERM');

// The same load against a site with latency: what a user waits for.
const slow = spawn(join(bin, 'onyx-demo-site'), ['--port', '0', '--tracks', String(tracks), '--page-size', String(latencyPageSize), '--latency-ms', String(latencyMs)], { stdio: ['ignore', 'pipe', 'ignore'] });
const slowURL = await firstLine(slow);
const slowPages = Math.ceil(tracks / latencyPageSize);
const slowURLs = [];
for (let i = 1; i <= slowPages; i++) slowURLs.push(`${slowURL}/api/tracks?sort=newest&page=${i}`);
const latencyLoadMs = [], latencyCurlMs = [], firstConns = [], secondConns = [];
for (let i = 0; i < 3; i++) {
  let t = performance.now();
  execFileSync('curl', ['-s', '--compressed', '--parallel', '--parallel-max', '8', ...slowURLs.flatMap((u) => ['-o', '/dev/null', u])], { stdio: 'ignore' });
  latencyCurlMs.push(performance.now() - t);
  const p = await startPlayer(slowURL);
  let before = accepted(slowURL);
  // Timed as on loopback: called by curl; the second load's answer, of the same length,
  // is the one checked.
  t = performance.now();
  const size = curlLoad(p.pageURL);
  latencyLoadMs.push(performance.now() - t);
  const mid = accepted(slowURL);
  firstConns.push(mid - before - 1);
  const text = await callRaw(p.pageURL, 'LoadLibrary');
  const again = JSON.parse(text);
  if (!again.ok || !again.result.online || again.result.tracks.length !== tracks) throw new Error('load failed: ' + text.slice(0, 200));
  if (size !== Buffer.byteLength(text)) throw new Error(`the timed answer had ${size} bytes, the checked one ${Buffer.byteLength(text)}`);
  secondConns.push(accepted(slowURL) - mid - 1);
  await stop(p);
}
slow.kill('SIGTERM');

const c = median(curlMs), l = median(loadMs);
console.log(`LoadLibrary ${tracks} tracks via bridge, called by curl: ${l.toFixed(1)} ms (median of ${runs}); called from node with fetch() and JSON.parse: ${median(nodeMs).toFixed(1)} ms`);
console.log(`curl, same ${pages} pages, one process, keep-alive: ${c.toFixed(1)} ms`);
const verdict = (ok) => (ok ? 'ok' : 'FAILED');
const ratio = l / c, rssMB = rssKB / 1024, ready = median(readyMs), slowLoad = median(latencyLoadMs);
console.log(`ratio LoadLibrary/curl: ${ratio.toFixed(2)} (goal <= ${goals.ratio}) ${verdict(ratio <= goals.ratio)}`);
console.log(`back-end resident memory after the load: ${rssMB.toFixed(1)} MB in all, ${(anonKB / 1024).toFixed(1)} MB of it the process's own (anonymous) pages, the rest mapped library files (goal < ${goals.rssMB} MB) ${verdict(rssMB < goals.rssMB)}`);
console.log(`process start to Init ready (empty cache): ${ready.toFixed(1)} ms median, ${Math.max(...readyMs).toFixed(1)} ms max; the same binary's start and exit (--version): ${median(versionMs).toFixed(1)} ms (goal < ${goals.readyMs} ms) ${verdict(ready < goals.readyMs)}`);
const slowCurl = median(latencyCurlMs), slowRatio = slowLoad / slowCurl;
console.log(`LoadLibrary ${tracks} tracks in pages of ${latencyPageSize}, site latency ${latencyMs} ms: ${slowLoad.toFixed(0)} ms median of ${latencyLoadMs.length}; curl, same ${slowPages} pages, 8 at a time: ${slowCurl.toFixed(0)} ms`);
console.log(`ratio LoadLibrary/curl at ${latencyMs} ms latency: ${slowRatio.toFixed(2)} (goal <= ${goals.latencyRatio}) ${verdict(slowRatio <= goals.latencyRatio)}`);
const conns = Math.max(median(loadConns), median(firstConns));
console.log(`connections opened to the site by a load: ${median(loadConns)} on loopback (${pages} pages), ${median(firstConns)} at ${latencyMs} ms latency (${slowPages} pages), then ${median(secondConns)} more by a second load right after (medians; goal <= ${goals.connections} a load) ${verdict(conns <= goals.connections)}`);
if (!(ratio <= goals.ratio && rssMB < goals.rssMB && ready < goals.readyMs && slowRatio <= goals.latencyRatio && conns <= goals.connections)) process.exitCode = 1;

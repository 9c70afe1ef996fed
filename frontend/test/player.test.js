import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Player } from '../src/player.js';

/** Enough of an audio element for the player: state, listeners, and hooks to fire events. */
class FakeAudio {
  constructor() {
    this.listeners = new Map();
    this.src = '';
    this.paused = true;
    this.ended = false;
    this.currentTime = 0;
    this.duration = NaN;
    this.volume = 1;
    this.playbackRate = 1;
    this.preload = '';
    this.playCalls = 0;
    this.playResult = () => Promise.resolve();
  }
  addEventListener(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, []);
    this.listeners.get(name).push(fn);
  }
  fire(name) {
    for (const fn of this.listeners.get(name) ?? []) fn();
  }
  play() {
    this.playCalls += 1;
    this.paused = false;
    this.ended = false;
    return this.playResult();
  }
  pause() {
    this.paused = true;
  }
  /** Simulates the media pipeline starting audio. */
  start(duration = 180) {
    this.duration = duration;
    this.fire('playing');
  }
  finish() {
    this.ended = true;
    this.paused = true;
    this.fire('ended');
  }
}

/** Seeded LCG so shuffles are repeatable. */
function seeded(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function makeTracks(n) {
  return Array.from({ length: n }, (_, i) => ({ id: `t${i}`, title: `Song ${i}`, categoryName: '', cached: false, order: i, playCount: 0 }));
}

function setup({ online = true, shuffle = false, repeat = 'off', seed = 1, recordPlay, checkSiteDropped } = {}) {
  const audio = new FakeAudio();
  const log = { errors: [], warns: [], toasts: [], counted: [], reports: [], changes: 0, times: [] };
  const timers = [];
  const state = { online };
  const hooks = {
    isPlayable: (t) => state.online || t.cached,
    mediaUrl: (t) => `http://media/audio/${t.id}`,
    coverUrl: (t) => `http://media/cover/${t.id}`,
    onChange: () => {
      log.changes += 1;
    },
    onTime: (p, d) => log.times.push([p, d]),
    onPlayCounted: (t) => log.counted.push(t.id),
    onError: (text) => log.toasts.push(text),
  };
  if (checkSiteDropped) hooks.checkSiteDropped = () => checkSiteDropped(state);
  const sessionActions = {};
  const mediaSession = {
    metadata: null,
    positions: [],
    setActionHandler(name, fn) {
      sessionActions[name] = fn;
    },
    setPositionState(s) {
      this.positions.push(s);
    },
  };
  const player = new Player(hooks, {
    audio,
    random: seeded(seed),
    recordPlay:
      recordPlay ??
      ((id) => {
        log.reports.push(id);
        return Promise.resolve();
      }),
    setTimeout: (fn, ms) => {
      const t = { fn, ms, cancelled: false };
      timers.push(t);
      return t;
    },
    clearTimeout: (t) => {
      if (t) t.cancelled = true;
    },
    console: { warn: (...a) => log.warns.push(a), error: (...a) => log.errors.push(a) },
    mediaSession,
    MediaMetadata: class {
      constructor(init) {
        Object.assign(this, init);
      }
    },
    shuffle,
    repeat,
  });
  const current = () => player.current?.id ?? null;
  const runTimers = () => {
    const due = timers.splice(0).filter((t) => !t.cancelled);
    for (const t of due) t.fn();
    return due.length;
  };
  const flush = () => new Promise((r) => setImmediate(r));
  return { player, audio, log, state, current, runTimers, timers, flush, mediaSession, sessionActions };
}

test('without shuffle the queue plays in list order from the chosen track', () => {
  const { player, audio, current } = setup();
  const list = makeTracks(4);
  player.playFrom(list, list[1]);
  assert.equal(current(), 't1');
  assert.equal(audio.src, 'http://media/audio/t1');
  assert.equal(audio.preload, 'auto');
  const seen = [current()];
  for (let i = 0; i < 2; i += 1) {
    audio.finish();
    seen.push(current());
  }
  assert.deepEqual(seen, ['t1', 't2', 't3']);
  // the end of the last track stops and rewinds; it stays current
  audio.currentTime = 170;
  audio.finish();
  assert.equal(current(), 't3');
  assert.equal(audio.paused, true);
  assert.equal(audio.currentTime, 0);
});

test('playFrom with a track that is not in the list does nothing', () => {
  const { player, current } = setup();
  player.playFrom(makeTracks(3), { id: 'nope' });
  assert.equal(current(), null);
  assert.equal(player.pos, -1);
});

test('shuffle plays the chosen track first and every other track exactly once', () => {
  for (const seed of [1, 2, 3, 42, 99]) {
    const { player, audio, current } = setup({ shuffle: true, seed });
    const list = makeTracks(7);
    player.playFrom(list, list[4]);
    assert.equal(player.pos, 0);
    const seen = [current()];
    for (let i = 0; i < 6; i += 1) {
      audio.finish();
      seen.push(current());
    }
    assert.equal(seen[0], 't4');
    assert.deepEqual([...seen].sort(), list.map((t) => t.id).sort(), `seed ${seed}`);
    audio.finish(); // repeat off: the pass ends here
    assert.equal(current(), seen[6]);
    assert.equal(audio.paused, true);
  }
});

test('the shuffled order is a real permutation, not the list order', () => {
  const orders = new Set();
  for (const seed of [1, 2, 3, 4, 5]) {
    const { player } = setup({ shuffle: true, seed });
    const list = makeTracks(8);
    player.playFrom(list, list[0]);
    orders.add(player.order.join(','));
  }
  assert.ok(orders.size > 1, 'different seeds give different orders');
});

test('repeat all with shuffle: each new pass puts the track just heard last', () => {
  const { player, audio, current } = setup({ shuffle: true, repeat: 'all', seed: 7 });
  const list = makeTracks(5);
  player.playFrom(list, list[2]);
  let previousLast = null;
  for (let pass = 0; pass < 4; pass += 1) {
    const seen = [current()];
    for (let i = 0; i < 4; i += 1) {
      audio.finish();
      seen.push(current());
    }
    assert.deepEqual([...seen].sort(), list.map((t) => t.id).sort(), `pass ${pass} plays each once`);
    if (previousLast) assert.notEqual(seen[0], previousLast, 'no track twice in a row at the boundary');
    previousLast = seen[4];
    audio.finish(); // into the next pass
    if (pass < 3) assert.equal(player.queue[player.order[player.order.length - 1]].id, previousLast);
  }
});

test('repeat all without shuffle wraps to the start', () => {
  const { player, audio, current } = setup({ repeat: 'all' });
  const list = makeTracks(3);
  player.playFrom(list, list[2]);
  audio.finish();
  assert.equal(current(), 't0');
});

test('repeat one restarts the ended track and reports it again; next still moves on', async () => {
  const { player, audio, current, log, flush } = setup({ repeat: 'one' });
  const list = makeTracks(3);
  player.playFrom(list, list[0]);
  audio.start();
  audio.currentTime = 179;
  audio.finish();
  assert.equal(current(), 't0');
  assert.equal(audio.currentTime, 0);
  assert.equal(audio.paused, false);
  audio.start();
  await flush();
  assert.deepEqual(log.reports, ['t0', 't0']);
  player.next();
  assert.equal(current(), 't1');
  player.previous();
  assert.equal(current(), 't0');
});

test('next on the last track with repeat off pauses where it is', () => {
  const { player, audio, current } = setup();
  const list = makeTracks(2);
  player.playFrom(list, list[1]);
  audio.currentTime = 42;
  player.next();
  assert.equal(current(), 't1');
  assert.equal(audio.paused, true);
  assert.equal(audio.currentTime, 42);
});

test('repeat all with only the current track playable: next loads it again and reports again', async () => {
  const { player, audio, current, log, state, flush } = setup({ repeat: 'all' });
  const list = makeTracks(3);
  list[1].cached = true;
  player.playFrom(list, list[1]);
  audio.start();
  state.online = false;
  player.next();
  assert.equal(current(), 't1');
  audio.start();
  await flush();
  assert.deepEqual(log.reports, ['t1', 't1']);
});

test('previous: the 3 s rule, moving back, and the start of the queue', () => {
  const { player, audio, current } = setup();
  const list = makeTracks(3);
  player.playFrom(list, list[1]);
  audio.currentTime = 3.5;
  player.previous();
  assert.equal(current(), 't1');
  assert.equal(audio.currentTime, 0);
  audio.currentTime = 3;
  player.previous();
  assert.equal(current(), 't0');
  audio.currentTime = 1;
  player.previous(); // start of the queue, repeat off: rewind
  assert.equal(current(), 't0');
  assert.equal(audio.currentTime, 0);
  player.cycleRepeat(); // all
  player.previous();
  assert.equal(current(), 't2');
});

test('offline, next and previous skip tracks that are neither online nor saved', () => {
  const { player, audio, current, state, log } = setup();
  const list = makeTracks(5);
  list[0].cached = true;
  list[3].cached = true;
  player.playFrom(list, list[0]);
  state.online = false;
  player.next();
  assert.equal(current(), 't3');
  audio.currentTime = 0;
  player.previous();
  assert.equal(current(), 't0');
  player.next();
  player.next(); // nothing ahead that can play
  assert.equal(current(), 't3');
  assert.equal(audio.paused, true);
  assert.deepEqual(log.toasts, []);
});

test('loading an unplayable track reports it and skips on at once', () => {
  const { player, current, state, log } = setup({ online: false });
  const list = makeTracks(3);
  list[2].cached = true;
  player.playFrom(list, list[0]);
  assert.equal(current(), 't2');
  assert.deepEqual(log.toasts, ['„Song 0“ ist offline nicht verfügbar.']);
  state.online = true;
});

test('one report per start: pause, resume, seek and buffering do not count again', async () => {
  const { player, audio, log, flush } = setup();
  const list = makeTracks(2);
  player.playFrom(list, list[0]);
  assert.deepEqual(log.reports, []); // nothing before audio actually begins
  audio.start(200);
  audio.fire('playing');
  player.toggle();
  assert.equal(audio.paused, true);
  player.toggle();
  audio.fire('playing');
  player.seek(100);
  assert.equal(audio.currentTime, 100);
  audio.fire('playing');
  audio.currentTime = 1;
  player.previous(); // within 3 s at the start of the queue: rewind, same start
  audio.fire('playing');
  await flush();
  assert.deepEqual(log.reports, ['t0']);
  assert.deepEqual(log.counted, ['t0']);
  // choosing the same track again is a new start
  player.playFrom(list, list[0]);
  audio.start();
  await flush();
  assert.deepEqual(log.reports, ['t0', 't0']);
});

test('a rejected report shows one toast, logs, and is not retried', async () => {
  const calls = [];
  const { player, audio, log, flush } = setup({
    recordPlay: (id) => {
      calls.push(id);
      return Promise.reject(new Error('queue file cannot be written'));
    },
  });
  const list = makeTracks(1);
  player.playFrom(list, list[0]);
  audio.start();
  await flush();
  audio.fire('playing');
  await flush();
  assert.deepEqual(calls, ['t0']);
  assert.deepEqual(log.toasts, ['Play konnte nicht gespeichert werden.']);
  assert.equal(log.errors.length, 1);
  assert.equal(log.errors[0][0], 'RecordPlay failed');
  assert.deepEqual(log.counted, []);
});

test('the report answer refers to the track that started, even after a switch', async () => {
  let resolve;
  const { player, audio, log, flush } = setup({ recordPlay: () => new Promise((r) => (resolve = r)) });
  const list = makeTracks(2);
  player.playFrom(list, list[0]);
  audio.start();
  player.next();
  resolve();
  await flush();
  assert.deepEqual(log.counted, ['t0']);
});

test('load errors skip after 1.5 s until the streak covers the queue', () => {
  const { player, audio, current, log, runTimers, timers } = setup();
  const list = makeTracks(3);
  player.playFrom(list, list[0]);
  audio.fire('error');
  assert.deepEqual(log.toasts, ['„Song 0“ konnte nicht geladen werden.']);
  assert.equal(timers.at(-1).ms, 1500);
  assert.equal(current(), 't0');
  runTimers();
  assert.equal(current(), 't1');
  audio.fire('error');
  runTimers();
  assert.equal(current(), 't2');
  audio.fire('error'); // third error in a row with three places: stay
  assert.equal(runTimers(), 0);
  assert.equal(current(), 't2');
  assert.equal(log.toasts.length, 3);
});

test('a successful start resets the error streak; a newer choice cancels a pending skip', () => {
  const { player, audio, current, runTimers } = setup();
  const list = makeTracks(3);
  player.playFrom(list, list[0]);
  audio.fire('error');
  assert.equal(player.errorStreak, 1);
  player.playFrom(list, list[2]); // user chose another track before the skip
  assert.equal(runTimers(), 0);
  assert.equal(current(), 't2');
  audio.start();
  assert.equal(player.errorStreak, 0);
});

test('a queue of one track that fails shows one toast and does not skip', () => {
  const { player, audio, log, runTimers } = setup();
  const list = makeTracks(1);
  player.playFrom(list, list[0]);
  audio.fire('error');
  assert.equal(runTimers(), 0);
  assert.equal(log.toasts.length, 1);
});

test('a track that failed to load shows as stopped, and play tries it again', () => {
  const { player, audio, log } = setup();
  const list = makeTracks(1);
  player.playFrom(list, list[0]);
  assert.equal(player.playing, true);
  const changes = log.changes;
  audio.error = { code: 4 };
  audio.fire('error');
  assert.equal(player.playing, false);
  assert.ok(log.changes > changes, 'the page is told');
  const calls = audio.playCalls;
  audio.src = '';
  player.toggle();
  assert.equal(audio.src, 'http://media/audio/t0', 'the source is set again');
  assert.equal(audio.playCalls, calls + 1);
  assert.equal(player.playing, true);
});

test('errors without a current track or source are ignored', () => {
  const { audio, log } = setup();
  audio.fire('error');
  assert.deepEqual(log.toasts, []);
});

test('setShuffle rebuilds the order around the current track', () => {
  const { player, current } = setup({ seed: 5 });
  const list = makeTracks(6);
  player.playFrom(list, list[3]);
  player.setShuffle(true);
  assert.equal(player.pos, 0);
  assert.equal(current(), 't3');
  assert.deepEqual([...player.order].sort(), [0, 1, 2, 3, 4, 5]);
  player.setShuffle(false);
  assert.equal(player.pos, 3);
  assert.equal(current(), 't3');
  assert.deepEqual(player.order, [0, 1, 2, 3, 4, 5]);
});

test('cycleRepeat, setVolume, seek and toggle guard their inputs', () => {
  const { player, audio } = setup();
  const modes = [];
  for (let i = 0; i < 3; i += 1) {
    player.cycleRepeat();
    modes.push(player.repeat);
  }
  assert.deepEqual(modes, ['all', 'one', 'off']);
  player.setVolume(1.7);
  assert.equal(audio.volume, 1);
  player.setVolume(-2);
  assert.equal(audio.volume, 0);
  player.setVolume(0.35);
  assert.equal(player.volume, 0.35);
  // An element that keeps the level in single precision (WebKit's): the player answers the
  // level it was given, which is what the page stores.
  let stored = 1;
  Object.defineProperty(audio, 'volume', { get: () => stored, set: (v) => (stored = Math.fround(v)) });
  player.setVolume(0.45);
  assert.notEqual(audio.volume, 0.45);
  assert.equal(player.volume, 0.45);
  player.seek(10); // no current track
  assert.equal(audio.currentTime, 0);
  player.toggle();
  assert.equal(audio.playCalls, 0);
  const list = makeTracks(1);
  player.playFrom(list, list[0]);
  player.seek(10); // duration unknown yet
  assert.equal(audio.currentTime, 0);
  audio.duration = 60;
  player.seek(-5);
  assert.equal(audio.currentTime, 0);
  player.seek(500);
  assert.equal(audio.currentTime, 60);
});

test('refreshTracks swaps records but keeps order, position and vanished tracks', () => {
  const { player } = setup();
  const list = makeTracks(3);
  player.playFrom(list, list[1]);
  const fresh = { ...list[1], playCount: 99 };
  player.refreshTracks(new Map([[fresh.id, fresh]]));
  assert.equal(player.current, fresh);
  assert.equal(player.queue[0], list[0]);
  assert.equal(player.queue.length, 3);
  assert.equal(player.pos, 1);
});

test('play refusals: interruptions are silent, others a console warning, never a toast', async () => {
  const { player, audio, log, flush } = setup();
  const list = makeTracks(2);
  audio.playResult = () => Promise.reject(Object.assign(new Error('interrupted'), { name: 'AbortError' }));
  player.playFrom(list, list[0]);
  await flush();
  assert.equal(log.warns.length, 0);
  audio.playResult = () => Promise.reject(Object.assign(new Error('denied'), { name: 'NotAllowedError' }));
  player.next();
  await flush();
  assert.equal(log.warns.length, 1);
  assert.equal(log.warns[0][0], 'play() failed');
  assert.deepEqual(log.toasts, []);
});

test('media session: handlers, metadata and position state', () => {
  const { player, audio, current, mediaSession, sessionActions, log } = setup();
  assert.deepEqual(Object.keys(sessionActions).sort(), ['nexttrack', 'pause', 'play', 'previoustrack', 'seekto']);
  const list = makeTracks(3);
  list[1].categoryName = 'Metal';
  player.playFrom(list, list[1]);
  assert.deepEqual(
    { ...mediaSession.metadata },
    { title: 'Song 1', artist: 'ONYXVEIL', album: 'Metal', artwork: [{ src: 'http://media/cover/t1', sizes: '512x512' }] },
  );
  sessionActions.nexttrack();
  assert.equal(current(), 't2');
  assert.equal(mediaSession.metadata.album, '');
  sessionActions.previoustrack();
  assert.equal(current(), 't1');
  audio.duration = 100;
  sessionActions.seekto({ seekTime: 30 });
  assert.equal(audio.currentTime, 30);
  sessionActions.seekto({});
  assert.equal(audio.currentTime, 30);
  sessionActions.pause();
  assert.equal(audio.paused, true);
  sessionActions.play();
  assert.equal(audio.paused, false);
  audio.currentTime = 150; // past a stale duration
  audio.fire('timeupdate');
  assert.deepEqual(log.times.at(-1), [150, 100]);
  assert.deepEqual(mediaSession.positions.at(-1), { duration: 100, position: 100, playbackRate: 1 });
  audio.duration = Infinity;
  audio.fire('durationchange');
  assert.equal(mediaSession.positions.length, 1);
});

test('a snapshot restores queue, order, place and position, paused', () => {
  const a = setup({ shuffle: true, seed: 5 });
  const list = makeTracks(6);
  a.player.playFrom(list, list[2]);
  a.audio.finish();
  a.audio.currentTime = 42.5;
  const snap = a.player.snapshot();
  assert.equal(snap.id, a.current());
  assert.equal(snap.position, 42.5);

  const b = setup({ shuffle: true, seed: 9 });
  const byId = new Map(list.map((t) => [t.id, t]));
  assert.equal(b.player.restore(JSON.parse(JSON.stringify(snap)), byId), true);
  assert.equal(b.current(), snap.id);
  assert.deepEqual(b.player.order, a.player.order);
  assert.equal(b.player.pos, a.player.pos);
  assert.equal(b.audio.src, `http://media/audio/${snap.id}`);
  assert.equal(b.audio.playCalls, 0, 'restored paused');
  assert.deepEqual(b.log.times.at(-1), [42.5, NaN]);
  // the position is taken once the source knows its duration; play continues from there
  b.audio.duration = 180;
  b.audio.fire('loadedmetadata');
  assert.equal(b.audio.currentTime, 42.5);
  b.player.toggle();
  assert.equal(b.audio.playCalls, 1);
  // the next tracks follow the restored order
  const rest = a.player.order.slice(a.player.pos + 1).map((i) => list[i].id);
  const seen = [];
  for (let i = 0; i < rest.length; i += 1) {
    b.audio.finish();
    seen.push(b.current());
  }
  assert.deepEqual(seen, rest);
});

test('restoring drops tracks the library lost and refuses broken or stale records', () => {
  const list = makeTracks(5);
  const a = setup();
  a.player.playFrom(list, list[2]);
  a.audio.start();
  const snap = a.player.snapshot();
  assert.equal(snap.counted, true);
  const without = (...gone) => new Map(list.filter((t) => !gone.includes(t.id)).map((t) => [t.id, t]));

  const b = setup();
  assert.equal(b.player.restore(snap, without('t0', 't4')), true);
  assert.deepEqual(b.player.queue.map((t) => t.id), ['t1', 't2', 't3']);
  assert.equal(b.current(), 't2');
  assert.equal(b.player.pos, 1);
  // the start was reported before the restart: resuming does not report it again
  b.audio.start();
  assert.deepEqual(b.log.reports, []);

  const cases = [
    ['current track gone', snap, without('t2')],
    ['no record', null, without()],
    ['ids missing', { ...snap, ids: undefined }, without()],
    ['place out of range', { ...snap, pos: 9 }, without()],
    ['place names another track', { ...snap, id: 't4' }, without()],
    ['order and ids disagree', { ...snap, order: [0, 1] }, without()],
    ['order repeats an index', { ...snap, order: [2, 2, 2, 2, 2] }, without()],
  ];
  for (const [name, record, byId] of cases) {
    const c = setup();
    assert.equal(c.player.restore(record, byId), false, name);
    assert.equal(c.current(), null, name);
    assert.equal(c.log.changes, 0, name);
  }
});

test('offline, a restored track that is not saved is tried when play is pressed', () => {
  const list = makeTracks(3);
  const a = setup();
  a.player.playFrom(list, list[0]);
  const b = setup({ online: false });
  list[1].cached = true;
  assert.equal(b.player.restore(a.player.snapshot(), new Map(list.map((t) => [t.id, t]))), true);
  assert.equal(b.audio.src, '');
  b.player.toggle();
  assert.deepEqual(b.log.toasts, ['„Song 0“ ist offline nicht verfügbar.']);
  assert.equal(b.current(), 't1');
});

test('shaping the queue: play next, add, remove, move and jump', () => {
  for (const shuffle of [false, true]) {
    const { player, audio, current } = setup({ shuffle, seed: 3 });
    const list = makeTracks(5);
    const extra = { id: 'x', title: 'Extra', categoryName: '', cached: false, order: 9, playCount: 0 };
    const late = { id: 'y', title: 'Late', categoryName: '', cached: false, order: 10, playCount: 0 };
    player.playFrom(list, list[0]);
    const upcoming = () => player.order.slice(player.pos).map((i) => player.queue[i].id);
    const start = upcoming();
    player.playNext(extra);
    player.enqueue(late);
    assert.deepEqual(upcoming(), [start[0], 'x', ...start.slice(1), 'y'], `shuffle ${shuffle}`);
    // the current entry stays where it is: it cannot be removed or moved, nor passed
    assert.equal(player.removeAt(player.pos), false);
    assert.equal(player.move(player.pos + 1, -1), false);
    assert.equal(player.move(player.order.length - 1, 1), false);
    assert.equal(player.move(player.pos + 1, 1), true);
    assert.deepEqual(upcoming(), [start[0], start[1], 'x', ...start.slice(2), 'y']);
    assert.equal(player.removeAt(player.pos + 1), true);
    assert.deepEqual(upcoming(), [start[0], 'x', ...start.slice(2), 'y']);
    assert.equal(player.queue.length, 6, 'a removed entry leaves the queue');
    assert.deepEqual([...player.order].sort((a, b) => a - b), [0, 1, 2, 3, 4, 5]);
    // playback follows the shaped order
    audio.finish();
    assert.equal(current(), 'x');
    player.jumpTo(player.order.length - 1);
    assert.equal(current(), 'y');
    assert.equal(audio.src, 'http://media/audio/y');
  }
});

test('with shuffle, a shaped queue keeps the list order underneath for turning shuffle off', () => {
  const { player, current } = setup({ shuffle: true, seed: 11 });
  const list = makeTracks(4);
  player.playFrom(list, list[2]);
  const extra = { id: 'x', title: 'Extra', categoryName: '', cached: false, order: 9, playCount: 0 };
  player.playNext(extra);
  assert.equal(player.queue[player.order[1]].id, 'x');
  player.setShuffle(false);
  assert.deepEqual(player.queue.map((t) => t.id), ['t0', 't1', 't2', 't3', 'x']);
  assert.equal(current(), 't2');
  // repeat all over a shaped queue still wraps through every entry
  player.cycleRepeat();
  const seen = [];
  for (let i = 0; i < 5; i += 1) {
    player.next();
    seen.push(current());
  }
  assert.deepEqual(seen, ['t3', 'x', 't0', 't1', 't2']);
});

test('play next or add with nothing current starts playback of that track', () => {
  for (const op of ['playNext', 'enqueue']) {
    const { player, audio, current } = setup();
    const [t] = makeTracks(1);
    player[op](t);
    assert.equal(current(), 't0', op);
    assert.equal(audio.playCalls, 1, op);
  }
});

test('a load error first asks whether the site dropped: then one skip to a saved track, no toast', async () => {
  const checks = [];
  const list = makeTracks(5);
  const { player, audio, current, log, flush, timers } = setup({
    checkSiteDropped: (state) => {
      checks.push(player.current.id);
      state.online = false; // the reload found the site gone, and brought fresh records
      player.refreshTracks(new Map(list.map((t) => [t.id, { ...t }])));
      return Promise.resolve(true);
    },
  });
  list[3].cached = true;
  player.playFrom(list, list[0]);
  audio.fire('error');
  await flush();
  assert.deepEqual(checks, ['t0']);
  assert.deepEqual(log.toasts, []);
  assert.equal(current(), 't3', 'on with the next saved track');
  assert.equal(timers.filter((t) => !t.cancelled).length, 0);
});

test('a load error with the site still there is told and skipped as before; later errors of the run ask no more', async () => {
  let asked = 0;
  const { player, audio, current, log, flush, runTimers } = setup({
    checkSiteDropped: () => {
      asked += 1;
      return Promise.resolve(false);
    },
  });
  const list = makeTracks(3);
  player.playFrom(list, list[0]);
  audio.fire('error');
  await flush();
  assert.deepEqual(log.toasts, ['„Song 0“ konnte nicht geladen werden.']);
  runTimers();
  assert.equal(current(), 't1');
  audio.fire('error');
  await flush();
  assert.equal(asked, 1);
  assert.equal(log.toasts.length, 2);
});

test('a choice made while the site is being checked wins', async () => {
  let answer;
  const { player, audio, current, log, flush } = setup({
    checkSiteDropped: () => new Promise((resolve) => (answer = resolve)),
  });
  const list = makeTracks(4);
  player.playFrom(list, list[0]);
  audio.fire('error');
  await flush();
  player.playFrom(list, list[2]);
  answer(true);
  await flush();
  assert.equal(current(), 't2');
  assert.deepEqual(log.toasts, []);
});

test('a page on its way out moves nothing on: an end or a failure then starts no track', () => {
  const { player, audio, current, log, runTimers } = setup();
  const list = makeTracks(3);
  player.playFrom(list, list[0]);
  player.setLeaving(true);
  audio.finish();
  audio.fire('error');
  assert.equal(runTimers(), 0);
  assert.equal(current(), 't0');
  assert.deepEqual(log.toasts, []);
  // Back from the page cache: on as before.
  player.setLeaving(false);
  audio.finish();
  assert.equal(current(), 't1');
});

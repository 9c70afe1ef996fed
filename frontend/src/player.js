// Playback logic: queue, order, shuffle, repeat, skipping and play reports.
// The player never touches the page; it speaks to it only through the hooks it is given.

export const PREVIOUS_RESTART_SECONDS = 3;
export const ERROR_SKIP_MS = 1500;
export const REPEAT_MODES = ['off', 'all', 'one'];

const quoteTitle = (t) => `„${t.title}“`;

export class Player {
  /**
   * @param {object} hooks isPlayable, mediaUrl, coverUrl, onChange, onTime, onPlayCounted, onError,
   *   and optionally onStart (a start of a track began to play) and checkSiteDropped (after
   *   the first load error of a run: resolves true when the site turned out unreachable)
   * @param {object} deps recordPlay (the bound call), and for tests or other hosts: audio,
   *   random, setTimeout, clearTimeout, mediaSession, MediaMetadata, console, shuffle, repeat
   */
  constructor(hooks, deps = {}) {
    this.hooks = hooks;
    this.recordPlay = deps.recordPlay;
    this.random = deps.random ?? Math.random;
    this.setTimer = deps.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
    this.clearTimer = deps.clearTimeout ?? ((id) => globalThis.clearTimeout(id));
    this.log = deps.console ?? globalThis.console;
    this.mediaSession = deps.mediaSession !== undefined ? deps.mediaSession : globalThis.navigator?.mediaSession ?? null;
    this.MediaMetadata = deps.MediaMetadata !== undefined ? deps.MediaMetadata : globalThis.MediaMetadata ?? null;

    this.audio = deps.audio ?? new Audio();
    this.audio.preload = 'auto';
    // The level as set: WebKit's element answers it in single precision (0.55 reads back as
    // 0.550000011920929), which would end up in the stored setting.
    this.level = this.audio.volume;
    this.queue = [];
    this.order = [];
    this.pos = -1;
    this.countedThisStart = false;
    this.errorStreak = 0;
    this.errorTimer = null;
    this.connectionCheck = null; // the check after a load error, while it runs
    this.shuffle = deps.shuffle === true;
    this.repeat = REPEAT_MODES.includes(deps.repeat) ? deps.repeat : 'off';
    // Raised whenever queue or order change, so a saver knows when to write them anew.
    this.queueVersion = 0;
    // A position to take once the current source knows its duration (a restored track).
    this.startAt = null;

    const a = this.audio;
    a.addEventListener('playing', () => this.handlePlaying());
    a.addEventListener('pause', () => this.hooks.onChange());
    a.addEventListener('play', () => this.hooks.onChange());
    // A page on its way out (reloaded or closed) moves nothing on: its element can still
    // report the end or failure of a load the navigation cut off, and the next track would
    // be started and written down as played by a page that is going.
    this.leaving = false;
    a.addEventListener('ended', () => {
      if (!this.leaving) this.advance(true);
    });
    a.addEventListener('error', () => {
      if (!this.leaving) this.handleError();
    });
    a.addEventListener('timeupdate', () => this.emitTime());
    a.addEventListener('durationchange', () => this.emitTime());
    a.addEventListener('loadedmetadata', () => this.applyStartAt());
    this.setupMediaSession();
  }

  get current() {
    if (this.pos < 0) return null;
    return this.queue[this.order[this.pos]] ?? null;
  }

  get playing() {
    return !this.audio.paused && !this.audio.ended;
  }

  get volume() {
    return this.level;
  }

  playFrom(list, track) {
    const index = list.findIndex((t) => t.id === track.id);
    if (index < 0) return;
    this.queue = list.slice();
    this.order = this.buildOrder(index);
    this.pos = this.shuffle ? 0 : index;
    this.queueVersion += 1;
    this.errorStreak = 0;
    this.load();
  }

  /**
   * What it takes to pick up where playback was: the queue's ids, the order, the place in it,
   * the position in the current track and whether its start was reported. Null without a
   * current track.
   */
  snapshot() {
    const track = this.current;
    if (!track) return null;
    const t = this.audio.currentTime;
    return {
      ids: this.queue.map((q) => q.id),
      order: this.order.slice(),
      pos: this.pos,
      id: track.id,
      position: this.startAt ?? (Number.isFinite(t) ? t : 0),
      counted: this.countedThisStart,
    };
  }

  /**
   * Takes up a snapshot against the tracks known now (id → record): tracks no longer known
   * leave the queue; when the current one is gone nothing is restored. The current track is
   * loaded paused at its position; play continues from there. Answers whether it restored.
   */
  restore(snap, byId) {
    if (!snap || !Array.isArray(snap.ids) || !Array.isArray(snap.order)) return false;
    const { ids, order, pos } = snap;
    if (!Number.isInteger(pos) || pos < 0 || pos >= order.length || ids.length !== order.length) return false;
    if (ids[order[pos]] !== snap.id || !byId.has(snap.id)) return false;
    // Old queue index → new one, for the tracks still known.
    const remap = new Map();
    const queue = [];
    ids.forEach((id, i) => {
      const track = byId.get(id);
      if (!track) return;
      remap.set(i, queue.length);
      queue.push(track);
    });
    const seen = new Set();
    const newOrder = [];
    let newPos = -1;
    order.forEach((old, place) => {
      if (!remap.has(old) || seen.has(old)) return;
      seen.add(old);
      if (place === pos) newPos = newOrder.length;
      newOrder.push(remap.get(old));
    });
    if (newPos < 0 || newOrder.length !== queue.length) return false;
    this.cancelErrorTimer();
    this.queue = queue;
    this.order = newOrder;
    this.pos = newPos;
    this.queueVersion += 1;
    this.errorStreak = 0;
    const track = this.current;
    const position = Number.isFinite(snap.position) && snap.position > 0 ? snap.position : 0;
    this.countedThisStart = snap.counted === true;
    this.startAt = position;
    if (this.hooks.isPlayable(track)) {
      this.audio.src = this.hooks.mediaUrl(track);
      this.setMetadata(track);
    }
    this.hooks.onTime(position, track.duration > 0 ? track.duration : NaN);
    this.hooks.onChange();
    return true;
  }

  applyStartAt() {
    if (this.startAt === null) return;
    const at = this.startAt;
    this.startAt = null;
    const d = this.audio.duration;
    if (at > 0 && Number.isFinite(d)) this.audio.currentTime = Math.min(at, d);
  }

  buildOrder(index) {
    const n = this.queue.length;
    if (!this.shuffle) return Array.from({ length: n }, (_, i) => i);
    const rest = [];
    for (let i = 0; i < n; i += 1) if (i !== index) rest.push(i);
    for (let i = rest.length - 1; i >= 1; i -= 1) {
      const j = Math.floor(this.random() * (i + 1));
      [rest[i], rest[j]] = [rest[j], rest[i]];
    }
    return [index, ...rest];
  }

  /** The track at a place of the play order, or null. */
  trackAt(place) {
    return place >= 0 && place < this.order.length ? (this.queue[this.order[place]] ?? null) : null;
  }

  /** Plays a track right after the current one; with nothing current it starts playback. */
  playNext(track) {
    if (!this.current) this.playFrom([track], track);
    else this.insertAt(this.pos + 1, track);
  }

  /** Adds a track at the end of the play order; with nothing current it starts playback. */
  enqueue(track) {
    if (!this.current) this.playFrom([track], track);
    else this.insertAt(this.order.length, track);
  }

  insertAt(place, track) {
    this.queue.push(track);
    this.order.splice(place, 0, this.queue.length - 1);
    this.shaped();
  }

  /** Takes an entry after the current one out of the queue. */
  removeAt(place) {
    if (place <= this.pos || place >= this.order.length) return false;
    const index = this.order[place];
    this.order.splice(place, 1);
    this.queue.splice(index, 1);
    this.order = this.order.map((i) => (i > index ? i - 1 : i));
    this.shaped();
    return true;
  }

  /** Moves an entry after the current one by `delta` places, staying after the current one. */
  move(place, delta) {
    const to = place + delta;
    if (place <= this.pos || to <= this.pos || place >= this.order.length || to >= this.order.length) return false;
    [this.order[place], this.order[to]] = [this.order[to], this.order[place]];
    this.shaped();
    return true;
  }

  /** Makes the entry at a place of the play order current and plays it. */
  jumpTo(place) {
    if (place < 0 || place >= this.order.length) return;
    this.pos = place;
    this.errorStreak = 0;
    this.load();
  }

  // After the queue was shaped by hand. Without shuffle the play order is the queue's own
  // order, so the queue itself takes the new order; with shuffle the queue keeps its order
  // and only the play order changed, so turning shuffle off goes back to it.
  shaped() {
    if (!this.shuffle) {
      this.queue = this.order.map((i) => this.queue[i]);
      this.order = this.queue.map((_, i) => i);
    }
    this.queueVersion += 1;
    this.hooks.onChange();
  }

  cancelErrorTimer() {
    this.connectionCheck = null; // a newer choice: a running check must not act any more
    if (this.errorTimer !== null) {
      this.clearTimer(this.errorTimer);
      this.errorTimer = null;
    }
  }

  load() {
    const track = this.current;
    if (!track) return;
    this.cancelErrorTimer();
    if (this.hooks.isPlayable(track)) {
      this.countedThisStart = false;
      this.startAt = null;
      this.audio.src = this.hooks.mediaUrl(track);
      this.safePlay();
      this.setMetadata(track);
      this.hooks.onChange();
    } else {
      this.hooks.onError(`${quoteTitle(track)} ist offline nicht verfügbar.`);
      this.advance(false);
    }
  }

  // Loads the restored current track keeping its position and its reported start.
  resumeLoad() {
    const { startAt, countedThisStart } = this;
    this.load();
    if (this.audio.src && this.current) {
      this.startAt = startAt;
      this.countedThisStart = countedThisStart;
    }
  }

  /** Moves on; `ended` tells an end of the audio from a request (button, media keys, skip). */
  advance(ended) {
    const track = this.current;
    if (!track) return;
    this.cancelErrorTimer();
    if (ended && this.repeat === 'one') {
      this.countedThisStart = false;
      this.audio.currentTime = 0;
      this.safePlay();
      return;
    }
    const n = this.order.length;
    if (this.repeat === 'all' && this.shuffle && this.pos === n - 1) {
      // A new pass: the other tracks in fresh random order, the one just heard last,
      // so nothing plays twice in a row across the boundary.
      const currentIndex = this.order[this.pos];
      const fresh = this.buildOrder(currentIndex).slice(1);
      fresh.push(currentIndex);
      this.order = fresh;
      this.queueVersion += 1;
    }
    for (let step = 1; step <= n; step += 1) {
      let i = this.pos + step;
      if (i >= n) {
        if (this.repeat !== 'all') break;
        i -= n;
      }
      if (this.hooks.isPlayable(this.queue[this.order[i]])) {
        this.pos = i;
        this.load();
        return;
      }
    }
    this.audio.pause();
    if (ended) this.audio.currentTime = 0;
    this.hooks.onChange();
  }

  next() {
    this.advance(false);
  }

  previous() {
    if (!this.current) return;
    if (this.audio.currentTime > PREVIOUS_RESTART_SECONDS) {
      this.audio.currentTime = 0;
      return;
    }
    const n = this.order.length;
    for (let step = 1; step <= n; step += 1) {
      let i = this.pos - step;
      if (i < 0) {
        if (this.repeat !== 'all') break;
        i += n;
      }
      if (this.hooks.isPlayable(this.queue[this.order[i]])) {
        this.pos = i;
        this.load();
        return;
      }
    }
    this.audio.currentTime = 0;
  }

  toggle() {
    if (!this.current) return;
    // A track that failed to load cannot simply resume: play means trying it again. A restored
    // track that could not be loaded then (offline, not saved) is tried now.
    if (!this.audio.src) this.resumeLoad();
    else if (this.audio.error) this.load();
    else if (this.audio.paused) this.safePlay();
    else this.audio.pause();
  }

  seek(seconds) {
    if (!this.current) return;
    const d = this.audio.duration;
    if (!Number.isFinite(d) || !Number.isFinite(seconds)) return;
    this.audio.currentTime = Math.min(Math.max(seconds, 0), d);
  }

  get muted() {
    return this.audio.muted;
  }

  /** Whether the page is going (pagehide) or back (pageshow); see the constructor. */
  setLeaving(on) {
    this.leaving = Boolean(on);
  }

  setMuted(on) {
    this.audio.muted = Boolean(on);
    this.hooks.onChange();
  }

  setVolume(v) {
    const value = Number.isFinite(v) ? Math.min(Math.max(v, 0), 1) : 0;
    this.level = value;
    this.audio.volume = value;
  }

  setShuffle(on) {
    this.shuffle = Boolean(on);
    const track = this.current;
    if (track) {
      const index = this.order[this.pos];
      this.order = this.buildOrder(index);
      this.pos = this.shuffle ? 0 : index;
      this.queueVersion += 1;
    }
    this.hooks.onChange();
  }

  cycleRepeat() {
    this.repeat = REPEAT_MODES[(REPEAT_MODES.indexOf(this.repeat) + 1) % REPEAT_MODES.length];
    this.hooks.onChange();
  }

  refreshTracks(byId) {
    this.queue = this.queue.map((t) => byId.get(t.id) ?? t);
  }

  safePlay() {
    let result;
    try {
      result = this.audio.play();
    } catch (err) {
      this.log.warn('play() failed', err);
      return;
    }
    if (result && typeof result.catch === 'function') {
      result.catch((err) => {
        if (err?.name === 'AbortError') return; // a newer load interrupted it
        this.log.warn('play() failed', err);
      });
    }
  }

  handlePlaying() {
    this.errorStreak = 0;
    const track = this.current;
    if (track && !this.countedThisStart) {
      this.countedThisStart = true;
      this.hooks.onStart?.(track);
      let report;
      try {
        report = Promise.resolve(this.recordPlay(track.id));
      } catch (err) {
        report = Promise.reject(err);
      }
      report.then(
          () => this.hooks.onPlayCounted(track),
          (err) => {
            this.log.error('RecordPlay failed', err);
            this.hooks.onError('Play konnte nicht gespeichert werden.');
          },
        );
    }
    this.hooks.onChange();
  }

  handleError() {
    const track = this.current;
    if (!track || !this.audio.src) return;
    this.errorStreak += 1;
    // The element stays "not paused" after a failed load, as if it were still playing; pausing
    // it makes the page show the track as stopped.
    this.audio.pause();
    this.hooks.onChange();
    // The first failure of a run may mean the site itself went away: ask before telling, so
    // that a dropped site is one notice, not one per track of the queue.
    if (this.errorStreak === 1 && this.hooks.checkSiteDropped) {
      const pending = { track, pos: this.pos };
      this.connectionCheck = pending;
      Promise.resolve()
        .then(() => this.hooks.checkSiteDropped())
        .then(
          (dropped) => dropped === true,
          () => false,
        )
        .then((dropped) => {
          // Only when nothing else was chosen meanwhile.
          if (this.connectionCheck !== pending) return;
          this.connectionCheck = null;
          // (A reload meanwhile may have swapped the track's record: compare by id.)
          if (this.current?.id !== track.id || this.pos !== pending.pos) return;
          if (dropped) this.advance(false); // on with the next saved track; the page said why
          else this.reportLoadError(track);
        });
      return;
    }
    this.reportLoadError(track);
  }

  reportLoadError(track) {
    this.hooks.onError(`${quoteTitle(track)} konnte nicht geladen werden.`);
    if (this.errorStreak < this.order.length) {
      this.cancelErrorTimer();
      this.errorTimer = this.setTimer(() => {
        this.errorTimer = null;
        this.advance(false);
      }, ERROR_SKIP_MS);
    }
  }

  emitTime() {
    const { currentTime, duration, playbackRate } = this.audio;
    this.hooks.onTime(currentTime, duration);
    const ms = this.mediaSession;
    if (ms && Number.isFinite(duration) && duration > 0) {
      try {
        ms.setPositionState({ duration, position: Math.min(currentTime, duration), playbackRate });
      } catch {
        // some hosts reject position states during a source change
      }
    }
  }

  setupMediaSession() {
    const ms = this.mediaSession;
    if (!ms) return;
    const handlers = {
      play: () => this.safePlay(),
      pause: () => this.audio.pause(),
      previoustrack: () => this.previous(),
      nexttrack: () => this.next(),
      seekto: (details) => {
        if (details && typeof details.seekTime === 'number') this.seek(details.seekTime);
      },
    };
    for (const [action, fn] of Object.entries(handlers)) {
      try {
        ms.setActionHandler(action, fn);
      } catch {
        // actions the host does not know are simply not offered
      }
    }
  }

  setMetadata(track) {
    const ms = this.mediaSession;
    if (!ms || !this.MediaMetadata) return;
    try {
      ms.metadata = new this.MediaMetadata({
        title: track.title,
        artist: 'ONYXVEIL',
        album: track.categoryName || '',
        artwork: [{ src: this.hooks.coverUrl(track), sizes: '512x512' }],
      });
    } catch {
      // metadata is a courtesy to the system controls; playback goes on without it
    }
  }
}

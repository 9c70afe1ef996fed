// Playback logic: queue, order, shuffle, repeat, skipping and play reports.
// The player never touches the page; it speaks to it only through the hooks it is given.

export const PREVIOUS_RESTART_SECONDS = 3;
export const ERROR_SKIP_MS = 1500;
export const REPEAT_MODES = ['off', 'all', 'one'];

const quoteTitle = (t) => `„${t.title}“`;

export class Player {
  /**
   * @param {object} hooks isPlayable, mediaUrl, coverUrl, onChange, onTime, onPlayCounted, onError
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
    this.queue = [];
    this.order = [];
    this.pos = -1;
    this.countedThisStart = false;
    this.errorStreak = 0;
    this.errorTimer = null;
    this.shuffle = deps.shuffle === true;
    this.repeat = REPEAT_MODES.includes(deps.repeat) ? deps.repeat : 'off';

    const a = this.audio;
    a.addEventListener('playing', () => this.handlePlaying());
    a.addEventListener('pause', () => this.hooks.onChange());
    a.addEventListener('play', () => this.hooks.onChange());
    a.addEventListener('ended', () => this.advance(true));
    a.addEventListener('error', () => this.handleError());
    a.addEventListener('timeupdate', () => this.emitTime());
    a.addEventListener('durationchange', () => this.emitTime());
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
    return this.audio.volume;
  }

  playFrom(list, track) {
    const index = list.findIndex((t) => t.id === track.id);
    if (index < 0) return;
    this.queue = list.slice();
    this.order = this.buildOrder(index);
    this.pos = this.shuffle ? 0 : index;
    this.errorStreak = 0;
    this.load();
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

  cancelErrorTimer() {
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
      this.audio.src = this.hooks.mediaUrl(track);
      this.safePlay();
      this.setMetadata(track);
      this.hooks.onChange();
    } else {
      this.hooks.onError(`${quoteTitle(track)} ist offline nicht verfügbar.`);
      this.advance(false);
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
    // A track that failed to load cannot simply resume: play means trying it again.
    if (this.audio.error) this.load();
    else if (this.audio.paused) this.safePlay();
    else this.audio.pause();
  }

  seek(seconds) {
    if (!this.current) return;
    const d = this.audio.duration;
    if (!Number.isFinite(d) || !Number.isFinite(seconds)) return;
    this.audio.currentTime = Math.min(Math.max(seconds, 0), d);
  }

  setVolume(v) {
    const value = Number.isFinite(v) ? Math.min(Math.max(v, 0), 1) : 0;
    this.audio.volume = value;
  }

  setShuffle(on) {
    this.shuffle = Boolean(on);
    const track = this.current;
    if (track) {
      const index = this.order[this.pos];
      this.order = this.buildOrder(index);
      this.pos = this.shuffle ? 0 : index;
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
    this.hooks.onError(`${quoteTitle(track)} konnte nicht geladen werden.`);
    this.hooks.onChange();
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

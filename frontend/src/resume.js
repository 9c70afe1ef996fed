// Picking up where the last run stopped: the play queue, its order, the current track and the
// position in it, kept with the page's settings and taken up after the first library load.
import { loadSetting, saveSetting } from './settings.js';

export const RESUME_SAVE_MS = 5000;

const isQueue = (v) => v !== null && typeof v === 'object' && Array.isArray(v.ids) && Array.isArray(v.order);
const isPlace = (v) => v !== null && typeof v === 'object' && typeof v.id === 'string' && Number.isInteger(v.pos);

/**
 * @param {object} deps doc; player; and for tests: storage, setInterval
 */
export function createResume({ doc, player, storage, setInterval: every = globalThis.setInterval }) {
  // The queue can hold the whole catalogue, so it is written only when it changed; the small
  // record of place and position is written at every occasion.
  let savedVersion = -1;
  let lastId = null;
  let restoring = false;

  function save() {
    if (restoring) return;
    const snap = player.snapshot();
    if (!snap) return; // nothing played yet in this run: the last run's record stays
    if (player.queueVersion !== savedVersion) {
      saveSetting('queue', { ids: snap.ids, order: snap.order }, storage);
      savedVersion = player.queueVersion;
    }
    saveSetting('resume', { id: snap.id, pos: snap.pos, position: snap.position, counted: snap.counted }, storage);
  }

  const audio = player.audio;
  audio.addEventListener('pause', save);
  audio.addEventListener('seeked', save);
  every(() => {
    if (player.playing) save();
  }, RESUME_SAVE_MS);
  doc.addEventListener('visibilitychange', () => {
    if (doc.visibilityState === 'hidden') save();
  });
  doc.defaultView?.addEventListener('pagehide', save);

  return {
    /** Called on every change of the player: a new current track or queue is written at once. */
    onChange() {
      const id = player.current?.id ?? null;
      if (id !== lastId || player.queueVersion !== savedVersion) {
        lastId = id;
        save();
      }
    },
    save,
    /** Takes up the stored record against the library (id → track); silent when it cannot. */
    restore(byId) {
      if (player.current) return false; // the user already chose something
      const queue = loadSetting('queue', null, isQueue, storage);
      const place = loadSetting('resume', null, isPlace, storage);
      if (!queue || !place) return false;
      restoring = true;
      let done = false;
      try {
        done = player.restore({ ...queue, ...place }, byId);
      } finally {
        restoring = false;
      }
      if (done) {
        lastId = player.current.id;
        save();
      }
      return done;
    },
  };
}

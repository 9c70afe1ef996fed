// The library reload cycle: one load at a time, its toasts, the redraw after it, and the timer
// that starts the next.
import { errorText } from './format.js';
import { SITE } from './dom.js';

export const RELOAD_ONLINE_MS = 10 * 60 * 1000;
export const RELOAD_OFFLINE_MS = 60 * 1000;

/**
 * @param {object} deps els (registry); ui; api (bridge); player; toasts; status; categories;
 *   list; offline (each the object its module's factory made); and for tests: setTimeout,
 *   clearTimeout
 */
export function createReloader({
  els,
  ui,
  api,
  player,
  toasts,
  status,
  categories,
  list,
  offline,
  setTimeout: setTimer = globalThis.setTimeout,
  clearTimeout: clearTimer = globalThis.clearTimeout,
}) {
  let timer = null;
  // "Wieder online." greets a return, so only after a load in this run has failed (offline
  // or rejected); the page starts as offline, and a first load that reaches the site is no return.
  let hadFailure = false;

  let inflight = null;

  // One load at a time: a call while one runs (a click, say) is dropped and answers that load.
  function reload(userInitiated) {
    if (!inflight) inflight = load(userInitiated).finally(() => (inflight = null));
    return inflight;
  }

  async function load(userInitiated) {
    ui.loading = true;
    els['refresh-btn'].classList.add('is-spinning');
    if (ui.tracks.length === 0) list.render();
    try {
      const lib = await api.LoadLibrary();
      const wasOnline = ui.online;
      ui.online = Boolean(lib?.online);
      ui.fetchedAt = typeof lib?.fetchedAt === 'string' ? lib.fetchedAt : '';
      ui.tracks = Array.isArray(lib?.tracks) ? lib.tracks : [];
      player.refreshTracks(new Map(ui.tracks.map((t) => [t.id, t])));
      if (userInitiated || ui.online !== wasOnline) {
        if (userInitiated && ui.online) toasts.show('Songliste aktualisiert.');
        else if (ui.online && hadFailure) toasts.show('Wieder online.');
        else if (!ui.online) toasts.show(`${SITE} ist nicht erreichbar – Offline-Modus.`, 'error');
      }
      if (!ui.online) hadFailure = true;
    } catch (err) {
      hadFailure = true;
      toasts.show(`Songliste konnte nicht geladen werden: ${errorText(err)}`, 'error');
    }
    ui.loading = false;
    els['refresh-btn'].classList.remove('is-spinning');
    status.updateNetworkStatus();
    categories.render();
    list.render();
    offline.refreshCacheStats();
    clearTimer(timer);
    timer = setTimer(() => reload(false), ui.online ? RELOAD_ONLINE_MS : RELOAD_OFFLINE_MS);
  }

  els['refresh-btn'].addEventListener('click', () => reload(true));

  return { reload };
}

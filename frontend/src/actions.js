// What the user does with a track from the list: play it, save it offline, open its page;
// and marking a track saved when the back end says so.
import { errorText } from './format.js';
import { ARM_MS } from './offline.js';

/**
 * @param {object} deps els (registry); ui; api (bridge); list (createList); player;
 *   toasts (createToasts); favorites (createFavorites); onSaved (called after a track was
 *   marked saved or its copy removed)
 */
export function createTrackActions({ els, ui, api, list, player, toasts, favorites, onSaved }) {
  function playTrack(track) {
    if (!ui.online && !track.cached) {
      toasts.show(`„${track.title}“ ist offline nicht verfügbar.`, 'error');
      return;
    }
    player.playFrom(ui.view, track);
  }

  // Into the play queue by hand: the only way the queue changes once playback has started.
  function queueTrack(track, how) {
    if (!ui.online && !track.cached) {
      toasts.show(`„${track.title}“ ist offline nicht verfügbar.`, 'error');
      return;
    }
    const starts = !player.current;
    player[how](track);
    if (!starts) toasts.show(how === 'playNext' ? `„${track.title}“ wird als Nächstes gespielt.` : `„${track.title}“ zur Warteschlange hinzugefügt.`);
  }

  async function cacheOne(track, btn) {
    btn.disabled = true;
    btn.classList.add('is-busy');
    try {
      await api.CacheTrack(track.id);
    } catch (err) {
      toasts.show(`„${track.title}“ konnte nicht gespeichert werden: ${errorText(err)}`, 'error');
    }
    btn.classList.remove('is-busy');
    // The button was disabled by hand above, so its row is drawn anew, not skipped as unchanged.
    list.updateRow(track, true);
  }

  // "Offline-Kopie entfernen" on a saved row: the first click arms the button for a while,
  // a second click on it removes the copy (as the storage's emptying does). One row at a time.
  let armed = null; // { id, btn, timer }
  function disarm() {
    if (!armed) return;
    clearTimeout(armed.timer);
    const { id, btn } = armed;
    armed = null;
    btn.classList.remove('is-armed');
    const track = ui.tracks.find((t) => t.id === id);
    if (track) list.updateRow(track, true); // its label back
  }
  async function confirmRemove(track, btn) {
    if (armed?.id !== track.id || armed.btn !== btn) {
      disarm();
      armed = { id: track.id, btn, timer: setTimeout(disarm, ARM_MS) };
      btn.classList.add('is-armed');
      btn.title = 'Wirklich entfernen?';
      btn.setAttribute('aria-label', 'Wirklich entfernen?');
      return;
    }
    disarm();
    btn.disabled = true;
    btn.classList.add('is-busy');
    try {
      await api.RemoveCachedTrack(track.id);
      track.cached = false;
      toasts.show(`Offline-Kopie von „${track.title}“ entfernt.`);
    } catch (err) {
      toasts.show(`„${track.title}“ konnte nicht entfernt werden: ${errorText(err)}`, 'error');
    }
    btn.classList.remove('is-busy');
    list.updateRow(track, true);
    onSaved();
  }

  // Delegated from the list: one set of listeners however many rows there are.
  els.list.addEventListener('dblclick', (ev) => {
    const row = list.rowOfEvent(ev);
    if (!row || ev.target.closest('button')) return; // buttons act on their own clicks
    const track = list.trackOf(row);
    if (track) playTrack(track);
  });
  els.list.addEventListener('click', (ev) => {
    const btn = ev.target.closest('button');
    const row = btn && list.rowOfEvent(ev);
    if (!row) return;
    ev.stopPropagation();
    const track = list.trackOf(row);
    if (!track) return;
    if (btn.classList.contains('row-play')) playTrack(track);
    else if (btn.classList.contains('row-fav')) favorites.toggle(track);
    else if (btn.classList.contains('row-next')) queueTrack(track, 'playNext');
    else if (btn.classList.contains('row-enqueue')) queueTrack(track, 'enqueue');
    else if (btn.classList.contains('row-offline')) {
      if (!track.cached) cacheOne(track, btn);
      else confirmRemove(track, btn);
    } else if (btn.classList.contains('row-web')) {
      api.OpenTrackPage(track.slug).catch((err) => console.warn('OpenTrackPage failed', err));
    }
  });

  // Enter on a focused row plays it (on one of its buttons, Enter presses the button).
  els.list.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
    const row = list.rowOfEvent(ev);
    if (!row || ev.target !== row) return;
    ev.preventDefault();
    const track = list.trackOf(row);
    if (track) playTrack(track);
  });

  return {
    playTrack,
    /** Handler of "cache:track": a track's audio is now saved. */
    onCacheTrack(id) {
      const track = ui.tracks.find((t) => t.id === id);
      if (!track || track.cached) return;
      track.cached = true;
      list.updateRow(track);
      onSaved();
    },
  };
}

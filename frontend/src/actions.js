// What the user does with a track from the list: play it, save it offline, open its page;
// and marking a track saved when the back end says so.
import { errorText } from './format.js';

/**
 * @param {object} deps els (registry); ui; api (bridge); list (createList); player;
 *   toasts (createToasts); onSaved (called after a track was marked saved)
 */
export function createTrackActions({ els, ui, api, list, player, toasts, onSaved }) {
  function playTrack(track) {
    if (!ui.online && !track.cached) {
      toasts.show(`„${track.title}“ ist offline nicht verfügbar.`, 'error');
      return;
    }
    player.playFrom(ui.view, track);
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
    else if (btn.classList.contains('row-offline')) {
      if (!track.cached) cacheOne(track, btn);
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

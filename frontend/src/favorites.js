// Favourites: the heart on each row and the "Favoriten" list. The back end keeps them in a
// file of their own; the page holds the set of ids in ui.favorites.
import { errorText } from './format.js';

/**
 * @param {object} deps ui; api (bridge); list (createList); toasts; onCountChange (the
 *   sidebar's counts)
 */
export function createFavorites({ ui, api, list, toasts, onCountChange }) {
  // One change at a time per track: a second click waits for the first answer.
  const busy = new Set();

  return {
    /** Takes the back end's list; a failure leaves the hearts empty and says so in the console. */
    async load() {
      try {
        const res = await api.GetFavorites();
        ui.favorites = new Set(Array.isArray(res?.ids) ? res.ids.filter((id) => typeof id === 'string') : []);
      } catch (err) {
        console.error('GetFavorites failed', err);
      }
    },

    /** Flips a track's heart at once, and back when the back end refuses. */
    async toggle(track) {
      if (busy.has(track.id)) return;
      busy.add(track.id);
      const on = !ui.favorites.has(track.id);
      const apply = (value) => {
        if (value) ui.favorites.add(track.id);
        else ui.favorites.delete(track.id);
        list.updateRow(track);
        onCountChange();
      };
      apply(on);
      try {
        await api.SetFavorite(track.id, on);
      } catch (err) {
        apply(!on);
        toasts.show(`Favorit konnte nicht gespeichert werden: ${errorText(err)}`, 'error');
      }
      busy.delete(track.id);
    },
  };
}

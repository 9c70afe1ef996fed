// What narrows and orders the list: the search field and its keys, the sort selection and the
// offline-only box.
import { SORT_MODES } from './library.js';
import { saveSetting } from './settings.js';
import { make } from './dom.js';

export const SEARCH_PAUSE_MS = 120;

/**
 * @param {object} deps doc; els (registry); ui; onChange (called when the list must be redrawn)
 */
export function createFilters({ doc, els, ui, onChange }) {
  // Search: redraw once per pause in typing.
  let searchTimer = null;
  els.search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      searchTimer = null;
      if (ui.query === els.search.value) return;
      ui.query = els.search.value;
      onChange();
    }, SEARCH_PAUSE_MS);
  });

  for (const mode of SORT_MODES) {
    const opt = make(doc, 'option', '', mode.label);
    opt.value = mode.key;
    els.sort.appendChild(opt);
  }
  els.sort.value = ui.sort;
  els.sort.addEventListener('change', () => {
    ui.sort = els.sort.value;
    saveSetting('sort', ui.sort);
    onChange();
  });

  els['offline-only'].checked = ui.offlineOnly;
  els['offline-only'].addEventListener('change', () => {
    ui.offlineOnly = els['offline-only'].checked;
    saveSetting('offlineOnly', ui.offlineOnly);
    onChange();
  });

  return {
    /** Ctrl+F and Escape in the search field; true when the key was the search's. */
    handleSearchKeys(ev) {
      if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && (ev.key === 'f' || ev.key === 'F')) {
        ev.preventDefault();
        els.search.focus();
        els.search.select();
        return true;
      }
      if (ev.key === 'Escape' && doc.activeElement === els.search) {
        els.search.value = '';
        ui.query = '';
        els.search.blur();
        onChange();
        return true;
      }
      return false;
    },
  };
}

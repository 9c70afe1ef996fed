// The sidebar's lists: the user's own (favourites, recently played) and the categories.
import { ALL, FAVORITES, RECENT, categoriesOf, isOwnList } from './library.js';
import { saveSetting } from './settings.js';
import { make } from './dom.js';

/**
 * @param {object} deps doc; els (registry); ui; onSelect (called after a category was chosen)
 */
export function createCategories({ doc, els, ui, onSelect }) {
  // The user's own lists count only tracks the catalogue lists now.
  function ownLists() {
    let favorites = 0;
    for (const t of ui.tracks) if (ui.favorites.has(t.id)) favorites += 1;
    const known = new Set(ui.tracks.map((t) => t.id));
    const recent = ui.recent.reduce((n, id) => n + (known.has(id) ? 1 : 0), 0);
    return [
      { key: FAVORITES, name: 'Favoriten', count: favorites },
      { key: RECENT, name: 'Zuletzt gehört', count: recent },
    ];
  }

  const buttonFor = (c) => {
    const btn = make(doc, 'button', c.key === ui.category ? 'cat is-active' : 'cat');
    btn.type = 'button';
    btn.dataset.key = c.key;
    btn.append(make(doc, 'span', 'cat-name', c.name), make(doc, 'span', 'cat-count', String(c.count)));
    return btn;
  };

  function render() {
    const cats = categoriesOf(ui.tracks);
    if (ui.category !== ALL && !isOwnList(ui.category) && !cats.some((c) => c.key === ui.category)) ui.category = ALL;
    // "Alle Songs", the user's own lists, then the site's categories: one list that scrolls
    // on its own when the sidebar is short.
    els['cat-list'].replaceChildren(
      ...[{ key: ALL, name: 'Alle Songs', count: ui.tracks.length }, ...ownLists(), ...cats].map(buttonFor),
    );
    els.sort.disabled = ui.category === RECENT; // that list keeps the order of listening
  }

  /** Only the counts of the user's own lists changed. */
  function renderOwnLists() {
    for (const c of ownLists()) {
      const count = els['cat-list'].querySelector(`.cat[data-key="${c.key}"] .cat-count`);
      if (count) count.textContent = String(c.count);
    }
  }

  const onClick = (ev) => {
    const btn = ev.target.closest('.cat');
    if (!btn) return;
    ui.category = btn.dataset.key;
    saveSetting('category', ui.category);
    render();
    onSelect();
  };
  els['cat-list'].addEventListener('click', onClick);

  return { render, renderOwnLists };
}

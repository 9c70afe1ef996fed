// The category list in the sidebar.
import { ALL, categoriesOf } from './library.js';
import { saveSetting } from './settings.js';
import { make } from './dom.js';

/**
 * @param {object} deps doc; els (registry); ui; onSelect (called after a category was chosen)
 */
export function createCategories({ doc, els, ui, onSelect }) {
  function render() {
    const cats = categoriesOf(ui.tracks);
    if (ui.category !== ALL && !cats.some((c) => c.key === ui.category)) ui.category = ALL;
    const buttons = [{ key: ALL, name: 'Alle Songs', count: ui.tracks.length }, ...cats].map((c) => {
      const btn = make(doc, 'button', c.key === ui.category ? 'cat is-active' : 'cat');
      btn.type = 'button';
      btn.dataset.key = c.key;
      btn.append(make(doc, 'span', 'cat-name', c.name), make(doc, 'span', 'cat-count', String(c.count)));
      return btn;
    });
    els['cat-list'].replaceChildren(...buttons);
  }

  els['cat-list'].addEventListener('click', (ev) => {
    const btn = ev.target.closest('.cat');
    if (!btn) return;
    ui.category = btn.dataset.key;
    saveSetting('category', ui.category);
    render();
    onSelect();
  });

  return { render };
}

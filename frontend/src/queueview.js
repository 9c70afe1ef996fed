// The "Warteschlange" panel: the current track and everything after it in play order, each
// entry removable and movable; a double-click plays it. Changing the queue here is the only
// way it changes once playback has started.
import { make, setHidden } from './dom.js';

// A queue can hold the whole catalogue; the panel lists its head and counts the rest.
export const QUEUE_PANEL_MAX = 500;

/** @param {object} deps doc; els (registry); player */
export function createQueueView({ doc, els, player }) {
  let open = false;
  let drawn = null; // what the panel shows: queue version and place, to skip needless redraws

  const button = (className, label) => {
    const btn = make(doc, 'button', `queue-action ${className}`);
    btn.type = 'button';
    btn.title = label;
    btn.setAttribute('aria-label', label);
    return btn;
  };

  function entry(place, track) {
    const li = make(doc, 'li', place === player.pos ? 'queue-entry is-current' : 'queue-entry');
    li.dataset.place = String(place);
    li.tabIndex = 0;
    const text = make(doc, 'div', 'queue-text');
    text.append(make(doc, 'div', 'queue-title', track.title), make(doc, 'div', 'queue-sub', track.categoryName || 'ONYXVEIL'));
    li.appendChild(text);
    if (place === player.pos) {
      li.appendChild(make(doc, 'span', 'queue-now', 'Läuft gerade'));
    } else {
      const up = button('queue-up', 'Nach oben');
      up.disabled = place === player.pos + 1;
      const down = button('queue-down', 'Nach unten');
      down.disabled = place === player.order.length - 1;
      li.append(up, down, button('queue-remove', 'Entfernen'));
    }
    return li;
  }

  function render(force = false) {
    if (!open) return;
    const key = `${player.queueVersion}:${player.pos}`;
    if (!force && drawn === key) return;
    drawn = key;
    const items = [];
    const start = Math.max(player.pos, 0);
    const end = player.pos < 0 ? 0 : Math.min(player.order.length, start + QUEUE_PANEL_MAX);
    for (let place = start; place < end; place += 1) items.push(entry(place, player.trackAt(place)));
    els['queue-list'].replaceChildren(...items);
    const rest = player.pos < 0 ? 0 : player.order.length - end;
    els['queue-more'].textContent = player.pos < 0 ? 'Die Warteschlange ist leer.' : rest > 0 ? `… und ${rest} weitere` : '';
    setHidden(els['queue-more'], player.pos >= 0 && rest === 0);
  }

  function setOpen(on) {
    open = on;
    setHidden(els['queue-panel'], !on);
    els['queue-btn'].classList.toggle('is-on', on);
    els['queue-btn'].setAttribute('aria-pressed', String(on));
    if (on) render(true);
  }

  const placeOf = (el) => {
    const li = el.closest?.('.queue-entry');
    return li ? Number(li.dataset.place) : -1;
  };
  const focusPlace = (place) => els['queue-list'].querySelector(`.queue-entry[data-place="${place}"]`)?.focus();

  els['queue-btn'].addEventListener('click', () => setOpen(!open));
  els['queue-close'].addEventListener('click', () => setOpen(false));
  els['queue-list'].addEventListener('click', (ev) => {
    const btn = ev.target.closest('button');
    const place = btn ? placeOf(btn) : -1;
    if (place < 0) return;
    if (btn.classList.contains('queue-remove')) {
      player.removeAt(place);
      focusPlace(Math.min(place, player.order.length - 1));
    } else if (btn.classList.contains('queue-up') && player.move(place, -1)) {
      focusPlace(place - 1);
    } else if (btn.classList.contains('queue-down') && player.move(place, 1)) {
      focusPlace(place + 1);
    }
  });
  els['queue-list'].addEventListener('dblclick', (ev) => {
    if (ev.target.closest('button')) return;
    const place = placeOf(ev.target);
    if (place >= 0) player.jumpTo(place);
  });
  els['queue-list'].addEventListener('keydown', (ev) => {
    const place = placeOf(ev.target);
    if (place < 0) return;
    if (ev.altKey && (ev.key === 'ArrowUp' || ev.key === 'ArrowDown')) {
      ev.preventDefault();
      const delta = ev.key === 'ArrowUp' ? -1 : 1;
      if (player.move(place, delta)) focusPlace(place + delta);
    } else if (ev.key === 'Enter' && ev.target.classList.contains('queue-entry')) {
      ev.preventDefault();
      player.jumpTo(place);
    }
  });

  return {
    /** Called on every change of the player; redraws only when queue or place changed. */
    update: () => render(false),
  };
}

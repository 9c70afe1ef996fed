// The song list: the view's title and count, one row per visible track, the empty-state text,
// and moving through the rows from the keyboard.
import { filterAndSort, songCount, viewTitleOf } from './library.js';
import { setHidden } from './dom.js';

// The rows lie in groups of this many consecutive rows of the view, the groups being the
// list's children (see placeRows).
export const GROUP_ROWS = 100;

/**
 * @param {object} deps doc; els (registry); ui; rows (createRows); covers (createCovers);
 *   onRendered (called at the end of every redraw: the player view marks the current row)
 */
export function createList({ doc, els, ui, rows, covers, onRendered }) {
  const list = els.list;
  let rowById = new Map();

  // Rows new to the list arrive not shown (display: none): a screenful is shown at once, the
  // rest once that screenful has been drawn. Every row is in the list, in order, from the
  // start; only the drawing is split. WebKit styles every cell of every shown row, even of
  // rows it then skips, so showing 10,000 new rows at once kept the first screen from
  // painting for seconds. Showing the rest in growing steps instead drew the whole list no
  // sooner in WebKit and later in Chromium (each step lays out the list again).
  const FIRST_ROWS = 100;
  let pending = []; // rows of the current view not shown yet, in list order
  let nextPending = 0;
  let restScheduled = false;
  let whenShown = [];
  const nextFrame = globalThis.requestAnimationFrame ?? ((fn) => setTimeout(fn, 16));

  function showPending(count) {
    const end = Math.min(nextPending + count, pending.length);
    for (let i = nextPending; i < end; i += 1) {
      const row = pending[i];
      row.classList.remove('is-pending');
      row.onyxShown = true;
    }
    nextPending = end;
    if (nextPending < pending.length) {
      scheduleRest();
    } else {
      pending = [];
      nextPending = 0;
      for (const resolve of whenShown.splice(0)) resolve();
    }
  }

  // The timer set in the frame callback runs once that frame is drawn.
  function scheduleRest() {
    if (restScheduled) return;
    restScheduled = true;
    nextFrame(() =>
      setTimeout(() => {
        restScheduled = false;
        showPending(pending.length);
      }, 0),
    );
  }

  // Every row of the view is in the list, in order, inside groups of GROUP_ROWS: the browser
  // skips style, layout and paint of whole groups away from view (content-visibility), and it
  // checks a hundred groups on each scrolled frame where it checked 10,000 rows, which cost
  // Chromium a tenth of a second a frame. A group's height is its number of rows times the
  // row height (--rows), so a skipped group is exactly as tall as a drawn one.
  const holds = (group, order, from, to) => {
    let i = from;
    for (let row = group.firstChild; row; row = row.nextSibling, i += 1) {
      if (i >= to || order[i] !== row) return false;
    }
    return i === to;
  };

  // Brings the groups' rows into the order of `order`. A group whose rows are already the
  // ones it should hold is not touched, so a redraw that changes nothing moves nothing; as
  // every row keeps its position (see rows.js), only the groups at the end of the list change.
  // `rebound`: the numbers of the groups whose rows now show other tracks, whose thumbnails
  // wait for the view again.
  function placeRows(order, rebound) {
    let index = 0;
    let group = list.firstElementChild;
    for (let from = 0; from < order.length; from += GROUP_ROWS) {
      if (!group) {
        group = doc.createElement('div');
        group.className = 'row-group';
        group.setAttribute('role', 'none');
        list.appendChild(group);
      }
      const to = Math.min(from + GROUP_ROWS, order.length);
      if (!holds(group, order, from, to)) {
        group.replaceChildren(...order.slice(from, to));
        // Rows new to the group may wait for their thumbnails.
        covers.watch(group);
      } else if (rebound.has(index)) {
        covers.watch(group);
      }
      index += 1;
      // Checked even for a group left alone: filling the groups before it may have taken
      // rows out of it.
      if (group.onyxRows !== to - from) {
        group.onyxRows = to - from;
        group.style.setProperty('--rows', String(to - from));
      }
      group = group.nextElementSibling;
    }
    while (group) {
      const next = group.nextElementSibling;
      covers.forget(group);
      group.remove();
      group = next;
    }
  }

  const firstRow = () => list.firstElementChild?.firstElementChild ?? null;
  const lastRow = () => list.lastElementChild?.lastElementChild ?? null;
  const nextRow = (row) => row.nextElementSibling ?? row.parentNode.nextElementSibling?.firstElementChild ?? null;
  const prevRow = (row) => row.previousElementSibling ?? row.parentNode.previousElementSibling?.lastElementChild ?? null;
  const inList = (row) => row?.parentNode?.parentNode === list;

  // The list is one tab stop: exactly one row (the last one focused, else the first) takes
  // Tab, and only that row's buttons follow it in the tab order. Moving the stop touches two
  // rows, never the whole list.
  let tabRow = null;
  const setTabbable = (row, on) => {
    row.tabIndex = on ? 0 : -1;
    if (!on) row.classList.remove('is-focused');
    for (const btn of row.querySelectorAll('button')) btn.tabIndex = on ? 0 : -1;
  };
  function moveTabStop(row) {
    if (row === tabRow) return;
    if (tabRow) setTabbable(tabRow, false);
    tabRow = row;
    if (row) setTabbable(row, true);
  }

  function render() {
    const view = filterAndSort(ui.tracks, ui);
    ui.view = view;
    els['view-title'].textContent = viewTitleOf(ui.tracks, ui.category);
    // While the first load runs there is nothing to count yet.
    els['view-count'].textContent = ui.loading && ui.tracks.length === 0 ? '' : songCount(view.length);
    rows.prune(ui.tracks);
    rowById = new Map();
    const order = new Array(view.length);
    const rebound = new Set();
    pending = [];
    nextPending = 0;
    for (let i = 0; i < view.length; i += 1) {
      const track = view[i];
      const row = rows.rowFor(track, i + 1);
      rowById.set(track.id, row);
      rows.draw(row, track);
      order[i] = row;
      if (row.onyxRebound) {
        row.onyxRebound = false;
        rebound.add(Math.floor(i / GROUP_ROWS));
      }
      if (!row.onyxShown) pending.push(row);
    }
    placeRows(order, rebound);
    showPending(FIRST_ROWS);
    if (!inList(tabRow)) moveTabStop(firstRow());
    if (view.length > 0) {
      setHidden(els.empty, true);
    } else {
      let text = 'Keine Treffer.';
      if (ui.loading) text = 'Songs werden geladen …';
      else if (ui.tracks.length === 0) text = 'Keine Songs verfügbar.';
      else if (ui.offlineOnly) text = 'Keine offline gespeicherten Songs in dieser Ansicht.';
      els.empty.textContent = text;
      setHidden(els.empty, false);
    }
    onRendered();
  }

  const rowOfEvent = (ev) => {
    const row = ev.target.closest?.('.row');
    return inList(row) ? row : null;
  };

  const trackOf = (row) => ui.view.find((t) => t.id === row.dataset.id);

  // A row gets its buttons when it is first pointed at or focused (see rows.js).
  function equip(row) {
    if (row.onyxEquipped) return;
    rows.equip(row, trackOf(row));
    if (row === tabRow) setTabbable(row, true);
  }
  list.addEventListener('pointerover', (ev) => {
    const row = rowOfEvent(ev);
    if (row) equip(row);
  });

  // A row focused from the keyboard shows its buttons (is-focused) while the focus stays in
  // it; a row or button focused by a click looks as before, hovered while the mouse is there.
  list.addEventListener('focusin', (ev) => {
    const row = rowOfEvent(ev);
    if (!row) return;
    equip(row);
    moveTabStop(row);
    row.classList.toggle('is-focused', ev.target.matches(':focus-visible'));
  });
  list.addEventListener('focusout', (ev) => {
    const row = rowOfEvent(ev);
    if (row && !row.contains(ev.relatedTarget)) row.classList.remove('is-focused');
  });

  // Up and down move between rows (Home and End to the ends), from a row or one of its buttons.
  const STEPS = {
    ArrowDown: nextRow,
    ArrowUp: prevRow,
    Home: firstRow,
    End: lastRow,
  };
  list.addEventListener('keydown', (ev) => {
    const step = STEPS[ev.key];
    if (!step || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const row = rowOfEvent(ev);
    if (!row) return;
    ev.preventDefault(); // the focus move scrolls the row into view; the list itself must not jump
    const target = step(row);
    if (target) target.focus();
  });

  return {
    render,
    /** The row shown for a track id, if the track is visible. */
    rowOf: (id) => rowById.get(id),
    /** The track of a row, from the visible list. */
    trackOf,
    /** The row of an event inside the list, if any. */
    rowOfEvent,
    /** Refreshes the changeable parts of one track's row; `force` writes them all. */
    updateRow(track, force = false) {
      const row = rowById.get(track.id);
      if (row) rows.draw(row, track, force);
    },
    get rowById() {
      return rowById;
    },
    /** Shows the list from its first row. */
    scrollToTop() {
      list.parentElement.scrollTop = 0;
    },
    /** Scrolls a track's row into the middle of the list and gives it the focus; false when not shown. */
    async reveal(id) {
      const row = rowById.get(id);
      if (!row) return false;
      await this.allShown();
      // Scrolled by hand: WebKitGTK's scrollIntoView leaves the list where it is for a row in
      // a group whose drawing it skips (content-visibility), as rows far out of view are.
      const wrap = list.parentElement;
      const box = wrap.getBoundingClientRect();
      const at = row.getBoundingClientRect();
      wrap.scrollTop += at.top - box.top - (wrap.clientHeight - at.height) / 2;
      row.focus({ preventScroll: true });
      return true;
    },
    /** Resolves once every row of the list is shown (see showPending). */
    allShown() {
      return nextPending >= pending.length ? Promise.resolve() : new Promise((resolve) => whenShown.push(resolve));
    },
  };
}

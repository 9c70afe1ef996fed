// Song rows: how one row is built, kept and brought up to date. Every row of the list is
// made here and nowhere else.
import { formatDuration, formatNumber } from './format.js';
import { SITE, make, setTitle } from './dom.js';

// New rows are cloned a batch at a time, which is cheaper than one by one.
export const BATCH_ROWS = 32;

// A row's action buttons, in their order: class and tooltip. A new action is one entry here,
// its icon in styles.css and its click in actions.js; buttons whose look depends on the track
// are brought up to date in draw.
export const ROW_ACTIONS = [
  ['row-action row-next', 'Als Nächstes spielen'],
  ['row-action row-enqueue', 'Zur Warteschlange hinzufügen'],
  ['row-action row-fav', 'Zu Favoriten hinzufügen'],
  ['row-action row-offline', 'Offline speichern'],
  ['row-action row-web', `Auf ${SITE} öffnen`],
];

/**
 * @param {object} deps doc; ui (online, mediaBase); covers (createCovers)
 */
export function createRows({ doc, ui, covers }) {
  // Every row is a deep copy of one prototype, text nodes included, so building a row is one
  // clone and a few writes of text. The prototype shows what most rows show (available, not
  // saved offline); draw writes only what differs from it. It has no buttons: a row gets its
  // buttons when it is first pointed at or focused (equip), so the list holds and styles a
  // dozen nodes per row instead of twice that. What a row shows without its buttons (saved
  // offline) is a class on the row, drawn by the style sheet.
  // Rows and their buttons take focus only by script: the list is one tab stop, and the
  // list moves the tab stop to the row that has the focus (see list.js). A new row starts
  // out not shown (is-pending); the list shows it (see list.js).
  const prototype = (() => {
    const row = make(doc, 'div', 'row is-pending');
    row.setAttribute('role', 'listitem');
    row.tabIndex = -1;
    const nr = make(doc, 'div', 'row-nr');
    nr.append(make(doc, 'span', 'row-index', ' '));
    const coverCell = make(doc, 'div', 'row-cover');
    const img = make(doc, 'img');
    img.alt = '';
    img.loading = 'lazy';
    img.decoding = 'async';
    coverCell.appendChild(img);
    row.append(
      nr,
      coverCell,
      make(doc, 'div', 'row-title', ' '),
      make(doc, 'div', 'row-cat muted', ' '),
      make(doc, 'div', 'row-plays num muted', ' '),
      make(doc, 'div', 'num muted', ' '),
      make(doc, 'div', 'row-actions'),
    );
    return row;
  })();
  // The buttons a row gets from equip: the play button into the number cell, the actions into
  // the actions cell, in ROW_ACTIONS' order.
  const buttonsPrototype = (() => {
    const button = ([className, label]) => {
      const btn = make(doc, 'button', className);
      btn.type = 'button';
      btn.tabIndex = -1;
      btn.title = label;
      btn.setAttribute('aria-label', label);
      return btn;
    };
    const actions = doc.createDocumentFragment();
    actions.append(...ROW_ACTIONS.map(button));
    return { play: button(['row-play', 'Abspielen']), actions };
  })();
  // What a row shows for draw's purposes; null means unknown, so everything is written.
  const PROTOTYPE_STATE = Object.freeze({ cached: false, available: true, playCount: NaN, favorite: false }); // NaN: always written

  // A batch is a fragment of new rows, handed out one by one.
  let batchPrototype = null;
  let spareRow = null; // the next row of the last batch not handed out yet
  function cloneRow() {
    if (!spareRow) {
      if (!batchPrototype) {
        batchPrototype = doc.createDocumentFragment();
        for (let i = 0; i < BATCH_ROWS; i += 1) batchPrototype.appendChild(prototype.cloneNode(true));
      }
      spareRow = batchPrototype.cloneNode(true).firstElementChild;
    }
    const row = spareRow;
    spareRow = row.nextElementSibling;
    return row;
  }

  function build(track) {
    const row = cloneRow();
    row.setAttribute('data-id', track.id);
    row.onyxFixed = {
      title: track.title,
      categoryName: track.categoryName,
      duration: track.duration,
      hasCover: track.hasCover,
      mediaBase: ui.mediaBase,
    };
    row.onyxState = PROTOTYPE_STATE;
    row.onyxPosition = 0;
    row.onyxOffline = null; // set by equip
    row.onyxFav = null; // set by equip
    // The cells in column order, walked once (a row's children collection costs more than the
    // walk); the parts that later writes touch are kept on the row.
    const nr = row.firstElementChild;
    const cover = nr.nextElementSibling;
    const title = cover.nextElementSibling;
    const cat = title.nextElementSibling;
    const plays = cat.nextElementSibling;
    const length = plays.nextElementSibling;
    row.onyxIndex = nr.firstChild.firstChild;
    row.onyxPlays = plays.firstChild;
    row.onyxImg = cover.firstChild;
    covers.setThumb(row, track);
    title.firstChild.data = track.title;
    title.title = track.title;
    cat.firstChild.data = track.categoryName || '–';
    length.firstChild.data = track.duration ? formatDuration(track.duration) : '–';
    return row;
  }

  // Rows outlive a redraw: a row stays bound to its track id for as long as the track's shown
  // fields are unchanged, so filtering, searching and sorting only move existing rows and
  // renumber them. Building 10,000 rows afresh on every keystroke is what made typing slow.
  const cache = new Map(); // track id -> row
  let prunedAgainst = null; // the track list the cache was last pruned against

  // A row is reused only while the fields it shows that never change between redraws are the same.
  const shows = (row, track) => {
    const f = row.onyxFixed;
    return (
      f.title === track.title &&
      f.categoryName === track.categoryName &&
      f.duration === track.duration &&
      f.hasCover === track.hasCover &&
      f.mediaBase === ui.mediaBase
    );
  };

  return {
    /** The row of a track at a position in the list: kept from earlier redraws, or new. */
    rowFor(track, position) {
      let row = cache.get(track.id);
      if (!row || !shows(row, track)) {
        row = build(track);
        cache.set(track.id, row);
      }
      // The position shown is remembered beside the text: reading the text back costs more.
      if (row.onyxPosition !== position) {
        row.onyxPosition = position;
        row.onyxIndex.data = String(position);
      }
      return row;
    },

    /** Drops the kept rows of tracks no longer in the library. */
    prune(tracks) {
      if (prunedAgainst === tracks) return;
      prunedAgainst = tracks;
      const ids = new Set(tracks.map((t) => t.id));
      for (const id of cache.keys()) {
        if (!ids.has(id)) cache.delete(id);
      }
    },

    /**
     * Writes a track's changeable state into its row (available, saved, play count, favourite). Only what
     * changed since the row was last drawn is written: redraws call this for every row, and
     * most rows are unchanged between two redraws. `force` writes everything.
     */
    draw(row, track, force = false) {
      const cached = Boolean(track.cached);
      const available = Boolean(ui.online) || cached;
      const playCount = track.playCount;
      const favorite = ui.favorites.has(track.id);
      const last = force ? null : row.onyxState;
      if (
        last &&
        last.cached === cached &&
        last.available === available &&
        last.playCount === playCount &&
        last.favorite === favorite
      )
        return;
      row.onyxState = { cached, available, playCount, favorite };
      if (!last || last.favorite !== favorite) {
        row.classList.toggle('is-favorite', favorite);
        const heart = row.onyxFav;
        if (heart) {
          heart.classList.toggle('is-on', favorite);
          heart.setAttribute('aria-pressed', String(favorite));
          const label = favorite ? 'Aus Favoriten entfernen' : 'Zu Favoriten hinzufügen';
          heart.title = label;
          heart.setAttribute('aria-label', label);
        }
      }
      const btn = row.onyxOffline;
      if (!last || last.available !== available) {
        row.classList.toggle('is-unavailable', !available);
        setTitle(row, available ? '' : 'Offline nicht verfügbar');
        if (btn) btn.disabled = !available;
      }
      if (!last || last.playCount !== playCount) row.onyxPlays.data = formatNumber(playCount);
      if (!last || last.cached !== cached) {
        row.classList.toggle('is-cached', cached);
        if (btn) {
          btn.classList.toggle('is-cached', cached);
          // A saved track's button removes its copy (after a confirmation); it says so by name.
          btn.title = cached ? 'Offline gespeichert' : 'Offline speichern';
          btn.setAttribute('aria-label', cached ? 'Offline-Kopie entfernen' : 'Offline speichern');
        }
      }
    },

    /** Gives a row its buttons, once: when it is first pointed at or focused (see list.js). */
    equip(row, track) {
      if (row.onyxEquipped) return;
      row.onyxEquipped = true;
      row.firstElementChild.appendChild(buttonsPrototype.play.cloneNode(true));
      const actions = row.lastElementChild;
      actions.appendChild(buttonsPrototype.actions.cloneNode(true));
      row.onyxOffline = actions.querySelector('.row-offline');
      row.onyxFav = actions.querySelector('.row-fav');
      if (track) this.draw(row, track, true);
    },
  };
}

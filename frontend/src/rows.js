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

  // A new row for a position of the list: its number is written once, its track by bind.
  function build(position) {
    const row = cloneRow();
    row.onyxFixed = null;
    row.onyxState = PROTOTYPE_STATE;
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
    nr.firstChild.firstChild.data = String(position);
    row.onyxImg = cover.firstChild;
    row.onyxTitle = title;
    row.onyxCat = cat.firstChild;
    row.onyxPlays = plays.firstChild;
    row.onyxLength = length.firstChild;
    return row;
  }

  // Writes the fields of a track that do not change between redraws into a row. What the row
  // shows of the track's changeable state (draw) stays as it is: draw compares against it.
  function bind(row, track) {
    row.setAttribute('data-id', track.id);
    if (row.onyxEquipped) {
      // Its buttons showed another track: a save or removal under way or armed for that
      // track is not this one's, and everything they show is written anew by the next draw.
      row.onyxOffline.classList.remove('is-busy', 'is-armed');
      row.onyxState = null;
    }
    row.onyxFixed = {
      id: track.id,
      title: track.title,
      categoryName: track.categoryName,
      duration: track.duration,
      hasCover: track.hasCover,
      mediaBase: ui.mediaBase,
    };
    covers.setThumb(row, track);
    row.onyxTitle.firstChild.data = track.title;
    // The whole title as a tooltip (a long one is cut short) is needed only under the pointer:
    // a row gets it with its buttons.
    if (row.onyxEquipped) row.onyxTitle.title = track.title;
    row.onyxCat.data = track.categoryName || '–';
    row.onyxLength.data = track.duration ? formatDuration(track.duration) : '–';
  }

  // The rows belong to positions of the list, not to tracks: the row at position n stays in
  // its place through every search, sort and filter and is told which track it shows now. A
  // redraw then writes a few texts where rows differ, and moves no row: moving rows made the
  // engines style and lay them out afresh (WebKit took most of a second for 10,000), writing
  // their texts does not. Only the end of the list grows or shrinks.
  let pool = []; // the row of each position, as far as the longest view so far

  // Whether a row shows a track as it is now (its fields that never change between redraws).
  const shows = (row, track) => {
    const f = row.onyxFixed;
    return (
      f !== null &&
      f.id === track.id &&
      f.title === track.title &&
      f.categoryName === track.categoryName &&
      f.duration === track.duration &&
      f.hasCover === track.hasCover &&
      f.mediaBase === ui.mediaBase
    );
  };

  return {
    /**
     * The row at a position of the list (from 1), showing `track`; true in `rebound` when the
     * row showed another track (or none) before, so its thumbnail waits for the view again.
     */
    rowFor(track, position) {
      let row = pool[position - 1];
      if (!row) {
        row = build(position);
        pool[position - 1] = row;
      }
      if (shows(row, track)) return row;
      bind(row, track);
      row.onyxRebound = true;
      return row;
    },

    /** Lets go of the rows of positions a library of these tracks can never fill. */
    prune(tracks) {
      if (pool.length > tracks.length) pool = pool.slice(0, tracks.length);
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
      if (row.onyxFixed) row.onyxTitle.title = row.onyxFixed.title;
      if (track) this.draw(row, track, true);
    },
  };
}

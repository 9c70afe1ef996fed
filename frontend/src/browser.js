// The library browser: categories, search, sort, offline-only filter and the song rows.
import { ALL, SORT_MODES, categoriesOf, filterAndSort, songCount, viewTitleOf } from './library.js';
import { errorText, formatDuration, formatNumber } from './format.js';
import { saveSetting } from './settings.js';
import { LOGO_URL, SITE, make, setHidden, setTitle } from './dom.js';

export const SEARCH_PAUSE_MS = 120;

export function installBrowser(ctx) {
  const { doc, els, ui, api } = ctx;
  ctx.rowById = new Map();

  const coverUrl = (track) =>
    track && track.hasCover && ui.mediaBase ? `${ui.mediaBase}/cover/${track.id}` : LOGO_URL;
  ctx.coverUrl = coverUrl;

  // A thumbnail gets its source only when its row comes near the visible part of the list:
  // giving 10,000 images a source up front costs more than building the rows (lazy images
  // with a source measured several times slower). One observer watches the rows whose
  // thumbnail still waits, and lets go of each once it has its source. (The browser's own
  // event for rows it stops skipping fires for every new row, and listening to it cost more.)
  const loadCover = (row) => {
    const img = row.onyxImg;
    if (img?.onyxSrc) {
      img.src = img.onyxSrc;
      img.onyxSrc = '';
    }
  };
  const rowObserver =
    typeof IntersectionObserver === 'function'
      ? new IntersectionObserver(
          (entries) => {
            for (const e of entries) {
              if (!e.isIntersecting || e.target.parentNode !== els.list) continue;
              loadCover(e.target);
              rowObserver.unobserve(e.target);
            }
          },
          { root: els.list.parentElement, rootMargin: '600px 0px' },
        )
      : null;

  function applyCover(img, track, deferred) {
    const src = coverUrl(track);
    const isLogo = src === LOGO_URL;
    if (isLogo || img.classList.contains('is-logo')) img.classList.toggle('is-logo', isLogo);
    // Only a real cover is watched: its first failure falls back to the logo, once.
    img.onyxWatchError = !isLogo;
    if (deferred && rowObserver) {
      img.onyxSrc = src;
    } else {
      img.onyxSrc = '';
      img.src = src;
    }
  }
  ctx.setCover = (img, track) => applyCover(img, track, false);
  // One capturing listener serves every image, so rows need no handler of their own.
  doc.addEventListener(
    'error',
    (ev) => {
      const img = ev.target;
      if (img?.tagName !== 'IMG' || !img.onyxWatchError) return;
      img.onyxWatchError = false;
      img.classList.add('is-logo');
      img.onyxSrc = '';
      img.src = LOGO_URL;
    },
    true,
  );

  ctx.renderCategories = () => {
    const cats = categoriesOf(ui.tracks);
    if (ui.category !== ALL && !cats.some((c) => c.key === ui.category)) ui.category = ALL;
    const buttons = [{ key: ALL, name: 'Alle Songs', count: ui.tracks.length }, ...cats].map((c) => {
      const btn = make(doc, 'button', c.key === ui.category ? 'cat is-active' : 'cat');
      btn.type = 'button';
      btn.dataset.key = c.key;
      btn.append(make(doc, 'span', 'cat-name', c.name), make(doc, 'span', 'cat-count', String(c.count)));
      btn.addEventListener('click', () => {
        ui.category = c.key;
        saveSetting('category', c.key);
        ctx.renderCategories();
        ctx.renderList();
      });
      return btn;
    });
    els['cat-list'].replaceChildren(...buttons);
  };

  // Every row is a deep copy of one prototype, text nodes included, so building a row is one
  // clone and a few writes of text. The prototype shows what most rows show (available, not
  // saved offline); updateRow writes only what differs from it.
  const rowPrototype = (() => {
    const row = make(doc, 'div', 'row');
    row.setAttribute('role', 'listitem');
    const nr = make(doc, 'div', 'row-nr');
    const playBtn = make(doc, 'button', 'row-play');
    playBtn.type = 'button';
    playBtn.title = 'Abspielen';
    playBtn.setAttribute('aria-label', 'Abspielen');
    nr.append(make(doc, 'span', 'row-index', ' '), playBtn);
    const coverCell = make(doc, 'div', 'row-cover');
    const img = make(doc, 'img');
    img.alt = '';
    img.loading = 'lazy';
    img.decoding = 'async';
    coverCell.appendChild(img);
    const actions = make(doc, 'div', 'row-actions');
    const offlineBtn = make(doc, 'button', 'row-action row-offline');
    offlineBtn.type = 'button';
    offlineBtn.title = 'Offline speichern';
    offlineBtn.setAttribute('aria-label', 'Offline speichern');
    const webBtn = make(doc, 'button', 'row-action row-web');
    webBtn.type = 'button';
    webBtn.title = `Auf ${SITE} öffnen`;
    webBtn.setAttribute('aria-label', `Auf ${SITE} öffnen`);
    actions.append(offlineBtn, webBtn);
    row.append(
      nr,
      coverCell,
      make(doc, 'div', 'row-title', ' '),
      make(doc, 'div', 'row-cat muted', ' '),
      make(doc, 'div', 'row-plays num muted', ' '),
      make(doc, 'div', 'num muted', ' '),
      actions,
    );
    return row;
  })();
  // What a row shows for updateRow's purposes; null means unknown, so everything is written.
  const PROTOTYPE_STATE = Object.freeze({ cached: false, available: true, playCount: NaN }); // NaN: always written

  // Rows outlive a redraw: a row stays bound to its track id for as long as the track's shown
  // fields are unchanged, so filtering, searching and sorting only move existing rows and
  // renumber them. Building 10,000 rows afresh on every keystroke is what made typing slow.
  const rowCache = new Map(); // track id -> row
  let cachedLibrary = null; // the track list the cache was last pruned against

  // A row is reused only while the fields it shows that never change between redraws are the same.
  const rowShows = (row, track) => {
    const f = row.onyxFixed;
    return (
      f.title === track.title &&
      f.categoryName === track.categoryName &&
      f.duration === track.duration &&
      f.hasCover === track.hasCover &&
      f.mediaBase === ui.mediaBase
    );
  };

  function rowFor(track) {
    let row = rowCache.get(track.id);
    if (row && rowShows(row, track)) return row;
    if (row) rowObserver?.unobserve(row);
    row = buildRow(track);
    rowCache.set(track.id, row);
    return row;
  }

  function pruneRowCache() {
    if (cachedLibrary === ui.tracks) return;
    cachedLibrary = ui.tracks;
    const ids = new Set(ui.tracks.map((t) => t.id));
    for (const [id, row] of rowCache) {
      if (ids.has(id)) continue;
      rowObserver?.unobserve(row);
      rowCache.delete(id);
    }
  }

  // New rows are cloned a batch at a time, which is cheaper than one by one. A batch is a
  // fragment: a run of new rows that takes a whole batch in order goes into the list at once.
  const BATCH_ROWS = 32;
  let batchPrototype = null;
  let spareRow = null; // the next row of the last batch not handed out yet
  function cloneRow() {
    if (!spareRow) {
      if (!batchPrototype) {
        batchPrototype = doc.createDocumentFragment();
        for (let i = 0; i < BATCH_ROWS; i += 1) batchPrototype.appendChild(rowPrototype.cloneNode(true));
      }
      spareRow = batchPrototype.cloneNode(true).firstElementChild;
    }
    const row = spareRow;
    spareRow = row.nextElementSibling;
    return row;
  }

  function buildRow(track) {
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
    row.onyxOffline = length.nextElementSibling.firstChild;
    row.onyxImg = cover.firstChild;
    applyCover(row.onyxImg, track, true);
    rowObserver?.observe(row);
    title.firstChild.data = track.title;
    title.title = track.title;
    cat.firstChild.data = track.categoryName || '–';
    length.firstChild.data = track.duration ? formatDuration(track.duration) : '–';
    return row;
  }

  // The batch fragment that holds exactly rows[from, from + its size), if there is one.
  function batchAt(rows, from, to) {
    const batch = rows[from].parentNode;
    if (batch?.nodeType !== 11 || batch.firstChild !== rows[from]) return null;
    let i = from;
    for (let row = batch.firstChild; row; row = row.nextSibling, i += 1) {
      if (i >= to || rows[i] !== row) return null;
    }
    return batch;
  }

  // Puts rows[from, to) into the list before `before` (null: at the end).
  function insertRows(rows, from, to, before) {
    const list = els.list;
    for (let i = from; i < to; ) {
      const batch = batchAt(rows, i, to);
      if (batch) {
        i += batch.childNodes.length;
        list.insertBefore(batch, before);
      } else {
        list.insertBefore(rows[i], before);
        i += 1;
      }
    }
  }

  // Brings the list's rows into the order of `rows` with as few DOM moves as possible:
  // narrowing a search only removes rows, widening it only inserts the missing ones.
  function placeRows(rows) {
    const list = els.list;
    const wanted = new Set(rows);
    for (let row = list.firstElementChild; row; ) {
      const next = row.nextElementSibling;
      if (!wanted.has(row)) row.remove();
      row = next;
    }
    // `cursor` is the first row in the list not yet matched to `rows`.
    let cursor = list.firstElementChild;
    let i = 0;
    while (i < rows.length) {
      if (rows[i] === cursor) {
        cursor = cursor.nextElementSibling;
        i += 1;
        continue;
      }
      // rows[i, end) all belong before the cursor.
      let end = i + 1;
      while (end < rows.length && rows[end] !== cursor) end += 1;
      insertRows(rows, i, end, cursor);
      i = end;
    }
  }

  ctx.renderList = () => {
    ui.view = filterAndSort(ui.tracks, ui);
    els['view-title'].textContent = viewTitleOf(ui.tracks, ui.category);
    els['view-count'].textContent = songCount(ui.view.length);
    pruneRowCache();
    ctx.rowById = new Map();
    const view = ui.view;
    const rows = new Array(view.length);
    for (let i = 0; i < view.length; i += 1) rows[i] = renderRow(view[i], i + 1);
    placeRows(rows);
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
    ctx.updateTransport();
  };

  // The row of one track at a position, registered in rowById and brought up to date.
  function renderRow(track, position) {
    const row = rowFor(track);
    // The position shown is remembered beside the text: reading the text back costs more.
    if (row.onyxPosition !== position) {
      row.onyxPosition = position;
      row.onyxIndex.data = String(position);
    }
    ctx.rowById.set(track.id, row);
    ctx.updateRow(track);
    return row;
  }

  // Row handlers, delegated from the list: one set of listeners however many rows there are.
  const trackOfRow = (row) => ui.view.find((t) => t.id === row.dataset.id);
  els.list.addEventListener('dblclick', (ev) => {
    const row = ev.target.closest('.row');
    if (!row || ev.target.closest('button')) return; // buttons act on their own clicks
    const track = trackOfRow(row);
    if (track) ctx.playTrack(track);
  });
  els.list.addEventListener('click', (ev) => {
    const btn = ev.target.closest('button');
    const row = btn?.closest('.row');
    if (!row) return;
    ev.stopPropagation();
    const track = trackOfRow(row);
    if (!track) return;
    if (btn.classList.contains('row-play')) ctx.playTrack(track);
    else if (btn.classList.contains('row-offline')) {
      if (!track.cached) cacheOne(track, btn);
    } else if (btn.classList.contains('row-web')) {
      api.OpenTrackPage(track.slug).catch((err) => console.warn('OpenTrackPage failed', err));
    }
  });

  // Writes only what changed since the row was last drawn: redraws call this for every row,
  // and most rows are unchanged between two redraws.
  ctx.updateRow = (track) => {
    const row = ctx.rowById.get(track.id);
    if (!row) return;
    const cached = Boolean(track.cached);
    const available = Boolean(ui.online) || cached;
    const playCount = track.playCount;
    const last = row.onyxState;
    if (last && last.cached === cached && last.available === available && last.playCount === playCount) return;
    row.onyxState = { cached, available, playCount };
    const btn = row.onyxOffline;
    if (!last || last.available !== available) {
      row.classList.toggle('is-unavailable', !available);
      setTitle(row, available ? '' : 'Offline nicht verfügbar');
      btn.disabled = !available;
    }
    if (!last || last.playCount !== playCount) row.onyxPlays.data = formatNumber(playCount);
    if (!last || last.cached !== cached) {
      btn.classList.toggle('is-cached', cached);
      const label = cached ? 'Offline gespeichert' : 'Offline speichern';
      btn.title = label;
      btn.setAttribute('aria-label', label);
    }
  };

  ctx.playTrack = (track) => {
    if (!ui.online && !track.cached) {
      ctx.showToast(`„${track.title}“ ist offline nicht verfügbar.`, 'error');
      return;
    }
    ctx.player.playFrom(ui.view, track);
  };

  async function cacheOne(track, btn) {
    btn.disabled = true;
    btn.classList.add('is-busy');
    try {
      await api.CacheTrack(track.id);
    } catch (err) {
      ctx.showToast(`„${track.title}“ konnte nicht gespeichert werden: ${errorText(err)}`, 'error');
    }
    btn.classList.remove('is-busy');
    // The button was disabled by hand above, so its row must be drawn anew, not skipped as unchanged.
    const row = btn.closest('.row');
    if (row) row.onyxState = null;
    ctx.updateRow(track);
  }

  ctx.onCacheTrack = (id) => {
    const track = ui.tracks.find((t) => t.id === id);
    if (!track || track.cached) return;
    track.cached = true;
    ctx.updateRow(track);
    ctx.refreshCacheStats();
  };

  // Search: redraw once per pause in typing.
  let searchTimer = null;
  els.search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      searchTimer = null;
      if (ui.query === els.search.value) return;
      ui.query = els.search.value;
      ctx.renderList();
    }, SEARCH_PAUSE_MS);
  });

  ctx.handleSearchKeys = (ev) => {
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
      ctx.renderList();
      return true;
    }
    return false;
  };

  for (const mode of SORT_MODES) {
    const opt = make(doc, 'option', '', mode.label);
    opt.value = mode.key;
    els.sort.appendChild(opt);
  }
  els.sort.value = ui.sort;
  els.sort.addEventListener('change', () => {
    ui.sort = els.sort.value;
    saveSetting('sort', ui.sort);
    ctx.renderList();
  });

  els['offline-only'].checked = ui.offlineOnly;
  els['offline-only'].addEventListener('change', () => {
    ui.offlineOnly = els['offline-only'].checked;
    saveSetting('offlineOnly', ui.offlineOnly);
    ctx.renderList();
  });
}

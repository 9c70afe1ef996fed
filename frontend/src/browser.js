// The library browser: categories, search, sort, offline-only filter and the song rows.
import { ALL, SORT_MODES, categoriesOf, filterAndSort, songCount, viewTitleOf } from './library.js';
import { errorText, formatDuration, formatNumber } from './format.js';
import { saveSetting } from './settings.js';
import { LOGO_URL, SITE, make, setHidden, setTitle } from './dom.js';
import { iconSpan } from './icons.js';

export const SEARCH_PAUSE_MS = 120;

export function installBrowser(ctx) {
  const { doc, els, ui, api } = ctx;
  ctx.rowById = new Map();

  const coverUrl = (track) =>
    track && track.hasCover && ui.mediaBase ? `${ui.mediaBase}/cover/${track.id}` : LOGO_URL;
  ctx.coverUrl = coverUrl;

  // Thumbnails in the list get their source only when their row comes near the visible part:
  // assigning 10,000 sources up front costs more than building the rows themselves.
  const coverObserver =
    typeof IntersectionObserver === 'function'
      ? new IntersectionObserver(
          (entries) => {
            for (const e of entries) {
              if (!e.isIntersecting) continue;
              coverObserver.unobserve(e.target);
              if (e.target.dataset.src) e.target.src = e.target.dataset.src;
            }
          },
          { root: els.list.parentElement, rootMargin: '600px 0px' },
        )
      : null;

  ctx.setCover = (img, track) => {
    const src = coverUrl(track);
    const isLogo = src === LOGO_URL;
    img.classList.toggle('is-logo', isLogo);
    // Only a real cover is watched: its first failure falls back to the logo, once.
    if (isLogo) delete img.dataset.watchError;
    else img.dataset.watchError = '1';
    if (coverObserver && img.loading === 'lazy') {
      img.dataset.src = src;
      coverObserver.observe(img);
    } else {
      img.src = src;
    }
  };
  // One capturing listener serves every image, so rows need no handler of their own.
  doc.addEventListener(
    'error',
    (ev) => {
      const img = ev.target;
      if (img?.tagName !== 'IMG' || img.dataset.watchError !== '1') return;
      delete img.dataset.watchError;
      img.classList.add('is-logo');
      delete img.dataset.src;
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

  // Row cells, in column order.
  const CELL_NR = 0;
  const CELL_COVER = 1;
  const CELL_TITLE = 2;
  const CELL_CAT = 3;
  const CELL_PLAYS = 4;
  const CELL_LENGTH = 5;
  const CELL_ACTIONS = 6;

  // Rows are cloned from one prototype: far cheaper than building each node for 10,000 rows.
  const rowPrototype = (() => {
    const row = make(doc, 'div', 'row');
    row.setAttribute('role', 'listitem');
    const nr = make(doc, 'div', 'row-nr');
    const playBtn = make(doc, 'button', 'row-play');
    playBtn.type = 'button';
    playBtn.title = 'Abspielen';
    playBtn.setAttribute('aria-label', 'Abspielen');
    playBtn.appendChild(iconSpan(doc, 'play'));
    nr.append(make(doc, 'span', 'row-index'), iconSpan(doc, 'equalizer'), playBtn);
    const coverCell = make(doc, 'div', 'row-cover');
    const img = make(doc, 'img');
    img.alt = '';
    img.loading = 'lazy';
    img.decoding = 'async';
    img.width = 40;
    img.height = 40;
    coverCell.appendChild(img);
    const actions = make(doc, 'div', 'row-actions');
    const offlineBtn = make(doc, 'button', 'row-action row-offline');
    offlineBtn.type = 'button';
    offlineBtn.append(iconSpan(doc, 'download'), iconSpan(doc, 'check'));
    const webBtn = make(doc, 'button', 'row-action row-web');
    webBtn.type = 'button';
    webBtn.title = `Auf ${SITE} öffnen`;
    webBtn.setAttribute('aria-label', `Auf ${SITE} öffnen`);
    webBtn.appendChild(iconSpan(doc, 'external'));
    actions.append(offlineBtn, webBtn);
    row.append(
      nr,
      coverCell,
      make(doc, 'div', 'row-title'),
      make(doc, 'div', 'row-cat muted'),
      make(doc, 'div', 'row-plays num muted'),
      make(doc, 'div', 'num muted'),
      actions,
    );
    return row;
  })();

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
    row = buildRow(track);
    rowCache.set(track.id, row);
    return row;
  }

  function pruneRowCache() {
    if (cachedLibrary === ui.tracks) return;
    cachedLibrary = ui.tracks;
    const ids = new Set(ui.tracks.map((t) => t.id));
    for (const id of rowCache.keys()) if (!ids.has(id)) rowCache.delete(id);
  }

  // Brings the list's children into the order of `rows` with as few DOM moves as possible:
  // narrowing a search only removes rows, widening it only inserts the missing ones.
  function placeRows(list, rows) {
    const wanted = new Set(rows);
    for (let child = list.firstElementChild; child; ) {
      const next = child.nextElementSibling;
      if (!wanted.has(child)) child.remove();
      child = next;
    }
    let cursor = list.firstElementChild;
    for (const row of rows) {
      if (row === cursor) {
        cursor = cursor.nextElementSibling;
      } else {
        list.insertBefore(row, cursor);
      }
    }
  }

  ctx.renderList = () => {
    ui.view = filterAndSort(ui.tracks, ui);
    els['view-title'].textContent = viewTitleOf(ui.tracks, ui.category);
    els['view-count'].textContent = songCount(ui.view.length);
    pruneRowCache();
    ctx.rowById = new Map();
    const rows = ui.view.map((track, i) => {
      const row = rowFor(track);
      const index = row.onyxIndex;
      const position = String(i + 1);
      if (index.data !== position) index.data = position;
      ctx.rowById.set(track.id, row);
      ctx.updateRow(track);
      return row;
    });
    placeRows(els.list, rows);
    if (ui.view.length > 0) {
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

  function buildRow(track) {
    const row = rowPrototype.cloneNode(true);
    row.dataset.id = track.id;
    row.onyxFixed = {
      title: track.title,
      categoryName: track.categoryName,
      duration: track.duration,
      hasCover: track.hasCover,
      mediaBase: ui.mediaBase,
    };
    const cells = row.children;
    const index = doc.createTextNode('');
    cells[CELL_NR].firstChild.appendChild(index);
    row.onyxIndex = index;
    ctx.setCover(cells[CELL_COVER].firstChild, track);
    const title = cells[CELL_TITLE];
    title.textContent = track.title;
    title.title = track.title;
    cells[CELL_CAT].textContent = track.categoryName || '–';
    cells[CELL_LENGTH].textContent = track.duration ? formatDuration(track.duration) : '–';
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
    const online = Boolean(ui.online);
    const last = row.onyxState;
    if (last && last.cached === cached && last.online === online && last.playCount === track.playCount) return;
    row.onyxState = { cached, online, playCount: track.playCount };
    const available = online || cached;
    row.classList.toggle('is-unavailable', !available);
    setTitle(row, available ? '' : 'Offline nicht verfügbar');
    const cells = row.children;
    cells[CELL_PLAYS].textContent = formatNumber(track.playCount);
    const btn = cells[CELL_ACTIONS].firstChild;
    btn.classList.toggle('is-cached', cached);
    btn.disabled = !cached && !online;
    const label = cached ? 'Offline gespeichert' : 'Offline speichern';
    btn.title = label;
    btn.setAttribute('aria-label', label);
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
    if (row) delete row.onyxState;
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

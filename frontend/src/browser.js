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

  // The list's rows sit in blocks (see placeRows). A thumbnail gets its source only when its
  // block comes near the visible part of the list: giving 10,000 images a source up front costs
  // more than building the rows, and one observer on a few hundred blocks is far cheaper than
  // one watch per image. The images are lazy as well, so the browser still loads only the
  // ones close to view.
  const nearBlocks = new Set();
  const loadCovers = (block) => {
    for (const img of block.getElementsByTagName('img')) {
      if (img.onyxSrc) {
        img.src = img.onyxSrc;
        img.onyxSrc = '';
      }
    }
  };
  // Whether the browser has drawn a block and whether it skips it now, told by the browser
  // itself where it can; otherwise nearness to the view stands in for both.
  const toldSkipping = typeof ContentVisibilityAutoStateChangeEvent === 'function';
  if (toldSkipping) {
    els.list.addEventListener(
      'contentvisibilityautostatechange',
      (ev) => {
        const block = ev.target;
        if (block.parentNode !== els.list) return;
        block.onyxSkipped = ev.skipped;
        if (!ev.skipped) block.onyxDrawn = true;
      },
      true,
    );
  }
  const blockObserver =
    typeof IntersectionObserver === 'function'
      ? new IntersectionObserver(
          (entries) => {
            for (const e of entries) {
              const block = e.target;
              if (!toldSkipping) {
                block.onyxSkipped = !e.isIntersecting;
                if (e.isIntersecting) block.onyxDrawn = true;
              }
              if (!e.isIntersecting) {
                nearBlocks.delete(block);
              } else if (block.parentNode === els.list) {
                nearBlocks.add(block);
                loadCovers(block);
              }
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
    if (deferred && blockObserver) {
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

  // The list holds its rows in blocks of a few dozen, each skipped by the browser's style,
  // layout and paint while it is away from view (content-visibility in the style sheet).
  // Every row stays in the page; the blocks only spare the browser from tracking and styling
  // 10,000 rows one by one, which cost more than building them.
  const BLOCK_ROWS = 32; // rows in a new block
  const BLOCK_MAX = 64; // a block never grows past this; a longer run of new rows gets blocks of its own

  // New rows are cloned a block at a time, which is cheaper than one by one. A run of new rows
  // that fills such a block in order goes into the list with it (see insertBlocks).
  let blockPrototype = null;
  let spareRow = null; // the next row of the last bulk clone not handed out yet
  function cloneRow() {
    if (!spareRow) {
      if (!blockPrototype) {
        blockPrototype = make(doc, 'div', 'row-block');
        blockPrototype.setAttribute('role', 'none');
        for (let i = 0; i < BLOCK_ROWS; i += 1) blockPrototype.appendChild(rowPrototype.cloneNode(true));
      }
      const spare = blockPrototype.cloneNode(true);
      spare.onyxSpare = true;
      spareRow = spare.firstElementChild;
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
    applyCover(cover.firstChild, track, true);
    title.firstChild.data = track.title;
    title.title = track.title;
    cat.firstChild.data = track.categoryName || '–';
    length.firstChild.data = track.duration ? formatDuration(track.duration) : '–';
    return row;
  }

  function emptyBlock() {
    const block = make(doc, 'div', 'row-block');
    block.setAttribute('role', 'none');
    blockObserver?.observe(block);
    return block;
  }

  function newBlock(rows, from, to) {
    const block = emptyBlock();
    for (let i = from; i < to; i += 1) block.appendChild(rows[i]);
    return block;
  }

  // The bulk clone that holds exactly rows[from, from + its size), if there is one.
  function spareBlockAt(rows, from, to) {
    const block = rows[from].parentNode;
    if (!block?.onyxSpare || block.firstElementChild !== rows[from]) return null;
    let i = from;
    for (let row = block.firstElementChild; row; row = row.nextElementSibling, i += 1) {
      if (i >= to || rows[i] !== row) return null;
    }
    return block;
  }

  // Puts rows[from, to) into new blocks before `before` (null: at the end). Each block goes
  // straight into the list: a fragment in between would walk every row once more.
  function insertBlocks(rows, from, to, before) {
    for (let i = from; i < to; ) {
      const spare = spareBlockAt(rows, i, to);
      let block;
      if (spare) {
        spare.onyxSpare = false;
        blockObserver?.observe(spare);
        block = spare;
        i += spare.childElementCount;
      } else {
        const end = Math.min(i + BLOCK_ROWS, to);
        block = newBlock(rows, i, end);
        i = end;
      }
      els.list.insertBefore(block, before);
    }
  }

  const dropBlock = (block) => {
    blockObserver?.unobserve(block);
    nearBlocks.delete(block);
    block.remove();
  };

  // Brings the rows inside the list's blocks into the order of `rows` with as few DOM moves as
  // possible: narrowing a search only removes rows, widening it only inserts the missing ones.
  function placeRows(rows) {
    const list = els.list;
    const wanted = new Set(rows);
    for (let block = list.firstElementChild; block; ) {
      const nextBlock = block.nextElementSibling;
      for (let row = block.firstElementChild; row; ) {
        const next = row.nextElementSibling;
        if (!wanted.has(row)) row.remove();
        row = next;
      }
      if (!block.firstElementChild) dropBlock(block);
      block = nextBlock;
    }

    // `cursor` is the first row in the list not yet matched to `rows`.
    let cursor = list.firstElementChild?.firstElementChild ?? null;
    const advance = (row) => row.nextElementSibling ?? row.parentNode.nextElementSibling?.firstElementChild ?? null;
    let i = 0;
    while (i < rows.length) {
      if (rows[i] === cursor) {
        cursor = advance(cursor);
        i += 1;
        continue;
      }
      // rows[i, end) all belong before the cursor.
      let end = i + 1;
      while (end < rows.length && rows[end] !== cursor) end += 1;
      if (!cursor) {
        const last = list.lastElementChild;
        let from = i;
        if (last) {
          while (from < end && last.childElementCount < BLOCK_ROWS) last.appendChild(rows[from++]);
        }
        insertBlocks(rows, from, end, null);
      } else {
        const block = cursor.parentNode;
        if (block.childElementCount + (end - i) <= BLOCK_MAX) {
          for (let k = i; k < end; k += 1) block.insertBefore(rows[k], cursor);
        } else {
          // Split the block at the cursor and put the run in blocks of its own between the halves.
          let before = block;
          if (cursor !== block.firstElementChild) {
            const tail = emptyBlock();
            for (let row = cursor; row; ) {
              const next = row.nextElementSibling;
              tail.appendChild(row);
              row = next;
            }
            block.after(tail);
            before = tail;
          }
          insertBlocks(rows, i, end, before);
        }
      }
      i = end;
    }
    // Moves can leave blocks empty. A skipped block is as tall as its rows (--rows), unless the
    // browser has drawn it before: then it keeps the height it had then (content-visibility:
    // auto remembers sizes), so such a block whose rows changed is swapped for a fresh one.
    for (let block = list.firstElementChild; block; ) {
      const next = block.nextElementSibling;
      const n = block.childElementCount;
      if (n === 0) {
        dropBlock(block);
      } else if (block.onyxRows !== n) {
        let target = block;
        if (block.onyxDrawn && block.onyxSkipped) {
          target = emptyBlock();
          while (block.firstChild) target.appendChild(block.firstChild);
          list.insertBefore(target, block);
          dropBlock(block);
        }
        target.onyxRows = n;
        target.style.setProperty('--rows', String(n));
      }
      block = next;
    }
    // Rows that moved into a block already near the view need their thumbnails now.
    for (const block of nearBlocks) loadCovers(block);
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

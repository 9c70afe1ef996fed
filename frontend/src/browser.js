// The library browser: categories, search, sort, offline-only filter and the song rows.
import { ALL, SORT_MODES, categoriesOf, filterAndSort, songCount, viewTitleOf } from './library.js';
import { errorText, formatDuration, formatNumber } from './format.js';
import { saveSetting } from './settings.js';
import { LOGO_URL, SITE, make, setHidden, setTitle } from './dom.js';
import { iconElement } from './icons.js';

export const SEARCH_PAUSE_MS = 120;

export function installBrowser(ctx) {
  const { doc, els, ui, api } = ctx;
  ctx.rowById = new Map();

  const coverUrl = (track) =>
    track && track.hasCover && ui.mediaBase ? `${ui.mediaBase}/cover/${track.id}` : LOGO_URL;
  ctx.coverUrl = coverUrl;

  ctx.setCover = (img, track) => {
    const src = coverUrl(track);
    img.classList.toggle('is-logo', src === LOGO_URL);
    if (src !== LOGO_URL) {
      // The first failure falls back to the logo; after that, errors are no longer watched.
      img.onerror = () => {
        img.onerror = null;
        img.classList.add('is-logo');
        img.src = LOGO_URL;
      };
    } else {
      img.onerror = null;
    }
    img.src = src;
  };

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

  ctx.renderList = () => {
    ui.view = filterAndSort(ui.tracks, ui);
    els['view-title'].textContent = viewTitleOf(ui.tracks, ui.category);
    els['view-count'].textContent = songCount(ui.view.length);
    ctx.rowById = new Map();
    const frag = doc.createDocumentFragment();
    ui.view.forEach((track, i) => frag.appendChild(renderRow(track, i + 1)));
    els.list.replaceChildren(frag);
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

  function renderRow(track, position) {
    const row = make(doc, 'div', 'row');
    row.setAttribute('role', 'listitem');
    row.dataset.id = track.id;

    const nr = make(doc, 'div', 'row-nr');
    const playBtn = make(doc, 'button', 'row-play');
    playBtn.type = 'button';
    playBtn.title = 'Abspielen';
    playBtn.setAttribute('aria-label', 'Abspielen');
    playBtn.appendChild(iconElement(doc, 'play'));
    nr.append(make(doc, 'span', 'row-index', String(position)), iconElement(doc, 'equalizer'), playBtn);

    const coverCell = make(doc, 'div', 'row-cover');
    const img = make(doc, 'img');
    img.alt = '';
    img.loading = 'lazy';
    img.decoding = 'async';
    img.width = 40;
    img.height = 40;
    ctx.setCover(img, track);
    coverCell.appendChild(img);

    const title = make(doc, 'div', 'row-title', track.title);
    title.title = track.title;
    const cat = make(doc, 'div', 'row-cat muted', track.categoryName || '–');
    const plays = make(doc, 'div', 'row-plays num muted');
    const length = make(doc, 'div', 'num muted', track.duration ? formatDuration(track.duration) : '–');

    const actions = make(doc, 'div', 'row-actions');
    const offlineBtn = make(doc, 'button', 'row-action row-offline');
    offlineBtn.type = 'button';
    const webBtn = make(doc, 'button', 'row-action');
    webBtn.type = 'button';
    webBtn.title = `Auf ${SITE} öffnen`;
    webBtn.setAttribute('aria-label', `Auf ${SITE} öffnen`);
    webBtn.appendChild(iconElement(doc, 'external'));
    actions.append(offlineBtn, webBtn);

    row.append(nr, coverCell, title, cat, plays, length, actions);

    row.addEventListener('dblclick', () => ctx.playTrack(track));
    playBtn.addEventListener('click', (ev) => {
      ev.stopPropagation();
      ctx.playTrack(track);
    });
    offlineBtn.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (!track.cached) cacheOne(track, offlineBtn);
    });
    webBtn.addEventListener('click', (ev) => {
      ev.stopPropagation();
      api.OpenTrackPage(track.slug).catch((err) => console.warn('OpenTrackPage failed', err));
    });
    // A double-click on a button must not also start playback through the row.
    for (const b of [offlineBtn, webBtn, playBtn]) b.addEventListener('dblclick', (ev) => ev.stopPropagation());

    ctx.rowById.set(track.id, row);
    ctx.updateRow(track);
    return row;
  }

  ctx.updateRow = (track) => {
    const row = ctx.rowById.get(track.id);
    if (!row) return;
    const available = ui.online || track.cached;
    row.classList.toggle('is-unavailable', !available);
    setTitle(row, available ? '' : 'Offline nicht verfügbar');
    row.querySelector('.row-plays').textContent = formatNumber(track.playCount);
    const btn = row.querySelector('.row-offline');
    btn.classList.toggle('is-cached', Boolean(track.cached));
    btn.disabled = !track.cached && !ui.online;
    const label = track.cached ? 'Offline gespeichert' : 'Offline speichern';
    btn.title = label;
    btn.setAttribute('aria-label', label);
    const icon = track.cached ? 'check' : 'download';
    if (!btn.firstChild || !btn.firstChild.classList.contains(`icon-${icon}`)) {
      btn.replaceChildren(iconElement(doc, icon));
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

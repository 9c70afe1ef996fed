// Start-up of the page: the registry and state, every part made by its factory and wired to
// the parts it needs, then Init and the first load.
import { buildRegistry, LOGO_URL } from './dom.js';
import { createBridge } from './bridge.js';
import { createUiState } from './state.js';
import { loadNamed } from './settings.js';
import { errorText } from './format.js';
import { Player } from './player.js';
import { createToasts } from './toasts.js';
import { createStatus } from './status.js';
import { createCovers } from './covers.js';
import { createRows } from './rows.js';
import { createList } from './list.js';
import { createCategories } from './categories.js';
import { createFilters } from './filters.js';
import { createTrackActions } from './actions.js';
import { createPlayerView } from './playerview.js';
import { createKeyboard } from './keyboard.js';
import { createOffline } from './offline.js';
import { createReloader } from './reload.js';
import { createResume } from './resume.js';
import { createQueueView } from './queueview.js';
import { createFavorites } from './favorites.js';
import { withRecent, ALL, RECENT } from './library.js';
import { saveSetting } from './settings.js';

export async function start(win = window) {
  const doc = win.document;
  const els = buildRegistry(doc);
  const ui = createUiState();
  const api = createBridge(win);

  const toasts = createToasts({ doc, els });
  const status = createStatus({ els, ui });
  const covers = createCovers({ doc, ui, list: els.list });
  const rows = createRows({ doc, ui, covers });
  // The player view draws the current row after every redraw of the list, and the player
  // reports to the view; both are made below, before anything can call them.
  let view = null;
  let resume = null;
  let queueView = null;
  const list = createList({ doc, els, ui, rows, covers, onRendered: () => view.updateTransport() });
  // A new filter, search, sort or category shows its result from the top.
  const showFromTop = () => {
    list.render();
    list.scrollToTop();
  };
  const categories = createCategories({ doc, els, ui, onSelect: showFromTop });
  const filters = createFilters({ doc, els, ui, onChange: showFromTop });

  // Shows the current track in the list, widening the view to all songs when a filter hides it.
  function revealTrack(track) {
    if (!list.rowOf(track.id)) {
      ui.category = ALL;
      saveSetting('category', ALL);
      ui.query = '';
      els.search.value = '';
      if (ui.offlineOnly && !track.cached) {
        ui.offlineOnly = false;
        els['offline-only'].checked = false;
        saveSetting('offlineOnly', false);
      }
      categories.render();
      list.render();
    }
    list.reveal(track.id);
  }

  const player = new Player(
    {
      isPlayable: (track) => ui.online || Boolean(track.cached),
      mediaUrl: (track) => `${ui.mediaBase}/audio/${track.id}`,
      coverUrl: (track) => new URL(covers.url(track), doc.baseURI).href,
      onChange: () => {
        view.updateTransport();
        resume?.onChange();
        queueView?.update();
      },
      onTime: (position, duration) => view.updateTime(position, duration),
      onPlayCounted: (track) => {
        track.playCount += 1;
        list.updateRow(track);
      },
      onError: (text) => toasts.show(text, 'error'),
      // A load error while online: a reload tells whether the site went away (it then says
      // so once, with the banner).
      checkSiteDropped: async () => {
        if (!ui.online) return false;
        await reloader.reload(false);
        return !ui.online;
      },
      onStart: (track) => {
        ui.recent = withRecent(ui.recent, track.id);
        saveSetting('recent', ui.recent);
        categories.renderOwnLists();
        if (ui.category === RECENT) list.render();
      },
    },
    {
      recordPlay: (id) => api.RecordPlay(id),
      shuffle: loadNamed('shuffle'),
      repeat: loadNamed('repeat'),
    },
  );
  player.setVolume(loadNamed('volume'));
  view = createPlayerView({ doc, els, ui, player, list, covers, onReveal: revealTrack });
  resume = createResume({ doc, player });
  win.addEventListener('pagehide', () => player.setLeaving(true));
  win.addEventListener('pageshow', () => player.setLeaving(false));
  queueView = createQueueView({ doc, els, player });

  const offline = createOffline({ doc, els, ui, api, toasts, list });
  const favorites = createFavorites({ ui, api, list, toasts, onCountChange: () => categories.renderOwnLists() });
  const actions = createTrackActions({ els, ui, api, list, player, toasts, favorites, onSaved: () => offline.refreshCacheStats() });
  createKeyboard({ doc, filters, player });
  const reloader = createReloader({ els, ui, api, player, toasts, status, categories, list, offline });

  els['brand-logo'].src = LOGO_URL;
  api.subscribe('plays:status', (s) => status.updatePlaysPill(s));
  api.subscribe('cache:track', (id) => actions.onCacheTrack(id));
  api.subscribe('cache:progress', (p) => offline.onCacheProgress(p));
  api.subscribe('cache:removed', (id) => offline.onCacheRemoved(id));

  covers.set(els['now-cover'], null);
  view.updateTransport();
  els['time-cur'].textContent = '0:00';
  els['time-dur'].textContent = '–';

  // Exposed for diagnostics, the browser tests and the benchmark; nothing in the page reads it.
  const page = { ui, player, list, categories, reloader };
  win.__onyx = page;

  let info;
  try {
    info = await api.Init();
  } catch (err) {
    status.showBanner(`Der Player konnte nicht starten: ${errorText(err)}`);
    return page;
  }
  if (info?.startupError) {
    status.showBanner(`Der Player konnte nicht starten: ${info.startupError}`);
    return page;
  }
  ui.mediaBase = String(info?.mediaBaseURL ?? '').replace(/\/+$/, '');
  els['auto-cache'].checked = Boolean(info?.settings?.autoCache);
  status.updatePlaysPill(info?.plays);
  await Promise.all([favorites.load(), offline.loadCacheLimit()]);
  await reloader.reload(false);
  resume.restore(new Map(ui.tracks.map((t) => [t.id, t])));
  page.started = true;
  return page;
}

start().catch((err) => {
  // Nothing of the page works without its elements; say why where a developer looks.
  console.error(err);
});

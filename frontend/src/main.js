// Start-up of the page: registry, state, player, wiring, then Init and the first load.
import { buildRegistry, LOGO_URL } from './dom.js';
import { createBridge } from './bridge.js';
import { createUiState } from './state.js';
import { loadNamed } from './settings.js';
import { errorText } from './format.js';
import { Player } from './player.js';
import { installStatus } from './status.js';
import { installBrowser } from './browser.js';
import { installPlayerView, playerHooks } from './playerview.js';
import { installOffline } from './offline.js';

export async function start(win = window) {
  const doc = win.document;
  const els = buildRegistry(doc);
  const ui = createUiState();
  const api = createBridge(win);
  const ctx = { win, doc, els, ui, api };

  const player = new Player(playerHooks(ctx), {
    recordPlay: (id) => api.RecordPlay(id),
    shuffle: loadNamed('shuffle'),
    repeat: loadNamed('repeat'),
  });
  ctx.player = player;
  player.setVolume(loadNamed('volume'));

  els['brand-logo'].src = LOGO_URL;
  installStatus(ctx);
  installBrowser(ctx);
  installPlayerView(ctx);
  installOffline(ctx);
  ctx.syncVolumeSlider();
  api.subscribe('plays:status', (s) => ctx.updatePlaysPill(s));
  api.subscribe('cache:track', (id) => ctx.onCacheTrack(id));
  api.subscribe('cache:progress', (p) => ctx.onCacheProgress(p));

  ctx.setCover(els['now-cover'], null);
  ctx.updateTransport();
  els['time-cur'].textContent = '0:00';
  els['time-dur'].textContent = '–';

  // Exposed for diagnostics and the browser tests; nothing in the page reads it.
  win.__onyx = ctx;

  let info;
  try {
    info = await api.Init();
  } catch (err) {
    ctx.showBanner(`Der Player konnte nicht starten: ${errorText(err)}`);
    return ctx;
  }
  if (info?.startupError) {
    ctx.showBanner(`Der Player konnte nicht starten: ${info.startupError}`);
    return ctx;
  }
  ui.mediaBase = String(info?.mediaBaseURL ?? '').replace(/\/+$/, '');
  els['auto-cache'].checked = Boolean(info?.settings?.autoCache);
  ctx.updatePlaysPill(info?.plays);
  await ctx.reloadLibrary(false);
  return ctx;
}

start().catch((err) => {
  // Nothing of the page works without its elements; say why where a developer looks.
  console.error(err);
});

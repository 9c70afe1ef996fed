// The "Offline" box: statistics, automatic saving, download-all with progress, emptying.
import { errorText, formatBytes } from './format.js';
import { make, setHidden, setTitle } from './dom.js';

export const ARM_MS = 4000;

const GB = 1024 ** 3;
/** The choices of "Speicherlimit": bytes (0 is none) and label. */
export const CACHE_LIMITS = [
  [0, 'Unbegrenzt'],
  ...[1, 2, 5, 10, 20].map((n) => [n * GB, `${n} GB`]),
];

/** Two-click confirmation: the first click arms the button for a while, the second acts. */
export function armConfirm(button, armedText, action, { setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  const idleText = button.textContent;
  let timer = null;
  const disarm = () => {
    if (timer !== null) clearTimer(timer);
    timer = null;
    button.textContent = idleText;
    button.classList.remove('is-armed');
  };
  button.addEventListener('click', () => {
    if (timer === null) {
      button.textContent = armedText;
      button.classList.add('is-armed');
      timer = setTimer(disarm, ARM_MS);
      return;
    }
    disarm();
    action();
  });
}

/**
 * @param {object} deps doc; els (registry); ui; api (bridge); toasts (createToasts); list
 *   (createList, redrawn after emptying)
 */
export function createOffline({ doc, els, ui, api, toasts, list }) {
  let cancelRequested = false; // the user stopped the running job; its end is no failure
  function updateCacheAllButton() {
    const btn = els['cache-all-btn'];
    const missing = ui.tracks.reduce((n, t) => n + (t.cached ? 0 : 1), 0);
    setHidden(btn, ui.cacheRunning);
    btn.disabled = !ui.online || missing === 0;
    btn.textContent = missing === 0 ? 'Alle Songs sind offline verfügbar' : `Alle offline speichern (${missing})`;
  }

  async function refreshCacheStats() {
    const line = els['cache-stats'];
    try {
      const stats = await api.GetCacheStats();
      line.textContent = `${stats.tracks} von ${ui.tracks.length} Songs gespeichert · ${formatBytes(stats.bytes)}`;
      setTitle(line, stats.dir);
    } catch (err) {
      line.textContent = 'Speicherstand unbekannt';
      console.error('GetCacheStats failed', err);
    }
    updateCacheAllButton();
  }

  function onCacheProgress(p) {
    const done = Number(p?.done) || 0;
    const failed = Number(p?.failed) || 0;
    const total = Number(p?.total) || 0;
    ui.cacheRunning = Boolean(p?.running);
    setHidden(els['cache-progress'], !ui.cacheRunning);
    els['cache-progress-fill'].style.width = `${total === 0 ? 100 : ((done + failed) / total) * 100}%`;
    els['cache-progress-text'].textContent =
      `${done + failed} / ${total}` + (failed > 0 ? ` · ${failed} fehlgeschlagen` : '');
    updateCacheAllButton();
    if (!ui.cacheRunning) {
      refreshCacheStats();
      // A stopped job is no failure: the tracks in hand at the cancel come back as failed,
      // so its end is told apart by the cancel click, or by tracks never handed out.
      const stopped = cancelRequested || done + failed < total;
      cancelRequested = false;
      if (total > 0) {
        if (stopped) toasts.show(`Download abgebrochen: ${done} von ${total} Songs gespeichert.`);
        else if (failed > 0) toasts.show(`${done} Songs gespeichert, ${failed} fehlgeschlagen.`, 'error');
        else toasts.show(`${done} Songs offline gespeichert.`);
      }
    }
  }

  const autoCache = els['auto-cache'];
  autoCache.addEventListener('change', async () => {
    const wanted = autoCache.checked;
    try {
      await api.SetAutoCache(wanted);
    } catch (err) {
      autoCache.checked = !wanted;
      toasts.show(`Einstellung konnte nicht gespeichert werden: ${errorText(err)}`, 'error');
    }
  });

  els['cache-all-btn'].addEventListener('click', async () => {
    try {
      await api.StartCacheAll();
    } catch (err) {
      toasts.show(errorText(err), 'error');
    }
  });

  els['cache-cancel-btn'].addEventListener('click', () => {
    if (ui.cacheRunning) cancelRequested = true;
    api.CancelCacheAll().catch((err) => console.warn('CancelCacheAll failed', err));
  });

  // The limit for automatically saved tracks: shown as the back end keeps it.
  const limit = els['cache-limit'];
  const addOption = (bytes, label) => {
    const opt = make(doc, 'option', '', label);
    opt.value = String(bytes);
    limit.appendChild(opt);
  };
  for (const [bytes, label] of CACHE_LIMITS) addOption(bytes, label);
  let limitShown = '0';
  async function loadCacheLimit() {
    try {
      const res = await api.GetCacheLimit();
      const bytes = String(Number(res?.bytes) || 0);
      // A limit set some other way is shown as it is.
      if (![...limit.options].some((o) => o.value === bytes)) addOption(bytes, formatBytes(Number(bytes)));
      limit.value = limitShown = bytes;
    } catch (err) {
      console.error('GetCacheLimit failed', err);
    }
  }
  limit.addEventListener('change', async () => {
    const wanted = limit.value;
    try {
      await api.SetCacheLimit(Number(wanted));
      limitShown = wanted;
    } catch (err) {
      limit.value = limitShown;
      toasts.show(`Einstellung konnte nicht gespeichert werden: ${errorText(err)}`, 'error');
    }
    refreshCacheStats();
  });

  armConfirm(els['clear-cache-btn'], 'Wirklich alles löschen?', async () => {
    try {
      await api.ClearCache();
      for (const t of ui.tracks) t.cached = false;
      list.render();
      toasts.show('Offline-Speicher geleert.');
    } catch (err) {
      toasts.show(`Konnte nicht vollständig geleert werden: ${errorText(err)}`, 'error');
    }
    refreshCacheStats();
  });

  /** Handler of "cache:removed": the storage limit took a track's audio away. */
  function onCacheRemoved(id) {
    const track = ui.tracks.find((t) => t.id === id);
    if (track?.cached) {
      track.cached = false;
      list.updateRow(track);
    }
    refreshCacheStats();
  }

  return { refreshCacheStats, updateCacheAllButton, onCacheProgress, onCacheRemoved, loadCacheLimit };
}

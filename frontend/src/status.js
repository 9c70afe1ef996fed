// Toasts, the library reload cycle, the network and pending-plays pills, the offline banner.
import { errorText, formatDateTime, formatNumber } from './format.js';
import { SITE, make, setHidden, setTitle } from './dom.js';

export const TOAST_MS = 4000;
export const TOAST_LEAVE_FALLBACK_MS = 500;
export const RELOAD_ONLINE_MS = 10 * 60 * 1000;
export const RELOAD_OFFLINE_MS = 60 * 1000;

export function installStatus(ctx) {
  const { doc, els, ui, api } = ctx;
  let reloadTimer = null;

  ctx.showToast = (text, kind = 'info') => {
    const toast = make(doc, 'div', `toast toast-${kind}`, text);
    els.toasts.appendChild(toast);
    setTimeout(() => {
      toast.classList.add('is-leaving');
      const remove = () => toast.remove();
      toast.addEventListener('transitionend', remove, { once: true });
      setTimeout(remove, TOAST_LEAVE_FALLBACK_MS);
    }, TOAST_MS);
  };

  ctx.updatePlaysPill = (status) => {
    const pill = els['plays-pill'];
    const pending = Number(status?.pending) || 0;
    if (pending <= 0) {
      setHidden(pill, true);
      return;
    }
    pill.textContent = pending === 1 ? '1 Play wartet' : `${formatNumber(pending)} Plays warten`;
    const lastError = status?.lastError ?? '';
    setTitle(
      pill,
      lastError
        ? `Wird übertragen, sobald ${SITE} erreichbar ist.\nLetzter Fehler: ${lastError}`
        : `Wird gerade an ${SITE} übertragen.`,
    );
    setHidden(pill, false);
  };

  ctx.showBanner = (text) => {
    const banner = els['offline-banner'];
    banner.textContent = text;
    setHidden(banner, !text);
  };

  ctx.updateNetworkStatus = () => {
    const pill = els['net-pill'];
    pill.textContent = ui.online ? 'Online' : 'Offline';
    pill.className = ui.online ? 'pill pill-on' : 'pill pill-off';
    setTitle(pill, ui.online ? `Mit ${SITE} verbunden` : 'Keine Verbindung – nur offline gespeicherte Songs sind abspielbar');
    if (ui.online) ctx.showBanner('');
    else if (!ui.fetchedAt) {
      ctx.showBanner(`Keine Verbindung zu ${SITE} und noch keine gespeicherte Songliste. Verbindung prüfen und neu laden.`);
    } else {
      ctx.showBanner(
        `Offline – Songliste vom ${formatDateTime(ui.fetchedAt)}. Nur gespeicherte Songs sind abspielbar. Plays werden gesammelt und später übertragen.`,
      );
    }
  };

  ctx.reloadLibrary = async (userInitiated) => {
    if (ui.loading) return; // one load at a time; clicks meanwhile are dropped
    ui.loading = true;
    els['refresh-btn'].classList.add('is-spinning');
    if (ui.tracks.length === 0) ctx.renderList();
    try {
      const lib = await api.LoadLibrary();
      const wasOnline = ui.online;
      ui.online = Boolean(lib?.online);
      ui.fetchedAt = typeof lib?.fetchedAt === 'string' ? lib.fetchedAt : '';
      ui.tracks = Array.isArray(lib?.tracks) ? lib.tracks : [];
      ctx.player.refreshTracks(new Map(ui.tracks.map((t) => [t.id, t])));
      if (userInitiated || ui.online !== wasOnline) {
        if (ui.online) ctx.showToast(userInitiated ? 'Songliste aktualisiert.' : 'Wieder online.');
        else ctx.showToast(`${SITE} ist nicht erreichbar – Offline-Modus.`, 'error');
      }
    } catch (err) {
      ctx.showToast(`Songliste konnte nicht geladen werden: ${errorText(err)}`, 'error');
    }
    ui.loading = false;
    els['refresh-btn'].classList.remove('is-spinning');
    ctx.updateNetworkStatus();
    ctx.renderCategories();
    ctx.renderList();
    ctx.refreshCacheStats();
    clearTimeout(reloadTimer);
    reloadTimer = setTimeout(() => ctx.reloadLibrary(false), ui.online ? RELOAD_ONLINE_MS : RELOAD_OFFLINE_MS);
  };

  els['refresh-btn'].addEventListener('click', () => ctx.reloadLibrary(true));
}

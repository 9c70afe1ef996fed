// The status area: network and pending-plays pills, and the offline banner.
import { formatDateTime, formatNumber } from './format.js';
import { SITE, setHidden, setTitle } from './dom.js';

/** @param {object} deps els (registry); ui */
export function createStatus({ els, ui }) {
  function showBanner(text) {
    const banner = els['offline-banner'];
    banner.textContent = text;
    setHidden(banner, !text);
  }

  return {
    showBanner,

    /** The pending-plays pill from the queue's status record. */
    updatePlaysPill(status) {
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
    },

    /** The network pill and the banner, from what the last load said. */
    updateNetworkStatus() {
      const pill = els['net-pill'];
      pill.textContent = ui.online ? 'Online' : 'Offline';
      pill.className = ui.online ? 'pill pill-on' : 'pill pill-off';
      setTitle(pill, ui.online ? `Mit ${SITE} verbunden` : 'Keine Verbindung – nur offline gespeicherte Songs sind abspielbar');
      if (ui.online) showBanner('');
      else if (!ui.fetchedAt) {
        showBanner(`Keine Verbindung zu ${SITE} und noch keine gespeicherte Songliste. Verbindung prüfen und neu laden.`);
      } else {
        showBanner(
          `Offline – Songliste vom ${formatDateTime(ui.fetchedAt)}. Nur gespeicherte Songs sind abspielbar. Plays werden gesammelt und später übertragen.`,
        );
      }
    },
  };
}

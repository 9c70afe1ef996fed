// Toasts: short notes stacked above the player bar, the newest lowest.
import { make } from './dom.js';

export const TOAST_MS = 4000;
export const TOAST_LEAVE_FALLBACK_MS = 500;

/** @param {object} deps doc; els (registry) */
export function createToasts({ doc, els }) {
  return {
    /** Shows a text; `kind` is "info" or "error". */
    show(text, kind = 'info') {
      const toast = make(doc, 'div', `toast toast-${kind}`, text);
      els.toasts.appendChild(toast);
      setTimeout(() => {
        toast.classList.add('is-leaving');
        const remove = () => toast.remove();
        toast.addEventListener('transitionend', remove, { once: true });
        setTimeout(remove, TOAST_LEAVE_FALLBACK_MS);
      }, TOAST_MS);
    },
  };
}

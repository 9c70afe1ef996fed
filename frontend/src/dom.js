// The element registry and small page helpers.

export const ELEMENT_IDS = [
  'brand-logo', 'search', 'net-pill', 'plays-pill', 'refresh-btn',
  'cat-list', 'offline-only', 'cache-stats', 'auto-cache', 'cache-limit', 'cache-all-btn',
  'cache-progress', 'cache-progress-fill', 'cache-progress-text', 'cache-cancel-btn', 'clear-cache-btn',
  'offline-banner', 'view-title', 'view-count', 'sort', 'list', 'empty',
  'lyrics', 'lyrics-close', 'lyrics-title', 'lyrics-text',
  'now-cover', 'now-title', 'now-sub',
  'shuffle-btn', 'prev-btn', 'play-btn', 'play-icon', 'pause-icon', 'next-btn', 'repeat-btn', 'repeat-one',
  'time-cur', 'seek', 'time-dur', 'lyrics-btn', 'volume', 'toasts',
  'mute-btn', 'volume-icon', 'mute-icon',
  'queue-btn', 'queue-panel', 'queue-close', 'queue-list', 'queue-more',
];

/** Looks every id up once; a missing one means the page and script disagree, so stop. */
export function buildRegistry(doc) {
  const els = {};
  for (const id of ELEMENT_IDS) {
    const el = doc.getElementById(id);
    if (!el) throw new Error(`#${id} missing in index.html`);
    els[id] = el;
  }
  return els;
}

/** Works for HTML and SVG elements alike (SVG has no `hidden` property). */
export function setHidden(el, hidden) {
  el.toggleAttribute('hidden', Boolean(hidden));
}

/** Sets or removes a tooltip. */
export function setTitle(el, text) {
  if (text) el.setAttribute('title', text);
  else el.removeAttribute('title');
}

/** Creates an element with classes and optional text (always as text, never as markup). */
export function make(doc, tag, className, text) {
  const el = doc.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

export const LOGO_URL = 'assets/logo.png';
export const SITE = 'onyxveil.com';

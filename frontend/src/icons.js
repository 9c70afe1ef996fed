// Single-path icons on a 24 × 24 grid, filled with the current text colour.
// Paths with separate rings use the even-odd rule so inner circles stay open.

export const ICONS = {
  search: 'M10 3a7 7 0 1 0 0 14a7 7 0 1 0 0-14zm0 2a5 5 0 1 1 0 10a5 5 0 1 1 0-10zM15.2 16.6l1.4-1.4 4.9 4.9-1.4 1.4z',
  refresh: 'M12 4a8 8 0 1 0 7.75 10h-2.08A6 6 0 1 1 12 6c1.66 0 3.14.69 4.22 1.78L13 11h7V4l-2.35 2.35A7.96 7.96 0 0 0 12 4z',
  close: 'M6.4 5L12 10.6 17.6 5 19 6.4 13.4 12 19 17.6 17.6 19 12 13.4 6.4 19 5 17.6 10.6 12 5 6.4z',
  shuffle: 'M14 4h6v6l-2.3-2.3L5.4 20 4 18.6 16.3 6.3zM5.4 4l5.2 5.2-1.4 1.4L4 5.4zM14.8 13.4l2.9 2.9L20 14v6h-6l2.3-2.3-2.9-2.9z',
  prev: 'M6 6h2v12H6zm3.5 6L18 18V6z',
  play: 'M8 5v14l11-7z',
  pause: 'M6 5h4v14H6zm8 0h4v14h-4z',
  next: 'M16 6h2v12h-2zM6 18l8.5-6L6 6z',
  repeat: 'M7 7h10v3l4-4-4-4v3H5v6h2zm10 10H7v-3l-4 4 4 4v-3h12v-6h-2z',
  lyrics: 'M3 5h18v2H3zm0 4h12v2H3zm0 4h18v2H3zm0 4h12v2H3z',
  volume: 'M3 9v6h4l5 5V4L7 9zm11-1.03v8.05A4.5 4.5 0 0 0 16.5 12 4.5 4.5 0 0 0 14 7.97zm0-4.74v2.06a7 7 0 0 1 0 13.42v2.06a9 9 0 0 0 0-17.54z',
  mute: 'M3 9v6h4l5 5V4L7 9zm13.6 3l2.7-2.7-1.4-1.4-2.7 2.7-2.7-2.7-1.4 1.4 2.7 2.7-2.7 2.7 1.4 1.4 2.7-2.7 2.7 2.7 1.4-1.4z',
  download: 'M11 3h2v10.2l3.6-3.6L18 11l-6 6-6-6 1.4-1.4 3.6 3.6zM5 19h14v2H5z',
  check: 'M9 16.2L4.8 12l-1.4 1.4L9 19 21 7l-1.4-1.4z',
  external: 'M14 3h7v7h-2V6.4l-9.3 9.3-1.4-1.4L17.6 5H14zM5 5h6v2H5v12h12v-6h2v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2z',
  equalizer: 'M4 10h4v10H4zm6-6h4v16h-4zm6 9h4v7h-4z',
  heart: 'M12 21.35l-1.45-1.32C5.4 15.36 2 12.28 2 8.5 2 5.42 4.42 3 7.5 3c1.74 0 3.41.81 4.5 2.09C13.09 3.81 14.76 3 16.5 3 19.58 3 22 5.42 22 8.5c0 3.78-3.4 6.86-8.55 11.54z',
  hearto: 'M16.5 3c-1.74 0-3.41.81-4.5 2.09C10.91 3.81 9.24 3 7.5 3 4.42 3 2 5.42 2 8.5c0 3.78 3.4 6.86 8.55 11.54L12 21.35l1.45-1.32C18.6 15.36 22 12.28 22 8.5 22 5.42 19.58 3 16.5 3zm-4.4 15.55l-.1.1-.1-.1C7.14 14.24 4 11.39 4 8.5 4 6.5 5.5 5 7.5 5c1.54 0 3.04.99 3.57 2.36h1.87C13.46 5.99 14.96 5 16.5 5c2 0 3.5 1.5 3.5 3.5 0 2.89-3.14 5.74-7.9 10.05z',
  queue: 'M3 5h13v2H3zm0 4h13v2H3zm0 4h8v2H3zm12 0l6 3.5-6 3.5z',
  playnext: 'M3 5h13v2H3zm0 4h9v2H3zm0 4h9v2H3zm11-2l7 4.5-7 4.5z',
  enqueue: 'M3 5h13v2H3zm0 4h13v2H3zm0 4h8v2H3zm14-1h2v3h3v2h-3v3h-2v-3h-3v-2h3z',
  up: 'M7.4 15.4L12 10.8l4.6 4.6L18 14l-6-6-6 6z',
  down: 'M7.4 8.6L12 13.2l4.6-4.6L18 10l-6 6-6-6z',
  remove: 'M6 19a2 2 0 0 0 2 2h8a2 2 0 0 0 2-2V7H6zM19 4h-3.5l-1-1h-5l-1 1H5v2h14z',
};

const SVG_NS = 'http://www.w3.org/2000/svg';

/** An icon as an element; `id` is optional. */
export function iconElement(doc, name, id) {
  const svg = doc.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', `icon icon-${name}`);
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  if (id) svg.setAttribute('id', id);
  const path = doc.createElementNS(SVG_NS, 'path');
  path.setAttribute('fill-rule', 'evenodd');
  path.setAttribute('d', ICONS[name]);
  svg.appendChild(path);
  return svg;
}

/** The same icon as markup, for the static page skeleton (build time only). */
export function iconMarkup(name, id, hidden = false) {
  const idAttr = id ? ` id="${id}"` : '';
  const hiddenAttr = hidden ? ' hidden' : '';
  return `<svg class="icon icon-${name}"${idAttr}${hiddenAttr} viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path fill-rule="evenodd" d="${ICONS[name]}"/></svg>`;
}

/** The icon as an SVG data URL, used as a mask so a plain element can show it. */
export function iconMaskUrl(name) {
  const svg = `<svg xmlns="${SVG_NS}" viewBox="0 0 24 24"><path fill-rule="evenodd" d="${ICONS[name]}"/></svg>`;
  return `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;
}

/** The icons as custom properties (--icon-NAME) for masks in the style sheet (build time). */
export function iconMaskRules() {
  const vars = Object.keys(ICONS).map((name) => `--icon-${name}:${iconMaskUrl(name)}`);
  return `:root{${vars.join(';')}}`;
}

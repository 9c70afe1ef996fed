// Cover images: the cover URL rule, the logo fallback, and the list's lazy thumbnails.
import { LOGO_URL } from './dom.js';

/**
 * @param {object} deps doc; ui (for mediaBase); list (the list element: groups of rows are its
 *   children, its parent is the scrolling area)
 */
export function createCovers({ doc, ui, list }) {
  const url = (track) => (track && track.hasCover && ui.mediaBase ? `${ui.mediaBase}/cover/${track.id}` : LOGO_URL);

  // A thumbnail gets its source only when its row's group (see list.js) comes near the visible
  // part of the list: giving 10,000 images a source up front costs more than building the rows
  // (lazy images with a source measured several times slower). One observer watches the
  // groups that got new rows, and lets go of each once its rows' thumbnails have their source.
  // (The browser's own event for content it stops skipping fires for every new row, and
  // listening to it cost more.)
  const loadThumb = (row) => {
    const img = row.onyxImg;
    if (img?.onyxSrc) {
      img.src = img.onyxSrc;
      img.onyxSrc = '';
    }
  };
  const observer =
    typeof IntersectionObserver === 'function'
      ? new IntersectionObserver(
          (entries) => {
            for (const e of entries) {
              if (!e.isIntersecting || e.target.parentNode !== list) continue;
              for (let row = e.target.firstElementChild; row; row = row.nextElementSibling) loadThumb(row);
              observer.unobserve(e.target);
            }
          },
          { root: list.parentElement, rootMargin: '600px 0px' },
        )
      : null;

  function apply(img, track, deferred) {
    const src = url(track);
    const isLogo = src === LOGO_URL;
    if (isLogo || img.classList.contains('is-logo')) img.classList.toggle('is-logo', isLogo);
    // Only a real cover is watched: its first failure falls back to the logo, once.
    img.onyxWatchError = !isLogo;
    if (deferred && observer) {
      img.onyxSrc = src;
      // A row that showed another track drops that track's cover until its group is near the view.
      if (img.hasAttribute('src')) img.removeAttribute('src');
    } else {
      img.onyxSrc = '';
      img.src = src;
    }
  }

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

  return {
    url,
    /** Shows a track's cover (or the logo without one) at once. */
    set: (img, track) => apply(img, track, false),
    /** A row's thumbnail: its source waits until the row's group (watch) comes near the view. */
    setThumb: (row, track) => apply(row.onyxImg, track, true),
    /** Watches a group of rows anew: it got rows whose thumbnails may wait. */
    watch(group) {
      if (!observer) return;
      observer.unobserve(group); // observing anew reports where the group is now
      observer.observe(group);
    },
    /** A group that leaves the list needs no more watching. */
    forget: (group) => observer?.unobserve(group),
  };
}

// The page's one keyboard handler: the search keys first, then the player's.

export const SEEK_STEP_SECONDS = 5;

/** @param {object} deps doc; filters (createFilters); player */
export function createKeyboard({ doc, filters, player }) {
  doc.addEventListener('keydown', (ev) => {
    if (filters.handleSearchKeys(ev)) return;
    const t = ev.target;
    const tag = t && t.tagName;
    if ((tag === 'INPUT' && t.type !== 'range') || tag === 'SELECT' || tag === 'TEXTAREA') return;
    if (ev.code === 'Space') {
      ev.preventDefault();
      player.toggle();
    } else if (ev.key === 'ArrowRight') {
      player.seek(player.audio.currentTime + SEEK_STEP_SECONDS);
    } else if (ev.key === 'ArrowLeft') {
      player.seek(player.audio.currentTime - SEEK_STEP_SECONDS);
    }
  });
  return {};
}

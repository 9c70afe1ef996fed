// The player bar and the lyrics panel: they draw the Player's state.
import { formatDuration } from './format.js';
import { saveSetting } from './settings.js';
import { setHidden } from './dom.js';

const SLIDER_MAX = 1000;
export const VOLUME_WHEEL_STEP = 5;

/**
 * @param {object} deps doc; els (registry); ui; player; list (createList, for the current
 *   row); covers (createCovers, for the now-playing cover); onReveal (given the current
 *   track: show it in the list)
 */
export function createPlayerView({ doc, els, ui, player, list, covers, onReveal }) {
  const setFill = (slider, percent) => slider.style.setProperty('--fill', `${percent}%`);
  // A switch shows its state to the eye (is-on) and to assistive technology (aria-pressed).
  const setPressed = (btn, on) => {
    btn.classList.toggle('is-on', on);
    btn.setAttribute('aria-pressed', String(on));
  };
  const app = doc.getElementById('app');

  function updateLyrics() {
    const current = player.current;
    setHidden(els.lyrics, !ui.lyricsOpen);
    setPressed(els['lyrics-btn'], ui.lyricsOpen);
    app?.classList.toggle('has-lyrics', ui.lyricsOpen);
    els['lyrics-title'].textContent = current ? current.title : '';
    if (!current) {
      els['lyrics-text'].textContent = 'Spiel einen Song ab, um seine Lyrics zu sehen.';
    } else {
      const text = (current.lyrics ?? '').trim();
      els['lyrics-text'].textContent = text || 'Für diesen Song sind keine Lyrics hinterlegt.';
    }
  }

  let markedRow = null;
  function updateTransport() {
    const current = player.current;
    const playing = current !== null && player.playing;
    // Only the row marked last time and the current track's row can change: the rest of the
    // list is left alone, however long it is.
    const row = current !== null ? (list.rowOf(current.id) ?? null) : null;
    if (markedRow && markedRow !== row) markedRow.classList.remove('is-current', 'is-playing');
    if (row) {
      row.classList.add('is-current');
      row.classList.toggle('is-playing', playing);
    }
    markedRow = row;
    setHidden(els['play-icon'], playing);
    setHidden(els['pause-icon'], !playing);
    const playLabel = playing ? 'Pause (Leertaste)' : 'Abspielen (Leertaste)';
    els['play-btn'].title = playLabel;
    els['play-btn'].setAttribute('aria-label', playLabel);
    for (const id of ['play-btn', 'prev-btn', 'next-btn', 'seek']) els[id].disabled = current === null;

    const muted = player.muted;
    els['mute-btn'].setAttribute('aria-pressed', String(muted));
    const muteLabel = muted ? 'Ton an' : 'Stumm schalten';
    els['mute-btn'].title = muteLabel;
    els['mute-btn'].setAttribute('aria-label', muteLabel);
    setHidden(els['volume-icon'], muted);
    setHidden(els['mute-icon'], !muted);

    setPressed(els['shuffle-btn'], player.shuffle);
    els['shuffle-btn'].title = player.shuffle ? 'Zufallswiedergabe: an' : 'Zufallswiedergabe: aus';
    setPressed(els['repeat-btn'], player.repeat !== 'off');
    setHidden(els['repeat-one'], player.repeat !== 'one');
    els['repeat-btn'].title = { off: 'Wiederholen: aus', all: 'Alle wiederholen', one: 'Song wiederholen' }[player.repeat];

    if (current) {
      els['now-title'].parentElement.classList.remove('is-idle');
      els['now-title'].textContent = current.title;
      els['now-sub'].textContent = current.categoryName || 'ONYXVEIL';
      const cover = els['now-cover'];
      if (cover.dataset.id !== current.id) {
        cover.dataset.id = current.id;
        covers.set(cover, current);
      }
      doc.title = `${current.title} – ONYXVEIL Player`;
    }
    updateLyrics();
  }

  function updateTime(position, duration) {
    els['time-cur'].textContent = formatDuration(Number.isFinite(position) ? position : 0);
    els['time-dur'].textContent = Number.isFinite(duration) ? formatDuration(duration) : '–';
    const seek = els.seek;
    if (!ui.seeking && Number.isFinite(duration) && duration > 0) {
      seek.value = String(Math.round((position / duration) * SLIDER_MAX));
    }
    setFill(seek, Number(seek.value) / (SLIDER_MAX / 100));
  }

  const toggleLyrics = () => {
    ui.lyricsOpen = !ui.lyricsOpen;
    saveSetting('lyricsOpen', ui.lyricsOpen);
    updateLyrics();
  };
  els['lyrics-btn'].addEventListener('click', toggleLyrics);
  els['lyrics-close'].addEventListener('click', toggleLyrics);

  els['play-btn'].addEventListener('click', () => player.toggle());
  els['prev-btn'].addEventListener('click', () => player.previous());
  els['next-btn'].addEventListener('click', () => player.next());
  els['shuffle-btn'].addEventListener('click', () => {
    player.setShuffle(!player.shuffle);
    saveSetting('shuffle', player.shuffle);
  });
  els['repeat-btn'].addEventListener('click', () => {
    player.cycleRepeat();
    saveSetting('repeat', player.repeat);
  });

  // Seek slider: dragging previews; releasing seeks.
  const seek = els.seek;
  seek.max = String(SLIDER_MAX);
  seek.addEventListener('input', () => {
    ui.seeking = true;
    const d = player.audio.duration;
    if (Number.isFinite(d)) els['time-cur'].textContent = formatDuration((Number(seek.value) / SLIDER_MAX) * d);
    setFill(seek, Number(seek.value) / (SLIDER_MAX / 100));
  });
  seek.addEventListener('change', () => {
    const d = player.audio.duration;
    if (Number.isFinite(d)) player.seek((Number(seek.value) / SLIDER_MAX) * d);
    ui.seeking = false;
  });

  // Volume slider, showing the player's volume from the start.
  const volume = els.volume;
  const syncVolume = () => {
    volume.value = String(Math.round(player.volume * 100));
    setFill(volume, Number(volume.value));
  };
  const applyVolume = () => {
    player.setVolume(Number(volume.value) / 100);
    saveSetting('volume', player.volume);
    setFill(volume, Number(volume.value));
  };
  volume.addEventListener('input', applyVolume);
  // The wheel over the slider moves it by 5 %; the page does not scroll meanwhile.
  volume.addEventListener(
    'wheel',
    (ev) => {
      if (ev.deltaY === 0) return;
      ev.preventDefault();
      const step = ev.deltaY < 0 ? VOLUME_WHEEL_STEP : -VOLUME_WHEEL_STEP;
      volume.value = String(Math.min(100, Math.max(0, Number(volume.value) + step)));
      applyVolume();
    },
    { passive: false },
  );
  syncVolume();
  els['mute-btn'].addEventListener('click', () => player.setMuted(!player.muted));

  // A click on the title or the cover shows the current track in the list.
  const reveal = () => {
    if (player.current) onReveal(player.current);
  };
  els['now-title'].addEventListener('click', reveal);
  els['now-cover'].addEventListener('click', reveal);

  return { updateTransport, updateTime, updateLyrics };
}

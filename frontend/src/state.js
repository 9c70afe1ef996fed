// What the page knows, in one record.
import { loadNamed } from './settings.js';

export function createUiState(storage) {
  return {
    mediaBase: '',
    online: false,
    fetchedAt: '',
    tracks: [],
    view: [],
    category: loadNamed('category', storage),
    sort: loadNamed('sort', storage),
    offlineOnly: loadNamed('offlineOnly', storage),
    query: '',
    lyricsOpen: loadNamed('lyricsOpen', storage),
    favorites: new Set(), // track ids; the back end keeps them
    recent: loadNamed('recent', storage), // track ids, most recently started first
    cacheRunning: false,
    seeking: false,
    loading: false,
  };
}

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
    cacheRunning: false,
    seeking: false,
    loading: false,
  };
}

// Page settings kept in the web view's local storage as JSON under "onyxplayer.<name>".
// Every value is checked when read: a broken or foreign value must never break the page.

export const SETTING_PREFIX = 'onyxplayer.';

function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null; // access itself can throw when storage is disabled
  }
}

export function loadSetting(name, fallback, test, storage = defaultStorage()) {
  try {
    if (!storage) return fallback;
    const raw = storage.getItem(SETTING_PREFIX + name);
    if (raw === null || raw === undefined) return fallback;
    const value = JSON.parse(raw);
    return test(value) ? value : fallback;
  } catch {
    return fallback;
  }
}

export function saveSetting(name, value, storage = defaultStorage()) {
  try {
    storage?.setItem(SETTING_PREFIX + name, JSON.stringify(value));
  } catch {
    // a full or disabled storage only costs the remembered value
  }
}

export const isBool = (v) => typeof v === 'boolean';
export const isText = (v) => typeof v === 'string';
export const oneOf = (...allowed) => (v) => allowed.includes(v);
export const isIdList = (v) => Array.isArray(v) && v.every((id) => typeof id === 'string');
export const isUnitInterval = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= 1;

/** The stored settings: name → [default, test]. */
export const SETTINGS = {
  category: ['__all__', isText],
  sort: ['newest', oneOf('newest', 'popular', 'title', 'category', 'duration')],
  offlineOnly: [false, isBool],
  lyricsOpen: [false, isBool],
  volume: [0.8, isUnitInterval],
  shuffle: [false, isBool],
  repeat: ['off', oneOf('off', 'all', 'one')],
  recent: [[], isIdList],
};

export function loadNamed(name, storage) {
  const [fallback, test] = SETTINGS[name];
  return loadSetting(name, fallback, test, storage);
}

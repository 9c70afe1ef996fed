// Text formatting shared by every part of the page. German conventions throughout.

const numberFormat = new Intl.NumberFormat('de-DE');
const dateTimeFormat = new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short' });

const pad2 = (n) => String(n).padStart(2, '0');

/** Seconds as m:ss below one hour, h:mm:ss from one hour on; "–" when unknown. */
export function formatDuration(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || !(seconds > 0)) {
    return seconds === 0 ? '0:00' : '–';
  }
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
}

const byteUnits = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Sizes with binary factors and a decimal comma, e.g. 1536 → "1,5 KB" (no-break space). */
export function formatBytes(bytes) {
  let value = Number(bytes);
  if (!Number.isFinite(value)) value = 0;
  let unit = 0;
  while (value >= 1024 && unit < byteUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = unit === 0 ? String(Math.round(value)) : value.toFixed(1).replace('.', ',');
  return `${text}\u00a0${byteUnits[unit]}`;
}

/** Play counts with a full stop grouping thousands. */
export function formatNumber(n) {
  // Whole non-negative counts, what the song list shows thousands of per redraw, are grouped
  // here: the general formatter is several times slower per call.
  if (Number.isSafeInteger(n) && (n > 0 || Object.is(n, 0))) {
    const digits = String(n);
    const head = digits.length % 3 || 3;
    let text = digits.slice(0, head);
    for (let i = head; i < digits.length; i += 3) text += `.${digits.slice(i, i + 3)}`;
    return text;
  }
  return numberFormat.format(n);
}

/** An RFC 3339 instant as local German date and time; "unbekannt" when it does not parse. */
export function formatDateTime(text) {
  if (typeof text !== 'string' || text.trim() === '') return 'unbekannt';
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) return 'unbekannt';
  return dateTimeFormat.format(new Date(ms));
}

/** The message of an error object, otherwise the value as text. */
export function errorText(err) {
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && typeof err.message === 'string') return err.message;
  return String(err);
}

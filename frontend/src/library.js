// Pure catalogue logic: categories, filtering and the sort modes. No page access here,
// so the rules can be checked without a browser.

export const ALL = '__all__';
export const NONE = '__none__';
export const FAVORITES = '__favorites__';
export const RECENT = '__recent__';
export const NO_CATEGORY_NAME = 'Ohne Kategorie';
/** How many distinct tracks "Zuletzt gehört" keeps. */
export const RECENT_MAX = 100;

/** The recently played list after a track started: it leads, each id once, at most RECENT_MAX. */
export function withRecent(recent, id) {
  return [id, ...recent.filter((r) => r !== id)].slice(0, RECENT_MAX);
}

export const collator = new Intl.Collator('de', { sensitivity: 'base', numeric: true });

export const SORT_MODES = [
  { key: 'newest', label: 'Neueste zuerst' },
  { key: 'popular', label: 'Meistgespielt' },
  { key: 'title', label: 'Titel A–Z' },
  { key: 'category', label: 'Kategorie' },
  { key: 'duration', label: 'Länge' },
];

const byOrder = (a, b) => a.order - b.order;

// German collation is slow: a sort compares about n·log n pairs, 130,000 for 10,000 tracks, and
// the collator took tens of milliseconds of every sort change. So a library's titles and
// category names are put in collation order once (names equal under the collation share a
// rank), and the sorts compare those ranks. A changed title or name, or another library,
// ranks them anew.
const rankings = new WeakMap(); // library (tracks array) → its ranks

// Ranks of `names` in collation order: a map from each distinct name to its rank.
function rankNames(names) {
  const distinct = [...new Set(names)].sort(collator.compare);
  const rank = new Map();
  let r = 0;
  for (let i = 0; i < distinct.length; i += 1) {
    if (i > 0 && collator.compare(distinct[i - 1], distinct[i]) !== 0) r += 1;
    rank.set(distinct[i], r);
  }
  return rank;
}

function ranksOf(tracks) {
  let ranks = rankings.get(tracks);
  const current =
    ranks &&
    ranks.titles.length === tracks.length &&
    tracks.every((t, i) => t.title === ranks.titles[i] && t.categoryName === ranks.categoryNames[i]);
  if (!current) {
    const titles = tracks.map((t) => t.title);
    const categoryNames = tracks.map((t) => t.categoryName);
    ranks = { titles, categoryNames, title: rankNames(titles), category: rankNames(categoryNames) };
    rankings.set(tracks, ranks);
  }
  return ranks;
}

// The sorts that need the collation, on ranks: {track, title, category} in, compared.
const byTitleRank = (a, b) => a.title - b.title || a.track.order - b.track.order;
const rankedComparators = {
  title: byTitleRank,
  category: (a, b) => {
    const an = a.track.categoryName !== '';
    const bn = b.track.categoryName !== '';
    if (an !== bn) return an ? -1 : 1;
    return (an ? a.category - b.category : 0) || byTitleRank(a, b);
  },
  duration: (a, b) => {
    const ad = a.track.duration > 0;
    const bd = b.track.duration > 0;
    if (ad !== bd) return ad ? -1 : 1;
    return (ad ? a.track.duration - b.track.duration : 0) || byTitleRank(a, b);
  },
};

const comparators = {
  newest: byOrder,
  popular: (a, b) => b.playCount - a.playCount || byOrder(a, b),
};

// `view` (tracks of `tracks`) in the order of a sort mode.
function sortView(view, tracks, sort) {
  const ranked = rankedComparators[sort];
  if (!ranked) return view.sort(comparators[sort] ?? byOrder);
  const ranks = ranksOf(tracks);
  const keyed = view.map((track) => ({
    track,
    title: ranks.title.get(track.title),
    category: ranks.category.get(track.categoryName),
  }));
  keyed.sort(ranked);
  for (let i = 0; i < keyed.length; i += 1) view[i] = keyed[i].track;
  return view;
}

export const lowerDe = (text) => text.toLocaleLowerCase('de');

// Search folds what a keyboard makes hard to type: accents go (ä → a, é → e) and ß is ss,
// after German lower-casing, so "marchen" finds "Märchen" and "strasse" finds "Straße".
const MARKS = /[\u0300-\u036f]/g;
export const foldForSearch = (text) => lowerDe(text).normalize('NFD').replace(MARKS, '').replace(/ß/g, 'ss');

/** The category entries of a library: {key, name, count}, "__none__" last. */
export function categoriesOf(tracks) {
  const byKey = new Map();
  for (const t of tracks) {
    const key = t.categorySlug || NONE;
    let entry = byKey.get(key);
    if (!entry) {
      entry = { key, name: t.categoryName || NO_CATEGORY_NAME, count: 0 };
      byKey.set(key, entry);
    }
    entry.count += 1;
  }
  // Array.prototype.sort is stable, so equal names keep their first appearance.
  return [...byKey.values()].sort((a, b) => {
    if ((a.key === NONE) !== (b.key === NONE)) return a.key === NONE ? 1 : -1;
    return collator.compare(a.name, b.name);
  });
}

// German lower-casing and folding are slow enough to matter at every keystroke over thousands of tracks, so
// each track's search text is made once; a changed title or category name makes it anew.
const searchTexts = new WeakMap();
function searchTextOf(t) {
  const hit = searchTexts.get(t);
  if (hit && hit.title === t.title && hit.categoryName === t.categoryName) return hit.text;
  const text = foldForSearch(`${t.title} ${t.categoryName}`);
  searchTexts.set(t, { title: t.title, categoryName: t.categoryName, text });
  return text;
}

/**
 * The visible list for a filter: {category, offlineOnly, query, sort, favorites (a set of
 * ids), recent (ids, most recent first)}. The recently played view keeps its own order.
 */
export function filterAndSort(
  tracks,
  { category = ALL, offlineOnly = false, query = '', sort = 'newest', favorites = EMPTY, recent = [] } = {},
) {
  const needle = foldForSearch(query.trim());
  let rank = null;
  if (category === RECENT) rank = new Map(recent.map((id, i) => [id, i]));
  const out = tracks.filter((t) => {
    if (offlineOnly && !t.cached) return false;
    if (category === FAVORITES) {
      if (!favorites.has(t.id)) return false;
    } else if (category === RECENT) {
      if (!rank.has(t.id)) return false;
    } else if (category === NONE) {
      if (t.categorySlug) return false;
    } else if (category !== ALL && category !== t.categorySlug) {
      return false;
    }
    if (needle !== '' && !searchTextOf(t).includes(needle)) return false;
    return true;
  });
  if (rank) return out.sort((a, b) => rank.get(a.id) - rank.get(b.id));
  return sortView(out, tracks, sort);
}

const EMPTY = new Set();

/** Whether a category key names one of the lists of the user's own (not a site category). */
export const isOwnList = (key) => key === FAVORITES || key === RECENT;

/** The heading of the list for a category key. */
export function viewTitleOf(tracks, category) {
  if (category === ALL) return 'Alle Songs';
  if (category === FAVORITES) return 'Favoriten';
  if (category === RECENT) return 'Zuletzt gehört';
  if (category === NONE) return NO_CATEGORY_NAME;
  const first = tracks.find((t) => t.categorySlug === category);
  return first?.categoryName || 'Songs';
}

export const songCount = (n) => (n === 1 ? '1 Song' : `${n} Songs`);

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { categoriesOf, filterAndSort, viewTitleOf, songCount, SORT_MODES, withRecent, RECENT_MAX, FAVORITES, RECENT } from '../src/library.js';

let seq = 0;
function track(fields) {
  const order = fields.order ?? seq++;
  return {
    id: fields.id ?? `t${order}`,
    title: 'Untitled',
    slug: '',
    lyrics: '',
    categoryName: '',
    categorySlug: '',
    hasCover: false,
    duration: 0,
    playCount: 0,
    likeCount: 0,
    cached: false,
    ...fields,
    order,
  };
}

const ids = (list) => list.map((t) => t.id);

test('sort modes come in the selection order', () => {
  assert.deepEqual(
    SORT_MODES.map((m) => [m.key, m.label]),
    [
      ['newest', 'Neueste zuerst'],
      ['popular', 'Meistgespielt'],
      ['title', 'Titel A–Z'],
      ['category', 'Kategorie'],
      ['duration', 'Länge'],
    ],
  );
});

test('filterAndSort: every sort mode', () => {
  const lib = [
    track({ id: 'a', order: 0, title: 'Zeta 10', categoryName: 'Rock', categorySlug: 'rock', duration: 200, playCount: 5 }),
    track({ id: 'b', order: 1, title: 'alpha', categoryName: 'Ärger', categorySlug: 'aerger', duration: 0, playCount: 9 }),
    track({ id: 'c', order: 2, title: 'Zeta 2', categoryName: '', categorySlug: '', duration: 100, playCount: 5 }),
    track({ id: 'd', order: 3, title: 'Beta', categoryName: 'rock', categorySlug: 'rock2', duration: 100, playCount: 0 }),
    track({ id: 'e', order: 4, title: 'Älpha', categoryName: '', categorySlug: '', duration: 0, playCount: 9 }),
  ];
  const sorted = (sort) => ids(filterAndSort(lib, { sort }));
  assert.deepEqual(sorted('newest'), ['a', 'b', 'c', 'd', 'e']);
  // equal counts keep the site's order
  assert.deepEqual(sorted('popular'), ['b', 'e', 'a', 'c', 'd']);
  // base strength: alpha == Älpha, ties by order; numeric: Zeta 2 before Zeta 10
  assert.deepEqual(sorted('title'), ['b', 'e', 'd', 'c', 'a']);
  // named categories first (Ärger, then Rock == rock tied by title), nameless by title
  assert.deepEqual(sorted('category'), ['b', 'd', 'a', 'e', 'c']);
  // non-zero durations shortest first, ties by title; zero lengths last by title
  assert.deepEqual(sorted('duration'), ['d', 'c', 'a', 'b', 'e']);
  // an unknown mode falls back to the site's order
  assert.deepEqual(sorted('bogus'), ['a', 'b', 'c', 'd', 'e']);
  // the input is not reordered in place
  assert.deepEqual(ids(lib), ['a', 'b', 'c', 'd', 'e']);
});

test('filterAndSort: collation treats case and accents as equal and digits by value', () => {
  const lib = [
    track({ id: 'x1', order: 0, title: 'Track 10' }),
    track({ id: 'x2', order: 1, title: 'track 9' }),
    track({ id: 'x3', order: 2, title: 'Über' }),
    track({ id: 'x4', order: 3, title: 'uber' }),
    track({ id: 'x5', order: 4, title: 'Straße' }),
    track({ id: 'x6', order: 5, title: 'Apfel' }),
  ];
  assert.deepEqual(ids(filterAndSort(lib, { sort: 'title' })), ['x6', 'x5', 'x2', 'x1', 'x3', 'x4']);
});

test('filterAndSort: a title or category name changed in place, or another library, is sorted by its new text', () => {
  const lib = [
    track({ id: 'a', order: 0, title: 'Alpha', categoryName: 'Pop', categorySlug: 'pop' }),
    track({ id: 'b', order: 1, title: 'Beta', categoryName: 'Rock', categorySlug: 'rock' }),
    track({ id: 'c', order: 2, title: 'Gamma', categoryName: 'Jazz', categorySlug: 'jazz' }),
  ];
  const sorted = (tracks, sort, query = '') => ids(filterAndSort(tracks, { sort, query }));
  assert.deepEqual(sorted(lib, 'title'), ['a', 'b', 'c']);
  assert.deepEqual(sorted(lib, 'category'), ['c', 'a', 'b']);
  lib[0].title = 'Zulu';
  assert.deepEqual(sorted(lib, 'title'), ['b', 'c', 'a']);
  lib[2].categoryName = 'Zydeco';
  assert.deepEqual(sorted(lib, 'category'), ['a', 'b', 'c']);
  // a narrowed view keeps the order of the whole library's ranks
  assert.deepEqual(sorted(lib, 'title', 'z'), ['c', 'a']);
  const other = [track({ id: 'x', order: 0, title: 'Omega' }), track({ id: 'y', order: 1, title: 'Delta' })];
  assert.deepEqual(sorted(other, 'title'), ['y', 'x']);
  assert.deepEqual(sorted([...lib, ...other], 'title'), ['b', 'y', 'c', 'x', 'a']);
});

test('filterAndSort: filters', () => {
  const lib = [
    track({ id: 'a', title: 'Feuer und Eis', categoryName: 'Metal', categorySlug: 'metal', cached: true }),
    track({ id: 'b', title: 'Schnee', categoryName: 'Pop', categorySlug: 'pop' }),
    track({ id: 'c', title: 'Café Nacht', categoryName: '', categorySlug: '' }),
    track({ id: 'd', title: 'GROSSE Stadt', categoryName: 'Metal', categorySlug: 'metal' }),
  ];
  const f = (opts) => ids(filterAndSort(lib, opts));
  assert.deepEqual(f({}), ['a', 'b', 'c', 'd']);
  assert.deepEqual(f({ category: 'metal' }), ['a', 'd']);
  assert.deepEqual(f({ category: '__none__' }), ['c']);
  assert.deepEqual(f({ category: 'gone' }), []);
  assert.deepEqual(f({ offlineOnly: true }), ['a']);
  assert.deepEqual(f({ offlineOnly: true, category: 'pop' }), []);
  // blanks only filter nothing; case-insensitive; trimmed
  assert.deepEqual(f({ query: '   ' }), ['a', 'b', 'c', 'd']);
  assert.deepEqual(f({ query: '  schNEE ' }), ['b']);
  // accents and ß are folded on both sides
  assert.deepEqual(f({ query: 'große' }), ['d']);
  assert.deepEqual(f({ query: 'grosse' }), ['d']);
  assert.deepEqual(f({ query: 'cafe' }), ['c']);
  assert.deepEqual(f({ query: 'CAFÉ' }), ['c']);
  // a match across the end of the title and the start of the category name
  assert.deepEqual(f({ query: 'eis met' }), ['a']);
  assert.deepEqual(f({ query: 'metal' }), ['a', 'd']);
  // a track without a category name still has the blank after its title
  assert.deepEqual(f({ query: 'nacht ' }), ['c']);
  // a track whose title or category name changed in place is searched by its new text
  lib[1].title = 'Regen';
  lib[2].categoryName = 'Jazz';
  assert.deepEqual(f({ query: 'schnee' }), []);
  assert.deepEqual(f({ query: 'regen' }), ['b']);
  assert.deepEqual(f({ query: 'nacht jazz' }), ['c']);
});

test('categoriesOf', () => {
  const lib = [
    track({ categoryName: 'Rock', categorySlug: 'rock' }),
    track({ categoryName: '', categorySlug: '' }),
    track({ categoryName: 'Ärger', categorySlug: 'aerger' }),
    track({ categoryName: 'Rock (renamed)', categorySlug: 'rock' }), // the first name of a key wins
    track({ categoryName: '', categorySlug: 'mystery' }), // slug without a name
    track({ categoryName: 'ärger', categorySlug: 'aerger-2' }), // equal under base strength
    track({ categoryName: 'Aerger', categorySlug: 'aerger-3' }),
    track({ categoryName: '', categorySlug: '' }),
  ];
  assert.deepEqual(categoriesOf(lib), [
    { key: 'aerger-3', name: 'Aerger', count: 1 },
    { key: 'aerger', name: 'Ärger', count: 1 },
    { key: 'aerger-2', name: 'ärger', count: 1 },
    { key: 'mystery', name: 'Ohne Kategorie', count: 1 },
    { key: 'rock', name: 'Rock', count: 2 },
    { key: '__none__', name: 'Ohne Kategorie', count: 2 },
  ]);
  assert.deepEqual(categoriesOf([]), []);
});

test('view title and count texts', () => {
  const lib = [track({ categoryName: 'Metal', categorySlug: 'metal' }), track({ categorySlug: 'nameless' })];
  assert.equal(viewTitleOf(lib, '__all__'), 'Alle Songs');
  assert.equal(viewTitleOf(lib, '__none__'), 'Ohne Kategorie');
  assert.equal(viewTitleOf(lib, 'metal'), 'Metal');
  assert.equal(viewTitleOf(lib, 'unknown'), 'Songs');
  assert.equal(songCount(0), '0 Songs');
  assert.equal(songCount(1), '1 Song');
  assert.equal(songCount(1234), '1234 Songs');
});

test('favourites and recently played: filters, order and titles', () => {
  const lib = [
    track({ id: 'a', title: 'Beta', playCount: 5, cached: true }),
    track({ id: 'b', title: 'Alpha', playCount: 9 }),
    track({ id: 'c', title: 'Gamma', playCount: 1, cached: true }),
  ];
  const favorites = new Set(['c', 'a', 'gone']);
  const recent = ['c', 'gone', 'b', 'a'];
  const f = (opts) => ids(filterAndSort(lib, { favorites, recent, ...opts }));
  const cases = [
    // [name, options, expected]
    ['favourites in the chosen sort', { category: FAVORITES, sort: 'title' }, ['a', 'c']],
    ['favourites, most played first', { category: FAVORITES, sort: 'popular' }, ['a', 'c']],
    ['recently played keeps the listening order whatever the sort', { category: RECENT, sort: 'title' }, ['c', 'b', 'a']],
    ['recently played, offline only', { category: RECENT, offlineOnly: true }, ['c', 'a']],
    ['favourites searched', { category: FAVORITES, query: 'gam' }, ['c']],
    ['no favourites', { category: FAVORITES, favorites: new Set() }, []],
  ];
  for (const [name, opts, want] of cases) assert.deepEqual(f(opts), want, name);
  assert.equal(viewTitleOf(lib, FAVORITES), 'Favoriten');
  assert.equal(viewTitleOf(lib, RECENT), 'Zuletzt gehört');
});

test('withRecent puts the track first, once, and keeps at most 100', () => {
  assert.deepEqual(withRecent([], 'a'), ['a']);
  assert.deepEqual(withRecent(['b', 'a', 'c'], 'a'), ['a', 'b', 'c']);
  let list = [];
  for (let i = 0; i < 150; i += 1) list = withRecent(list, `t${i}`);
  assert.equal(list.length, RECENT_MAX);
  assert.equal(list[0], 't149');
  assert.equal(list.at(-1), 't50');
  assert.equal(new Set(list).size, RECENT_MAX);
});

test('search folds accents and ß: the cases a listener types', () => {
  const lib = [
    track({ id: 'm', title: 'Märchen' }),
    track({ id: 's', title: 'Straße der Nacht' }),
    track({ id: 'n', title: 'Niño' }),
    track({ id: 'o', title: 'Ölmühle' }),
  ];
  const cases = [
    ['marchen', ['m']],
    ['Märchen', ['m']],
    ['MÄRCHEN', ['m']],
    ['strasse', ['s']],
    ['Straße', ['s']],
    ['STRASSE', ['s']],
    ['nino', ['n']],
    ['olmuhle', ['o']],
    ['ölmühle', ['o']],
    ['maerchen', []], // a spelled-out umlaut is another word
  ];
  for (const [query, want] of cases) assert.deepEqual(ids(filterAndSort(lib, { query })), want, query);
});

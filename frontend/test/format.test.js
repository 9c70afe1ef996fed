import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatBytes, formatDateTime, formatDuration, formatNumber, errorText } from '../src/format.js';

test('formatDuration', () => {
  const cases = [
    [0, '0:00'],
    [-1, '–'],
    [undefined, '–'],
    [null, '–'],
    [NaN, '–'],
    [Infinity, '–'],
    ['12', '–'],
    [0.4, '0:00'],
    [59.9, '0:59'],
    [61, '1:01'],
    [599, '9:59'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3661.7, '1:01:01'],
    [36000, '10:00:00'],
  ];
  for (const [input, want] of cases) assert.equal(formatDuration(input), want, `formatDuration(${input})`);
});

test('formatBytes', () => {
  const nb = '\u00a0';
  const cases = [
    [0, `0${nb}B`],
    [1023, `1023${nb}B`],
    [1024, `1,0${nb}KB`],
    [1536, `1,5${nb}KB`],
    [1048575, `1024,0${nb}KB`], // rounding after the unit is chosen
    [5 * 1024 ** 2, `5,0${nb}MB`],
    [1.25 * 1024 ** 3, `1,3${nb}GB`],
    [3 * 1024 ** 4, `3,0${nb}TB`],
    [2048 * 1024 ** 4, `2048,0${nb}TB`], // no unit past TB
  ];
  for (const [input, want] of cases) assert.equal(formatBytes(input), want, `formatBytes(${input})`);
});

test('formatNumber groups thousands with a full stop', () => {
  assert.equal(formatNumber(0), '0');
  assert.equal(formatNumber(999), '999');
  assert.equal(formatNumber(1000), '1.000');
  assert.equal(formatNumber(1234), '1.234');
  assert.equal(formatNumber(123456), '123.456');
  assert.equal(formatNumber(1234567), '1.234.567');
});

test('formatNumber writes every number as German formatting does', () => {
  const german = new Intl.NumberFormat('de-DE');
  const cases = [1, 9, 10, 99, 100, 999, 1000, 1001, 9999, 10000, 99999, 100000, 999999, 1000000, 10000000,
    Number.MAX_SAFE_INTEGER, Number.MAX_SAFE_INTEGER + 2, 1e21, -1, -1234, 0.5, 1234.5, -0, NaN, Infinity];
  for (let p = 1; p < 1e15; p *= 7) cases.push(p, p - 1, p + 1);
  for (const n of cases) assert.equal(formatNumber(n), german.format(n), `formatNumber(${n})`);
});

test('formatDateTime', () => {
  assert.equal(formatDateTime(''), 'unbekannt');
  assert.equal(formatDateTime('gestern'), 'unbekannt');
  assert.equal(formatDateTime(undefined), 'unbekannt');
  // Build the expectation from local time so the test holds in any time zone.
  const d = new Date('2024-03-05T07:08:09Z');
  const pad = (n) => String(n).padStart(2, '0');
  const want = `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${d.getFullYear()}, ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  assert.equal(formatDateTime('2024-03-05T07:08:09Z'), want);
  const withOffset = new Date('2024-12-31T23:30:00+02:00');
  const want2 = `${pad(withOffset.getDate())}.${pad(withOffset.getMonth() + 1)}.${withOffset.getFullYear()}, ${pad(withOffset.getHours())}:${pad(withOffset.getMinutes())}`;
  assert.equal(formatDateTime('2024-12-31T23:30:00+02:00'), want2);
});

test('errorText', () => {
  assert.equal(errorText(new Error('download is already running')), 'download is already running');
  assert.equal(errorText({ message: 'x' }), 'x');
  assert.equal(errorText('plain'), 'plain');
  assert.equal(errorText(42), '42');
});

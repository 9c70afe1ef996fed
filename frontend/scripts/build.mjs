// Builds the embedded page into dist/: index.html, assets/app.js (one ES module),
// assets/app.css (one style sheet with the web fonts beside it) and the brand logo.
import { build } from 'esbuild';
import { mkdir, readFile, rm, writeFile, copyFile, readdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { iconMarkup, iconMaskRules } from '../src/icons.js';

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const dist = path.join(root, 'dist');
const assets = path.join(dist, 'assets');

await rm(dist, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

await build({
  absWorkingDir: root,
  entryPoints: { app: 'src/main.js' },
  bundle: true,
  format: 'esm',
  target: ['es2022'],
  minify: true,
  sourcemap: false,
  outdir: assets,
  legalComments: 'none',
  logLevel: 'warning',
});

await build({
  absWorkingDir: root,
  entryPoints: { app: 'src/styles.css' },
  bundle: true,
  minify: true,
  outdir: assets,
  // Font files keep their package names: stable, readable, and one file per subset and weight.
  loader: { '.woff2': 'file', '.woff': 'file' },
  assetNames: '[name]',
  logLevel: 'warning',
});

// The icons of list rows are masks drawn from custom properties made of the same paths as the SVGs.
const css = path.join(assets, 'app.css');
await writeFile(css, `${await readFile(css, 'utf8')}\n${iconMaskRules()}\n`);

// The skeleton carries its icons inline; {{icon:NAME}}, {{icon:NAME#ID}} or {{icon:NAME#ID!hidden}}.
const template = await readFile(path.join(root, 'src/index.html'), 'utf8');
const html = template.replace(/\{\{icon:([a-z]+)(?:#([a-z-]+))?(!hidden)?\}\}/g, (_, name, id, hidden) =>
  iconMarkup(name, id, Boolean(hidden)),
);
if (html.includes('{{')) throw new Error('index.html: unknown placeholder left');
await writeFile(path.join(dist, 'index.html'), html);
await copyFile(path.join(root, 'static/logo.png'), path.join(assets, 'logo.png'));

const files = (await readdir(assets)).sort();
const fonts = files.filter((f) => /\.woff2?$/.test(f));
const expected = 16; // 2 families × 2 weights × 2 subsets × 2 formats
if (fonts.length !== expected) throw new Error(`expected ${expected} font files, found ${fonts.length}: ${fonts.join(', ')}`);
console.log(`built ${path.relative(process.cwd(), dist) || 'dist'}: index.html, ${files.length} assets`);

// Fails when a source file includes one from a layer above its own, or from another folder of the same layer. The
// layers are the rows of the table of folders in docs/architecture.md, highest first, so that the table is the rule.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';

const root = join(dirname(new URL(import.meta.url).pathname), '..');
const packages = join(root, 'packages');
const table = 'docs/architecture.md';

// Each row's first cell names folders or files, the later ones relative to the first one's folder. A file is named
// without its extension, so that a header and its source lie in one layer; `folder/*` is the files right in it.
function readLayers() {
  const text = readFileSync(join(root, table), 'utf8');
  const section = text.slice(text.indexOf('## Folders'));
  const rows = section.split('\n').filter((line) => line.startsWith('| `'));
  return rows.map((row, index) => {
    const names = [...row.split('|')[1].matchAll(/`([^`]+)`/g)].map((match) => match[1]);
    const base = dirname(names[0]);
    const paths = names.map((name, position) => (position === 0 ? name : join(base, name)));
    return { height: rows.length - index, paths: paths.map((path) => path.replace(/\.(h|cpp)$/, '')) };
  });
}

const layers = readLayers();

// The height of the row that holds a file of packages/, the most specific name winning.
function placeOf(file) {
  const stem = file.replace(/\.(h|cpp)$/, '');
  const tests = [(path) => path === stem, (path) => path === dirname(file), (path) => path === `${dirname(file)}/*`];
  for (const test of tests) {
    for (const layer of layers) {
      if (layer.paths.some(test)) return layer.height;
    }
  }
  return undefined;
}

function* sources(folder) {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) yield* sources(path);
    else if (/\.(h|cpp)$/.test(entry.name)) yield path;
  }
}

// As the compiler finds an include: a quoted one beside the file first, then either in the package's folder, then in
// the core's. Angle brackets reach our own headers too, so they are held to the same rule; `<format>` is not a folder.
function resolve(file, included, quoted) {
  const folders = [dirname(file), join(packages, 'node/src'), join(packages, 'core/src')];
  if (file.startsWith(join(packages, 'core'))) folders.splice(1, 1);
  if (!quoted) folders.shift();
  return folders
    .map((folder) => join(folder, included))
    .find((path) => statSync(path, { throwIfNoEntry: false })?.isFile());
}

const faults = [];
for (const folder of ['core/src', 'node/src']) {
  for (const file of sources(join(packages, folder))) {
    const name = relative(packages, file);
    const height = placeOf(name);
    if (height === undefined) {
      faults.push(`${name} lies in no layer of the table in ${table}`);
      continue;
    }
    for (const [, open, included] of readFileSync(file, 'utf8').matchAll(/^\s*#\s*include\s*(["<])([^">]+)[">]/gm)) {
      const target = resolve(file, included, open === '"');
      if (!target) continue;
      const other = placeOf(relative(packages, target));
      if (other === undefined || other < height || (other === height && dirname(target) === dirname(file))) continue;
      const where = other > height ? 'a layer above' : 'another folder of its layer';
      faults.push(`${name} includes "${included}", from ${where} (see ${table})`);
    }
  }
}

if (faults.length > 0) {
  console.error(faults.join('\n'));
  process.exit(1);
}

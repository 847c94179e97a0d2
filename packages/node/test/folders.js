'use strict';

const { createHash, randomBytes } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { korvel, tempFolder, writeFile, pack } = require('./support.js');

const integrityOf = (bytes) => `sha256:${createHash('sha256').update(bytes).digest('base64')}`;

/** A bundle file whose one entry, /index.html, holds `text`. */
const page = (text) => pack({ '/index.html': [text, 'text/html'] });

function writeFolder(folder, kind, bundles) {
  const manifest = { manifestVersion: 1, bundles: {} };
  for (const [name, { current, previous, staged, orphans = [], files = {}, data = {} }] of Object.entries(bundles)) {
    const versions = {};
    for (const version of [current, previous, staged, ...orphans].filter(Boolean)) {
      const bytes = files[version] ?? page(`${kind} ${name} ${version}`);
      writeFile(path.join(folder, name, `${version}.kvl`), bytes);
      versions[version] = data[version] ?? { integrity: integrityOf(bytes) };
    }
    manifest.bundles[name] = { versions, currentVersion: current, previousVersion: previous, stagedVersion: staged };
  }
  // Indented, as Korvel never writes it, so that a needless save shows.
  writeFile(path.join(folder, 'manifest.json'), JSON.stringify(manifest, null, 2));
}

/** Every file below `folder`: relative path to content. */
function readTree(folder, prefix = '') {
  const entries = fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const file = path.join(folder, entry.name);
    if (entry.isDirectory()) return Object.entries(readTree(file, `${prefix}${entry.name}/`));
    return entry.isFile() ? [[prefix + entry.name, fs.readFileSync(file)]] : [];
  });
  return Object.fromEntries(entries);
}

/**
 * A pair of bundle folders, removed when the test ends, and a `Source` over them with `options`.
 *
 * `builtin` and `remote` map a bundle's name to `{ current, previous, staged, orphans, files, data }`; a folder that is
 * not given does not exist. A version's file is `files[version]`, or else a `page` that reads like "remote app 1.0.0".
 * Its manifest data is `data[version]`, or else the file's integrity string.
 */
function folders(t, { builtin, remote, options } = {}) {
  const root = tempFolder(t);
  const config = { builtinDir: path.join(root, 'builtin'), remoteDir: path.join(root, 'remote'), options };
  if (builtin) writeFolder(config.builtinDir, 'builtin', builtin);
  if (remote) writeFolder(config.remoteDir, 'remote', remote);
  const manifestPath = path.join(config.remoteDir, 'manifest.json');
  return {
    root,
    config,
    source: new korvel.Source(config),
    /** The remote manifest's file. */
    manifestPath,
    /** What that file now says of a bundle, in the form that `remote` takes; undefined if it is not listed. */
    saved(name) {
      const bundle = JSON.parse(fs.readFileSync(manifestPath, 'utf8')).bundles[name];
      if (!bundle) return undefined;
      const roles = { current: bundle.currentVersion, previous: bundle.previousVersion, staged: bundle.stagedVersion };
      const orphans = Object.keys(bundle.versions).filter((version) => !Object.values(roles).includes(version));
      return Object.fromEntries(Object.entries({ ...roles, orphans }).filter(([, value]) => value?.length));
    },
    /** The names of the files in a bundle's remote folder. */
    files: (name) => fs.readdirSync(path.join(config.remoteDir, name)).sort(),
  };
}

/** The text of the page that `source` now serves for a bundle. */
async function served(source, name) {
  const loaded = await source.load(name);
  return String(await loaded.getData('/index.html'));
}

/**
 * Two bundles of one layout: the block that holds /x in `first` lies where `second` holds /a, an entry of the same
 * length. So a read of /x from `second` at the place that the index of `first` gives finds a sound block, of /a.
 */
function lookalikes() {
  const type = 'application/octet-stream';
  const contents = { first: randomBytes(5000), second: randomBytes(3000) };
  const first = pack({ '/x': [contents.first, type, { etag: 'one' }], '/y': [randomBytes(300), type] });
  const second = pack({ '/a': [randomBytes(5000), type], '/x': [contents.second, type, { etag: 'two' }] });
  return { first, second, contents };
}

/** Moves `bytes` over `file` at once, as a download does. */
function replace(file, bytes) {
  const temporary = `${file}.new`;
  fs.writeFileSync(temporary, bytes);
  fs.renameSync(temporary, file);
}

module.exports = { folders, page, integrityOf, readTree, served, lookalikes, replace };

'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { BundleBuilder, Source, computeIntegrity, writeBundle } = require('../packages/node');

/** The files below `folder`, as paths that start with a slash. */
function listFiles(folder, prefix = '') {
  return fs.readdirSync(folder + prefix, { withFileTypes: true }).flatMap((entry) => {
    const name = `${prefix}/${entry.name}`;
    return entry.isDirectory() ? listFiles(folder, name) : [name];
  });
}

function packEntries(names, read, file) {
  const builder = new BundleBuilder();
  for (const name of names) builder.insertEntry(name, read(name));
  return writeBundle(builder.build(), file);
}

/** A remote folder whose current version of "app" is `file`, which is still to be written. */
function remoteFolder(remoteDir) {
  const config = { builtinDir: path.join(remoteDir, 'none'), remoteDir };
  const file = new Source(config).getRemoteBundleFilepath('app', '1');
  fs.mkdirSync(path.dirname(file), { recursive: true });

  async function install() {
    const source = new Source(config);
    const integrity = computeIntegrity('sha256', fs.readFileSync(file)).serialize();
    await source.stageRemoteBundle('app', { version: '1', data: { integrity } });
    await source.updateRemoteVersion('app', '1');
  }
  return { config, file, install };
}

module.exports = { listFiles, packEntries, remoteFolder };

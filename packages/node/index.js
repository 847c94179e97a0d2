'use strict';

const { existsSync, readFileSync } = require('node:fs');
const { join } = require('node:path');

const binary = join(__dirname, 'korvel.node');

/** Whether this file is where the package put it, beside the add-on, and not taken into a bundle elsewhere. */
function isInPackage() {
  try {
    return JSON.parse(readFileSync(join(__dirname, 'package.json'), 'utf8')).name === 'korvel';
  } catch {
    return false;
  }
}

/** Why the add-on did not load, and what to do about it. */
function problemOf(cause) {
  const rebuild = "On this platform, run `npm pack` in packages/node of Korvel's repository and install the result.";
  if (cause?.code === 'ERR_DLOPEN_DISABLED') {
    return 'cannot be loaded: Node.js runs with the permission model, which allows add-ons only with `--allow-addons`.';
  }
  const glibc = /version `GLIBC_([\d.]+)' not found/.exec(cause?.message)?.[1];
  if (glibc) {
    const own = process.report?.getReport().header.glibcVersionRuntime;
    return `needs glibc ${glibc} or later, and this system has ${own ? `glibc ${own}` : 'an older C library'}. ${rebuild}`;
  }
  if (!existsSync(binary) && !isInPackage()) {
    return (
      'is missing, because a bundler took the code that loads it elsewhere. Keep `korvel` external to the bundler ' +
      '(with esbuild, `--external:korvel`), so that it is loaded from its own package.'
    );
  }
  if (!existsSync(binary)) return `is missing. ${rebuild}`;
  return `cannot be loaded on ${process.platform}-${process.arch}, so it is damaged or was built for another platform. ${rebuild}`;
}

try {
  module.exports = require(binary);
} catch (cause) {
  throw new Error(`Korvel's add-on ${binary} ${problemOf(cause)}`, { cause });
}

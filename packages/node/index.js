'use strict';

const { closeSync, constants, openSync, readFileSync } = require('node:fs');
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

/** The code of the error that reading the add-on's file meets, or undefined if it can be read. */
function readFailure() {
  try {
    // Without waiting, whatever stands in the file's place.
    closeSync(openSync(binary, constants.O_RDONLY | constants.O_NONBLOCK));
    return undefined;
  } catch (error) {
    return error.code;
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
  const failure = readFailure();
  if (failure === 'ERR_ACCESS_DENIED') {
    return (
      'cannot be read: Node.js runs with the permission model, which allows reading it only with `--allow-fs-read` ' +
      `for it or a folder above it (such as \`--allow-fs-read=${binary}\`), and loading it only with \`--allow-addons\`.`
    );
  }
  const missing = failure === 'ENOENT' || failure === 'ENOTDIR';
  if (missing && !isInPackage()) {
    return (
      'is missing, because a bundler took the code that loads it elsewhere. Keep `korvel` external to the bundler ' +
      '(with esbuild, `--external:korvel`), so that it is loaded from its own package.'
    );
  }
  if (missing) return `is missing. ${rebuild}`;
  if (failure === 'EACCES' || failure === 'EPERM') {
    return "cannot be read by this process's user. Give that user read access to it, or run as one who has it.";
  }
  return `cannot be loaded on ${process.platform}-${process.arch}, so it is damaged or was built for another platform. ${rebuild}`;
}

try {
  module.exports = require(binary);
} catch (cause) {
  throw new Error(`Korvel's add-on ${binary} ${problemOf(cause)}`, { cause });
}

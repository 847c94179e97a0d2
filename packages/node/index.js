'use strict';

const { existsSync } = require('node:fs');
const { join } = require('node:path');

const binary = join(__dirname, 'korvel.node');

try {
  module.exports = require(binary);
} catch (cause) {
  const problem = existsSync(binary)
    ? `cannot be loaded on ${process.platform}-${process.arch}, so it is damaged or was built for another platform`
    : 'is missing';
  const remedy = "On this platform, run `npm pack` in packages/node of Korvel's repository and install the result.";
  throw new Error(`Korvel's add-on ${binary} ${problem}. ${remedy}`, { cause });
}

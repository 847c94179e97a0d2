'use strict';

// How cost grows with a bundle's size, and what the add-on costs a process.

const assert = require('node:assert/strict');
const { randomBytes } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { BundleProtocol, Source } = require('../packages/node');
const { packEntries, remoteFolder } = require('./bundles');
const { MIB, forEach, inFreshProcess, mebibytes, median, race } = require('./measure');

const content = (name) => Buffer.from(`export const name = '${name}';\n`.repeat(20));

async function costPerEntry(folder, count) {
  const { config, file, install } = remoteFolder(path.join(folder, String(count)));
  const names = Array.from({ length: count }, (_, i) => `/assets/${i % 100}/module-${i}.js`);
  const sample = Array.from({ length: 2000 }, (_, i) => names[(i * 7919) % count]);
  const pack = () => packEntries(names, content, file);
  await pack();
  await install();

  const protocol = new BundleProtocol(new Source(config));
  const get = (name) => protocol.handle('get', `app://app${name}`);
  for (const name of sample) assert(content(name).equals((await get(name)).body));

  const load = () => new Source(config).load('app');
  const times = await race({ pack, load, request: () => forEach(sample, 1, get) }, { rounds: 7 });
  const each = (work, among) => `${((median(times[work]) * 1000) / among).toFixed(2)} µs`;
  return {
    Entries: count.toLocaleString('en'),
    'Pack, per entry': each('pack', count),
    'Verified load, per entry': each('load', count),
    'One request': each('request', sample.length),
  };
}

module.exports = async function measureGrowth(folder, report) {
  for (const count of [1000, 10_000, 100_000]) report.growth.push(await costPerEntry(folder, count));

  const { config, file, install } = remoteFolder(path.join(folder, 'large'));
  await packEntries(
    Array.from({ length: 256 }, (_, i) => `/${i}.bin`),
    () => randomBytes(MIB),
    file,
  );
  await install();
  const { memory } = inFreshProcess((korvel, folders) => new korvel.Source(folders).load('app'), config);
  report.note(`memory that a verified load of ${mebibytes(fs.statSync(file).size)} adds`, mebibytes(memory));

  const starts = Array.from({ length: 15 }, () => inFreshProcess(() => {}).requireTime);
  report.note('requiring the add-on', `${median(starts).toFixed(1)} ms`);
};

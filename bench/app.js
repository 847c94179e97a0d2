'use strict';

// Packing, loading and serving a real web app.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');
const asar = require('@electron/asar');
const AdmZip = require('adm-zip');
const StreamZip = require('node-stream-zip');
const { BundleProtocol, Source } = require('../packages/node');
const { listFiles, packEntries, remoteFolder } = require('./bundles');
const { compare, forEach, mebibytes, race } = require('./measure');

const APP = path.join(__dirname, 'node_modules/monaco-editor/esm');
const readFromApp = (name) => fs.readFileSync(APP + name);

async function pack(files) {
  const times = await race(
    {
      korvel: () => packEntries(listFiles(APP), readFromApp, files.korvel),
      '@electron/asar': () => asar.createPackage(APP, files['@electron/asar']),
      zip() {
        const zip = new AdmZip();
        zip.addLocalFolder(APP);
        zip.writeZip(files.zip);
      },
    },
    { rounds: 9, between: (name) => fs.rmSync(files[name], { force: true }) },
  );
  // The high-compression mode buys a smaller download with time that packing, once per release, can spare.
  return [compare('pack a folder', times, '@electron/asar', 1), compare('pack a folder', times, 'zip', 1)];
}

/** Reads from an open archive with nothing checked and nothing to decompress: the least that serving can cost. */
function offsetReader(archive, descriptor) {
  const { header, headerSize } = asar.getRawHeader(archive);
  const read = promisify(fs.read);
  const find = (name) => name.split('/').reduce((folder, part) => (part ? folder.files[part] : folder), header);
  const entries = new Map(listFiles(APP).map((name) => [name, find(name)]));
  return async (name) => {
    const { offset, size } = entries.get(name);
    return (await read(descriptor, Buffer.allocUnsafe(size), 0, size, 8 + headerSize + Number(offset))).buffer;
  };
}

async function serve(names, config, files) {
  const protocol = new BundleProtocol(new Source(config), { pathResolver: 'exact' });
  const zip = new StreamZip.async({ file: files.zip });
  const descriptor = fs.openSync(files['@electron/asar']);
  const readers = {
    korvel: async (name) => (await protocol.handle('get', `app://app${name}`)).body,
    'fs.promises.readFile': (name) => fs.promises.readFile(APP + name),
    zip: (name) => zip.entryData(name.slice(1)),
    'offset reads from asar': offsetReader(files['@electron/asar'], descriptor),
  };
  for (const [reader, read] of Object.entries(readers)) {
    for (const name of names)
      assert(readFromApp(name).equals(await read(name)), `${reader} gave other bytes for ${name}`);
  }

  const rows = [];
  for (const [work, limit, goal] of [
    ['serve every file, 32 in flight', 32, 1.6],
    ['serve every file, one at a time', 1, 1.2],
  ]) {
    const contenders = Object.entries(readers).map(([reader, read]) => [reader, () => forEach(names, limit, read)]);
    const times = await race(Object.fromEntries(contenders), { rounds: 15 });
    rows.push(
      compare(work, times, 'fs.promises.readFile', goal),
      compare(work, times, 'zip', 2),
      compare(work, times, 'offset reads from asar'),
    );
  }
  fs.closeSync(descriptor);
  await zip.close();
  return rows;
}

/**
 * The CPU time that the whole process spends on one request, on all its threads, and the wall time. The pause after
 * each round lets a thread that stays awake for more work give up, so that its wait is counted too.
 */
async function cpuPerRequest(names, config, report) {
  const protocol = new BundleProtocol(new Source(config), { pathResolver: 'exact' });
  const read = (name) => protocol.handle('get', `app://app${name}`);
  const pause = () => new Promise((resolve) => setTimeout(resolve, 5));
  for (const [work, limit] of [
    ['one at a time', 1],
    ['32 in flight', 32],
  ]) {
    await forEach(names, limit, read);
    const rounds = 10;
    let cpu = 0;
    let wall = 0;
    for (let round = 0; round < rounds; round++) {
      await pause();
      const usage = process.cpuUsage();
      const start = performance.now();
      await forEach(names, limit, read);
      await pause();
      wall += performance.now() - start - 5;
      const { user, system } = process.cpuUsage(usage);
      cpu += user + system;
    }
    const requests = rounds * names.length;
    const each = `${(cpu / requests).toFixed(1)} µs of CPU, ${((wall * 1000) / requests).toFixed(1)} µs of wall time`;
    report.note(`a request, ${work}`, each);
  }
}

async function firstLoad(config, file) {
  const strict = { ...config, options: { integrity: { policy: 'strict' } } };
  const hash = async () =>
    crypto
      .createHash('sha256')
      .update(await fs.promises.readFile(file))
      .digest();
  const times = await race(
    {
      korvel: () => new Source(strict).load('app'),
      'first answer': () => new BundleProtocol(new Source(strict)).handle('get', 'app://app/vs/editor/editor.main.js'),
      'readFile and node:crypto': hash,
    },
    { rounds: 31 },
  );
  return [
    compare('first load, verified', times, 'readFile and node:crypto', 0.7),
    compare('first answer of a new Source', { ...times, korvel: times['first answer'] }, 'readFile and node:crypto'),
  ];
}

module.exports = async function measureApp(folder, report) {
  const { config, file, install } = remoteFolder(folder);
  const files = { korvel: file, '@electron/asar': path.join(folder, 'app.asar'), zip: path.join(folder, 'app.zip') };
  const names = listFiles(APP);

  report.speed.push(...(await pack(files)));
  await install();
  report.speed.push(...(await serve(names, config, files)), ...(await firstLoad(config, file)));
  await cpuPerRequest(names, config, report);

  const size = (name) => fs.statSync(name).size;
  const unpacked = names.reduce((sum, name) => sum + size(APP + name), 0);
  report.note('the app', `${names.length} files, ${mebibytes(unpacked)}`);
  report.note('its bundle', `${mebibytes(size(file))}, ${(size(file) / size(files.zip)).toFixed(2)} times the zip`);
};

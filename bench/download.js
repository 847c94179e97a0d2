'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { randomBytes } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { Remote } = require('../packages/node');
const { MIB, compare, inFreshProcess, mebibytes, race } = require('./measure');
const startServer = require('./server');

function sync(file) {
  const descriptor = fs.openSync(file);
  fs.fsyncSync(descriptor);
  fs.closeSync(descriptor);
}

module.exports = async function measureDownload(folder, report) {
  const block = randomBytes(MIB);
  const server = await startServer(block);
  const baseUrl = server.http;

  const file = path.join(folder, 'download');
  const remote = new Remote({ baseUrl });
  const between = () => fs.rmSync(file, { force: true });
  const clients = (url) => ({
    korvel: () => remote.download(url, file),
    curl() {
      execFileSync('curl', ['--silent', '--fail', '--output', file, url]);
      sync(file);
    },
    async fetch() {
      await pipeline((await fetch(url)).body, fs.createWriteStream(file));
      sync(file);
    },
  });

  const times = await race(clients(`${baseUrl}/128`), { rounds: 11, between });
  const { korvel, curl } = clients(`${baseUrl}/1024`);
  report.speed.push(
    compare('download 128 MiB', times, 'curl', 0.7),
    compare('download 128 MiB', times, 'fetch', 1),
    compare('download 1 GiB', await race({ korvel, curl }, { rounds: 3, between }), 'curl', 0.7),
  );

  // Last, since starting curl takes longer from a process that has grown.
  for (const [client, download] of Object.entries(clients(`${baseUrl}/128`))) {
    between();
    await download();
    assert(fs.readFileSync(file).equals(Buffer.alloc(128 * MIB, block)), `${client} wrote other bytes`);
  }

  const download = ({ Remote }, url, to) => new Remote({ baseUrl: url, onDownload() {} }).download(url, to);
  const { memory } = inFreshProcess(download, `${baseUrl}/1024`, file);
  report.note('memory that a download of 1 GiB adds', mebibytes(memory));
  server.stop();
};

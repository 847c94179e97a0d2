'use strict';

// Downloads of 128 MiB and 1 GiB over HTTP/1.1 and over HTTP/2 with TLS, beside another build of the add-on: the
// package folder that KORVEL_BENCH_BEFORE names, such as packages/node of an earlier commit's checkout, once built.
// Both builds run in this process, in turns that alternate.

const assert = require('node:assert/strict');
const { randomBytes } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { MIB, certificate, compare, race } = require('./measure');
const startServer = require('./server');

module.exports = async function measureBefore(folder, report) {
  const before = process.env.KORVEL_BENCH_BEFORE;
  assert(before, 'KORVEL_BENCH_BEFORE names no package folder to compare with');
  const builds = { korvel: require('../packages/node'), before: require(path.resolve(before)) };
  const block = randomBytes(MIB);
  const { file: roots, ...tls } = certificate(folder);
  process.env.SSL_CERT_FILE = roots;
  const server = await startServer(block, tls);

  const file = path.join(folder, 'download');
  const between = () => fs.rmSync(file, { force: true });
  for (const [protocol, baseUrl] of [
    ['HTTP/1.1', server.http],
    ['HTTP/2', server.https],
  ]) {
    const remotes = Object.entries(builds).map(([name, { Remote }]) => [name, new Remote({ baseUrl })]);
    for (const [mebibytes, rounds] of [
      [128, 21],
      [1024, 9],
    ]) {
      const url = `${baseUrl}/${mebibytes}`;
      const contenders = Object.fromEntries(remotes.map(([name, remote]) => [name, () => remote.download(url, file)]));
      const times = await race(contenders, { rounds, between });
      report.speed.push(compare(`download ${mebibytes} MiB over ${protocol}`, times, 'before', 0.98));
    }
  }
  assert(fs.readFileSync(file).equals(Buffer.alloc(1024 * MIB, block)), 'the last download has other bytes');
  server.stop();
};

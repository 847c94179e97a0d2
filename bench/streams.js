'use strict';

// Requests at once to one server over HTTP/2 with TLS: how many connections they open, and how long they take.

const assert = require('node:assert/strict');
const { randomBytes } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { Remote } = require('../packages/node');
const { MIB, certificate, median } = require('./measure');
const startServer = require('./server');

const ROUNDS = 11;

/** Runs `work(remote)` on a new `Remote` in each round, after one round to warm up. */
async function measure(server, work, { warm = false } = {}) {
  const times = [];
  const connections = [];
  for (let round = 0; round <= ROUNDS; round++) {
    const remote = new Remote({ baseUrl: server.https });
    if (warm) await remote.getUpdate();
    const before = await server.tlsConnections();
    const start = performance.now();
    await work(remote);
    times.push(performance.now() - start);
    connections.push((await server.tlsConnections()) - before);
  }
  return { Connections: String(median(connections.slice(1))), Time: `${median(times.slice(1)).toFixed(1)} ms` };
}

module.exports = async function measureStreams(folder, report) {
  const block = randomBytes(MIB);
  const { file, ...tls } = certificate(folder);
  // The trust store is loaded once for the process, by the first request over TLS.
  process.env.SSL_CERT_FILE = file;
  const server = await startServer(block, tls);

  const checks = (remote) => Promise.all(Array.from({ length: 32 }, () => remote.getUpdate()));
  const files = Array.from({ length: 8 }, (_, index) => path.join(folder, `download-${index}`));
  const downloads = (remote) => Promise.all(files.map((to) => remote.download(`${server.https}/16`, to)));
  report.streams.push(
    { Work: '32 update checks at once, from no connection', ...(await measure(server, checks)) },
    { Work: '32 update checks at once, from one connection', ...(await measure(server, checks, { warm: true })) },
    { Work: '8 downloads of 16 MiB at once', ...(await measure(server, downloads)) },
  );
  for (const to of files)
    assert(fs.readFileSync(to).equals(Buffer.alloc(16 * MIB, block)), 'a download has other bytes');
  server.stop();
};

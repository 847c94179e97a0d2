'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { packagePath, tempFolder, writeFile, pack, serve, inChild, UNSETTLED_AT_WORKER_END } = require('../support.js');

const UPDATE = JSON.stringify({ id: 'u1', createdAt: '', runtimeVersion: 1, bundles: [] });

/**
 * Freed memory is overwritten and handed out again at once, so that a read of it goes wrong where it happens. Young
 * objects are collected by tasks, as often as the collector can, and so also while a worker's environment is torn down.
 */
const POISON = { MALLOC_PERTURB_: '165', GLIBC_TUNABLES: 'glibc.malloc.tcache_count=0', ...UNSETTLED_AT_WORKER_END };
const HASTY_COLLECTOR = [
  Number(process.versions.node.split('.')[0]) >= 20 ? '--minor-gc-task-trigger=1' : '--scavenge-task-trigger=1',
  '--stress-incremental-marking',
];

/**
 * Starts workers that read, download, wait on a verifier and a resolver whose Promises are never settled and make
 * garbage of every kind of the add-on's objects, and ends each as soon as all of that is under way: by `terminate`, or
 * by `process.exit` from inside the callback that saw it.
 */
async function endWorkers(korvel, packagePath, url, file, folder, rounds) {
  const { Worker } = require('node:worker_threads');
  const work = () => {
    const { parentPort, workerData } = require('node:worker_threads');
    const { packagePath, url, file, target, ending } = workerData;
    const korvel = require(packagePath);
    const kept = [];
    const seen = new Set();
    const waitIn = (name) => () => {
      if (seen.add(name).size === 3) ending === 'exit' ? process.exit(3) : parentPort.postMessage('busy');
      return new Promise((resolve) => kept.push(resolve));
    };
    const remote = new korvel.Remote({ baseUrl: url, onDownload: waitIn('onDownload') });
    remote.download(`${url}/endless`, target);
    remote.getUpdate({ expectSignature: { verify: waitIn('verify') } });
    new korvel.ProxyProtocol(waitIn('resolver')).handle('get', '/');

    const refusing = new korvel.ProxyProtocol(async () => null);
    const refuse = () => refusing.handle('get', '/').catch(() => setImmediate(refuse));
    const read = () => korvel.readBundle(file).then((bundle) => bundle.descriptor().asyncGetData(file, 'large'));
    const keepReading = () => read().then(keepReading);
    for (let i = 0; i < 20; i++) (keepReading(), refuse());
    const bytes = require('node:fs').readFileSync(file);
    const churn = () => {
      for (let i = 0; i < 300; i++) korvel.readBundleFromBuffer(bytes).descriptor().index().entries();
      setImmediate(churn);
    };
    churn();
  };
  const run = (ending, number) => {
    const target = require('node:path').join(folder, `${number}`);
    const worker = new Worker(`(${work})()`, { eval: true, workerData: { packagePath, url, file, target, ending } });
    worker.on('message', () => worker.terminate());
    return require('node:events').once(worker, 'exit');
  };
  const statuses = new Set();
  for (let round = 0; round < rounds; round++) {
    const endings = ['terminate', 'exit', 'terminate', 'exit'];
    for (const [status] of await Promise.all(endings.map((ending, index) => run(ending, round * 4 + index)))) {
      statuses.add(status);
    }
  }
  console.log([...statuses].sort().join(' '));
}

test('workers that end with work of every kind in flight leave the process whole', async (t) => {
  const { url, server } = await serve(t, (request, response) => {
    response.setHeader('kvl-signature', 'key_id="k", alg="custom", sig="s"').write(UPDATE);
    const timer = setInterval(() => (request.url === '/endless' ? response.write(' ') : response.end(' ')), 5);
    response.on('close', () => clearInterval(timer));
  });
  server.keepAliveTimeout = 0;
  const folder = tempFolder(t);
  const file = writeFile(path.join(folder, 'app.kvl'), pack({ small: 'text', large: Buffer.alloc(200_000, 'large') }));

  // Without a fault each process ends cleanly; with one, most of them die.
  const options = { args: [packagePath, url, file, folder, 10], flags: HASTY_COLLECTOR, env: POISON };
  const ended = await Promise.all(Array.from({ length: 3 }, () => inChild(endWorkers, options)));
  for (const { status, signal, stdout, stderr } of ended) {
    assert.deepEqual({ status, signal, stdout }, { status: 0, signal: null, stdout: '1 3\n' }, stderr);
  }
});

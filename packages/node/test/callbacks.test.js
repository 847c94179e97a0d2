'use strict';

// How requests and the JavaScript functions they call bear on the host: its event loop, its collector and its end.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { packagePath, tempFolder, serve, inChild, runChild, UNSETTLED_AT_WORKER_END } = require('./support.js');

const UPDATE = JSON.stringify({ id: 'u1', createdAt: '', runtimeVersion: 1, bundles: [] });

/** Answers with a signed update, in two pieces and late. Below /endless the pieces never stop. */
async function slowServer(t) {
  const { url, server } = await serve(t, (request, response) => {
    response.setHeader('kvl-signature', 'key_id="k", alg="custom", sig="s"').write(UPDATE);
    const timer = setInterval(() => (request.url === '/endless' ? response.write(' ') : response.end(' ')), 20);
    response.on('close', () => clearInterval(timer));
  });
  server.keepAliveTimeout = 0;
  return url;
}

test('a pending Promise keeps the host alive, and idle objects and their connections do not', async (t) => {
  async function main({ Remote, ProxyProtocol }, url, file) {
    const late = (value) => () => new Promise((resolve) => setTimeout(resolve, 100, value).unref());
    const remote = (globalThis.remote = new Remote({ baseUrl: url, onDownload() {} }));
    const proxy = (globalThis.proxy = new ProxyProtocol(late(url)));
    await remote.download(url, file);
    await remote.getUpdate({ expectSignature: { verify: late(true) } });
    await proxy.handle('get', '/');
    console.log('done');
    setTimeout(() => process.exit(1), 30_000).unref();
  }
  assert.equal(await runChild(main, { args: [await slowServer(t), path.join(tempFolder(t), 'file')] }), 'done');
});

test('what onDownload throws is an uncaught exception, and the download goes on', async (t) => {
  async function main({ Remote }, url, file, catches) {
    if (catches) process.on('uncaughtException', (error) => console.log(error.message));
    function onDownload({ downloadedBytes }) {
      throw new Error(`thrown at ${downloadedBytes}`);
    }
    await new Remote({ baseUrl: url, onDownload }).download(url, file);
    console.log('done');
  }
  const args = [await slowServer(t), path.join(tempFolder(t), 'file')];
  assert.match(await runChild(main, { args: [...args, true] }), RegExp(`thrown at ${UPDATE.length + 1}\ndone$`));
  assert.equal(fs.readFileSync(args[1], 'utf8'), `${UPDATE} `);

  const { status, stderr } = await inChild(main, { args });
  assert.notEqual(status, 0);
  assert.match(stderr, /Error: thrown at \d/);
});

test('a Promise that is collected unsettled fails the call that waits for it', async (t) => {
  async function main({ Remote, ProxyProtocol }, url) {
    setInterval(gc, 10).unref();
    const never = () => new Promise(() => {});
    const report = (error) => console.log(error.message);
    await new Remote({ baseUrl: url }).getUpdate({ expectSignature: { verify: never } }).catch(report);
    await new ProxyProtocol(never).handle('get', '/').catch(report);
  }
  assert.equal(
    await runChild(main, { args: [await slowServer(t)], flags: ['--expose-gc'] }),
    'generic error: GenericFailure, oneshot canceled\ncannot resolve proxy server',
  );
});

test('a function lives as long as a call needs it, and no longer', async (t) => {
  async function main({ Remote, ProxyProtocol }, url, file) {
    const held = new Set();
    const registry = new FinalizationRegistry((name) => held.delete(name));
    function watched(name, value) {
      const callback = async () => (called.add(name), value);
      held.add(name);
      registry.register(callback, name);
      return callback;
    }
    const called = new Set();
    const start = () => [
      new Remote({ baseUrl: url, onDownload: watched('onDownload') }).download(url, file),
      new Remote({ baseUrl: url }).getUpdate({ expectSignature: { verify: watched('verify', true) } }),
      new ProxyProtocol(watched('resolver', url)).handle('get', '/'),
    ];
    setInterval(gc, 5).unref();
    await Promise.all(start());
    for (let round = 0; held.size > 0 && round < 500; round++) await require('node:timers/promises').setTimeout(10);
    console.log(`called: ${[...called].sort()}; held: ${[...held]}`);
  }
  const args = [await slowServer(t), path.join(tempFolder(t), 'file')];
  assert.equal(await runChild(main, { args, flags: ['--expose-gc'] }), 'called: onDownload,resolver,verify; held:');
});

/** Calls `then` once a download, a verifier and a resolver are all under way, and keeps more calls coming. */
function getBusy({ Remote, ProxyProtocol }, url, file, then) {
  const seen = new Set();
  const kept = [];
  const waitIn = (name) => () => {
    if (seen.add(name).size === 3) then();
    return new Promise((resolve) => kept.push(resolve));
  };
  const remote = new Remote({ baseUrl: url, onDownload: waitIn('onDownload') });
  remote.download(`${url}/endless`, file);
  remote.getUpdate({ expectSignature: { verify: waitIn('verify') } });
  new ProxyProtocol(waitIn('resolver')).handle('get', '/');
  const refusing = new ProxyProtocol(async () => null);
  const again = () => refusing.handle('get', '/').catch(() => setImmediate(again));
  for (let count = 0; count < 8; count++) again();
}

test('the process can exit during a download and awaited calls', async (t) => {
  const main = `(korvel, ...args) => (${getBusy})(korvel, ...args, () => process.exit(7))`;
  const args = [await slowServer(t), path.join(tempFolder(t), 'file')];
  assert.deepEqual(await inChild(main, { args }), { status: 7, signal: null, stdout: '', stderr: '' });
});

test('a worker can end during a download and awaited calls', async (t) => {
  async function main({ Remote }, url, script) {
    const { Worker } = require('node:worker_threads');
    for (const exitsItself of [false, true, false, true]) {
      const worker = new Worker(script, { eval: true, workerData: exitsItself });
      worker.on('message', () => worker.terminate());
      await require('node:events').once(worker, 'exit');
    }
    // Meanwhile the workers' downloads go on reporting, to nobody.
    console.log((await new Remote({ baseUrl: url }).getUpdate()).update.id);
  }
  const url = await slowServer(t);
  const [korvel, ...args] = [packagePath, url, path.join(tempFolder(t), 'file')].map((text) => JSON.stringify(text));
  const script = `
    const { parentPort, workerData: exitsItself } = require('node:worker_threads');
    (${getBusy})(require(${korvel}), ${args}, () => (exitsItself ? process.exit() : parentPort.postMessage('busy')));`;
  assert.equal(await runChild(main, { args: [url, script], env: UNSETTLED_AT_WORKER_END }), 'u1');
});

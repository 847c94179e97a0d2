'use strict';

const assert = require('node:assert/strict');
const { randomBytes } = require('node:crypto');
const { test } = require('node:test');
const { korvel, pack, runChild, serve, tempFolder } = require('../support.js');
const { folders } = require('../folders.js');
const { offer, updating } = require('../updates.js');

/** Prints what the process holds after a warm-up, and after each of two rounds of requests of every kind. */
async function answerRequests(korvel, config) {
  const protocol = new korvel.BundleProtocol(new korvel.Source(config));
  const requests = [
    [200, 'get', 'app://app/'],
    [200, 'get', 'app://app/photo.jpg'],
    [200, 'head', 'app://app/photo.jpg'],
    [206, 'get', 'app://app/photo.jpg', { range: 'bytes=0-99,5000-5099' }],
    [404, 'get', 'app://app/missing.js'],
    ['core.bundle_not_found', 'get', 'app://unknown/'],
  ];
  async function ask(number) {
    const [expected, ...request] = requests[number % requests.length];
    const { status, code } = await protocol.handle(...request).catch((error) => error);
    require('node:assert/strict').equal(status ?? code, expected);
  }
  async function heldAfter(count) {
    for (let asked = 0; asked < count; asked += 50) {
      await Promise.all(Array.from({ length: 50 }, (_, index) => ask(asked + index)));
      // Left to itself the collector lets garbage pile up by more than a leak would add.
      if (asked % 1000 === 0) gc();
    }
    return { descriptors: require('node:fs').readdirSync('/proc/self/fd').length, memory: process.memoryUsage.rss() };
  }
  console.log(JSON.stringify([await heldAfter(30_000), await heldAfter(100_000), await heldAfter(100_000)]));
}

test('100,000 requests leave descriptors and memory flat', async (t) => {
  const file = pack({ '/index.html': '<p>Hello</p>'.repeat(100), '/photo.jpg': randomBytes(8192) });
  const { config } = folders(t, { remote: { app: { current: '1', files: { 1: file } } } });
  // A young generation of fixed size and a single arena keep the two heaps from growing as they like.
  const env = { MALLOC_ARENA_MAX: '1' };
  const flags = ['--expose-gc', '--min-semi-space-size=1', '--max-semi-space-size=1'];
  const [warm, between, after] = JSON.parse(await runChild(answerRequests, { args: [config], flags, env }));

  // A leak shows in both rounds, a new peak of the allocator's in one.
  const growth = Math.min(between.memory - warm.memory, after.memory - between.memory);
  t.diagnostic(`${after.descriptors} descriptors; memory grew by ${Math.round(growth / 1024)} KiB`);
  assert.equal(after.descriptors, warm.descriptors);
  // The smallest leak, one allocation of 32 bytes for each request, would come to 3 MiB.
  assert.ok(growth < 2 * 1024 * 1024);
});

test('requests during installs and rollbacks always get one whole version', async (t) => {
  // Each edition lies at another offset and has another length, so that no index fits another's file. Those that are
  // rolled back are large, so that requests are still loading them when their file is deleted.
  const isRolledBack = (edition) => edition % 2 === 1;
  const text = (edition) => `edition ${edition};`.repeat(200 + edition);
  const fileOf = (edition) =>
    pack({
      '/a.bin': randomBytes(edition + (isRolledBack(edition) ? 8_000_000 : 0)),
      '/index.html': [text(edition), 'text/html', { edition: `${edition}` }],
    });
  const { source, updater, server, files } = await updating(t, {
    remote: { app: { current: '0', files: { 0: fileOf(0) } } },
  });
  const protocol = new korvel.BundleProtocol(source);

  let answered = 0;
  async function servedEdition() {
    const { headers, body } = await protocol.handle('get', 'app://app/');
    assert.equal(String(body), text(Number(headers.edition)));
    assert.equal(headers['content-length'], `${body.length}`);
    answered++;
    return Number(headers.edition);
  }

  // Versions come round again with other bytes, so their files' paths do too.
  async function switchVersions() {
    for (let edition = 1; edition <= 100; edition++) {
      const [version, file] = [`${edition % 5}`, fileOf(edition)];
      server.files[`/bundles/app/${version}`] = file;
      const before = await servedEdition();
      await updater.download([offer('app', version, file)]);
      await updater.install([{ name: 'app' }]);
      if (isRolledBack(edition)) await updater.rollback([{ name: 'app' }]);
      assert.equal(await servedEdition(), isRolledBack(edition) ? before : edition);
    }
  }

  let switching = true;
  const readers = Array.from({ length: 16 }, async () => {
    while (switching) await servedEdition();
  });
  await Promise.all([switchVersions().finally(() => (switching = false)), ...readers]);
  t.diagnostic(`${answered} requests`);
  assert.equal(files('app').length, 2);
});

/** Downloads `count` files at once, twice, while opening files of its own. Prints what failed, and the descriptors. */
async function downloadAtOnce(korvel, url, folder, count) {
  const fs = require('node:fs');
  const held = () => fs.readdirSync('/proc/self/fd').length;
  const remote = new korvel.Remote({ baseUrl: url });
  // Sets curl and the runtime up, with no connection left.
  await remote.download('http://127.0.0.1:1/', `${folder}/none`).catch(() => {});
  const before = held();
  const failures = [];
  const note = (error) => failures.push(error.message);
  const own = setInterval(() => {
    try {
      fs.closeSync(fs.openSync(folder));
    } catch (error) {
      note(error);
    }
  }, 1);
  for (let round = 0; round < 2; round++) {
    const files = Array.from({ length: count }, (_, index) => `${folder}/${index}`);
    await Promise.all(files.map((file, index) => remote.download(`${url}/${index}`, file).catch(note)));
    for (const [index, file] of files.entries()) {
      try {
        if (fs.readFileSync(file, 'utf8') !== `/${index}`) note(new Error(`${file} has other bytes`));
      } catch (error) {
        note(error);
      }
    }
  }
  clearInterval(own);
  console.log(JSON.stringify({ failures: [...new Set(failures)], opened: held() - before }));
}

test('2,000 downloads at once in a process of 1,024 descriptors all succeed, and keep only the idle ones', async (t) => {
  const { url } = await serve(t, (request, response) => response.end(request.url));
  const prefix = ['prlimit', '--nofile=1024', '--'];
  const output = await runChild(downloadAtOnce, { args: [url, tempFolder(t), 2000], prefix });
  const { failures, opened } = JSON.parse(output);
  t.diagnostic(`${opened} descriptors more at the end`);
  assert.deepEqual(failures, []);
  // The idle connections to the one host.
  assert.ok(opened <= 6, `${opened} descriptors more`);
});

test('a download of 300 bundles in a process of 256 descriptors puts them all in place and stages them', async (t) => {
  const { config, server, updateFile, manifestPath } = await updating(t);
  async function downloadAll(korvel, { config, baseUrl, updateFile, offers }) {
    const updater = new korvel.Updater(new korvel.Source(config), new korvel.Remote({ baseUrl }), updateFile);
    const results = await updater.download(offers, { concurrency: 8 });
    console.log(JSON.stringify(results.map(({ result }) => result.message ?? result.type)));
  }
  const offers = Array.from({ length: 300 }, (_, index) => offer(`b${index}`, '1'));
  const prefix = ['prlimit', '--nofile=256', '--'];
  const told = await runChild(downloadAll, { args: [{ config, baseUrl: server.url, updateFile, offers }], prefix });
  assert.deepEqual(JSON.parse(told), Array(300).fill('downloaded'));
  const { bundles } = JSON.parse(require('node:fs').readFileSync(manifestPath, 'utf8'));
  assert.equal(Object.values(bundles).filter(({ stagedVersion }) => stagedVersion === '1').length, 300);
});

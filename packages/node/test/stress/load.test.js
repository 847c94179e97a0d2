'use strict';

const assert = require('node:assert/strict');
const { randomBytes } = require('node:crypto');
const { test } = require('node:test');
const { korvel, pack, runChild } = require('../support.js');
const { folders } = require('../folders.js');
const { offer, updating } = require('../updates.js');

/** Prints what the process holds after a warm-up, and after 100,000 more requests of every kind. */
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
  console.log(JSON.stringify([await heldAfter(30_000), await heldAfter(100_000)]));
}

test('100,000 requests leave descriptors and memory flat', async (t) => {
  const file = pack({ '/index.html': '<p>Hello</p>'.repeat(100), '/photo.jpg': randomBytes(8192) });
  const { config } = folders(t, { remote: { app: { current: '1', files: { 1: file } } } });
  // A young generation of fixed size keeps the JavaScript heap from growing as it likes.
  const flags = ['--expose-gc', '--min-semi-space-size=1', '--max-semi-space-size=1'];
  const [warm, after] = JSON.parse(await runChild(answerRequests, { args: [config], flags }));

  const growth = after.memory - warm.memory;
  t.diagnostic(`${after.descriptors} descriptors; memory grew by ${Math.round(growth / 1024)} KiB`);
  assert.equal(after.descriptors, warm.descriptors);
  // The smallest leak, one allocation of 32 bytes for each request, would come to 3 MiB.
  assert.ok(growth < 2 * 1024 * 1024);
});

test('requests during installs and rollbacks always get one whole version', async (t) => {
  // Each edition lies at another offset and has another length, so that no index fits another's file.
  const text = (edition) => `edition ${edition};`.repeat(200 + edition);
  const fileOf = (edition) =>
    pack({ '/a.bin': randomBytes(edition), '/index.html': [text(edition), 'text/html', { edition: `${edition}` }] });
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

  // Every other install is rolled back. Versions come round again with other bytes, so their files' paths do too.
  async function switchVersions() {
    for (let edition = 1; edition <= 200; edition++) {
      const [version, file] = [`${edition % 5}`, fileOf(edition)];
      server.files[`/bundles/app/${version}`] = file;
      const before = await servedEdition();
      await updater.download([offer('app', version, file)]);
      await updater.install([{ name: 'app' }]);
      assert.equal(await servedEdition(), edition);
      if (edition % 2 === 0) continue;
      await updater.rollback([{ name: 'app' }]);
      assert.equal(await servedEdition(), before);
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

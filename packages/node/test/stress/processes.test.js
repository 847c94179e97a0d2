'use strict';

// Several processes that edit one remote folder at once, and are killed while they do.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { test } = require('node:test');
const { korvel, inChild, runChild } = require('../support.js');
const { folders, integrityOf, served } = require('../folders.js');
const { published, updateServer } = require('../updates.js');

/** Waits until `file` exists. For processes that are to start their work together. */
async function until(file) {
  while (!fs.existsSync(file)) await sleep(1);
}

test('processes that stage at the same moment keep every bundle', async (t) => {
  // No remote folder yet: the first saves make it.
  const { root, config, manifestPath } = folders(t);
  const go = path.join(root, 'go');
  async function stageMany(korvel, { config, go, prefix }) {
    const fs = require('node:fs');
    const os = require('node:os');
    while (!fs.existsSync(go)) await new Promise((resolve) => setTimeout(resolve, 1));
    const source = new korvel.Source(config);
    for (let i = 0; i < 200; i++) await source.stageRemoteBundle(`${prefix}${i}`, { version: '1' });
  }
  const runs = ['a', 'b'].map((prefix) => runChild(stageMany, { args: [{ config, go, prefix }] }));
  await sleep(300);
  fs.writeFileSync(go, '');
  await Promise.all(runs);
  const { bundles } = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  assert.equal(Object.keys(bundles).length, 400);
});

test('processes killed at any moment of their edits leave every version that the manifest names with its file', async (t) => {
  const { root, config } = folders(t, { builtin: { app: { current: '0' } } });
  // Where it can be had, a file system on which saves are told apart by their content alone makes a stale save likely.
  const coarse = coarseFileSystem(t);
  if (coarse) config.remoteDir = path.join(coarse, 'remote');
  const server = await updateServer(t);
  const VERSIONS = ['1', '2', '3', '4', '5'];
  const integrities = Object.fromEntries(VERSIONS.map((version) => [version, integrityOf(published('app', version))]));
  async function churn(korvel, { config, baseUrl, updateFile, integrities, pidFile, seed }) {
    require('node:fs').writeFileSync(pidFile, String(process.pid));
    const source = new korvel.Source(config);
    const updater = new korvel.Updater(source, new korvel.Remote({ baseUrl }), updateFile);
    const versions = Object.keys(integrities);
    let state = seed;
    const random = (count) => {
      state = (state * 1103515245 + 12345) % 2 ** 31;
      return state % count;
    };
    const steps = [
      () => {
        const version = versions[random(versions.length)];
        return updater.download([{ name: 'app', version, integrity: integrities[version] }]);
      },
      () => updater.install([{ name: 'app' }]),
      () => updater.rollback([{ name: 'app' }]),
      () => source.pruneRemoteBundle('app'),
    ];
    for (;;) await steps[random(steps.length)]();
  }

  for (let round = 0; round < 30; round++) {
    const children = [0, 1, 2].map((id) => {
      const pidFile = path.join(root, `pid-${round}-${id}`);
      const args = [{ config, baseUrl: server.url, updateFile: path.join(root, `update-${id}.json`) }];
      Object.assign(args[0], { integrities, pidFile, seed: round * 3 + id + 1 });
      return { pidFile, ended: inChild(churn, { args }) };
    });
    for (const { pidFile, ended } of children) {
      await Promise.race([until(pidFile), ended]);
      await sleep(50 + Math.random() * 250);
      if (fs.existsSync(pidFile)) process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 'SIGKILL');
      const { signal, stderr } = await ended;
      assert.equal(signal, 'SIGKILL', stderr);
    }

    const manifest = JSON.parse(fs.readFileSync(path.join(config.remoteDir, 'manifest.json'), 'utf8'));
    const app = manifest.bundles.app ?? { versions: {} };
    for (const version of Object.keys(app.versions)) {
      const file = path.join(config.remoteDir, 'app', `${version}.kvl`);
      assert.ok(fs.existsSync(file), `round ${round}: version ${version} is named without its file`);
    }
    const expected = app.currentVersion ? `server app ${app.currentVersion}` : 'builtin app 0';
    assert.equal(await served(new korvel.Source(config), 'app'), expected, `round ${round}`);
  }
});

/** Mounts a new ext4 file system whose inodes keep times in whole seconds, if this process may. Gives its folder. */
function coarseFileSystem(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-'));
  const image = path.join(root, 'image');
  const folder = path.join(root, 'mounted');
  let mounted = false;
  t.after(() => {
    if (mounted) execFileSync('umount', [folder]);
    fs.rmSync(root, { recursive: true });
  });
  try {
    fs.mkdirSync(folder);
    fs.writeFileSync(image, '');
    fs.truncateSync(image, 16 * 1024 * 1024);
    execFileSync('mkfs.ext4', ['-q', '-F', '-I', '128', image], { stdio: 'ignore' });
    execFileSync('mount', ['-o', 'loop', image, folder], { stdio: 'ignore' });
    mounted = true;
  } catch {
    return null;
  }
  return folder;
}

test('an edit starts from what another saved within the same tick of a coarse clock', async (t) => {
  const folder = coarseFileSystem(t);
  if (!folder) return t.skip('cannot mount a file system here');
  const config = { builtinDir: path.join(folder, 'builtin'), remoteDir: path.join(folder, 'remote') };
  const file = (name) => path.join(config.remoteDir, name, '1.kvl');

  // The manifest's saves take the inode that the one before freed, with the same size and, within one second, the
  // same times: so nothing but its content tells one from another.
  for (let attempt = 0; ; attempt++) {
    fs.rmSync(config.remoteDir, { recursive: true, force: true });
    fs.mkdirSync(path.dirname(file('x')), { recursive: true });
    fs.writeFileSync(file('x'), published('x', '1'));
    while (Date.now() % 1000 > 200) await sleep(5);
    const start = Math.floor(Date.now() / 1000);

    const [a, b] = [new korvel.Source(config), new korvel.Source(config)];
    await a.stageRemoteBundle('x', { version: '1' });
    await b.stageRemoteBundle('y', { version: '1' });
    await b.removeRemoteBundle('x', '1', true);
    await a.stageRemoteBundle('z', { version: '1' });
    if (Math.floor(Date.now() / 1000) !== start && attempt < 5) continue;

    const { bundles } = JSON.parse(fs.readFileSync(path.join(config.remoteDir, 'manifest.json'), 'utf8'));
    assert.deepEqual(Object.keys(bundles).sort(), ['y', 'z']);
    assert.equal(fs.existsSync(file('x')), false);
    return;
  }
});

'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { test } = require('node:test');
const { folders, page, integrityOf, readTree, served, replace } = require('./folders.js');
const { korvel, writeFile, runChild, runTool, statusError, codedMessageError, korvelError } = require('./support.js');

const result = (name, version, kind) => ({ name, version, kind });
const FULL = { current: '3', previous: '2', staged: '4', orphans: ['1'] };

test('a bad argument is thrown before any edit starts', (t) => {
  const { source } = folders(t);
  for (const [call, code, message] of [
    [() => source.stageRemoteBundle('app', {}), 'InvalidArg', 'Missing field `version`'],
    [
      () => source.stageRemoteBundles({ app: { version: '1', data: { metadata: { build: 1 } } } }),
      'StringExpected',
      / on ManifestVersionData.metadata on ManifestStageData.data$/,
    ],
    [
      () => source.stageRemoteBundle('app', { version: '1', data: { integrity: null } }),
      'StringExpected',
      / on ManifestVersionData.integrity on ManifestStageData.data$/,
    ],
    [() => source.removeRemoteBundles({ app: {} }), 'InvalidArg', 'Missing field `versions`'],
    [() => source.removeRemoteBundles({ app: { versions: [], force: null } }), 'BooleanExpected', /Data.force$/],
    [() => source.pruneRemoteBundles('app'), 'InvalidArg', 'Given napi value is not an array'],
  ]) {
    assert.throws(call, statusError(code, message));
  }
});

test('staging records a version and its data, and leaves the current one alone', async (t) => {
  const { source, saved } = folders(t, { remote: { app: { current: '1', staged: '2' }, help: { current: '1' } } });
  const data = { integrity: 'unparsed', metadata: { channel: 'beta' } };
  assert.deepEqual(
    await source.stageRemoteBundles({
      app: { version: '3', data },
      help: { version: '1', data },
      new: { version: '1' },
      skipped: undefined,
    }),
    [result('app', '3', 'staged'), result('help', '1', 'in_use'), result('new', '1', 'staged')],
  );
  assert.deepEqual(saved('app'), { current: '1', staged: '3', orphans: ['2'] });
  assert.deepEqual(saved('new'), { staged: '1' });
  assert.deepEqual(await source.getRemoteVersionData('app', '3'), data);
  assert.equal(await served(source, 'help'), 'remote help 1');

  assert.deepEqual(await source.stageRemoteBundle('app', { version: '3' }), result('app', '3', 'staged'));
  assert.deepEqual(await source.getRemoteVersionData('app', '3'), {});
});

test('a version that is published again with other bytes is read and verified afresh', async (t) => {
  const { source } = folders(t, { remote: { app: { current: '1', staged: '2' } } });
  async function republish(text, integrity) {
    await source.updateRemoteVersion('app', '2');
    writeFile(source.getRemoteBundleFilepath('app', '1'), page(text));
    await source.stageRemoteBundle('app', { version: '1', data: { integrity } });
    await source.updateRemoteVersion('app', '1');
  }
  await source.load('app');
  await republish('a page of another length', integrityOf(page('a page of another length')));
  assert.equal(await served(source, 'app'), 'a page of another length');
  await republish('forged', integrityOf(page('signed')));
  await assert.rejects(source.load('app'), korvelError('core.integrity_verify_failed'));
});

test('a new current version makes the old one previous, unless it is a step back', async (t) => {
  for (const [before, version, after] of [
    [{ current: '1', staged: '2' }, '2', { current: '2', previous: '1' }],
    [{ current: '2', previous: '1' }, '1', { current: '1', orphans: ['2'] }],
    [{ previous: '1', staged: '2' }, '2', { current: '2', orphans: ['1'] }],
    [FULL, '1', { current: '1', previous: '3', staged: '4', orphans: ['2'] }],
  ]) {
    const { source, saved } = folders(t, { remote: { app: before } });
    assert.deepEqual(await source.updateRemoteVersions({ app: version, other: version }), [
      result('app', version, 'settled'),
      result('other', version, 'not_exists'),
    ]);
    assert.deepEqual(saved('app'), after);
    assert.equal(await served(source, 'app'), `remote app ${version}`);
  }
});

test('removal takes versions out of the manifest, the cache and the folder', async (t) => {
  const { source, saved, files } = folders(t, { builtin: { app: { current: '0' } }, remote: { app: FULL } });
  await source.load('app');
  assert.deepEqual(await source.removeRemoteBundles({ app: { versions: ['4', '3', '2', '4', '10'] } }), [
    result('app', '10', 'version_not_exists'),
    result('app', '2', 'removed'),
    result('app', '3', 'in_use'),
    result('app', '4', 'removed'),
  ]);
  assert.deepEqual(saved('app'), { current: '3', orphans: ['1'] });
  assert.deepEqual(files('app'), ['1.kvl', '3.kvl']);
  assert.equal(source.unload('app'), true, "another version's descriptor stays cached");

  await source.load('app');
  assert.deepEqual(await source.removeRemoteBundle('app', '3', true), result('app', '3', 'removed'));
  assert.equal(source.unload('app'), false);
  assert.equal(await served(source, 'app'), 'builtin app 0');

  fs.rmSync(source.getRemoteBundleFilepath('app', '1'));
  assert.equal((await source.removeRemoteBundle('app', '1')).kind, 'removed');
  assert.equal(saved('app'), undefined);
  assert.deepEqual(files('app'), []);
});

test('pruning drops the versions that have no role, whatever the size of a batch', async (t) => {
  for (const removeBundleChunkSize of [undefined, 0, 2]) {
    const { source, saved, files } = folders(t, {
      remote: { app: { ...FULL, orphans: ['1.9', '1.10', '1.8'] }, old: { orphans: ['1'] } },
      options: { removeBundleChunkSize },
    });
    assert.deepEqual(await source.pruneRemoteBundles(['unknown', 'app', 'unknown']), [
      { name: 'app', prunedVersions: ['1.10', '1.8', '1.9'] },
      { name: 'unknown', prunedVersions: [] },
    ]);
    assert.deepEqual(files('app'), ['2.kvl', '3.kvl', '4.kvl']);
    assert.deepEqual(await source.pruneRemoteBundle('old'), { name: 'old', prunedVersions: ['1'] });
    assert.deepEqual(['app', 'old', 'unknown'].map(saved), [
      { current: '3', previous: '2', staged: '4' },
      {},
      undefined,
    ]);
  }
});

test('a name in the manifest cannot lead out of the folder', async (t) => {
  const { source, root } = folders(t, { remote: { '..': { current: '1', orphans: ['2'] } } });
  await assert.rejects(source.load('..'), korvelError('core.invalid_filepath'));
  assert.deepEqual((await source.pruneRemoteBundle('..')).prunedVersions, ['2']);
  assert.equal((await source.removeRemoteBundle('..', '1', true)).kind, 'removed');
  assert.deepEqual(fs.readdirSync(root).sort(), ['1.kvl', '2.kvl', 'remote']);
});

test('an edit that changes nothing saves nothing', async (t) => {
  const { source, root, manifestPath } = folders(t, { builtin: { help: { current: '1' } }, remote: { app: FULL } });
  const app = { versions: { 3: {} }, currentVersion: '3', stagedVersion: 'unlisted' };
  writeFile(manifestPath, JSON.stringify({ bundles: { app }, manifestVersion: 1 }));
  const before = readTree(root);

  assert.equal((await source.stageRemoteBundle('app', { version: '3' })).kind, 'in_use');
  assert.equal((await source.updateRemoteVersion('app', '3')).kind, 'settled');
  assert.equal((await source.updateRemoteVersion('app', 'unlisted')).kind, 'version_not_exists');
  assert.equal((await source.updateRemoteVersion('help', '1')).kind, 'not_exists');
  assert.equal((await source.removeRemoteBundle('app', '3', null)).kind, 'in_use');
  assert.equal((await source.removeRemoteBundle('app', 'unlisted')).kind, 'version_not_exists');
  assert.equal((await source.removeRemoteBundle('help', '1', true)).kind, 'not_exists');
  assert.deepEqual((await source.pruneRemoteBundle('app')).prunedVersions, []);

  assert.deepEqual(readTree(root), before);
  assert.equal(await source.getRemoteStagedVersion('app'), 'unlisted');
});

test('an edit that fails leaves memory, cache and files as they were', async (t) => {
  const { source, root, manifestPath, saved } = folders(t, { remote: { app: FULL } });
  await source.load('app');
  const listing = await source.listBundles();
  const manifest = fs.readFileSync(manifestPath);
  // No file can be renamed over a folder.
  fs.rmSync(manifestPath);
  fs.mkdirSync(manifestPath);
  const before = readTree(root);

  for (const edit of [
    () => source.stageRemoteBundle('app', { version: '5' }),
    () => source.updateRemoteVersion('app', '4'),
    () => source.removeRemoteBundle('app', '3', true),
    () => source.pruneRemoteBundle('app'),
  ]) {
    await assert.rejects(edit, codedMessageError('core.io'));
    assert.deepEqual(await source.listBundles(), listing);
    assert.deepEqual(readTree(root), before);
  }
  assert.equal(source.unload('app'), true);

  fs.rmdirSync(manifestPath);
  fs.writeFileSync(manifestPath, manifest);
  await source.stageRemoteBundle('other', { version: '1' });
  assert.deepEqual(saved('app'), FULL);
});

test('a manifest that cannot be written out does not replace the old one', async (t) => {
  const { config, root } = folders(t, { remote: { app: FULL } });
  const before = readTree(root);

  async function installTwice({ Source }, config) {
    const source = new Source(config);
    const install = () => source.updateRemoteVersion('app', '4').catch((error) => error.message);
    console.log(JSON.stringify([await install(), await install(), await source.getVersion('app')]));
  }
  // No file may grow, so every write fails, as on a full disk.
  const prefix = ['sh', '-c', 'trap "" XFSZ; ulimit -f 0; exec "$@"', 'sh'];
  const [first, second, current] = JSON.parse(await runChild(installTwice, { args: [config], prefix }));
  for (const failure of [first, second]) assert.match(failure, /^\[code=core.io\] .*\(os error 27\)$/);
  assert.equal(current.version, '3');
  assert.deepEqual(readTree(root), before);
});

test('processes that save one manifest at once never damage it', async (t) => {
  const { config, manifestPath } = folders(t, { remote: { app: { current: '1' } } });
  async function saveAndRead({ Source }, config, manifestPath, id) {
    const source = new Source(config);
    const seen = { failedSaves: 0, unreadable: 0 };
    for (let n = 0; n < 200; n++) {
      await source.stageRemoteBundle(`${id}-${n % 5}`, { version: String(n) }).catch(() => seen.failedSaves++);
      try {
        JSON.parse(require('node:fs').readFileSync(manifestPath, 'utf8'));
      } catch {
        seen.unreadable++;
      }
    }
    console.log(JSON.stringify(seen));
  }
  const runs = [0, 1, 2, 3].map((id) => runChild(saveAndRead, { args: [config, manifestPath, id] }));
  for (const seen of await Promise.all(runs)) assert.deepEqual(JSON.parse(seen), { failedSaves: 0, unreadable: 0 });
  // Each left its temporary files to none of the others, and removed them.
  assert.deepEqual(fs.readdirSync(config.remoteDir).sort(), ['app', 'manifest.json']);
});

test('an edit starts from the manifest that another wrote since, however it was written', async (t) => {
  const swap = (text) =>
    text
      .replace('"currentVersion": "2"', '"currentVersion": "1"')
      .replace('"previousVersion": "1"', '"previousVersion": "2"');
  // Times of whole seconds, which a writer can put back exactly.
  const keepTimes = (file) => fs.utimesSync(file, 1e9, 1e9);
  for (const [how, write, after] of [
    ['renamed over it', (file, text) => replace(file, swap(text)), { current: '1', previous: '2' }],
    [
      'written in place, longer',
      (file, text) => fs.writeFileSync(file, `${swap(text)}\n`),
      { current: '1', previous: '2' },
    ],
    [
      'written in place with its size and times kept',
      (file, text) => (fs.writeFileSync(file, swap(text)), keepTimes(file)),
      { current: '1', previous: '2' },
    ],
    ['removed', (file) => fs.rmSync(file), undefined],
  ]) {
    const { source, manifestPath, saved } = folders(t, { remote: { app: { previous: '1', current: '2' } } });
    keepTimes(manifestPath);
    assert.equal((await source.getVersion('app')).version, '2');
    write(manifestPath, fs.readFileSync(manifestPath, 'utf8'));
    await source.stageRemoteBundle('help', { version: '1' });
    assert.deepEqual(saved('app'), after, how);
    assert.deepEqual(saved('help'), { staged: '1' }, how);
  }
});

test('the sources of one process that share a folder take turns with their edits', async (t) => {
  const { source, config, saved } = folders(t);
  const other = new korvel.Source({ ...config, remoteDir: `${config.remoteDir}/.` });
  const names = Array.from({ length: 40 }, (_, n) => `app${n}`);
  await Promise.all(names.map((name, n) => [source, other][n % 2].stageRemoteBundle(name, { version: '1' })));
  assert.deepEqual(
    names.filter((name) => !saved(name)),
    [],
    'edits were lost',
  );
});

test('a save neither waits on nor removes what only looks like a temporary file', async (t) => {
  const { source, config, manifestPath } = folders(t, { remote: { app: FULL } });
  const pipe = `${manifestPath}.5.tmp`;
  runTool('mkfifo', pipe);
  fs.symlinkSync(pipe, `${manifestPath}.6.tmp`);
  fs.mkdirSync(`${manifestPath}.7.tmp`);
  // Only so that a save that waits on the pipe fails the test instead of stalling it.
  let waited = false;
  const guard = setInterval(() => {
    waited = true;
    try {
      fs.closeSync(fs.openSync(pipe, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    } catch {
      // Nobody reads it, or it is gone.
    }
  }, 2_000);
  try {
    assert.deepEqual(await source.updateRemoteVersion('app', '4'), result('app', '4', 'settled'));
  } finally {
    clearInterval(guard);
  }
  assert.equal(waited, false, 'the save waited on a pipe');
  const left = fs.readdirSync(config.remoteDir).filter((name) => name.endsWith('.tmp'));
  assert.deepEqual(
    left.sort(),
    ['5', '6', '7'].map((n) => `manifest.json.${n}.tmp`),
  );
});

test('concurrent edits lose nothing, and readers never see half of one', async (t) => {
  const { source, config } = folders(t);
  const names = Array.from({ length: 20 }, (_, n) => `app${n}`);
  await Promise.all(
    names.map(async (name) => {
      const pair = (value) => ({ [name]: value, [`${name}-twin`]: value });
      for (const version of ['1', '2', '3']) {
        await source.stageRemoteBundles(pair({ version }));
        const [listing] = await Promise.all([source.listRemoteBundles(), source.updateRemoteVersions(pair(version))]);
        const states = (twin) =>
          listing.flatMap(({ item }) => (item.name.endsWith('-twin') === twin ? item.version + item.status : []));
        assert.deepEqual(states(true).sort(), states(false).sort());
      }
      await Promise.all([
        source.pruneRemoteBundles(Object.keys(pair())),
        source.removeRemoteBundles(pair({ versions: ['2'] })),
      ]);
    }),
  );
  const listing = await new korvel.Source(config).listBundles();
  assert.deepEqual(
    listing.map(({ item }) => `${item.version} ${item.status}`),
    Array(2 * names.length).fill('3 current'),
  );
  assert.deepEqual(await source.listBundles(), listing);
  assert.deepEqual(fs.readdirSync(config.remoteDir), ['manifest.json']);
});

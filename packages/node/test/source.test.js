'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { createHash } = require('node:crypto');
const { once } = require('node:events');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { test } = require('node:test');
const { folders, page, integrityOf, readTree, served, lookalikes, replace } = require('./folders.js');
const {
  korvel,
  writeFile,
  pack,
  flip,
  runTool,
  pipeAt,
  statusError,
  codedMessageError,
  korvelError,
} = require('./support.js');

const { Source } = korvel;
const DIRS = { builtinDir: '/app/builtin', remoteDir: '/data/remote/' };
const NOT_FOUND = ['core.bundle_not_found', 'bundle not found'];

/** The error code with which a call is rejected, in either shape, or "ok". */
const outcome = (call) =>
  call.then(
    () => 'ok',
    (error) => /^\[code=(\S+)\]/.exec(error.message)?.[1] ?? error.code,
  );

test('a bad configuration is refused with the place of the fault', () => {
  const options = (value) => ({ ...DIRS, options: value });
  const integrity = ' on SourceOptions.integrity on SourceConfig.options';
  for (const [config, code, message] of [
    [{}, 'InvalidArg', 'Missing field `builtinDir`'],
    [{ builtinDir: '' }, 'InvalidArg', 'Missing field `remoteDir`'],
    [{ ...DIRS, builtinDir: null }, 'StringExpected', / on SourceConfig.builtinDir$/],
    [
      options({ dataRead: { checksum: { verify: 1, seed: '' } } }),
      'BooleanExpected',
      / on ChecksumReadOptions.verify on DataReadOptions.checksum on SourceOptions.dataRead on SourceConfig.options$/,
    ],
    [
      options({ integrity: { policy: 'Strict' } }),
      'InvalidArg',
      'value `Strict` does not match any variant of enum `IntegrityPolicy` on SourceIntegrityOptions.policy' +
        integrity,
    ],
    [
      options({ integrity: { checkMode: 'ALL' } }),
      'InvalidArg',
      'value `"ALL"` does not match any variant of enum `SourceIntegrityCheckMode`' +
        ` on SourceIntegrityOptions.checkMode${integrity}`,
    ],
    [options({ removeBundleChunkSize: '1' }), 'NumberExpected', / on SourceOptions.removeBundleChunkSize on /],
  ]) {
    assert.throws(() => new Source(config), statusError(code, message));
  }
});

test('a remote folder or manifest that is the built-in one is refused, by its name alone', () => {
  const builtinDir = '/app/builtin';
  const refused = [
    { remoteDir: '/app/builtin/' },
    { remoteDir: '/app/./other/../builtin' },
    { remoteDir: '//app/builtin/.' },
    { remoteDir: path.relative('.', builtinDir) },
    { remoteDir: '/data/remote', remoteManifestFilepath: '/app/builtin/manifest.json' },
    { remoteDir: '/data/remote', remoteManifestFilepath: '../../app/builtin/manifest.json' },
    { remoteDir: '/data/remote', builtinManifestFilepath: '/m.json', remoteManifestFilepath: '/./m.json' },
  ];
  for (const config of refused) {
    assert.throws(() => new Source({ builtinDir, ...config }), korvelError('core.invalid_filepath'), config.remoteDir);
  }
  assert.throws(() => new Source({ builtinDir, remoteDir: '/app/builtin/' }), {
    message: 'invalid filepath: "/app/builtin/"',
  });

  for (const config of [
    { remoteDir: '/app/builtin2' },
    { remoteDir: '/app/builtin/remote' },
    { remoteDir: '/data/remote', remoteManifestFilepath: '/app/builtin/manifest.json.old' },
  ]) {
    assert.ok(new Source({ builtinDir, ...config }));
  }
});

test('a remote folder or manifest that is the built-in one through a link, or a manifest at a bundle file, is refused', (t) => {
  const { root, config } = folders(t, { builtin: { app: { current: '1' } }, remote: { app: { current: '2' } } });
  const { builtinDir, remoteDir } = config;
  const at = (...parts) => path.join(root, ...parts);
  fs.symlinkSync(builtinDir, at('shipped'));
  fs.symlinkSync(root, at('again'));
  fs.symlinkSync(remoteDir, at('downloaded'));
  fs.symlinkSync(path.join(remoteDir, 'app'), at('versions'));
  fs.mkdirSync(at('empty'));
  fs.symlinkSync(at('empty'), at('empty-link'));
  const before = readTree(root);

  const refused = [
    // The folder that the app ships, with its files.
    { remoteDir: at('shipped') },
    { remoteDir: at('again', 'builtin') },
    // Up from where a link leads, not from where it lies.
    { remoteDir: `${at('versions')}/../../builtin` },
    { remoteDir, remoteManifestFilepath: at('shipped', 'manifest.json') },
    // Folders that do not exist yet, one of them through a link to where the other would be made.
    { builtinDir: at('empty', 'builtin'), remoteDir: at('empty-link', 'builtin') },
    { remoteDir, builtinManifestFilepath: at('empty', 'm.json'), remoteManifestFilepath: at('empty-link', 'm.json') },
    // A manifest that a removal would delete, and a download replace with a bundle.
    { remoteDir, remoteManifestFilepath: 'app/1.kvl' },
    { remoteDir, remoteManifestFilepath: 'app/2.kvl' },
    { remoteDir, remoteManifestFilepath: at('shipped', 'app', '1.kvl') },
    { remoteDir, remoteManifestFilepath: at('downloaded', 'help', '3.kvl') },
    { remoteDir, builtinManifestFilepath: at('downloaded', 'app', '2.kvl') },
  ];
  for (const config of refused) {
    assert.throws(() => new Source({ builtinDir, ...config }), korvelError('core.invalid_filepath'), config);
  }
  assert.throws(() => new Source({ builtinDir, remoteDir: at('shipped') }), {
    message: `invalid filepath: ${JSON.stringify(at('shipped'))}`,
  });
  assert.throws(() => new Source({ builtinDir, remoteDir, remoteManifestFilepath: 'app/1.kvl' }), {
    message: `invalid filepath: ${JSON.stringify(path.join(remoteDir, 'app/1.kvl'))}`,
  });

  for (const config of [
    { remoteDir: at('downloaded') },
    { remoteDir: at('again', 'remote') },
    { remoteDir, remoteManifestFilepath: at('shipped', 'manifest.json.old') },
    { remoteDir, remoteManifestFilepath: 'app.kvl' },
    { remoteDir, remoteManifestFilepath: 'app/old/1.kvl' },
    { remoteDir, remoteManifestFilepath: 'app/con.kvl' },
  ]) {
    assert.ok(new Source({ builtinDir, ...config }), JSON.stringify(config));
  }
  assert.deepEqual(readTree(root), before);
  assert.deepEqual(fs.readdirSync(at('empty')), []);
});

test('only names that are safe on every file system become paths', () => {
  const source = new Source(DIRS);
  assert.equal(source.getBuiltinBundleFilepath('app', '1.2.0'), '/app/builtin/app/1.2.0.kvl');
  for (const name of ['1.0.0-beta_2', '.hidden', 'a..b', '-', 'COM0', 'LPT10', 'CONSOLE', 'xnul', '.con']) {
    assert.equal(source.getRemoteBundleFilepath(name, name), `/data/remote/${name}/${name}.kvl`);
  }

  const refusal = korvelError('core.invalid_filepath');
  const devices = ['con', 'Prn', 'aux', 'nul.tar.gz', 'com1.js', 'LPT9'];
  for (const name of ['', '.', '..', '../etc', '/etc', 'a\\b', 'a b', '1+b', 'é', 'a\0', ...devices]) {
    assert.throws(() => source.getRemoteBundleFilepath(name, '1'), refusal, name);
    assert.throws(() => source.getBuiltinBundleFilepath('app', name), refusal, name);
  }
  assert.throws(() => source.getRemoteBundleFilepath('app', '1.0.'), {
    message: 'invalid filepath: "/data/remote/app/1.0..kvl"',
  });
});

test('a refused path is quoted, with what does not print escaped', () => {
  const source = new Source(DIRS);
  for (const [name, quoted] of [
    ['a"b\\c', 'a\\"b\\\\c'],
    ['\n\r\t\0', '\\n\\r\\t\\0'],
    // A control, a format character, private use, a line separator, unassigned code points and a non-character.
    ['\x1b\x85\u200b\ue000\u2028', '\\u{1b}\\u{85}\\u{200b}\\u{e000}\\u{2028}'],
    ['a\u{378}\u{2fffd}\u{fdd0}', 'a\\u{378}\\u{2fffd}\\u{fdd0}'],
    ['é \u{1f310}\u0301\u{30000}', 'é \u{1f310}\u0301\u{30000}'],
  ]) {
    assert.throws(() => source.getRemoteBundleFilepath(name, '1'), {
      message: `invalid filepath: "/data/remote/${quoted}/1.kvl"`,
    });
  }
});

test('folders that do not exist are empty, and are not created', async (t) => {
  const { source, root } = folders(t);
  assert.deepEqual(await source.listBundles(), []);
  assert.equal(await source.getVersion('app'), null);
  for (const method of ['fetchBundle', 'fetchDescriptor', 'resolveFilepath', 'fetchRemoteBundle']) {
    await assert.rejects(source[method]('app', '1'), codedMessageError(...NOT_FOUND));
  }
  await assert.rejects(source.load('app'), korvelError(...NOT_FOUND));
  assert.equal(source.unload('app'), false);
  assert.equal((await source.updateRemoteVersion('app', '1')).kind, 'not_exists');
  assert.deepEqual(fs.readdirSync(root), []);
});

test("a manifest's own path lies inside its folder unless it is absolute", async (t) => {
  const { root, config } = folders(t, { builtin: { app: { current: '1' } } });
  fs.renameSync(path.join(config.builtinDir, 'manifest.json'), path.join(root, 'shipped.json'));
  const source = new Source({
    ...config,
    builtinManifestFilepath: path.join(root, 'shipped.json'),
    remoteManifestFilepath: 'meta/m.json',
  });
  assert.equal(await served(source, 'app'), 'builtin app 1');
  await source.stageRemoteBundle('app', { version: '2' });
  assert.deepEqual(Object.keys(readTree(config.remoteDir)), ['meta/m.json']);
});

test('the remote current version comes before the built-in one', async (t) => {
  const { source, config } = folders(t, {
    builtin: { app: { current: '1' }, help: { current: '1' } },
    remote: { app: { current: '3', previous: '2' }, help: { staged: '2' } },
  });
  assert.deepEqual(await source.getVersion('app'), { source: korvel.SourceKind.Remote, version: '3' });
  assert.deepEqual(await source.getVersion('help'), { source: korvel.SourceKind.Builtin, version: '1' });
  assert.equal(await source.getVersion('App'), null);
  assert.equal(await source.resolveFilepath('app'), path.join(config.remoteDir, 'app/3.kvl'));
  assert.equal(await source.getRemotePreviousVersion('app'), '2');
  assert.equal(await source.getRemoteStagedVersion('app'), null);
  assert.equal(await source.getRemoteStagedVersion('help'), '2');

  const text = async (bundle) => String((await bundle).getData('/index.html'));
  assert.equal(await text(source.fetchBundle('app')), 'remote app 3');
  assert.equal(await text(source.fetchBundle('help')), 'builtin help 1');
  assert.equal(await text(source.fetchBuiltinBundle('app', '1')), 'builtin app 1');
  assert.equal(await text(source.fetchRemoteBundle('app', '2')), 'remote app 2');
  assert.ok((await source.fetchDescriptor('app')).index().containsPath('/index.html'));
  assert.equal(source.unload('app'), false, 'fetching fills no cache');
});

test('listings and version data give what the manifests record', async (t) => {
  const full = { integrity: 'unparsed', metadata: { channel: 'beta' } };
  const data = { 1: {}, 2: { integrity: null, metadata: null }, 3: full, 4: {} };
  const { source } = folders(t, {
    builtin: { app: { current: '3', staged: '3', data } },
    remote: { app: { orphans: ['1'], previous: '2', current: '3', staged: '4', data } },
  });
  const item = (source, version, status, data = {}) => ({ source, item: { name: 'app', version, status, data } });
  const builtin = [item('builtin', '3', 'current', full)];
  const remote = [
    item('remote', '1', 'orphan'),
    item('remote', '2', 'previous'),
    item('remote', '3', 'current', full),
    item('remote', '4', 'staged'),
  ];
  assert.deepEqual(await source.listBuiltinBundles(), builtin);
  assert.deepEqual(await source.listRemoteBundles(), remote);
  assert.deepEqual(await source.listBundles(), [...builtin, ...remote]);
  assert.deepEqual(await source.getRemoteVersionData('app', '2'), {});
  assert.equal(await source.getBuiltinVersionData('app', '2'), null);
  assert.deepEqual(await source.getBuiltinVersionData('app', '3'), full);
});

test('a listing of both folders fails when one of them does, with its error', async (t) => {
  const { config, manifestPath } = folders(t, {
    builtin: { app: { current: '1' } },
    remote: { app: { current: '2' } },
  });
  const builtinManifest = path.join(config.builtinDir, 'manifest.json');
  const sound = fs.readFileSync(builtinManifest);
  writeFile(builtinManifest, '{');
  await assert.rejects(new Source(config).listBundles(), codedMessageError('core.json', /EOF while parsing/));

  writeFile(builtinManifest, sound);
  fs.rmSync(manifestPath);
  const waited = pipeAt(t, manifestPath);
  await assert.rejects(new Source(config).listBundles(), codedMessageError('core.io', /not a regular file: "/));
  assert.equal(waited(), false);
});

test('a pipe, a device, a folder or a socket in place of a manifest or a bundle file is refused at once, by its path', async (t) => {
  const { config, manifestPath } = folders(t, { remote: { app: { current: '2' } } });
  const bundleFile = path.join(config.remoteDir, 'app', '2.kvl');
  const waits = [];
  const kinds = {
    pipe: (file) => waits.push(pipeAt(t, file)),
    device: (file) => fs.symlinkSync('/dev/zero', file),
    folder: (file) => fs.mkdirSync(file),
    socket: async (file) => {
      const server = net.createServer();
      await once(server.listen(file), 'listening');
      t.after(() => server.close());
    },
  };
  for (const [kind, put] of Object.entries(kinds)) {
    for (const [file, calls] of [
      [
        manifestPath,
        [(source) => source.getVersion('app'), (source) => source.stageRemoteBundle('app', { version: '3' })],
      ],
      [bundleFile, [(source) => source.fetchBundle('app'), () => korvel.readBundle(bundleFile)]],
    ]) {
      const sound = fs.readFileSync(file);
      fs.rmSync(file);
      await put(file);
      const refusal = `not a regular file: ${JSON.stringify(file)}`;
      const source = new Source(config);
      await assert.rejects(source.load('app'), korvelError('core.io', `io error: ${refusal}`), `${kind} at ${file}`);
      const refused = codedMessageError('core.io', `io error: ${refusal}`);
      for (const call of calls) await assert.rejects(call(source), refused);
      fs.rmSync(file, { recursive: true });
      writeFile(file, sound);
      assert.equal(await served(new Source(config), 'app'), 'remote app 2');
    }
  }
  assert.deepEqual(
    waits.map((waited) => waited()),
    [false, false],
  );
});

test("a failure of the system's names the file that it is about", async (t) => {
  const { config, manifestPath, root } = folders(t, { remote: { app: { current: '2' } } });
  const bundleFile = path.join(config.remoteDir, 'app', '2.kvl');
  const loop = (file) => fs.symlinkSync(path.basename(file), file);
  const plainFile = (file) => writeFile(file, '');
  const LOOP = 'Too many levels of symbolic links (os error 40)';
  for (const [file, put, named, reason, call] of [
    [manifestPath, loop, manifestPath, LOOP, (source) => source.getVersion('app')],
    [manifestPath, loop, manifestPath, LOOP, (source) => source.stageRemoteBundle('app', { version: '3' })],
    [bundleFile, loop, bundleFile, LOOP, (source) => source.fetchBundle('app')],
    // A file where the remote folder should be: its manifest cannot be read, and no folder can be made below it.
    [config.remoteDir, plainFile, manifestPath, 'Not a directory (os error 20)', (source) => source.listBundles()],
  ]) {
    const before = readTree(root);
    fs.renameSync(file, `${file}.away`);
    put(file);
    const source = new Source(config);
    const text = `io error: ${JSON.stringify(named)}: ${reason}`;
    await assert.rejects(call(source), codedMessageError('core.io', text), `${named}: ${reason}`);
    await assert.rejects(source.load('app'), korvelError('core.io', text));
    fs.rmSync(file);
    fs.renameSync(`${file}.away`, file);
    assert.deepEqual(readTree(root), before);
  }
});

const withBundles = (bundles) => `{"manifestVersion":${korvel.ManifestVersion.V1},"bundles":{${bundles}}}`;
const withUnknown = (value) => `{"x":${value},"manifestVersion":1,"bundles":{}}`;

test('a manifest is read in any of its forms, and written in one', async (t) => {
  const { config, manifestPath } = folders(t);
  const written = withBundles(
    '"a":{"versions":{"1":{"integrity":"i","metadata":{"j":"é😀","k":"v"}}},"currentVersion":"1"},' +
      '"z":{"versions":{"9":{"integrity":null,"metadata":null}},"stagedVersion":"9"}',
  );
  for (const text of [
    written,
    '[1, {"a": [{"1": ["i", {"k": "v", "j": "é😀"}]}, "1", null, null]}]',
    ` {"bundles": {"a": {"versions": {}}, "a": {"stagedVersion": null, "x": [{"versions": 1e9}, "}"], "x": -0.5,
      "currentVersion": "1", "versions": {"1": {}, "1": {"integrity": "i",
      "metadata": {"k": "old", "k": "v", "\\u006a": "\\u00e9\\ud83d\\ude00"}}}}}, "manifestVersion": 1}\r\n`,
  ]) {
    writeFile(manifestPath, text);
    await new Source(config).stageRemoteBundle('z', { version: '9' });
    assert.equal(fs.readFileSync(manifestPath, 'utf8'), written);
  }
});

test('any text survives a save and a load', async (t) => {
  const { source, config, manifestPath } = folders(t);
  const text = String.fromCharCode(...Array(256).keys()) + '\u2028😀';
  const data = { metadata: { [text]: text, ['__proto__']: text.repeat(100) } };
  await source.stageRemoteBundle(text, { version: text, data });
  assert.ok(fs.readFileSync(manifestPath, 'utf8').includes(JSON.stringify(text)));
  assert.deepEqual(await new Source(config).getRemoteVersionData(text, text), data);
});

test('a damaged manifest says what is wrong and where', async (t) => {
  const { config, manifestPath } = folders(t);
  for (const [text, reason] of [
    ['', /EOF while parsing a value/],
    ['{"manifestVersion":1,"bundles":{"a', /EOF while parsing/],
    [Buffer.alloc(100), /at line 1 /],
    ['{}', /missing field `manifestVersion`/],
    // A bare value is placed at its own last character, not at what follows it.
    ['{\n"bundles": {},\n"manifestVersion": 2}', /invalid value: 2, expected 1 at line 3 column 20$/],
    ['{"manifestVersion": true\n}', /invalid type: boolean, expected an unsigned 8-bit integer at line 1 column 24$/],
    ['[1.5 ,{}]', /floating point, expected an unsigned 8-bit integer at line 1 column 4$/],
    ['[null]', /invalid type: null, expected an unsigned 8-bit integer at line 1 column 5$/],
    ...['1.0', '"1"', '257', '-1'].map((version) => [`[${version},{}]`, /expected an unsigned 8-bit integer/]),
    ['null', /expected struct ManifestData/],
    ['[1]', /invalid length 1, expected struct ManifestData with 2 elements/],
    ['[1,{},3]', /trailing characters/],
    // Every field of the array form is there, the last ones too, which may be left out of the object form.
    [withBundles('"a":[{},"1"]'), /invalid length 2, expected struct ManifestBundleSet with 4 elements/],
    [`${withBundles('')} x`, /trailing characters/],
    [withBundles('"a":{}'), /missing field `versions`/],
    [withBundles('"a":{"versions":null}'), /expected a map/],
    [withBundles('"a":{"versions":{},"currentVersion":1}'), /expected a string/],
    [withBundles('"a":{"currentVersion":null,"currentVersion":"1"}'), /duplicate field `currentVersion`/],
    [withUnknown('[1,]'), /at line 1 /],
    [withUnknown('"\\ud800"'), /at line 1 /],
    [Buffer.from(withUnknown('"\xff"'), 'latin1'), /at line 1 /],
    [Buffer.from(withBundles('"\xc0\xaf":{"versions":{}}'), 'latin1'), /at line 1 /],
    [withUnknown('[{"":'.repeat(20_000) + 0 + '}]'.repeat(20_000)), /recursion limit exceeded/],
  ]) {
    writeFile(manifestPath, text);
    const listing = new Source(config).listBundles();
    await assert.rejects(listing, codedMessageError('core.json', reason), String(reason));
    await assert.rejects(listing, { message: / at line \d+ column \d+$/ });
  }
});

test('a manifest that cannot be loaded is never overwritten, and is tried again', async (t) => {
  const { source, manifestPath } = folders(t, {
    builtin: { app: { current: '1' } },
    remote: { app: { current: '2' } },
  });
  const sound = fs.readFileSync(manifestPath);
  const damaged = sound.subarray(0, -1);
  writeFile(manifestPath, damaged);
  await assert.rejects(source.stageRemoteBundle('app', { version: '3' }), codedMessageError('core.json'));
  await assert.rejects(source.load('app'), korvelError('core.json'));
  assert.deepEqual(await source.stageRemoteBundles({}), []);
  assert.equal((await source.listBuiltinBundles()).length, 1);
  assert.deepEqual(fs.readFileSync(manifestPath), damaged);

  fs.rmSync(manifestPath);
  fs.symlinkSync(manifestPath, manifestPath);
  await assert.rejects(source.stageRemoteBundle('app', { version: '3' }), codedMessageError('core.io'));

  fs.rmSync(manifestPath);
  writeFile(manifestPath, sound);
  assert.equal(await served(source, 'app'), 'remote app 2');
});

test('policy and check mode decide which files must match their integrity string', async (t) => {
  const [absent, malformed] = [{ 1: {} }, { 1: { integrity: 'md5:AAAA' } }];
  const bundles = {
    right: { current: '1' },
    wrong: { current: '1', data: { 1: { integrity: integrityOf('other bytes') } } },
    absent: { current: '1', data: absent },
    malformed: { current: '1', data: malformed },
    // A missing file is found missing before its integrity string is parsed, but after the policy has refused a
    // version without one.
    absentAndMissing: { current: '1', data: absent },
    malformedAndMissing: { current: '1', data: malformed },
  };
  const [FAILED, INVALID, MISSING] = ['core.integrity_verify_failed', 'core.invalid_integrity', NOT_FOUND[0]];
  const unchecked = ['ok', 'ok', 'ok', 'ok', MISSING, MISSING];
  for (const [folder, integrity, expected] of [
    ['remote', undefined, ['ok', FAILED, 'ok', INVALID, MISSING, MISSING]],
    ['remote', { policy: 'strict' }, ['ok', FAILED, FAILED, INVALID, FAILED, MISSING]],
    ['remote', { policy: 'off', checkMode: 'all' }, unchecked],
    ['builtin', { policy: 'strict' }, unchecked],
    ['builtin', { checkMode: 'all' }, ['ok', FAILED, 'ok', INVALID, MISSING, MISSING]],
    ['builtin', { policy: 'strict', checkMode: 'all' }, ['ok', FAILED, FAILED, INVALID, FAILED, MISSING]],
  ]) {
    const { source, config } = folders(t, { [folder]: bundles, options: { integrity } });
    const inFolder = (name) => path.join(config[`${folder}Dir`], name, '1.kvl');
    for (const name of ['absentAndMissing', 'malformedAndMissing']) fs.rmSync(inFolder(name));
    const byVersion = folder === 'remote' ? 'fetchRemoteBundle' : 'fetchBuiltinBundle';
    for (const method of ['load', 'fetchBundle', 'fetchDescriptor', byVersion]) {
      const outcomes = await Promise.all(Object.keys(bundles).map((name) => outcome(source[method](name, '1'))));
      assert.deepEqual(outcomes, expected, `${method} of ${folder} under ${JSON.stringify(integrity)}`);
    }
  }
});

test('a damaged remote file fails the load, verified or not, until it is mended', async (t) => {
  const sound = page('sound');
  const stump = sound.subarray(0, 12);
  const { source } = folders(t, {
    builtin: { plain: { current: '1' } },
    remote: { plain: { current: '2', data: { 2: {} } }, verified: { current: '2', files: { 2: stump } } },
  });
  await assert.rejects(source.load('verified'), korvelError('core.io', 'io error: failed to fill whole buffer'));
  fs.rmSync(await source.resolveFilepath('verified'));
  await assert.rejects(source.load('verified'), korvelError(...NOT_FOUND));

  const file = writeFile(await source.resolveFilepath('plain'), stump);
  await assert.rejects(source.load('plain'), korvelError('core.io', 'io error: early eof'));
  writeFile(file, sound);
  assert.equal(await served(source, 'plain'), 'sound');
});

test('header, index and data are each read with their own options', async (t) => {
  const sound = page('text');
  const indexChecksum = 17 + sound.readUInt32BE(9);
  const seeded = pack({ '/index.html': 'text' }, { dataChecksum: { seed: 7 } });
  const lax = { checksum: { verify: false } };
  for (const [bytes, code, options] of [
    [flip(sound, 13), 'core.invalid_header_checksum', { headerRead: lax }],
    [flip(sound, indexChecksum), 'core.invalid_index_checksum', { indexRead: lax }],
    [flip(sound, -1), 'core.checksum_mismatch', { dataRead: lax }],
    [seeded, 'core.checksum_mismatch', { dataRead: { checksum: { seed: 7 } } }],
  ]) {
    const { source, config } = folders(t, { builtin: { app: { current: '1', files: { 1: bytes } } } });
    await assert.rejects(served(source, 'app'), korvelError(code));
    assert.equal(await served(new Source({ ...config, options }), 'app'), 'text');
  }
});

test('a file is loaded once, until the bundle is unloaded', async (t) => {
  const { source } = folders(t, { remote: { app: { current: '1' } } });
  await Promise.all(Array.from({ length: 10 }, () => source.load('app')));
  fs.rmSync(await source.resolveFilepath('app'));
  assert.equal(await outcome(source.load('app')), 'ok');
  assert.deepEqual([source.unload('app'), source.unload('app')], [true, false]);
  await assert.rejects(source.load('app'), korvelError(...NOT_FOUND));
});

test('a loaded descriptor reads a file that replaced its own, or was written over it, as the new file', async (t) => {
  const { first, second, contents } = lookalikes();
  const { source } = folders(t, { builtin: { app: { current: '1', files: { 1: first } } } });
  const file = await source.resolveFilepath('app');
  const loaded = await source.load('app');
  const storedChecksum = (bytes) => korvel.readBundleFromBuffer(bytes).getDataChecksum('/x');

  for (const [change, bytes] of [
    [replace, second],
    [fs.writeFileSync, first],
    [fs.writeFileSync, second],
  ]) {
    change(file, bytes);
    const expected = bytes === first ? contents.first : contents.second;
    const hex = (data) => data && createHash('sha256').update(data).digest('hex');
    assert.equal(hex(await loaded.getData('/x')), hex(expected));
    assert.equal(await loaded.getDataChecksum('/x'), storedChecksum(bytes));
    assert.equal(hex(await loaded.getData('/a')), hex(korvel.readBundleFromBuffer(bytes).getData('/a')));
    // A load after that gives what the read found.
    assert.equal(hex(await (await source.load('app')).getData('/x')), hex(expected));
  }
});

test('files that are dated after 2038 are read', async (t) => {
  const { source, config, manifestPath } = folders(t, { remote: { app: { current: '1' } } });
  // A 32-bit Node.js cannot set such a date.
  execFileSync('touch', ['-t', '204001010000', manifestPath, path.join(config.remoteDir, 'app/1.kvl')]);
  assert.equal(await served(source, 'app'), 'remote app 1');
});

test('a loaded descriptor reads its own file for as long as that exists', async (t) => {
  const { source } = folders(t, { remote: { app: { current: '1', staged: '2' } } });
  const loaded = await source.load('app');
  await source.updateRemoteVersion('app', '2');
  assert.equal(await served(source, 'app'), 'remote app 2');

  const file = fs.readFileSync(source.getRemoteBundleFilepath('app', '1'));
  assert.equal(String(await loaded.getData('/index.html')), 'remote app 1');
  assert.equal(await loaded.getDataChecksum('/index.html'), file.readUInt32BE(file.length - 4));
  assert.equal(await loaded.getData('index.html'), null);
  assert.equal(await loaded.getDataChecksum('index.html'), null);

  await source.removeRemoteBundle('app', '1');
  await assert.rejects(loaded.getData('/unlisted'), korvelError(...NOT_FOUND));
  await assert.rejects(loaded.getDataChecksum('/index.html'), codedMessageError(...NOT_FOUND));
  assert.ok(loaded.descriptor().index().containsPath('/index.html'));
});

'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { test } = require('node:test');
const { korvel, writeFile, pack, flip, runChild, pipeAt, statusError, korvelError } = require('./support.js');
const { folders, page, integrityOf, readTree, served } = require('./folders.js');
const { published, offer, update, updating } = require('./updates.js');

const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
const pem = publicKey.export({ type: 'spki', format: 'pem' });
const verify = { algorithm: 'ed25519', key: { format: 'spki_pem', data: pem } };
const WITH_KEY = { signature: { keys: [{ verify }] } };
const EXPECT_KEY = { expectSignatureKeyId: 'default' };

const EARLIER = { createdAt: '2029-01-01T00:00:00Z' };
const LATER = { createdAt: '2031-01-01T00:00:00Z' };

const tagged = (body, etag = `"${body.id}"`) => ({ body, headers: { etag } });

/** An answer that carries the signature of `signedBody`, made with `privateKey` under the id `keyId`. */
function signedWith(privateKey, keyId, body, signedBody = body) {
  const sig = crypto.sign(null, Buffer.from(JSON.stringify(signedBody)), privateKey).toString('base64');
  return { body, headers: { etag: `"${body.id}"`, 'kvl-signature': `key_id="${keyId}", alg="ed25519", sig="${sig}"` } };
}

const signed = (body, signedBody) => signedWith(privateKey, 'default', body, signedBody);

/** A new key with the id `id`: `key` as an updater takes it, and `sign` as `signed` does. */
function signingKey(id) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const data = publicKey.export({ type: 'spki', format: 'pem' });
  const key = { id, verify: { algorithm: 'ed25519', key: { format: 'spki_pem', data } } };
  return { key, sign: (body) => signedWith(privateKey, id, body) };
}

/** Checks for an update while the server gives `answer`. */
function check({ server, updater }, answer, options) {
  server.answer = answer;
  return updater.getUpdate(options);
}

const lastHeaders = (server) => server.requests.at(-1).headers;
const stored = (updateFile) => JSON.parse(fs.readFileSync(updateFile, 'utf8'));
const verdicts = (results) => results.map(({ result }) => result.code ?? result.type);

/** Puts a folder where a file belongs, which stops any user from reading or replacing it. Gives the way back. */
function block(file) {
  const content = fs.existsSync(file) && fs.readFileSync(file);
  fs.rmSync(file, { force: true });
  writeFile(path.join(file, 'inside'), '');
  return () => {
    fs.rmSync(file, { recursive: true });
    if (content) fs.writeFileSync(file, content);
  };
}

/** Keeps the server from answering at `url`. Gives the response, once it is asked for. */
const hold = (server, url) => new Promise((resolve) => (server.files[url] = resolve));

test('wrong arguments are refused at once, and nothing is touched', (t) => {
  const { source, root } = folders(t);
  const remote = new korvel.Remote({ baseUrl: 'http://127.0.0.1:1' });
  const build = (options) => new korvel.Updater(source, remote, path.join(root, 'update.json'), options);
  const updater = build({ signature: { keys: ['a', 'A'].map((id) => ({ id, verify })) } });

  for (const [call, message] of [
    [() => new korvel.Updater(remote, source, ''), 'Failed to recover `Source` type from napi value'],
    [() => new korvel.Updater(source, source, ''), 'Failed to recover `Remote` type from napi value'],
    [() => build({ integrity: { algorithm: 'SHA512' } }), /IntegrityOptions.algorithm on UpdaterOptions.integrity$/],
    [() => build({ signature: { keys: {} } }), /array on UpdaterSignatureOptions.keys on UpdaterOptions.signature$/],
    [() => updater.getUpdate({ expectSignatureKeyId: null }), / on UpdaterGetUpdateOptions.expectSignatureKeyId$/],
    [() => updater.download([{ name: 'app' }]), 'Missing field `version`'],
    [() => updater.download([], { timeout: 'soon' }), / on UpdaterDownloadOptions.timeout$/],
    [() => updater.install(), 'Given napi value is not an array'],
    [() => updater.install([{ name: 'app', version: null }]), / on UpdaterInstallTarget.version$/],
    [() => updater.rollback([{ name: 1 }]), / on UpdaterRollbackTarget.name$/],
  ]) {
    assert.throws(call, statusError(/./, message));
  }
  assert.throws(
    () => build({ signature: { keys: [{ verify }, { id: 'default', verify }] } }),
    korvelError('core.invalid_updater_config', 'invalid updater config: duplicate signature key_id: default'),
  );
  assert.deepEqual(fs.readdirSync(root), []);
});

test('a check chooses between the answer and the stored one', async (t) => {
  const known = update('known');
  const revised = update('known', { ...LATER, bundles: [offer('app', 'revised')] });
  const cases = {
    '204 hides what is stored': { known, answer: { status: 204 }, reported: null, kept: known },
    '304 repeats what is stored': { known, answer: { status: 304 }, reported: known, kept: known },
    '304 with nothing stored': { answer: { status: 304 }, reported: null },
    'the first answer': { answer: tagged(known), reported: known, kept: known },
    'an older answer': { known, answer: tagged(update('old', EARLIER)), reported: known, kept: known },
    'the same id again': { known, answer: tagged(revised, '"revised"'), reported: revised, kept: known },
    'another id': { known, answer: tagged(update('new')), reported: update('new'), kept: update('new') },
    'an answer for a later runtime': {
      known,
      answer: tagged(update('new', { runtimeVersion: 2 })),
      reported: null,
      kept: update('new'),
    },
  };
  for (const [name, { known, answer, reported, kept }] of Object.entries(cases)) {
    await t.test(name, async (t) => {
      const app = await updating(t);
      if (known) await check(app, tagged(known));
      assert.deepEqual(await check(app, answer), reported);

      // The entity tag of the next check shows what is kept, in memory and in the file.
      for (const { updater } of [app, app.restart()]) {
        await check({ ...app, updater }, { status: 204 });
        assert.equal(lastHeaders(app.server)['if-none-match'], kept && `"${kept.id}"`);
      }
    });
  }
});

test('dates are compared as instants', async (t) => {
  const app = await updating(t);
  async function displaces(offered, known) {
    writeFile(app.updateFile, JSON.stringify({ update: update('known', { createdAt: known }) }));
    const reported = await check({ ...app, ...app.restart() }, { body: update('offered', { createdAt: offered }) });
    return reported.id === 'offered';
  }

  // Each line is one instant.
  const ascending = [
    ['0000-01-01T00:00:00Z'],
    ['1969-12-31T23:59:59.5Z', '1969-12-31t23:59:59.500z'],
    ['2016-12-31T23:59:59.9Z'],
    ['2016-12-31T23:59:60Z'],
    ['2017-01-01T00:00:00Z', '2017-01-01T02:00:00+02:00', '2016-12-31T18:30:00-05:30'],
    ['2017-01-01T00:00:00.000000001Z', '2017-01-01T00:00:00.0000000019Z'],
    ['2024-02-29T00:00:00Z'],
    ['2263-01-01T00:00:00Z'],
    ['9999-12-31T23:59:59-23:59'],
  ];
  for (const [index, [instant, ...spellings]] of ascending.entries()) {
    for (const same of spellings) assert.ok((await displaces(same, instant)) && (await displaces(instant, same)), same);
    const before = ascending[index - 1]?.[0];
    if (before) assert.ok((await displaces(instant, before)) && !(await displaces(before, instant)), instant);
  }

  for (const unreadable of [
    '',
    '2030-01-01',
    '2030-01-01T00:00:00',
    '2030-02-29T00:00:00Z',
    '2030-01-01T24:00:00Z',
    '2030-01-01T00:00:61Z',
    '2030-01-01T00:00:00.Z',
    '2030-01-01T00:00:00+0200',
    '2030-01-01T00:00:00Z ',
  ]) {
    assert.equal(await displaces(unreadable, ascending[0][0]), false, unreadable);
  }
  assert.equal(await displaces(ascending[0][0], 'yesterday'), true);
});

test('a check reports the bundles whose version is not the one being served', async (t) => {
  const app = await updating(
    t,
    {
      builtin: { same: { current: '2' }, replaced: { current: '2' }, updated: { current: '1' } },
      remote: { replaced: { current: '3', previous: '2' }, updated: { current: '2' }, waiting: { staged: '2' } },
    },
    { channel: 'beta' },
  );
  const offers = (...names) => names.map((name) => ({ ...offer(name, '2'), downloadUrl: name, metadata: { name } }));
  const body = update('a', { bundles: offers('waiting', 'same', 'unknown', 'updated', 'replaced'), metadata: {} });

  assert.deepEqual(await check(app, { body }), { ...body, bundles: offers('waiting', 'unknown', 'replaced') });
  assert.equal(lastHeaders(app.server)['kvl-update-channel'], 'beta');
  assert.equal(await check(app, { body: update('b', { bundles: offers('same', 'updated') }) }), null);
});

test('a damaged update file counts as none, and is replaced', async (t) => {
  const app = await updating(t);
  writeFile(app.updateFile, JSON.stringify({ update: update('lost', LATER), etag: '"lost"' }).slice(0, -1));

  await check(app, { body: update('a', { bundles: [{ name: 'app', version: '2' }] }) });
  assert.equal(lastHeaders(app.server)['if-none-match'], undefined);
  assert.equal(
    fs.readFileSync(app.updateFile, 'utf8'),
    '{"update":{"id":"a","createdAt":"2030-01-01T00:00:00Z","runtimeVersion":1,"bundles":[{"name":"app","version":"2",' +
      '"downloadUrl":null,"integrity":null,"metadata":null}],"metadata":null},"etag":null,"signature":null}',
  );
});

test('a pipe in place of the update file or of a bundle file is never waited on', async (t) => {
  const app = await updating(t, { remote: { app: { current: '1', staged: '2' } } });
  fs.mkdirSync(path.dirname(app.updateFile));
  const waits = [pipeAt(t, app.updateFile)];
  // An update file that cannot be read holds no answer: the check goes on, and its answer takes the pipe's place.
  assert.deepEqual(await check(app, tagged(update('3'))), update('3'));
  assert.equal(lastHeaders(app.server)['if-none-match'], undefined);
  assert.equal(stored(app.updateFile).update.id, '3');

  const staged = path.join(app.config.remoteDir, 'app', '2.kvl');
  fs.rmSync(staged);
  waits.push(pipeAt(t, staged));
  const message = `io error: not a regular file: ${JSON.stringify(staged)}`;
  assert.deepEqual(await app.updater.install([{ name: 'app' }]), [
    { name: 'app', result: { type: 'error', code: 'core.io', message } },
  ]);
  assert.deepEqual(
    waits.map((waited) => waited()),
    [false, false],
  );
});

test('a folder in place of the update file holds no answer, and the save that it stops names it', async (t) => {
  const app = await updating(t);
  await check(app, tagged(update('1')));
  const unblock = block(app.updateFile);
  const { updater } = app.restart();
  const told = `io error: ${JSON.stringify(app.updateFile)}: Is a directory (os error 21)`;
  await assert.rejects(check({ ...app, updater }, tagged(update('2'))), korvelError('core.io', told));
  assert.equal(lastHeaders(app.server)['if-none-match'], undefined);
  assert.deepEqual(fs.readdirSync(path.dirname(app.updateFile)), ['update.json']);

  unblock();
  assert.deepEqual(await check({ ...app, updater }, tagged(update('2'))), update('2'));
  assert.equal(stored(app.updateFile).update.id, '2');
});

test('a check that fails keeps the stored answer', async (t) => {
  const app = await updating(t, {}, WITH_KEY);
  const next = update('next', LATER);
  await check(app, signed(update('known')), EXPECT_KEY);

  for (const [answer, code] of [
    [{ status: 500 }, 'core.remote_http'],
    [tagged(next), 'core.expect_signature_not_found'],
    [signed(next, update('other')), 'core.signature_verify_failed'],
  ]) {
    await assert.rejects(check(app, answer, EXPECT_KEY), korvelError(code));
  }
  const unblock = block(app.updateFile);
  await assert.rejects(check(app, signed(next), EXPECT_KEY), korvelError('core.io'));
  unblock();
  assert.deepEqual(await check(app, { status: 304 }, EXPECT_KEY), update('known'));

  app.server.requests.length = 0;
  await assert.rejects(
    check(app, signed(next), { expectSignatureKeyId: 'Default' }),
    korvelError('core.expect_signature_not_found', 'expect signature not found: key_id=Default'),
  );
  assert.equal(app.server.requests.length, 0);
});

test('a check that expects a signature never gets an answer that nobody verified', async (t) => {
  const forged = update('forged', LATER);
  const genuine = update('genuine');
  for (const planted of [tagged(forged), signed(forged, genuine), signed({ ...forged, id: genuine.id }, genuine)]) {
    const app = await updating(t, {}, WITH_KEY);
    await check(app, planted);
    assert.equal(stored(app.updateFile).signature, null);

    assert.equal(await check(app, { status: 304 }, EXPECT_KEY), null);
    assert.equal(lastHeaders(app.server)['if-none-match'], undefined);
    assert.deepEqual(await check(app, signed(genuine), EXPECT_KEY), genuine);
    assert.deepEqual(await check({ ...app, ...app.restart() }, { status: 304 }, EXPECT_KEY), genuine);
  }

  // An updater without keys verifies nothing, so what it stores vouches for nothing either.
  const keyless = await updating(t);
  await check(keyless, signed(forged));
  assert.equal(stored(keyless.updateFile).signature, null);
  const remote = new korvel.Remote({ baseUrl: keyless.server.url });
  const keyed = { ...keyless, updater: new korvel.Updater(keyless.source, remote, keyless.updateFile, WITH_KEY) };
  assert.equal(await check(keyed, { status: 304 }, EXPECT_KEY), null);
  assert.equal(lastHeaders(keyed.server)['if-none-match'], undefined);
});

test('a check that expects a key takes no stored answer that this key did not sign', async (t) => {
  const keys = Object.fromEntries(['old', 'new', 'beta', 'release'].map((id) => [id, signingKey(id)]));
  const leaked = update('leaked', { createdAt: '2099-01-01T00:00:00Z' });
  const genuine = update('genuine');
  // An updater that trusts the first key stores a signed answer; then one that trusts only the second checks.
  for (const [name, [stored, expected, answer, reported]] of Object.entries({
    'a later release with a new key, offered a genuine update': ['old', 'new', keys.new.sign(genuine), genuine],
    'a later release with a new key, told 304': ['old', 'new', { status: 304 }, null],
    'two channels that share one update file': ['beta', 'release', keys.release.sign(genuine), genuine],
  })) {
    await t.test(name, async (t) => {
      const app = await updating(t);
      const remote = new korvel.Remote({ baseUrl: app.server.url });
      const trusting = (id) =>
        new korvel.Updater(app.source, remote, app.updateFile, { signature: { keys: [keys[id].key] } });
      const [first, second] = [trusting(stored), trusting(expected)];
      const expecting = (id) => ({ expectSignatureKeyId: id });
      assert.deepEqual(await check({ ...app, updater: first }, keys[stored].sign(leaked), expecting(stored)), leaked);

      assert.deepEqual(await check({ ...app, updater: second }, answer, expecting(expected)), reported);
      assert.equal(lastHeaders(app.server)['if-none-match'], undefined);
      if (!reported) return;
      // The genuine answer is stored, and verifies again from the file.
      for (const updater of [second, trusting(expected)]) {
        assert.deepEqual(await check({ ...app, updater }, { status: 304 }, expecting(expected)), genuine);
        assert.equal(lastHeaders(app.server)['if-none-match'], '"genuine"');
      }
    });
  }

  // A signature stored without the body that it covers cannot be verified again.
  const app = await updating(t, {}, WITH_KEY);
  await check(app, signed(genuine), EXPECT_KEY);
  const { signedBody, ...withoutBody } = stored(app.updateFile);
  assert.equal(signedBody, JSON.stringify(genuine));
  writeFile(app.updateFile, JSON.stringify(withoutBody));
  assert.equal(await check({ ...app, ...app.restart() }, { status: 304 }, EXPECT_KEY), null);
  assert.equal(lastHeaders(app.server)['if-none-match'], undefined);
  // A check that expects no key takes it, as it takes a file in the form of an array.
  writeFile(app.updateFile, JSON.stringify([genuine, '"genuine"', withoutBody.signature]));
  assert.deepEqual(await check({ ...app, ...app.restart() }, { status: 304 }), genuine);
  assert.equal(lastHeaders(app.server)['if-none-match'], '"genuine"');
});

test('a download stages what arrived, and leaves nothing of what did not', async (t) => {
  const { updater, server, config, source } = await updating(t);
  server.files['/elsewhere'] = page('from elsewhere');
  server.files['/bundles/missing/1'] = (response) => response.writeHead(404).end('no such bundle');
  server.files['/bundles/cut/1'] = (response) => {
    response.writeHead(200, { 'content-length': 100 }).write('half', () => response.destroy());
  };
  block(path.join(config.remoteDir, 'blocked', '1.kvl'));
  const described = { ...offer('app', '2'), metadata: { notes: 'new' } };

  const results = await updater.download(
    [
      described,
      { name: 'far', version: '1', downloadUrl: `${server.url}/elsewhere` },
      ...['missing', 'cut', 'blocked', '..'].map((name) => ({ name, version: '1' })),
    ],
    { concurrency: 0 },
  );
  assert.deepEqual(results.slice(0, 2), [
    { ...described, result: { type: 'downloaded' } },
    { name: 'far', version: '1', result: { type: 'downloaded' } },
  ]);
  assert.match(JSON.stringify(results[2].result), /^{"type":"error","code":"core.remote_http","message":".*no such/);
  assert.deepEqual(verdicts(results.slice(3)), ['core.http_client', 'core.io', 'core.invalid_filepath']);

  const { 'manifest.json': _, 'blocked/1.kvl/inside': __, ...files } = readTree(config.remoteDir);
  assert.deepEqual(files, { 'app/2.kvl': published('app', '2'), 'far/1.kvl': page('from elsewhere') });
  assert.deepEqual(await source.getRemoteVersionData('app', '2'), {
    integrity: described.integrity,
    metadata: described.metadata,
  });
  const staged = await Promise.all(results.map(({ name }) => source.getRemoteStagedVersion(name)));
  assert.deepEqual(staged, ['2', '1', null, null, null, null]);
});

test('two processes that download one version at once each write a file of their own', async (t) => {
  async function download(korvel, config, baseUrl, updateFile) {
    const updater = new korvel.Updater(new korvel.Source(config), new korvel.Remote({ baseUrl }), updateFile);
    const [{ result }] = await updater.download([{ name: 'app', version: '2' }]);
    console.log(result.message ?? result.type);
  }
  for (let round = 0; round < 5; round++) {
    const { config, server, updateFile, files, restart } = await updating(t, { remote: { app: { current: '1' } } });
    writeFile(path.join(config.remoteDir, 'app', '2.kvl.7.tmp'), 'left by a process that ended');
    // Both are answered once both have asked, and in two pieces.
    const bytes = published('app', '2');
    const half = Math.floor(bytes.length / 2);
    const asked = [];
    server.files['/bundles/app/2'] = (response) => {
      if (asked.push(response) < 2) return;
      for (const each of asked) each.write(bytes.subarray(0, half));
      setTimeout(() => asked.forEach((each) => each.end(bytes.subarray(half))), 20);
    };
    const run = () => runChild(download, { args: [config, server.url, updateFile] });
    assert.deepEqual(await Promise.all([run(), run()]), ['downloaded', 'downloaded']);

    assert.deepEqual(files('app'), ['1.kvl', '2.kvl']);
    const { source, updater } = restart();
    assert.deepEqual(verdicts(await updater.install([{ name: 'app' }])), ['installed']);
    assert.equal(await served(source, 'app'), 'server app 2');
  }
});

test('a version that is asked for twice is fetched once, and staged as the request that was fetched', async (t) => {
  const { updater, server, files, source } = await updating(t);
  server.files['/elsewhere'] = page('from elsewhere');
  const first = { ...offer('app', '2', page('from elsewhere')), downloadUrl: `${server.url}/elsewhere` };
  const results = await updater.download([first, offer('app', '2')]);
  assert.deepEqual(verdicts(results), ['downloaded', 'downloaded']);
  assert.equal(server.requests.length, 1);
  assert.deepEqual(files('app'), ['2.kvl']);
  assert.equal((await source.getRemoteVersionData('app', '2')).integrity, first.integrity);
  assert.deepEqual(verdicts(await updater.install([{ name: 'app' }])), ['installed']);
});

test('three downloads run at once, and a cancellation spares those that are done', async (t) => {
  const { updater, server, saved } = await updating(t);
  const names = ['a', 'b', 'c', 'd', 'e'];
  const [a, b, c, d] = names.map((name) => hold(server, `/bundles/${name}/1`));
  const cancellation = new korvel.Cancellation();
  const offers = names.map((name) => offer(name, '1'));
  const downloading = updater.download(offers, null, cancellation);

  await Promise.all([a, b, c]);
  (await b).end(published('b', '1'));
  await d;
  await updater.getUpdate();
  cancellation.cancel();

  const results = await downloading;
  assert.equal(results[0].name, 'b');
  assert.deepEqual(verdicts(results), ['downloaded', ...Array(4).fill('core.cancelled')]);
  assert.deepEqual(names.map(saved), [undefined, { staged: '1' }, undefined, undefined, undefined]);
  assert.ok(!server.requests.some(({ url }) => url === '/bundles/e/1'));
});

test('downloads and installs take turns', async (t) => {
  const { updater, server } = await updating(t);
  const held = hold(server, '/bundles/app/2');
  const downloading = updater.download([offer('app', '2')]);
  const installing = updater.install([{ name: 'app' }]);
  const response = await held;

  await assert.rejects(updater.download([], { timeout: 1 }), korvelError('core.timeout', 'timeout'));
  const patient = updater.download([], { timeout: 0 });
  response.end(published('app', '2'));
  assert.deepEqual(verdicts([...(await downloading), ...(await installing)]), ['downloaded', 'installed']);
  assert.deepEqual(await patient, []);
});

test('a download of the current version replaces the file being served only with the right bytes', async (t) => {
  const right = page('right');
  const { updater, server, source, saved, files, config } = await updating(t, {
    remote: { app: { current: '2', files: { 2: right } } },
  });
  server.files['/bundles/app/2'] = page('wrong');
  const refused = await updater.download([offer('app', '2', page('wrong'))]);
  assert.deepEqual(verdicts(refused), ['core.integrity_verify_failed']);
  assert.deepEqual(files('app'), ['2.kvl']);
  assert.equal(await served(source, 'app'), 'right');

  // Where the manifest records no integrity string, the file must still be a bundle.
  const unvouched = await updating(t, { remote: { app: { current: '2', files: { 2: right }, data: { 2: {} } } } });
  unvouched.server.files['/bundles/app/2'] = 'not a bundle';
  assert.deepEqual(verdicts(await unvouched.updater.download([{ name: 'app', version: '2' }])), [
    'core.invalid_magic_num',
  ]);
  assert.equal(await served(unvouched.restart().source, 'app'), 'right');

  writeFile(path.join(config.remoteDir, 'app', '2.kvl'), 'damaged');
  server.files['/bundles/app/2'] = right;
  assert.deepEqual(verdicts(await updater.download([{ name: 'app', version: '2' }])), ['downloaded']);
  assert.equal(await served(source, 'app'), 'right');
  assert.deepEqual(saved('app'), { current: '2' });

  // Another process or source may have made the version current since this one read the manifest.
  const stale = await updating(t, { remote: { app: { current: '1', staged: '2', files: { 2: right } } } });
  assert.equal((await stale.source.getVersion('app')).version, '1');
  const installer = stale.restart();
  assert.deepEqual(verdicts(await installer.updater.install([{ name: 'app' }])), ['installed']);
  stale.server.files['/bundles/app/2'] = page('wrong');
  const late = await stale.updater.download([offer('app', '2', page('wrong'))]);
  assert.deepEqual(verdicts(late), ['core.integrity_verify_failed']);
  assert.equal(await served(installer.source, 'app'), 'right');
});

test('a file that a download replaces is not read with its old index', async (t) => {
  const off = { integrity: { policy: 'off' } };
  const { updater, server, source } = await updating(t, { remote: { app: { current: '2' } }, options: off }, off);
  await served(source, 'app');
  server.files['/bundles/app/2'] = pack({ '/a.js': 'shifts the page', '/index.html': 'replaced' });
  await updater.download([{ name: 'app', version: '2' }]);
  assert.equal(await served(source, 'app'), 'replaced');
});

test('an update file cannot take the place of a manifest or of a bundle file, by its name alone', async (t) => {
  const { source, config, root } = folders(t, {
    builtin: { app: { current: '1' } },
    remote: { app: { current: '2' } },
  });
  const remote = new korvel.Remote({ baseUrl: 'http://127.0.0.1:1' });
  const before = readTree(root);
  const { builtinDir, remoteDir } = config;
  for (const file of [
    path.join(remoteDir, 'manifest.json'),
    path.relative('.', path.join(builtinDir, 'manifest.json')),
    `${remoteDir}/./app/../manifest.json`,
    path.join(remoteDir, 'app', '2.kvl'),
    `${builtinDir}//app/1.kvl`,
    path.join(remoteDir, 'help', '3.kvl'),
  ]) {
    assert.throws(() => new korvel.Updater(source, remote, file), korvelError('core.invalid_filepath'), file);
  }
  const custom = new korvel.Source({ ...config, remoteManifestFilepath: '/tmp/../state.json' });
  assert.throws(() => new korvel.Updater(custom, remote, '/state.json'), {
    message: 'invalid filepath: "/state.json"',
  });

  for (const file of [
    path.join(remoteDir, 'update.json'),
    path.join(remoteDir, 'app.kvl'),
    path.join(remoteDir, 'app', '2.kvl.json'),
    path.join(remoteDir, 'app', 'old', '1.kvl'),
    path.join(remoteDir, 'app', 'con.kvl'),
    path.join(root, 'app', '1.kvl'),
  ]) {
    assert.ok(new korvel.Updater(source, remote, file), file);
  }
  assert.deepEqual(readTree(root), before);
});

test('an update file cannot take the place of a manifest or of a bundle file through a link either', async (t) => {
  const { source, config, root } = folders(t, {
    builtin: { app: { current: '1' } },
    remote: { app: { current: '2' } },
  });
  const remote = new korvel.Remote({ baseUrl: 'http://127.0.0.1:1' });
  const at = (...parts) => path.join(root, ...parts);
  fs.symlinkSync(config.remoteDir, at('downloaded'));
  fs.symlinkSync(config.builtinDir, at('shipped'));
  fs.symlinkSync(path.join(config.remoteDir, 'app'), at('versions'));
  fs.symlinkSync(path.join(config.remoteDir, 'manifest.json'), at('update.json'));
  const before = readTree(root);
  for (const file of [
    at('downloaded', 'manifest.json'),
    at('downloaded', 'app', '2.kvl'),
    at('versions', '2.kvl'),
    at('shipped', 'manifest.json'),
    at('shipped', 'app', '1.kvl'),
    // A version that is not there yet, in a bundle's folder that is not there yet.
    at('downloaded', 'help', '3.kvl'),
    at('update.json'),
  ]) {
    assert.throws(() => new korvel.Updater(source, remote, file), korvelError('core.invalid_filepath'), file);
  }
  for (const file of [at('downloaded', 'update.json'), at('versions', '2.kvl.json'), at('shipped', 'app', 'x.json')]) {
    assert.ok(new korvel.Updater(source, remote, file), file);
  }
  assert.deepEqual(readTree(root), before);
});

test('a bundle cannot take the place of the manifest, of the update file or of a temporary file', async (t) => {
  const { source, server, config, restart } = await updating(t, { builtin: { app: { current: '1' } } });
  const updateFile = path.join(config.remoteDir, 'update.json');
  const updater = new korvel.Updater(source, new korvel.Remote({ baseUrl: server.url }), updateFile);
  const names = ['manifest.json', 'manifest.json.0.tmp', 'update.json', 'update.json.0.tmp'];
  const results = await updater.download(names.map((name) => offer(name, '1'))).catch(() => []);
  assert.deepEqual(
    verdicts(results),
    names.map(() => 'core.invalid_filepath'),
  );
  // Also when the update file is named from the working folder.
  const relative = new korvel.Updater(
    source,
    new korvel.Remote({ baseUrl: server.url }),
    path.relative('.', updateFile),
  );
  assert.deepEqual(verdicts(await relative.download([offer('update.json', '1')])), ['core.invalid_filepath']);
  assert.equal(await served(restart().source, 'app'), 'builtin app 1');
  assert.deepEqual(await check({ server, updater }, tagged(update('2'))), update('2'));
  assert.equal(stored(updateFile).update.id, '2');
});

test('a manifest that cannot be read is never replaced, nor is a file that it may name', async (t) => {
  const { updater, manifestPath, config } = await updating(t, { remote: { app: { current: '2' } } });
  writeFile(manifestPath, '{');
  const before = readTree(config.remoteDir);

  const [{ result }] = await updater.install([{ name: 'app' }]);
  assert.equal(result.type, 'error');
  assert.deepEqual(verdicts(await updater.download([offer('app', '2')])), [result.code]);
  await assert.rejects(updater.download([offer('app', '3')]), korvelError(result.code));
  assert.deepEqual(readTree(config.remoteDir), { ...before, 'app/3.kvl': published('app', '3') });
});

test('a manifest that cannot be saved fails the whole call, which can be made again', async (t) => {
  const { updater, source, manifestPath, files } = await updating(t, {
    remote: { app: { previous: '1', current: '2', staged: '3' } },
  });
  await served(source, 'app');
  const unblock = block(manifestPath);
  await assert.rejects(updater.install([{ name: 'app' }]), korvelError('core.io'));
  await assert.rejects(updater.rollback([{ name: 'app' }]), korvelError('core.io'));
  await assert.rejects(updater.download([offer('app', '4')]), korvelError('core.io'));
  assert.equal(await served(source, 'app'), 'remote app 2');
  assert.deepEqual(files('app'), ['1.kvl', '2.kvl', '3.kvl', '4.kvl']);

  unblock();
  await updater.install([{ name: 'app' }]);
  assert.equal(await served(source, 'app'), 'remote app 3');
});

for (const { method, role, switched, after } of [
  { method: 'install', role: 'staged', switched: 'installed', after: { current: '2', previous: '1' } },
  { method: 'rollback', role: 'previous', switched: 'rolled_back', after: { current: '2' } },
]) {
  test(`${method} gives each target its result, and changes only those that pass`, async (t) => {
    const ready = { current: '1', [role]: '2', orphans: ['0'] };
    const { updater, source, config, saved, files } = await updating(t, {
      remote: {
        implied: ready,
        named: ready,
        other: ready,
        idle: { current: '1' },
        lost: ready,
        altered: { ...ready, data: { 2: { integrity: integrityOf('something else') } } },
        blocked: ready,
      },
    });
    fs.rmSync(path.join(config.remoteDir, 'lost', '2.kvl'));
    block(path.join(config.remoteDir, 'blocked', '2.kvl'));
    await served(source, 'implied');

    const results = await updater[method]([
      { name: 'implied' },
      { name: 'named', version: '2' },
      { name: 'other', version: '3' },
      ...['unknown', 'idle', 'lost', 'altered', 'blocked'].map((name) => ({ name })),
    ]);
    const { message } = results.at(-1).result;
    assert.match(message, /^io error: /);
    assert.deepEqual(results, [
      { name: 'implied', [`${method}Version`]: '2', result: { type: switched } },
      { name: 'named', targetVersion: '2', [`${method}Version`]: '2', result: { type: switched } },
      { name: 'other', targetVersion: '3', result: { type: `${role}_version_not_matched` } },
      ...['unknown', 'idle', 'lost'].map((name) => ({ name, result: { type: `${role}_bundle_not_exists` } })),
      { name: 'altered', result: { type: 'verify_failed' } },
      { name: 'blocked', result: { type: 'error', code: 'core.io', message } },
    ]);

    assert.equal(await served(source, 'implied'), 'remote implied 2');
    assert.deepEqual(['implied', 'named'].map(saved), [after, after]);
    assert.deepEqual(files('implied'), after.previous ? ['1.kvl', '2.kvl'] : ['2.kvl']);
    assert.deepEqual(['other', 'lost', 'altered', 'blocked'].map(saved), Array(4).fill(ready));
  });
}

test("a file is verified by the updater's own policy, whatever the source's options", async (t) => {
  const sound = page('sound');
  const staged = (file, integrity) => ({ staged: '2', files: { 2: file }, data: { 2: { integrity } } });
  const remote = {
    matching: staged(sound, integrityOf(sound)),
    unstated: staged(sound),
    differing: staged(flip(sound, -1), integrityOf(sound)),
    malformed: staged(sound, 'md5:AAAA'),
    empty: staged(Buffer.alloc(0)),
    header: staged(flip(sound, 16)),
    index: staged(flip(sound, sound.indexOf('index.html'))),
  };
  const unchecked = { checksum: { verify: false } };
  const options = { headerRead: unchecked, indexRead: unchecked, integrity: { policy: 'off' } };

  for (const [policy, passing] of [
    ['strict', ['matching']],
    [undefined, ['matching', 'unstated']],
    ['off', ['matching', 'unstated', 'differing', 'malformed']],
  ]) {
    const { updater } = await updating(t, { remote, options }, { integrity: { policy } });
    const names = Object.keys(remote);
    assert.deepEqual(
      verdicts(await updater.install(names.map((name) => ({ name })))),
      names.map((name) => (passing.includes(name) ? 'installed' : 'verify_failed')),
    );
  }
});

test('each step of an update may be taken by another process', async (t) => {
  const { config, server, updateFile, files } = await updating(t, {
    builtin: { app: { current: '1' } },
    remote: { app: { current: '2' } },
  });
  async function takeStep(korvel, config, baseUrl, updateFile, step) {
    const source = new korvel.Source(config);
    const updater = new korvel.Updater(source, new korvel.Remote({ baseUrl }), updateFile);
    const before = await (await source.load('app')).getData('/index.html');
    const update = await updater.getUpdate();
    if (step !== 'check') await updater[step](step === 'download' ? update.bundles : [{ name: 'app' }]);
    console.log(`${before}, offered ${update?.id}`);
  }
  const restartAnd = (step) => runChild(takeStep, { args: [config, server.url, updateFile, step] });

  server.answer = tagged(update('3'));
  assert.equal(await restartAnd('check'), 'remote app 2, offered 3');
  server.answer = { status: 304 };
  assert.equal(await restartAnd('download'), 'remote app 2, offered 3');
  assert.equal(await restartAnd('install'), 'remote app 2, offered 3');
  assert.equal(await restartAnd('rollback'), 'server app 3, offered undefined');
  assert.equal(await restartAnd('check'), 'remote app 2, offered 3');
  assert.deepEqual(files('app'), ['2.kvl']);
});

test('an edit by another process or source is neither undone nor served past', async (t) => {
  async function installEach(korvel, config, baseUrl, updateFile, offers) {
    const updater = new korvel.Updater(new korvel.Source(config), new korvel.Remote({ baseUrl }), updateFile);
    for (const offer of offers) {
      const results = [...(await updater.download([offer])), ...(await updater.install([{ name: offer.name }]))];
      if (results.some(({ result }) => result.type === 'error')) throw new Error(JSON.stringify(results));
    }
  }
  for (const [where, inOtherProcess] of [
    ['another process', true],
    ['another source of this process', false],
  ]) {
    await t.test(where, async (t) => {
      const { config, server, updateFile, saved, files, restart } = await updating(t, {
        builtin: { app: { current: '0' } },
      });
      const { source, updater } = restart();
      const install = async (...versions) => {
        const offers = versions.map((version) => offer('app', version));
        if (inOtherProcess) await runChild(installEach, { args: [config, server.url, updateFile, offers] });
        else await installEach(korvel, config, server.url, updateFile, offers);
      };
      const page = async (protocol) => String((await protocol.handle('get', 'app://app/')).body);

      await install('1', '2');
      const serving = new korvel.BundleProtocol(new korvel.Source(config));
      assert.equal(await page(serving), 'server app 2');
      const looking = new korvel.Source(config);
      assert.equal((await looking.getVersion('app')).version, '2');
      assert.equal((await source.getVersion('app')).version, '2');
      const loading = new korvel.Source(config);
      const loaded = await loading.load('app');

      await install('3', '4');
      assert.deepEqual(files('app'), ['3.kvl', '4.kvl']);
      writeFile(source.getRemoteBundleFilepath('help', '1'), published('help', '1'));
      await source.stageRemoteBundle('help', { version: '1' });
      assert.deepEqual(saved('app'), { current: '4', previous: '3' });
      assert.deepEqual(saved('help'), { staged: '1' });

      // One that served the version that is gone, and one that has only read the manifest.
      assert.equal(await page(serving), 'server app 4');
      assert.equal(await served(looking, 'app'), 'server app 4');
      // A load from the cache looks at no file; once a read of it has found the file gone, the next load looks again.
      await assert.rejects(loaded.getData('/index.html'), korvelError('core.bundle_not_found'));
      assert.equal(await served(loading, 'app'), 'server app 4');
      assert.equal(await served(restart().source, 'app'), 'server app 4');
      assert.deepEqual(verdicts(await updater.install([{ name: 'help' }])), ['installed']);

      // A rollback, like an install, takes its version from the manifest as it is now.
      await install('5');
      assert.deepEqual(await updater.rollback([{ name: 'app' }]), [
        { name: 'app', rollbackVersion: '4', result: { type: 'rolled_back' } },
      ]);
      assert.deepEqual(saved('app'), { current: '4' });
      assert.deepEqual(files('app'), ['4.kvl']);
    });
  }
});

test('a process that only serves follows a version that another published again with other bytes', async (t) => {
  const { config, server, updateFile } = await updating(t, { remote: { app: { previous: '1', current: '2' } } });
  async function republish(korvel, config, baseUrl, updateFile, offer) {
    const updater = new korvel.Updater(new korvel.Source(config), new korvel.Remote({ baseUrl }), updateFile);
    const rolledBack = await updater.rollback([{ name: 'app' }]);
    const downloaded = await updater.download([offer]);
    const installed = await updater.install([{ name: 'app' }]);
    console.log([...rolledBack, ...downloaded, ...installed].map(({ result }) => result.type).join(' '));
  }
  const serving = new korvel.Source(config);
  const protocol = new korvel.BundleProtocol(serving);
  const page = async () => String((await protocol.handle('get', 'app://app/')).body);
  assert.equal(await page(), 'remote app 2');
  const loading = new korvel.Source(config);
  assert.equal(await served(loading, 'app'), 'remote app 2');

  // The server's file of version 2 is not the one in the folder, and has an integrity string of its own.
  const told = await runChild(republish, { args: [config, server.url, updateFile, offer('app', '2')] });
  assert.equal(told, 'rolled_back downloaded installed');
  for (let request = 0; request < 10; request++) assert.equal(await page(), 'server app 2');
  assert.equal(await served(serving, 'app'), 'server app 2');
  assert.equal(await served(new korvel.Source(config), 'app'), 'server app 2');
  // A descriptor loaded before knows only the old file: its read fails, and the next load gives the new one.
  const tries = [await served(loading, 'app').catch(({ code }) => code), await served(loading, 'app')];
  assert.deepEqual(tries, ['core.integrity_verify_failed', 'server app 2']);
});

test('a prune while a download is under way never deletes a file that the download puts in place', async (t) => {
  async function pruneApp(korvel, config) {
    console.log(JSON.stringify(await new korvel.Source(config).pruneRemoteBundle('app')));
  }
  for (const [where, prune] of [
    ['the same source', ({ source }) => source.pruneRemoteBundle('app')],
    ['another source', ({ config }) => new korvel.Source(config).pruneRemoteBundle('app')],
    ['another process', async ({ config }) => JSON.parse(await runChild(pruneApp, { args: [config] }))],
  ]) {
    await t.test(where, async (t) => {
      // Version 2 was staged once, then passed over for 3.
      const fixture = await updating(t, { remote: { app: { current: '3', orphans: ['2'] } } });
      const { server, updater, files, saved } = fixture;
      const asked = hold(server, '/bundles/slow/1');
      const downloading = updater.download([offer('app', '2'), offer('slow', '1')]);
      const slow = await asked;
      // Long enough for version 2 to have come whole.
      await sleep(100);
      assert.deepEqual((await prune(fixture)).prunedVersions, ['2']);
      slow.end(published('slow', '1'));

      assert.deepEqual(verdicts(await downloading), ['downloaded', 'downloaded']);
      assert.deepEqual([saved('app'), files('app')], [{ current: '3', staged: '2' }, ['2.kvl', '3.kvl']]);
      const [{ result }] = await updater.install([{ name: 'app' }]);
      assert.equal(result.type, 'installed');
      assert.equal(await served(fixture.restart().source, 'app'), 'server app 2');
    });
  }
});

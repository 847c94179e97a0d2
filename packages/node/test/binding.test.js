'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { pathToFileURL } = require('node:url');
const {
  korvel,
  packagePath,
  tempFolder,
  writeFile,
  pack,
  inChild,
  runChild,
  UNSETTLED_AT_WORKER_END,
  runTool,
  statusError,
} = require('./support.js');

const { BundleBuilder, Cancellation } = korvel;

const words = (text) => text.trim().split(/\s+/);

const CLASSES = {
  Cancellation: 'cancel isCancelled',
  Index: 'containsPath entries getEntry',
  Bundle: 'descriptor getData getDataChecksum',
  Header: 'indexEndOffset indexSize version',
  BundleBuilder: 'build containsEntry entryPaths insertEntry removeEntry version',
  BundleDescriptor: 'asyncGetData asyncGetDataChecksum getData getDataChecksum header index',
  Remote: 'download getUpdate',
  Source: `fetchBuiltinBundle fetchBundle fetchDescriptor fetchRemoteBundle getBuiltinBundleFilepath
    getBuiltinVersionData getRemoteBundleFilepath getRemotePreviousVersion getRemoteStagedVersion getRemoteVersionData
    getVersion listBuiltinBundles listBundles listRemoteBundles load pruneRemoteBundle pruneRemoteBundles
    removeRemoteBundle removeRemoteBundles resolveFilepath stageRemoteBundle stageRemoteBundles unload
    updateRemoteVersion updateRemoteVersions`,
  LoadedDescriptor: 'descriptor getData getDataChecksum',
  Updater: 'download getUpdate install rollback',
  ProxyProtocol: 'handle',
  BundleProtocol: 'handle',
  Integrity: 'serialize validate value',
};

const pascalCase = (text) => text.replace(/(?:^|[._])(.)/g, (_, letter) => letter.toUpperCase());
const enumeration = (values) => Object.fromEntries(words(values).map((value) => [pascalCase(value), value]));

const CORE_CODES = words(`io compress decompress encode decode http http_invalid_uri cancelled timeout
  invalid_magic_num invalid_version invalid_header_checksum invalid_index_checksum checksum_mismatch bundle_not_found
  invalid_filepath json cannot_resolve_proxy_server http_client remote_http bad_remote_response invalid_remote_config
  invalid_updater_config invalid_integrity integrity_required integrity_verify_failed invalid_signature
  invalid_signature_key expect_signature_not_found signature_verify_failed generic`).map((name) => `core.${name}`);

const OTHER_EXPORTS = {
  HttpMethod: enumeration('get head options post put patch delete trace connect'),
  ErrorCode: enumeration(`${CORE_CODES.join(' ')} invalid_header_name invalid_header_value invalid_signature_key napi`),
  readBundle: Function,
  writeBundle: Function,
  readBundleFromBuffer: Function,
  writeBundleIntoBuffer: Function,
  EXTENSION: 'kvl',
  MIME_TYPE: 'application/korvel',
  RUNTIME_VERSION: 1,
  UPDATE_PROTOCOL_VERSION: '1',
  SourceKind: enumeration('builtin remote'),
  ManifestVersion: { V1: 1 },
  ManifestStageResultKind: enumeration('staged in_use'),
  ManifestBundleItemStatus: enumeration('current previous staged orphan'),
  ManifestRemoveResultKind: enumeration('removed not_exists version_not_exists in_use'),
  SourceIntegrityCheckMode: enumeration('all only_remote'),
  ManifestSetCurrentVersionResultKind: enumeration('settled not_exists version_not_exists'),
  Version: enumeration('v1'),
  HostnameSegment: enumeration('first full strip_suffix'),
  UriPathResolver: enumeration('exact directory_index html_extension'),
  IntegrityPolicy: enumeration('strict optional off'),
  parseIntegrity: Function,
  computeIntegrity: Function,
  IntegrityAlgorithm: enumeration('sha256 sha384 sha512'),
  SignatureAlgorithm: {
    RsaPkcs1V1_5Sha256: 'rsa-pkcs1-v1_5-sha256',
    RsaPssSha256: 'rsa-pss-sha256',
    EcdsaSecp256r1: 'ecdsa-secp256r1',
    EcdsaSecp384r1: 'ecdsa-secp384r1',
    Ed25519: 'ed25519',
  },
  SignatureKeyFormat: enumeration('spki_der spki_pem pkcs1_der pkcs1_pem sec1 raw'),
};

/** A bundle file whose entry "large" is long enough to be handed over without a copy. */
function sampleFile(t) {
  return writeFile(path.join(tempFolder(t), 'app.kvl'), pack({ small: 'text', large: Buffer.alloc(200_000, 'large') }));
}

/** A file that blocks whoever opens it, until its other end is opened too. */
function namedPipe(t) {
  const pipe = path.join(tempFolder(t), 'pipe');
  runTool('mkfifo', pipe);
  return pipe;
}

test('the exports and their members, in order', () => {
  assert.deepEqual(Reflect.ownKeys(korvel), [...Object.keys(CLASSES), ...Object.keys(OTHER_EXPORTS)]);
  for (const [name, expected] of Object.entries(OTHER_EXPORTS)) {
    if (expected === Function) assert.equal(korvel[name].name, name);
    else assert.equal(JSON.stringify(korvel[name]), JSON.stringify(expected));
  }
  for (const [name, members] of Object.entries(CLASSES)) {
    const { prototype } = korvel[name];
    assert.equal(korvel[name].name, name);
    assert.deepEqual(Object.keys(prototype), words(members));
    for (const member of words(members)) {
      const { value, get, set, writable, configurable } = Object.getOwnPropertyDescriptor(prototype, member);
      const isGetter = name === 'BundleBuilder' && member === 'version';
      assert.ok(configurable && (isGetter ? get && !set : writable && value.name === member), `${name}.${member}`);
    }
  }
});

test('the ES module has the same exports', async () => {
  const { default: whole, ...named } = await import(pathToFileURL(path.join(packagePath, 'index.mjs')));
  assert.equal(whole, korvel);
  assert.deepEqual(named, { ...korvel });
});

test('every member refuses a `this` that is not of its class', () => {
  const ours = [new Cancellation(), new BundleBuilder().build()];
  for (const [name, members] of Object.entries(CLASSES)) {
    const { prototype } = korvel[name];
    const others = ours.filter((object) => !(object instanceof korvel[name]));
    const error = statusError('InvalidArg', `Failed to unwrap exclusive reference of \`${name}\` type from napi value`);
    for (const member of words(members)) {
      const { value, get } = Object.getOwnPropertyDescriptor(prototype, member);
      for (const self of [undefined, 1, Object.create(prototype), Object.create(ours[0]), ...others]) {
        assert.throws(() => (value ?? get).call(self), error, `${name}.${member}`);
      }
    }
  }
});

test('some classes are made only by the add-on; the others need `new` and can be extended', () => {
  const bundle = new BundleBuilder().build();
  assert.ok(bundle instanceof korvel.Bundle && bundle.descriptor().index() instanceof korvel.Index);
  for (const name of words('Bundle Header Index BundleDescriptor LoadedDescriptor Integrity')) {
    assert.throws(
      () => new korvel[name](),
      (error) => error.message === 'Class contains no `constructor`, can not new it!' && !('code' in error),
    );
  }
  assert.throws(() => Cancellation.call(bundle), statusError('InvalidArg', /without `new`/));
  assert.equal(new (class extends BundleBuilder {})('v1').version, 'v1');
});

test('a cancellation stays cancelled, and touches no other', () => {
  const [cancelled, other] = [new Cancellation(), new Cancellation()];
  assert.deepEqual([cancelled.cancel(), cancelled.cancel()], [undefined, undefined]);
  assert.deepEqual([cancelled.isCancelled(), other.isCancelled()], [true, false]);
});

test('an argument that cannot be read is thrown at once, and says what and where', () => {
  const builder = new BundleBuilder();
  const bundle = builder.build();
  const data = Buffer.from('data');
  const NO_BUNDLE = 'Failed to recover `Bundle` type from napi value';
  const NO_BUFFER = 'Failed to get Buffer pointer and length';
  const NO_SEED = 'Expected an unsigned 32-bit number but got a string on ChecksumWriteOptions.seed';
  const checksum = { seed: '7' };

  const cases = [
    [() => korvel.readBundle(), 'StringExpected', 'Expected a string but got undefined'],
    [() => bundle.descriptor().asyncGetData('file', null), 'StringExpected', 'Expected a string but got null'],
    [() => korvel.writeBundle(1, 2), 'InvalidArg', NO_BUNDLE],
    [() => korvel.writeBundle(undefined, 'file'), 'InvalidArg', NO_BUNDLE],
    [() => korvel.writeBundle(bundle.descriptor(), 'file'), 'InvalidArg', NO_BUNDLE],
    [() => korvel.writeBundleIntoBuffer(new Proxy(bundle, {})), 'InvalidArg', NO_BUNDLE],
    [() => korvel.readBundleFromBuffer(new ArrayBuffer(8)), 'InvalidArg', NO_BUFFER],
    [() => builder.insertEntry('a', 'text'), 'InvalidArg', NO_BUFFER],
    [() => builder.insertEntry('a', data, false), 'StringExpected', 'Expected a string but got a boolean'],
    [() => builder.insertEntry('a', data, null, 'text'), 'ObjectExpected', 'Expected an object but got a string'],
    [() => builder.insertEntry('a', data, null, { a: null }), 'StringExpected', 'Expected a string but got null'],
    [() => new BundleBuilder('V1'), 'InvalidArg', 'value `V1` does not match any variant of enum `Version`'],
    [
      () => new BundleBuilder(1),
      'StringExpected',
      'Failed to convert napi value into enum `Version`. StringExpected, Expected a string but got a number',
    ],
    [
      () => builder.build({ dataChecksum: checksum }),
      'NumberExpected',
      `${NO_SEED} on BundleBuilderOptions.dataChecksum`,
    ],
    [
      () => builder.build({ index: { checksum }, header: { checksum } }),
      'NumberExpected',
      `${NO_SEED} on HeaderWriterOptions.checksum on BundleBuilderOptions.header`,
    ],
  ];
  for (const [call, code, message] of cases) assert.throws(call, statusError(code, message), `${call}`);
  assert.deepEqual(builder.entryPaths(), []);
});

test('a map has the enumerable properties that are not undefined', () => {
  const headers = Object.assign(Object.create({ inherited: 'a' }), { 1: 'b', unset: undefined, [Symbol()]: 'c' });
  Object.defineProperty(headers, 'hidden', { value: 'd' });
  const bundle = korvel.readBundleFromBuffer(pack({ a: ['', null, headers] }));
  assert.deepEqual(bundle.descriptor().index().getEntry('a').headers, { inherited: 'a', 1: 'b' });
});

test("an exception raised while an argument is read wins over the add-on's own", () => {
  const builder = new BundleBuilder();
  const raise = () => {
    throw 'not even an Error';
  };
  const isRaised = (thrown) => thrown === 'not even an Error';
  assert.throws(() => builder.build(new Proxy({}, { get: raise })), isRaised);
  assert.throws(() => builder.insertEntry('a', Buffer.of(), null, new Proxy({}, { ownKeys: raise })), isRaised);
  assert.throws(() => builder.build({ header: null }), TypeError);
});

test('an error is a real Error whose only enumerable property is its code', async () => {
  const failures = [
    () => korvel.readBundle(),
    () => korvel.readBundle(''),
    () => korvel.readBundleFromBuffer(Buffer.of()),
    () => korvel.parseIntegrity(''),
  ];
  for (const fail of failures) {
    const error = await (async () => fail())().catch((reason) => reason);
    assert.ok(error instanceof Error);
    assert.deepEqual(Object.keys(error), ['code']);
  }
});

test('thousands of calls at once each get their own outcome, and leave no file open', async (t) => {
  const names = Array.from({ length: 3000 }, (_, i) => `${i}`);
  const bytes = pack(Object.fromEntries(names.map((name) => [name, name])));
  const file = writeFile(path.join(tempFolder(t), 'app.kvl'), bytes);
  const descriptor = korvel.readBundleFromBuffer(bytes).descriptor();
  const openFiles = () => fs.readdirSync('/proc/self/fd').length;

  const before = openFiles();
  const read = (name) => descriptor.asyncGetData(name % 3 ? file : '/dev/null', name).then(String, () => 'failed');
  assert.deepEqual(
    await Promise.all(names.map(read)),
    names.map((name) => (name % 3 ? name : 'failed')),
  );
  assert.equal(openFiles(), before);
});

test('Buffers and tasks outlive the objects they came from, and views keep theirs alive', async (t) => {
  const main = async (korvel, file, pipe) => {
    const assert = require('node:assert/strict');
    const fs = require('node:fs');
    const bytes = fs.readFileSync(file);
    let collected = 0;
    const registry = new FinalizationRegistry(() => collected++);
    const watched = (object) => (registry.register(object), object);
    const bundle = () => watched(korvel.readBundleFromBuffer(bytes));

    const [index, header, data, writing] = (() => [
      watched(bundle().descriptor()).index(),
      watched(bundle().descriptor()).header(),
      bundle().getData('large'),
      korvel.writeBundle(bundle(), pipe),
    ])();
    while (collected < 2) {
      gc();
      await new Promise((resolve) => setTimeout(resolve, 1));
    }
    // Takes over whatever memory was freed.
    for (let i = 0; i < 100; i++) new korvel.BundleBuilder().insertEntry('x', Buffer.alloc(200_000, i));

    assert.equal(index.getEntry('small').contentLength, 4);
    assert.equal(header.indexSize(), bytes.readUInt32BE(9));
    assert.ok(data.equals(Buffer.alloc(200_000, 'large')));
    assert.deepEqual(fs.readFileSync(pipe), bytes);
    console.log((await writing) === BigInt(bytes.length));
  };
  assert.equal(await runChild(main, { args: [sampleFile(t), namedPipe(t)], flags: ['--expose-gc'] }), 'true');
});

test('a view keeps the object that it reads alive until it is collected itself', async (t) => {
  const main = async (korvel, file) => {
    const bytes = require('node:fs').readFileSync(file);
    const collect = async () => {
      for (let round = 0; round < 5; round++) {
        gc();
        await new Promise((resolve) => setTimeout(resolve, 1));
      }
    };
    const views = {
      descriptor: (bundle) => bundle.descriptor(),
      index: (bundle) => bundle.descriptor().index(),
      header: (bundle) => bundle.descriptor().header(),
    };
    for (const [name, make] of Object.entries(views)) {
      let view;
      const owner = (() => {
        const bundle = korvel.readBundleFromBuffer(bytes);
        view = make(bundle);
        return new WeakRef(bundle);
      })();
      await collect();
      const whileHeld = owner.deref() !== undefined;
      view = undefined;
      await collect();
      console.log(name, whileHeld, owner.deref() !== undefined);
    }
    // A view that its owner holds, in a property or in a WeakMap keyed by the owner, goes with it.
    const cache = new WeakMap();
    const held = (() => {
      const [inProperty, inWeakMap] = [korvel.readBundleFromBuffer(bytes), korvel.readBundleFromBuffer(bytes)];
      inProperty.view = inProperty.descriptor().index();
      cache.set(inWeakMap, inWeakMap.descriptor());
      return [new WeakRef(inProperty), new WeakRef(inWeakMap)];
    })();
    await collect();
    console.log('held by the owner', ...held.map((owner) => owner.deref() !== undefined));
  };
  const printed = await runChild(main, { args: [sampleFile(t)], flags: ['--expose-gc'] });
  assert.equal(printed, 'descriptor true false\nindex true false\nheader true false\nheld by the owner false false');
});

test('a process stays for an unsettled Promise, and for nothing else', async (t) => {
  const main = (korvel, pipe) => {
    korvel.writeBundle(new korvel.BundleBuilder().build(), pipe).then((size) => console.log(`${size} bytes`));
    setTimeout(() => require('node:fs').readFileSync(pipe), 200).unref();
  };
  assert.equal(await runChild(main, { args: [namedPipe(t)] }), '22 bytes');
});

test('exit waits neither for tasks in flight nor for a thread that is blocked on a file', async (t) => {
  const main = async (korvel, file, pipe) => {
    korvel.writeBundle(new korvel.BundleBuilder().build(), pipe);
    const descriptor = (await korvel.readBundle(file)).descriptor();
    await Promise.race(Array.from({ length: 2000 }, () => descriptor.asyncGetData(file, 'large')));
    process.exit(7);
  };
  const { status, signal, stderr } = await inChild(main, { args: [sampleFile(t), namedPipe(t)] });
  assert.deepEqual({ status, signal }, { status: 7, signal: null }, stderr);
});

test('workers use the add-on side by side, and may end in any way with tasks in flight', async (t) => {
  const main = async (korvel, packagePath, file, pipe) => {
    const { Worker } = require('node:worker_threads');
    const work = async () => {
      const { parentPort, workerData } = require('node:worker_threads');
      const { packagePath, file, pipe, ending } = workerData;
      const korvel = require(packagePath);
      const bundle = await korvel.readBundle(file);
      if (!(bundle instanceof korvel.Bundle)) process.exit(9);
      if (ending === 'finish') return;

      korvel.writeBundle(bundle, pipe);
      const load = () => Promise.all([korvel.readBundle(file), bundle.descriptor().asyncGetData(file, 'large')]);
      const keepBusy = () => load().then(keepBusy);
      for (let i = 0; i < 50; i++) keepBusy();
      await load();
      if (ending === 'exit') process.exit(3);
      if (ending === 'throw') throw new Error('thrown');
      parentPort.postMessage('busy');
    };
    const run = (ending) => {
      const worker = new Worker(`(${work})()`, { eval: true, workerData: { packagePath, file, pipe, ending } });
      const errors = [];
      worker.on('message', () => worker.terminate()).on('error', (error) => errors.push(error.message));
      return new Promise((resolve) => worker.on('exit', (status) => resolve([status, ...errors].join(' '))));
    };

    const endings = new Set();
    for (let round = 0; round < 3; round++) {
      endings.add((await Promise.all(['finish', 'terminate', 'exit', 'throw'].map(run))).join(', '));
    }
    // Sets free the tasks of the workers that are gone: they find a reader, which is gone again when they write.
    const fs = require('node:fs');
    fs.closeSync(fs.openSync(pipe, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK));
    console.log(...endings, '|', `${(await korvel.readBundle(file)).getData('small')}`);
  };
  const options = { args: [packagePath, sampleFile(t), namedPipe(t)], env: UNSETTLED_AT_WORKER_END };
  assert.equal(await runChild(main, options), '0, 1, 3, 1 thrown | text');
});

test("a large entry is compressed on the threads of the add-on's pool, and no others", async (t) => {
  if (!fs.existsSync('/proc/self/task')) return t.skip('no /proc/self/task here');
  const { Worker } = require('node:worker_threads');
  // A watcher notes the threads that come while it is not told to stop. A thread of the pool names itself once it runs,
  // so one is told by its name a moment later; one that has ended by then was not the pool's.
  const watch = async () => {
    const { parentPort, workerData: stop } = require('node:worker_threads');
    const fs = require('node:fs');
    const name = (task) => {
      try {
        return fs.readFileSync(`/proc/self/task/${task}/comm`, 'latin1').trim();
      } catch {
        return 'ended';
      }
    };
    const before = new Set(fs.readdirSync('/proc/self/task'));
    const come = new Set();
    parentPort.postMessage('watching');
    while (Atomics.load(stop, 0) === 0) {
      for (const task of fs.readdirSync('/proc/self/task')) if (!before.has(task)) come.add(task);
    }
    const others = () => [...come].map(name).filter((name) => !name.startsWith('kvl-'));
    for (const end = Date.now() + 2000; others().some((name) => name !== 'ended') && Date.now() < end;) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    parentPort.postMessage(others());
  };
  const stop = new Int32Array(new SharedArrayBuffer(4));
  const watcher = new Worker(`(${watch})()`, { eval: true, workerData: stop });
  const message = () => new Promise((resolve) => watcher.once('message', resolve));
  await message();
  let seed = 1;
  const line = () => `${(seed = (seed * 48271) % 2147483647).toString(36)} is a word of the data\n`;
  new BundleBuilder().insertEntry('/large', Buffer.from(Array.from({ length: 600_000 }, line).join('')));
  Atomics.store(stop, 0, 1);
  assert.deepEqual(await message(), []);
});

test('the add-on needs only the C library and exports only its entry and its Node-API version', (t) => {
  const readelf = (option) => runTool('readelf', '--wide', option, path.join(packagePath, 'korvel.node'));
  const symbols = [...readelf('--dyn-syms').matchAll(/ (GLOBAL|WEAK|UNIQUE) +\w+ +(\w+) (\S+)/g)].map(
    ([, binding, section, name]) => ({ name, isWeak: binding === 'WEAK', isImport: section === 'UND' }),
  );
  if (symbols.some(({ name }) => /^__(a|t|ub)san_/.test(name))) return t.skip("it imports a sanitizer's runtime");
  const names = (filter) => symbols.filter(filter).map(({ name }) => name);

  assert.deepEqual(names(({ isImport }) => !isImport).sort(), [
    'napi_register_module_v1',
    'node_api_module_get_api_version_v1',
  ]);
  assert.deepEqual(
    names(({ isImport, name }) => isImport && name.startsWith('napi_')),
    [],
  );
  assert.deepEqual(
    names(({ isImport, isWeak, name }) => isImport && !isWeak && !name.includes('@GLIBC_')),
    [],
  );

  const dynamic = readelf('--dynamic');
  const needed = [...dynamic.matchAll(/\(NEEDED\).*\[(.+)\]/g)].map(([, name]) => name);
  assert.deepEqual(
    needed.filter((name) => !/^(libm\.so|ld-linux)/.test(name)),
    ['libc.so.6'],
  );
  // Or the last worker to end would unload the code under the runtime's threads.
  assert.match(dynamic, /NODELETE/);
});

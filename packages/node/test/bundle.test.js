'use strict';

const assert = require('node:assert/strict');
const { constants } = require('node:buffer');
const { createHash } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const {
  join,
  xxh32,
  checksummed,
  varint,
  string,
  sequence,
  block,
  literalBlock,
  indexEntry,
  index,
  header,
  fileOf,
  bundleFile,
} = require('./bundle-file.js');
const {
  korvel,
  tempFolder,
  writeFile,
  pack,
  flip,
  statusError,
  codedError,
  codedMessageError,
} = require('./support.js');

const { BundleBuilder, readBundle, readBundleFromBuffer, writeBundle, writeBundleIntoBuffer } = korvel;

const GIB = 2 ** 30;
const IS_32_BIT = ['arm', 'ia32'].includes(process.arch);

// A failure is its code, its text and, where that differs, its text in an asynchronous call.
const CUT_SHORT = ['core.io', 'io error: failed to fill whole buffer', 'io error: early eof'];
const UNDECODABLE = ['core.decode', 'decode error: fail to decode index'];
const MISMATCH = ['core.checksum_mismatch', 'checksum mismatch'];
const NO_MEMORY = ['core.io', /\(os error 12\)$/];
const undecompressable = (reason) => ['core.decompress', `decompress error: ${reason}`];

const thrown = ([code, text]) => codedError(code, text);
const rejection = ([code, text, asyncText = text]) => codedMessageError(code, asyncText);

const indexOf = (bytes) => readBundleFromBuffer(bytes).descriptor().index();

/** Bytes that do not compress, the same in every run. */
const noise = (length) => createHash('shake256', { outputLength: length }).update(`${length}`).digest();

function filesIn(folder) {
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const file = path.join(folder, entry.name);
    return entry.isDirectory() ? filesIn(file) : [file];
  });
}

/** Reading the entry "a" fails alike from memory and from the file. */
async function assertUnreadable(file, bytes, method, failure, name) {
  const bundle = readBundleFromBuffer(bytes);
  const descriptor = bundle.descriptor();
  writeFile(file, bytes);
  assert.throws(() => bundle[method]('a'), thrown(failure), name);
  assert.throws(() => descriptor[method](file, 'a'), thrown(failure), name);
  await assert.rejects(descriptor[method.replace('get', 'asyncGet')](file, 'a'), rejection(failure), name);
}

test('real folders are packed, written and read back byte for byte', async (t) => {
  // The small web app's files are too short to gain from compression, so it is only bounded.
  const webApp = { '/index.html': 'text/html', '/style.css': 'text/css', '/cup.svg': 'image/svg+xml' };
  const folders = [
    ['examples/web', { ...webApp, '/timer.js': 'text/javascript' }, 1.5],
    ['node_modules/prettier', { '/standalone.js': 'text/javascript' }, 0.4],
  ];
  for (const [relative, types, ratio] of folders) {
    const folder = path.join(__dirname, '../../..', relative);
    const originals = new Map(filesIn(folder).map((file) => [file.slice(folder.length), fs.readFileSync(file)]));
    const builder = new BundleBuilder();
    for (const [name, data] of originals) builder.insertEntry(name, data);
    const built = builder.build();

    const again = new BundleBuilder();
    for (const [name, data] of originals) again.insertEntry(name, data);
    assert.ok(writeBundleIntoBuffer(again.build()).equals(writeBundleIntoBuffer(built)), 'equal input, equal bytes');

    const file = path.join(tempFolder(t), 'app.kvl');
    const written = await writeBundle(built, file);
    assert.equal(written, BigInt(fs.statSync(file).size));
    assert.ok(
      written < [...originals.values()].reduce((sum, data) => sum + data.length, 0) * ratio,
      `at most ${ratio} times the size of its files`,
    );

    const bundle = await readBundle(file);
    assert.ok(writeBundleIntoBuffer(bundle).equals(fs.readFileSync(file)));
    const descriptor = bundle.descriptor();
    const entries = descriptor.index().entries();
    assert.deepEqual(Object.keys(entries).sort(), [...originals.keys()].sort());
    for (const [name, type] of Object.entries(types)) assert.equal(entries[name].contentType, type, name);

    const compare = async ([name, data]) => {
      assert.equal(entries[name].contentLength, data.length, name);
      const copies = [bundle.getData(name), descriptor.getData(file, name), await descriptor.asyncGetData(file, name)];
      for (const copy of copies) assert.ok(copy.equals(data), name);
    };
    await Promise.all([...originals].map(compare));
  }
});

test('the file has exactly the documented bytes', async (t) => {
  assert.equal(xxh32(Buffer.from('Nobody inspects the spammish repetition')), 0xe2293b2f);

  // In the order of their UTF-8 bytes, which for the last two is not that of their UTF-16 units. The lengths lie on
  // both sides of each change in a number's encoding.
  const lengths = { '': 0, a: 250, 'a/x': 251, b: 65535, '\uff5e': 65536, '\u{1f310}': 15 };
  const headers = [
    ['cache-control', 'max-age=1'],
    ['x-name', 'tab\tand é'],
  ];
  const entries = Object.entries(lengths).map(([name, length]) => ({
    path: name,
    block: literalBlock(noise(length)),
    contentType: `x/${name}`,
    contentLength: length,
    headers: name === 'b' ? headers : [],
  }));
  const builder = new BundleBuilder();
  for (const entry of [...entries].reverse()) {
    const given = Object.fromEntries(entry.headers.map(([name, value]) => [name.toUpperCase(), value]));
    builder.insertEntry(entry.path, noise(entry.contentLength), entry.contentType, given);
  }
  const bundle = builder.build();
  const expected = bundleFile(entries);
  assert.ok(writeBundleIntoBuffer(bundle).equals(expected));
  assert.deepEqual(pack({}), fileOf(Buffer.of(0)));

  const file = writeFile(path.join(tempFolder(t), 'app.kvl'), Buffer.alloc(2 * expected.length));
  assert.equal(await writeBundle(bundle, file), BigInt(expected.length));
  assert.ok(fs.readFileSync(file).equals(expected));

  const size = expected.readUInt32BE(9);
  for (const each of [bundle, await readBundle(file)]) {
    const descriptor = each.descriptor();
    const view = descriptor.header();
    assert.deepEqual([view.version(), view.indexSize(), view.indexEndOffset()], ['v1', size, BigInt(size + 21)]);
    assert.deepEqual(Object.entries(descriptor.index().getEntry('a')), [
      ['offset', 9],
      ['len', 256],
      ['isEmpty', false],
      ['contentType', 'x/a'],
      ['contentLength', 250],
      ['headers', {}],
    ]);
    assert.deepEqual(descriptor.index().getEntry('b').headers, Object.fromEntries(headers));
    assert.deepEqual(each.getData(''), Buffer.alloc(0));
    assert.deepEqual(
      [
        each.getDataChecksum('a'),
        descriptor.getDataChecksum(file, 'a'),
        await descriptor.asyncGetDataChecksum(file, 'a'),
      ],
      Array(3).fill(xxh32(entries[1].block)),
    );
  }
});

test('a path matches exactly, and one that is absent is no error', async (t) => {
  const bytes = pack({ 'a/b.js': 'text' });
  const file = writeFile(path.join(tempFolder(t), 'app.kvl'), bytes);
  const bundle = readBundleFromBuffer(bytes);
  const descriptor = bundle.descriptor();
  assert.equal(descriptor.index().containsPath('a/b.js'), true);
  for (const name of ['/a/b.js', 'A/b.js', 'a%2Fb.js', 'a/b.js\0', '']) {
    assert.equal(descriptor.index().containsPath(name), false);
    const results = [
      descriptor.index().getEntry(name),
      bundle.getData(name),
      bundle.getDataChecksum(name),
      descriptor.getData(file, name),
      descriptor.getDataChecksum(file, name),
      await descriptor.asyncGetData(file, name),
      await descriptor.asyncGetDataChecksum(file, name),
    ];
    assert.deepEqual(results, Array(7).fill(null));
  }
});

test('a builder stays open, and a bundle shares nothing with what it was made from', () => {
  const builder = new BundleBuilder();
  const data = Buffer.from('new');
  assert.equal(builder.insertEntry('a', Buffer.from('old'), 'x/old', { old: '1' }), false);
  assert.equal(builder.insertEntry('a', data, 'x/new'), true);
  data.fill(0);
  const first = builder.build();

  builder.insertEntry('b', data);
  assert.deepEqual(builder.entryPaths().sort(), ['a', 'b']);
  assert.deepEqual([builder.removeEntry('a'), builder.removeEntry('a')], [true, false]);
  assert.deepEqual([builder.containsEntry('a'), builder.containsEntry('b')], [false, true]);
  assert.deepEqual(Object.keys(builder.build().descriptor().index().entries()), ['b']);

  const bytes = writeBundleIntoBuffer(first);
  assert.deepEqual(bytes, pack({ a: ['new', 'x/new'] }));
  const read = readBundleFromBuffer(bytes);
  bytes.fill(0);
  read.getData('a').fill(0);
  assert.equal(read.getData('a').toString(), 'new');
});

test('only the data seed has an effect, and it holds until other options replace it', () => {
  const builder = new BundleBuilder();
  builder.insertEntry('a', Buffer.from('text'), '');
  const built = (options) => writeBundleIntoBuffer(builder.build(options));
  const seeded = (seed) => bundleFile([{ block: literalBlock('text'), contentLength: 4 }], seed);

  const checksum = { seed: 9 };
  assert.deepEqual(built({ header: { checksum }, index: { checksum }, dataChecksum: { seed: 7 } }), seeded(7));
  assert.throws(() => builder.build({ dataChecksum: { seed: '8' } }), { code: 'NumberExpected' });
  assert.deepEqual(built(), seeded(7));
  assert.deepEqual(built(null), seeded(7));
  assert.throws(() => builder.build().getData('a'), thrown(MISMATCH));
  assert.deepEqual(built({ dataChecksum: { seed: -1.5 } }), seeded(2 ** 32 - 1));
  assert.deepEqual(built({}), seeded(0));
});

test('a header that could not be sent is refused, and the entry stays as it was', () => {
  const builder = new BundleBuilder();
  const insert = (text, headers) => builder.insertEntry('a', Buffer.from(text), null, headers);
  insert('old', { 'X-Twice': 'same', 'x-twice': 'same' });
  for (const name of ['', 'a b', 'a:', 'é', 'a\0']) {
    assert.throws(() => insert('new', { [name]: '1' }), codedError('invalid_header_name', 'invalid HTTP header name'));
  }
  for (const value of ['a\r\nb: c', '\0', '\x7f']) {
    assert.throws(
      () => insert('new', { a: value }),
      codedError('invalid_header_value', 'failed to parse header value'),
    );
  }
  assert.deepEqual(writeBundleIntoBuffer(builder.build()), pack({ a: ['old', null, { 'x-twice': 'same' }] }));
});

test('keys that come from data become own properties', () => {
  const names = ['__proto__', 'a', 'a\0b', 'constructor'];
  const builder = new BundleBuilder();
  for (const name of names) builder.insertEntry(name, Buffer.from(name), null, { ['__proto__']: 'value' });
  const bundle = readBundleFromBuffer(writeBundleIntoBuffer(builder.build()));

  const entries = bundle.descriptor().index().entries();
  assert.deepEqual(Object.keys(entries).sort(), names);
  assert.equal(Object.getPrototypeOf(entries), Object.prototype);
  for (const name of names) {
    assert.deepEqual(Object.entries(entries[name].headers), [['__proto__', 'value']]);
    assert.equal(bundle.getData(name).toString(), name);
  }
});

test('a getter among the headers cannot pull memory away from an insertion', () => {
  const builder = new BundleBuilder();
  const data = Buffer.alloc(1 << 20, 'x');
  const withGetter = (action) => ({
    get name() {
      action();
      return 'value';
    },
  });

  builder.insertEntry('a', Buffer.from('old'));
  const reenter = () => builder.removeEntry('a') && builder.insertEntry('b', data);
  assert.equal(builder.insertEntry('a', data, null, withGetter(reenter)), false);
  assert.ok(builder.build().getData('a').equals(data));

  const detach = () => structuredClone(data.buffer, { transfer: [data.buffer] });
  assert.throws(() => builder.insertEntry('c', data, null, withGetter(detach)), statusError('InvalidArg', /detached/));
  assert.deepEqual(builder.entryPaths().sort(), ['a', 'b']);
});

test('an index that no builder writes is read, and written back in its plain form', () => {
  const headers = [
    ['X-A', '1'],
    ['x-b', Buffer.of(0x61, 0xff)],
    ['x-a', '3'],
  ];
  const longCount = [251, 0, 3];
  const entries = [{ path: 'b', headers }, { contentType: 'first' }, { contentType: 'last' }];
  const bundle = readBundleFromBuffer(fileOf(join(longCount, ...entries.map(indexEntry), 'left over'), 'any data'));

  const { a, b } = bundle.descriptor().index().entries();
  assert.deepEqual([a.contentType, a.isEmpty, b.headers], ['last', true, { 'x-a': '3', 'x-b': 'a\ufffd' }]);
  const plain = index({ contentType: 'last' }, { path: 'b', headers: [['x-a', '1'], headers[2], headers[1]] });
  assert.deepEqual(writeBundleIntoBuffer(bundle), fileOf(plain, 'any data'));
});

test('each fault of the header or the index has its own error', async (t) => {
  const file = path.join(tempFolder(t), 'app.kvl');
  const soundIndex = index({ path: 'name', offset: 300, headers: [['a', 'b']] });
  const sound = fileOf(soundIndex);
  const BAD_MAGIC = ['core.invalid_magic_num', 'invalid magic number'];
  const BAD_VERSION = ['core.invalid_version', 'invalid version format'];
  const BAD_HEADER = ['core.invalid_header_checksum', 'invalid header checksum'];
  const BAD_INDEX = ['core.invalid_index_checksum', 'invalid index checksum'];
  const withEntry = (entry) => fileOf(index(entry));
  const withoutHeaderCount = index({}).subarray(0, -1);
  const prefixes = (bytes) => Array.from(bytes, (_, length) => bytes.subarray(0, length));

  const cases = [
    ['magic', flip(sound, 7), BAD_MAGIC],
    ['magic, and nothing after it', Buffer.from('<!doctyp'), BAD_MAGIC],
    ['version under a sound checksum', join(header(1, { version: 2 }), checksummed(index())), BAD_VERSION],
    ['version, and nothing after it', flip(sound, 8).subarray(0, 9), BAD_VERSION],
    ['index size', flip(sound, 9), BAD_HEADER],
    ['header seed', join(header(1, { seed: 7 }), checksummed(index())), BAD_HEADER],
    ['an index that still decodes', flip(sound, 19), BAD_INDEX],
    ['index checksum', flip(sound, -1), BAD_INDEX],
    ['an index that no longer decodes', flip(sound, 18), UNDECODABLE],
    ['marker 254', fileOf(join([254], Buffer.alloc(16))), UNDECODABLE],
    ['marker 255', fileOf(join([255], Buffer.alloc(32))), UNDECODABLE],
    ['path', withEntry({ path: [0xed, 0xa0, 0x80] }), UNDECODABLE],
    ['content type', withEntry({ contentType: [0xc0, 0xaf] }), UNDECODABLE],
    ['header name', withEntry({ headers: [['a b', 'c']] }), UNDECODABLE],
    ['header value', withEntry({ headers: [['a', 'b\nc']] }), UNDECODABLE],
    ['the largest index size', join(header(2 ** 32 - 1), checksummed(index())), CUT_SHORT],
    ...[2 ** 32 - 1, 2 ** 32, 2n ** 64n - 1n].flatMap((claim) => [
      [`${claim} entries`, fileOf(join(varint(claim), indexEntry({}))), UNDECODABLE],
      [`${claim} headers`, fileOf(join(withoutHeaderCount, varint(claim), string('a'), string('b'))), UNDECODABLE],
      [`a path of ${claim} bytes`, fileOf(join([1], varint(claim), Buffer.alloc(5))), UNDECODABLE],
    ]),
    ...prefixes(sound).map((bytes) => [`the file's first ${bytes.length} bytes`, bytes, CUT_SHORT]),
    ...prefixes(soundIndex).map((bytes) => [`the index's first ${bytes.length} bytes`, fileOf(bytes), UNDECODABLE]),
  ];
  for (const [name, bytes, failure] of cases) {
    assert.throws(() => readBundleFromBuffer(bytes), thrown(failure), name);
    await assert.rejects(readBundle(writeFile(file, bytes)), rejection(failure), name);
  }
});

test('an entry with 100,000 headers is read and written', () => {
  const headers = Array.from({ length: 100_000 }, (_, i) => [`x-${i}`, '']);
  const bytes = fileOf(index({ headers }));
  assert.equal(Object.keys(indexOf(bytes).getEntry('a').headers).length, headers.length);
  assert.ok(writeBundleIntoBuffer(readBundleFromBuffer(bytes)).equals(bytes));
});

test('each fault of a block has its own error, once its entry is read', async (t) => {
  const file = path.join(tempFolder(t), 'app.kvl');
  const ENDS = undecompressable('expected another byte, found none');
  const TOO_LONG = undecompressable('the data is longer than its recorded size');
  const TOO_FAR = undecompressable('a match starts before the data');
  const end = sequence(noise(40));

  const cases = [
    ['no size', Buffer.of(1, 0, 0), ENDS],
    ['no token', block(0), ENDS],
    ['an unfinished length', block(999, [0xf0, 255]), ENDS],
    ['half an offset', block(999, sequence('a'), [1]), ENDS],
    ['a match at the end', block(999, sequence('a', { offset: 1, length: 4 })), ENDS],
    ['missing literals', block(999, end.subarray(0, -1)), undecompressable('literals run past the end of the block')],
    [
      'offset 0',
      block(999, sequence('a', { offset: 0, length: 4 }), end),
      undecompressable('a match has the offset 0'),
    ],
    ['a near offset', block(999, sequence('a', { offset: 2, length: 4 }), end), TOO_FAR],
    ['a far offset', block(999, sequence(noise(20), { offset: 21, length: 4 }), end), TOO_FAR],
    ['a literal too many', block(39, end), TOO_LONG],
    ['too long a match', block(100, sequence('a', { offset: 1, length: 100 }), sequence('')), TOO_LONG],
  ];
  for (const [name, stored, failure] of cases) {
    await assertUnreadable(file, bundleFile([{ block: stored }]), 'getData', failure, name);
  }

  const stored = literalBlock('text');
  const sound = bundleFile([{ path: 'b', block: stored }, { block: stored }]);
  for (let position = -(stored.length + 4); position < 0; position++) {
    await assertUnreadable(file, flip(sound, position), 'getData', MISMATCH, `byte ${position}`);
  }
  const damaged = readBundleFromBuffer(flip(sound, -1));
  assert.equal(damaged.getDataChecksum('a'), (xxh32(stored) ^ 1) >>> 0);
  assert.equal(damaged.getData('b').toString(), 'text');
});

test('an entry that points outside the file is an I/O error, whatever its numbers wrap to', async (t) => {
  const file = path.join(tempFolder(t), 'app.kvl');
  const stored = literalBlock('text');
  const len = BigInt(stored.length);
  const dataStart = BigInt(fileOf(index({ offset: 2n ** 63n, len })).length);
  const claims = [
    { offset: 1 },
    { offset: 2n ** 32n },
    { offset: 2n ** 63n - 1n },
    { offset: 2n ** 64n - dataStart },
    { offset: 2n ** 64n - len },
    { len: len + 1n },
    { len: 2n ** 32n + len },
    { len: 2n ** 62n },
    { len: 2n ** 64n - 4n },
    { len: 2n ** 64n - 1n },
  ];
  for (const claim of claims) {
    for (const method of ['getData', 'getDataChecksum']) {
      const name = `${method} with ${Object.entries(claim)}`;
      await assertUnreadable(file, bundleFile([{ block: stored, ...claim }]), method, CUT_SHORT, name);
    }
  }
});

test("a block's size is only a limit, and its matches may overlap and come last", () => {
  const read = (stored) => readBundleFromBuffer(bundleFile([{ block: stored }])).getData('a');
  assert.equal(read(block(2 ** 32 - 1, sequence('short'))).toString(), 'short');

  // On both sides of every length at which the decoder changes its way of copying.
  for (const offset of [1, 2, 7, 14, 15, 16, 17, 33]) {
    for (const length of [4, 16, 17, 18, 19, 32, 274, 100_000]) {
      for (const tail of [0, 13, 16, 40].map(noise)) {
        const expected = join(Buffer.alloc(offset + length, noise(offset)), tail);
        const stored = block(expected.length, sequence(noise(offset), { offset, length }), sequence(tail));
        assert.ok(read(stored).equals(expected), `offset ${offset}, length ${length}, then ${tail.length} literals`);
      }
    }
  }
});

test('an entry beyond 4 GiB is read, and its record shows the low 32 bits', async (t) => {
  const stored = literalBlock('far away');
  const offset = 4 * GIB + 5;
  const front = fileOf(
    index({ offset, len: stored.length, contentLength: 4 * GIB + 8 }, { path: 'vast', len: 4 * GIB }),
  );
  const file = writeFile(path.join(tempFolder(t), 'sparse.kvl'), front);
  fs.truncateSync(file, front.length + offset);
  fs.appendFileSync(file, checksummed(stored));

  const bundle = readBundleFromBuffer(front);
  const descriptor = bundle.descriptor();
  assert.equal(descriptor.getData(file, 'a').toString(), 'far away');
  assert.equal((await descriptor.asyncGetData(file, 'a')).toString(), 'far away');
  assert.equal(descriptor.getDataChecksum(file, 'a'), xxh32(stored));
  const { a, vast } = descriptor.index().entries();
  assert.deepEqual([a.offset, a.contentLength, vast.len, vast.isEmpty], [5, 8, 0, false]);
  assert.deepEqual(writeBundleIntoBuffer(bundle), front);

  await t.test(
    'a whole file that does not fit the address space is an error',
    { skip: !IS_32_BIT && 'here it fits' },
    async () => {
      await assert.rejects(readBundle(file), rejection(NO_MEMORY));
      // A block is read in pieces, so it need not fit. This one is of zeros, which fail its checksum.
      assert.throws(() => descriptor.getData(file, 'vast'), codedError('core.checksum_mismatch', 'checksum mismatch'));
    },
  );
});

test('data of 4 GiB is refused', { skip: constants.MAX_LENGTH < 4 * GIB && 'no Buffer is that long here' }, () => {
  const builder = new BundleBuilder();
  assert.throws(
    () => builder.insertEntry('a', Buffer.allocUnsafe(4 * GIB)),
    codedError('core.compress', 'compress error: an entry must be smaller than 4 GiB'),
  );
  assert.deepEqual(builder.entryPaths(), []);
});

test('a file that cannot be used is an I/O error, and a NUL never cuts its path short', async (t) => {
  const folder = tempFolder(t);
  const bytes = pack({ a: 'text' });
  const file = writeFile(path.join(folder, 'app.kvl'), bytes);
  const descriptor = readBundleFromBuffer(bytes).descriptor();
  const other = new BundleBuilder().build();

  const missing = path.join(folder, 'missing/app.kvl');
  const cases = [
    [missing, 'absent', `${JSON.stringify(missing)}: No such file or directory (os error 2)`],
    [`${file}\0.txt`, 'absent', 'file name contained an unexpected NUL byte'],
    // What is read must be a regular file.
    [
      folder,
      'a',
      `not a regular file: ${JSON.stringify(folder)}`,
      `${JSON.stringify(folder)}: Is a directory (os error 21)`,
    ],
  ];
  for (const [unusable, entry, text, writeText = text] of cases) {
    const failure = ['core.io', `io error: ${text}`];
    await assert.rejects(readBundle(unusable), rejection(failure));
    await assert.rejects(writeBundle(other, unusable), rejection(['core.io', `io error: ${writeText}`]));
    await assert.rejects(descriptor.asyncGetData(unusable, entry), rejection(failure));
    await assert.rejects(descriptor.asyncGetDataChecksum(unusable, entry), rejection(failure));
    assert.throws(() => descriptor.getData(unusable, entry), thrown(failure));
    assert.throws(() => descriptor.getDataChecksum(unusable, entry), thrown(failure));
  }
  assert.deepEqual(fs.readdirSync(folder), ['app.kvl']);
  assert.deepEqual(fs.readFileSync(file), bytes);

  await assert.rejects(writeBundle(other, '/dev/full'), codedMessageError('core.io', /\(os error 28\)$/));
});

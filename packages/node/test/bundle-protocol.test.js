'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { randomBytes } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { folders, page, integrityOf, readTree, lookalikes, replace } = require('./folders.js');
const { korvel, writeFile, pack, flip, runChild, statusError, korvelError } = require('./support.js');
const files = require('./bundle-file.js');

const { BundleProtocol } = korvel;
const EMPTY = Buffer.alloc(0);
const NOT_FOUND = korvelError('core.bundle_not_found', 'bundle not found');

/** A protocol whose one bundle, "app", is the file `bytes`. */
function serving(t, bytes, options, protocolOptions) {
  const fixture = folders(t, { builtin: { app: { current: '1', files: { 1: bytes } } }, options });
  return { ...fixture, protocol: new BundleProtocol(fixture.source, protocolOptions) };
}

/** The body of the answer to a GET, or its status if that is not 200, or the code of its failure. */
const get = (protocol, uri) =>
  protocol.handle('get', uri).then(
    ({ status, body }) => (status === 200 ? String(body) : status),
    (error) => error.code,
  );

test('every file of a real package comes back byte for byte', async (t) => {
  const tree = Object.entries(readTree(path.dirname(require.resolve('prettier/package.json')), '/'));
  assert.ok(tree.length > 40);
  const { source } = folders(t, { remote: { app: { current: '1', files: { 1: pack(Object.fromEntries(tree)) } } } });
  const protocol = new BundleProtocol(source, { pathResolver: 'exact' });
  await Promise.all(
    tree.map(async ([name, content]) => {
      const { status, headers, body } = await protocol.handle('get', `kvl://app${encodeURI(name)}`);
      assert.deepEqual([status, headers['content-length']], [200, String(content.length)], name);
      assert.ok(body.equals(content), name);
    }),
  );
});

test("an answer has the entry's headers; HEAD and the refusals read no data", async (t) => {
  const stored = { 'Cache-Control': 'no-cache', 'content-type': 'stale', 'content-length': '1' };
  const { source, protocol } = serving(t, pack({ '/a.js': ['alert()', 'text/javascript', stored], 'b.js': '' }));
  const headers = { 'cache-control': 'no-cache', 'content-type': 'text/javascript', 'content-length': '7' };
  assert.deepEqual(await protocol.handle('get', 'kvl://app/a.js', { Accept: 'é', absent: undefined }, EMPTY), {
    status: 200,
    headers,
    body: Buffer.from('alert()'),
  });

  fs.rmSync(await source.resolveFilepath('app'));
  assert.deepEqual(await protocol.handle('head', 'kvl://app/a.js', null, null), { status: 200, headers, body: EMPTY });
  assert.deepEqual(await protocol.handle('get', 'kvl://app/b.js'), { status: 404, headers: {}, body: EMPTY });
  for (const method of Object.values(korvel.HttpMethod).filter((method) => method !== 'get' && method !== 'head')) {
    assert.deepEqual(await protocol.handle(method, 'kvl://unknown/'), { status: 405, headers: {}, body: EMPTY });
  }
  for (const [method, uri] of [
    ['get', 'kvl://app/a.js'],
    ['get', 'kvl://unknown/a.js'],
    ['post', '/a.js'],
  ]) {
    await assert.rejects(protocol.handle(method, uri), NOT_FOUND);
  }
});

test('a damaged entry fails its own request and no other', async (t) => {
  const bytes = pack({ '/a.txt': 'sound', '/b.txt': ['text', 'text/plain\r\nx-injected: 1'], '/c.txt': 'damaged' });
  const { protocol } = serving(t, flip(bytes, -5));
  await assert.rejects(protocol.handle('get', 'kvl://app/b.txt'), korvelError('core.http'));
  await assert.rejects(protocol.handle('get', 'kvl://app/c.txt'), korvelError('core.checksum_mismatch'));
  assert.equal(await get(protocol, 'kvl://app/a.txt'), 'sound');
});

test('bad arguments are thrown', (t) => {
  const { source, protocol } = serving(t, page(''));
  const resolver = (bundleResolver) => () => new BundleProtocol(source, { bundleResolver, pathResolver: null });
  const where = ' on BundleProtocolOptions.bundleResolver';
  for (const [call, code, message] of [
    [() => new BundleProtocol(protocol), 'InvalidArg', 'Failed to recover `Source` type from napi value'],
    [resolver({}), 'InvalidArg', 'Missing field `type`' + where],
    [resolver({ type: 'query' }), 'InvalidArg', 'Unknown variant `query`' + where],
    [
      resolver({ type: 'hostname', segment: 'Full' }),
      'InvalidArg',
      'value `Full` does not match any variant of enum `HostnameSegment` on UriBundleResolver.segment' + where,
    ],
    [resolver({ type: 'hostname', segment: true }), 'InvalidArg', / on UriBundleResolver.segment on /],
    [resolver({ type: 'pathname', segmentIndex: '1' }), 'NumberExpected', / on UriBundleResolver.segmentIndex on /],
    [resolver(undefined), 'StringExpected', /enum `UriPathResolver`.* on BundleProtocolOptions.pathResolver$/],
    [() => protocol.handle('GET', '/'), 'InvalidArg', 'value `GET` does not match any variant of enum `HttpMethod`'],
    [() => protocol.handle('get'), 'StringExpected', /./],
    [() => protocol.handle('get', '/', { range: 0 }), 'StringExpected', /./],
    [() => protocol.handle('get', '/', {}, 'body'), 'InvalidArg', 'Failed to get Buffer pointer and length'],
  ]) {
    assert.throws(call, statusError(code, message));
  }
});

test('a request may hold what web views send, but no blank and no control byte', async (t) => {
  const names = ['/index.html', '/a|[b]{c}^.js', '/100%.js', '/%zz+.js', '/é.js', '/\ufffd.js', '/%41.js'];
  const { protocol } = serving(t, pack(Object.fromEntries(names.map((name) => [name, name]))));
  for (const [uri, expected] of [
    ['my-app+v1.x://app', '/index.html'],
    ['https://user:secret@APP.localhost:8080?a=/b.js', '/index.html'],
    ['kvl://app#/b.js', '/index.html'],
    ['app:80', '/index.html'],
    ['kvl://app/a|[b]{c}^.js?q=|[]{}^%é#x?y', '/a|[b]{c}^.js'],
    ['kvl://app/100%.js', '/100%.js'],
    ['kvl://app/%zz+.js', '/%zz+.js'],
    ['kvl://app/é.js', '/é.js'],
    ['kvl://app/%C3%a9.js', '/é.js'],
    ['kvl://app/%ff.js', '/\ufffd.js'],
    ['kvl://app/%2541.js', '/%41.js'],
    ['kvl://app/x/../index.html', 404],
    ...['/index.html', '*', 'kvl:///index.html', 'kvl://[::1]:80/'].map((uri) => [uri, NOT_FOUND.code]),
    ...['', 'kvl://', 'http:///', 'app/index.html', 'kvl://[::1/', 'kvl://app:1:2/'].map((uri) => [uri, 'core.http']),
    ...[' ', '\t', '\n', '\0', '\x7f', 'x'.repeat(65_536)].map((text) => [`kvl://app/${text}`, 'core.http']),
  ]) {
    assert.equal(await get(protocol, uri), expected, uri);
  }
  for (const [headers, reason] of [
    [{ 'a b': '' }, 'invalid HTTP header name'],
    [{ a: 'b\nc' }, 'failed to parse header value'],
  ]) {
    await assert.rejects(
      protocol.handle('get', 'kvl://app/', headers),
      korvelError('core.http', `http error: ${reason}`),
    );
  }
});

test('the bundle is named by a part of the host or of the path', async (t) => {
  const { source } = folders(t, {
    builtin: Object.fromEntries(
      ['app', 'App', 'example', 'app.example', 'app.example.kvl', 'kvl'].map((name) => {
        return [name, { current: '1', files: { 1: pack({ '/index.html': name, '/example//App/index.html': name }) } }];
      }),
    ),
  });
  const host = (segment, allowKvlSuffixOnly) => ({ type: 'hostname', segment, allowKvlSuffixOnly });
  for (const [bundleResolver, uri, expected = NOT_FOUND.code] of [
    [host(), 'x://App.Example.com/', 'app'],
    [host('full'), 'x://App.Example.kvl./', 'app.example.kvl'],
    [host('strip_suffix'), 'x://App.Example.kvl./', 'app.example'],
    [host('strip_suffix'), 'x://app/', 'app'],
    [host(2), 'x://app..example/', 'example'],
    [host(1), 'x://app/'],
    [host('first'), 'x://.kvl/'],
    [host('first', true), 'x://APP.KVL./', 'app'],
    [host('first', true), 'x://app.xkvl/'],
    [host('first', true), 'x://kvl/'],
    [{ type: 'pathname' }, '/example//App/', 'example'],
    [{ type: 'pathname', segmentIndex: 1 }, 'x://app/example//App/', 'App'],
    [{ type: 'pathname', segmentIndex: 2 }, 'x://app/example//App/'],
    [{ type: 'pathname' }, 'x://app/%61pp/'],
  ]) {
    const protocol = new BundleProtocol(source, { bundleResolver });
    assert.equal(await get(protocol, uri), expected, `${uri} under ${JSON.stringify(bundleResolver)}`);
  }
});

test('each path resolver finds its own entry', async (t) => {
  const rows = [
    // The request's path, then the entry under each resolver.
    ['/', '/', '/index.html', '/index.html'],
    ['/docs', '/docs', '/docs/index.html', '/docs.html'],
    ['/docs/', '/docs/', '/docs/index.html', '/docs.html'],
    ['/app.js', '/app.js', '/app.js', '/app.js'],
    ['/lib.min/', '/lib.min/', '/lib.min/index.html', '/lib.min'],
    ['/v1.0%2Fa%20b', '/v1.0/a b', '/v1.0/a b/index.html', '/v1.0/a b.html'],
    ['/a//', '/a//', '/a//index.html', '/a/'],
  ];
  const { source } = serving(t, pack(Object.fromEntries(rows.flat().map((name) => [name, name]))));
  const protocols = ['exact', 'directory_index', 'html_extension'].map((pathResolver) => {
    return new BundleProtocol(source, { pathResolver });
  });
  for (const [requested, ...entries] of rows) {
    assert.deepEqual(await Promise.all(protocols.map((protocol) => get(protocol, `kvl://app${requested}`))), entries);
  }
});

const RANGE_HEADERS = { etag: 'e', 'accept-ranges': 'bytes', 'access-control-expose-headers': 'content-range' };

/** An entry of `size` random bytes, and a way to ask for ranges of it. */
function video(t, size) {
  const data = randomBytes(size);
  const { protocol } = serving(t, pack({ '/v.mp4': [data, 'video/mp4', { etag: 'e' }] }));
  return {
    data,
    ask: (range, method = 'get') => protocol.handle(method, 'kvl://app/v.mp4', { Range: range }),
    unsatisfiable: { status: 416, headers: { 'content-range': `bytes */${size}` }, body: EMPTY },
  };
}

test('one range is cut to fit the entry', async (t) => {
  const { data, ask } = video(t, 1000);
  for (const [range, start, end] of [
    ['bytes=0-99', 0, 99],
    ['BYTES=999-999', 999, 999],
    ['bytes=990-18446744073709551615', 990, 999],
    ['bytes=10-', 10, 999],
    ['bytes=-50', 950, 999],
    ['bytes=-2000', 0, 999],
    ['bytes=, 1 -\t9 ,4294967296-, -0,', 1, 9],
  ]) {
    const body = data.subarray(start, end + 1);
    const headers = {
      ...RANGE_HEADERS,
      'content-type': 'video/mp4',
      'content-length': String(body.length),
      'content-range': `bytes ${start}-${end}/1000`,
    };
    assert.deepEqual(await ask(range), { status: 206, headers, body }, range);
    assert.deepEqual(await ask(range, 'head'), { status: 206, headers, body: EMPTY }, range);
  }
});

test('an unusable Range is answered 416, and one that asks for nothing is ignored', async (t) => {
  const { data, ask, unsatisfiable } = video(t, 1000);
  const items = ['1000-', '-0', '1000-,2000-', '5-2', '0-1,x', '-', '+1-2', '1-2-3', '0-18446744073709551616'];
  for (const range of ['items=0-5', ' bytes=0-5', ...items.map((item) => `bytes=${item}`)]) {
    assert.deepEqual(await ask(range), unsatisfiable, range);
  }
  const headers = { etag: 'e', 'content-type': 'video/mp4', 'content-length': '1000' };
  for (const range of ['', 'bytes=', 'bytes= , ', 'bytes=0-1é']) {
    assert.deepEqual(await ask(range), { status: 200, headers, body: data }, range);
  }

  const empty = video(t, 0);
  for (const range of ['bytes=-5', 'bytes=-5,-5', 'bytes=0-']) {
    assert.deepEqual(await empty.ask(range), empty.unsatisfiable, range);
  }
});

test('open-ended ranges come in pieces that reassemble to the entry', async (t) => {
  const { data, ask } = video(t, 2_500_000);
  const pieces = [];
  for (const start of [0, 1_024_000, 2_048_000]) {
    const { headers, body } = await ask(`bytes=${start}-`);
    assert.equal(headers['content-range'], `bytes ${start}-${start + body.length - 1}/2500000`);
    pieces.push(body);
  }
  assert.ok(Buffer.concat(pieces).equals(data));
});

test('several ranges make a multipart answer, in the order asked for', async (t) => {
  const { data, ask } = video(t, 1_100_000);
  const range = 'bytes=20-29, 1-, 2000000-, -5';
  const { status, headers, body } = await ask(range);
  const [type, boundary] = /^multipart\/byteranges; boundary=([0-9a-f]{30,60})$/.exec(headers['content-type']);
  const part = (start, end) => [
    Buffer.from(`\r\n--${boundary}\r\ncontent-type: video/mp4\r\ncontent-range: bytes ${start}-${end}/1100000\r\n\r\n`),
    data.subarray(start, end + 1),
  ];
  const parts = [...part(20, 29), ...part(1, 1_024_000), ...part(1_099_995, 1_099_999)];
  assert.equal(status, 206);
  assert.deepEqual(headers, { ...RANGE_HEADERS, 'content-type': type, 'content-length': String(body.length) });
  assert.ok(body.equals(Buffer.concat([...parts, Buffer.from(`\r\n--${boundary}--\r\n`)])));

  const head = await ask(range, 'head');
  assert.deepEqual([head.status, head.headers['content-length'], head.body], [206, undefined, EMPTY]);
  assert.notEqual(head.headers['content-type'], type);
});

test('a multipart body may not pass 64 MiB', async (t) => {
  const { ask, unsatisfiable } = video(t, 1_024_000);
  const repeated = (item, count) => ask(`bytes=${`${item},`.repeat(count)}`);
  assert.equal((await repeated('0-', 65)).status, 206);
  // The last of these passes the limit by the heads of its parts alone.
  for (const [item, count] of [
    ['0-', 66],
    ['0-', 4200],
    ['0-0', 700_000],
  ]) {
    const { status, headers } = await repeated(item, count);
    assert.deepEqual([status, headers], [416, unsatisfiable.headers], `${count} times ${item}`);
  }
});

/** Data of `size` bytes: random, repetitive like text, or long runs of a few bytes, which make long matches. */
function sample(kind, size) {
  if (kind === 'random') return randomBytes(size);
  if (kind === 'text') {
    const words = Array.from({ length: 400 }, () => randomBytes(1 + (randomBytes(1)[0] % 8)).toString('hex'));
    const text = Array.from({ length: size / 4 }, (_, i) => words[(i * 7919) % words.length]).join(' ');
    return Buffer.from(text).subarray(0, size);
  }
  const third = Math.floor(size / 3);
  return Buffer.concat([Buffer.alloc(third, 'z'), randomBytes(100), Buffer.alloc(size - third - 100, 'abc')]);
}

test('ranges that cross the pieces in which a block is read come out exactly, verified or not', async (t) => {
  const size = 3_000_000;
  const entries = Object.fromEntries(['random', 'text', 'runs'].map((kind) => [kind, sample(kind, size)]));
  const bundle = pack(Object.fromEntries(Object.entries(entries).map(([kind, data]) => [`/${kind}`, [data, 'x/y']])));
  for (const verify of [true, false]) {
    const { protocol } = serving(t, bundle, { dataRead: { checksum: { verify } } }, { pathResolver: 'exact' });
    const ask = (kind, range) => protocol.handle('get', `kvl://app/${kind}`, { range }).then(({ body }) => body);
    for (const [kind, data] of Object.entries(entries)) {
      for (const [start, end] of [
        [0, 0],
        [262_100, 262_200],
        [1_000_000, 1_200_000],
        [1_000_050, 1_000_099],
        [size - 1_023_999, size - 1],
      ]) {
        const body = await ask(kind, `bytes=${start}-${end}`);
        assert.ok(body.equals(data.subarray(start, end + 1)), `${kind} ${start}-${end}, verify ${verify}`);
      }
      // Overlapping parts, the later first.
      const body = await ask(kind, 'bytes=2000000-2000009, 524280-524290, 524285-524295, 0-3');
      const parts = [
        [2_000_000, 2_000_009],
        [524_280, 524_290],
        [524_285, 524_295],
        [0, 3],
      ];
      for (const [start, end] of parts) {
        const head = `content-range: bytes ${start}-${end}/${size}\r\n\r\n`;
        const at = body.indexOf(head) + head.length;
        assert.ok(body.subarray(at, at + end - start + 1).equals(data.subarray(start, end + 1)), `${kind} ${start}`);
      }
    }
  }
});

test('a damaged block is a checksum mismatch when verified, early or late, whatever the request needs of it', async (t) => {
  const data = randomBytes(1_500_000);
  const bytes = pack({ '/v': [data, 'video/mp4'] });
  const bundle = korvel.readBundleFromBuffer(bytes);
  const entry = bundle.descriptor().index().getEntry('/v');
  const start = Number(bundle.descriptor().header().indexEndOffset()) + entry.offset;
  // An early fault: a size of 0 makes the first literal too many. A late one changes the last byte of the data.
  const early = Buffer.from(bytes).fill(0, start, start + 4);
  const late = flip(bytes, start + entry.len - 1);
  const lastByteFlipped = Buffer.from(data);
  lastByteFlipped[data.length - 1] ^= 1;

  const MISMATCH = 'core.checksum_mismatch';
  for (const [damaged, verify, range, expected] of [
    [early, true, 'bytes=0-99', MISMATCH],
    [early, true, undefined, MISMATCH],
    [late, true, 'bytes=0-99', MISMATCH],
    [late, true, undefined, MISMATCH],
    [early, false, 'bytes=0-99', 'core.decompress'],
    [early, false, undefined, 'core.decompress'],
    [late, false, 'bytes=0-99', data.subarray(0, 100)],
    [late, false, undefined, lastByteFlipped],
  ]) {
    const { protocol } = serving(t, damaged, { dataRead: { checksum: { verify } } }, { pathResolver: 'exact' });
    const answer = await protocol.handle('get', 'kvl://app/v', { range }).then(
      ({ body }) => body,
      (error) => error.code,
    );
    const what = `${damaged === early ? 'early' : 'late'} fault, verify ${verify}, range ${range}`;
    if (typeof expected === 'string') assert.equal(answer, expected, what);
    else assert.ok(Buffer.isBuffer(answer) && answer.equals(expected), what);
  }
});

test('what is known of a large block from earlier ranges is dropped when the file changes, and a failure is not kept', async (t) => {
  // Text and random bytes: points where the compressor made them, and where it made no match.
  const words = Array.from({ length: 300_000 }, (_, n) => `${(n * 7919) % 5003} `).join('');
  const data = Buffer.concat([Buffer.from(words.repeat(2)).subarray(0, 3 * 2 ** 20), randomBytes(3 * 2 ** 20)]);
  const bytes = pack({ '/v': [data, 'video/mp4'] });
  const bundle = korvel.readBundleFromBuffer(bytes);
  const entry = bundle.descriptor().index().getEntry('/v');
  const blockStart = Number(bundle.descriptor().header().indexEndOffset()) + entry.offset;
  // In the random bytes, which are stored as they are.
  const damage = blockStart + entry.len - 1_000_000;

  const writeOver = (file) => {
    const handle = fs.openSync(file, 'r+');
    fs.writeSync(handle, flip(bytes, damage).subarray(damage, damage + 1), 0, 1, damage);
    fs.closeSync(handle);
  };
  const changes = {
    'a byte written over in place': writeOver,
    'a byte written over in place, its modification time then put back': (file) => {
      // To the nanosecond, which Node.js cannot set.
      fs.writeFileSync(`${file}.times`, '');
      execFileSync('touch', ['-r', file, `${file}.times`]);
      writeOver(file);
      execFileSync('touch', ['-r', `${file}.times`, file]);
    },
    'a damaged file renamed over it': (file) => replace(file, flip(bytes, damage)),
    'none, but the block was damaged from the start': () => {},
  };
  const served = Object.entries(changes).map(([change, make]) => {
    const fixture = serving(t, change.startsWith('none') ? flip(bytes, damage) : bytes, undefined, {
      pathResolver: 'exact',
    });
    return { change, make, ...fixture, file: fixture.source.getBuiltinBundleFilepath('app', '1') };
  });
  // A file is remembered only once its last change is a few moments old.
  await new Promise((resolve) => setTimeout(resolve, 2100));

  const starts = [3_500_000, 4_700_000, 5_300_000, 1_200_000, 5_300_000];
  const ask = (protocol, start) =>
    protocol.handle('get', 'kvl://app/v', { range: `bytes=${start}-` }).then(
      ({ body }) => assert.ok(body.equals(data.subarray(start, start + 1_024_000)), `from ${start}`),
      (error) => error.code,
    );
  for (const { change, make, protocol, file } of served) {
    const before = [];
    for (const start of starts) before.push(await ask(protocol, start));
    make(file);
    const after = [];
    for (const start of starts) after.push(await ask(protocol, start));
    const mismatch = Array(starts.length).fill('core.checksum_mismatch');
    const sound = change.startsWith('none') ? mismatch : Array(starts.length).fill(undefined);
    assert.deepEqual([before, after], [sound, mismatch], change);
  }
});

test('later ranges decode from the points that a second read finds, with the data checksum verified or not', async (t) => {
  // Text of many matches, too many for a first verified read to pass over for points.
  let seed = 1;
  const line = () => `${(seed = (seed * 48271) % 2147483647).toString(36)} and ${seed % 977} more words\n`;
  const data = Buffer.from(Array.from({ length: 300_000 }, line).join(''));
  assert.ok(data.length > 6 * 2 ** 20);
  const bytes = pack({ '/v': [data, 'text/plain'] });
  const protocols = [undefined, { dataRead: { checksum: { verify: false } } }].map(
    (options) => serving(t, bytes, options, { pathResolver: 'exact' }).protocol,
  );
  // A file is remembered only once its last change is a few moments old.
  await new Promise((resolve) => setTimeout(resolve, 2100));
  const starts = [100, 4_700_000, 1_048_575, 5_300_123, 2_097_152, 6_000_000, 3_500_001];
  for (const protocol of protocols) {
    for (const start of starts) {
      const { body } = await protocol.handle('get', 'kvl://app/v', { range: `bytes=${start}-` });
      assert.ok(body.equals(data.subarray(start, start + 1_024_000)), `from ${start}`);
    }
  }
});

test('what is known of one large block is not taken for another that starts at the same place', async (t) => {
  // Two entries of one block: /part claims only its first 1.5 MiB, so the 4 bytes after those are not its checksum,
  // and its data ends early.
  const data = randomBytes(3 * 2 ** 20);
  const block = files.literalBlock(data);
  const entry = { offset: 0, contentType: 'x/y', contentLength: data.length };
  const bytes = files.fileOf(
    files.index({ ...entry, path: '/whole', len: block.length }, { ...entry, path: '/part', len: 1.5 * 2 ** 20 }),
    files.checksummed(block),
  );
  const protocols = [true, false].map(
    (verify) => serving(t, bytes, { dataRead: { checksum: { verify } } }, { pathResolver: 'exact' }).protocol,
  );
  // A file is remembered only once its last change is a few moments old.
  await new Promise((resolve) => setTimeout(resolve, 2100));

  const ask = (protocol, entryPath, start) =>
    protocol.handle('get', `kvl://app${entryPath}`, { range: `bytes=${start}-${start + 99}` }).then(
      ({ body }) => assert.ok(body.equals(data.subarray(start, start + 100)), `${entryPath} from ${start}`),
      (error) => error.code,
    );
  for (const [protocol, part] of [
    [protocols[0], 'core.checksum_mismatch'],
    [protocols[1], 'core.decompress'],
  ]) {
    // Twice, so that the second read passes over the whole block for its points.
    for (let round = 0; round < 2; round += 1) assert.equal(await ask(protocol, '/whole', 3_000_000), undefined);
    assert.equal(await ask(protocol, '/part', 3_000_000), part);
    assert.equal(await ask(protocol, '/whole', 3_000_000), undefined);
  }
});

test('a range of an entry larger than 1 GiB is served without the entry in memory, also on 32 bits', async (t) => {
  // "abc" repeated by one long match, then a tail: a block of a few MiB.
  const repeated = 1.25 * 2 ** 30;
  const size = 3 + repeated + 5;
  const block = files.block(size, files.sequence('abc', { offset: 3, length: repeated }), files.sequence('tail!'));
  const bundle = files.bundleFile([{ path: '/big', block, contentType: 'x/y', contentLength: size }]);
  const { protocol } = serving(t, bundle, undefined, { pathResolver: 'exact' });
  const start = 1_000_000_001;
  const { status, headers, body } = await protocol.handle('get', 'kvl://app/big', { range: `bytes=${start}-` });
  assert.deepEqual([status, headers['content-range']], [206, `bytes ${start}-${start + 1_023_999}/${size}`]);
  const repeats = (from, length) => 'abc'.repeat(length / 3 + 2).substr(from % 3, length);
  assert.equal(String(body), repeats(start, 1_024_000));
  const end = await protocol.handle('get', 'kvl://app/big', { range: 'bytes=-6' });
  assert.equal(String(end.body), `${repeats(size - 6, 1)}tail!`);
});

test('a range of data that is shorter than its recorded length fails', async (t) => {
  const bytes = page('ten bytes.');
  // In the index, an entry's length follows its content type.
  bytes[bytes.indexOf('text/html') + 'text/html'.length] = 200;
  const { protocol } = serving(t, bytes, { indexRead: { checksum: { verify: false } } });
  for (const range of ['bytes=5-', 'bytes=0-1,150-']) {
    await assert.rejects(protocol.handle('get', 'kvl://app/', { range }), korvelError('core.decompress'));
  }
});

test('a change of version shows in the next request', async (t) => {
  const { source } = folders(t, { builtin: { app: { current: '1' } }, remote: { app: { staged: '2' } } });
  const protocol = new BundleProtocol(source, null);
  assert.equal(await get(protocol, 'kvl://app/'), 'builtin app 1');
  await source.updateRemoteVersion('app', '2');
  assert.equal(await get(protocol, 'kvl://app/'), 'remote app 2');
  await source.removeRemoteBundle('app', '2', true);
  assert.equal(await get(protocol, 'kvl://app/'), 'builtin app 1');
});

async function rollBack(source, version) {
  await source.updateRemoteVersion('app', version);
  await source.pruneRemoteBundle('app');
}

test('a request whose file a rollback deletes is answered from the version rolled back to', async (t) => {
  // The integrity of a large file takes a while to check, and the rollback removes the file meanwhile: the request
  // has chosen version 2, and finds its file gone when it comes to read the page.
  const large = pack({ '/index.html': ['2', 'text/html'], '/large': [randomBytes(64 << 20), 'text/plain'] });
  const { source, files } = folders(t, {
    remote: {
      app: { current: '2', previous: '1', files: { 2: large }, data: { 2: { integrity: integrityOf(large) } } },
    },
  });
  await source.getVersion('app');
  let answered = false;
  const answer = get(new BundleProtocol(source), 'kvl://app/').finally(() => (answered = true));
  await rollBack(source, '1');
  const answeredBefore = answered;
  assert.deepEqual(files('app'), ['1.kvl']);
  // Only where the check is over before the rollback may the answer come from version 2, which is as right.
  assert.equal(await answer, answeredBefore && (await answer) === '2' ? '2' : 'remote app 1');
});

test('amid installs and rollbacks every request is answered, head and body from one version', async (t) => {
  const versioned = (etag) => pack({ '/index.html': [etag.repeat(1000), 'text/html', { etag }] });
  const { source } = folders(t, { remote: { app: { current: '1', files: { 1: versioned('1') } } } });
  const protocol = new BundleProtocol(source);
  let updating = true;

  async function update() {
    for (let n = 10; n < 40; n++) {
      const version = String(n);
      const bytes = versioned(version);
      writeFile(source.getRemoteBundleFilepath('app', version), bytes);
      await source.stageRemoteBundle('app', { version, data: { integrity: integrityOf(bytes) } });
      await source.updateRemoteVersion('app', version);
      await rollBack(source, '1');
    }
  }
  async function browse() {
    while (updating) {
      const { headers, body } = await protocol.handle('get', 'kvl://app/');
      assert.equal(String(body), headers.etag.repeat(1000));
    }
  }
  await Promise.all([update().finally(() => (updating = false)), ...Array.from({ length: 64 }, browse)]);
});

test('while the file is replaced again and again, every answer comes whole from one file or the other', async (t) => {
  const { first, second, contents } = lookalikes();
  const { source, protocol } = serving(t, first, undefined, { pathResolver: 'exact' });
  const file = await source.resolveFilepath('app');
  const seen = { one: 0, two: 0 };
  let replacing = true;

  async function alternate() {
    for (let n = 0; n < 80; n++) {
      replace(file, n % 2 ? first : second);
      await new Promise((resolve) => setImmediate(resolve));
    }
  }
  async function browse() {
    while (replacing) {
      const { status, headers, body } = await protocol.handle('get', 'kvl://app/x');
      assert.equal(status, 200);
      assert.ok(body.equals(headers.etag === 'one' ? contents.first : contents.second), headers.etag);
      seen[headers.etag] += 1;
    }
  }
  await Promise.all([alternate().finally(() => (replacing = false)), ...Array.from({ length: 16 }, browse)]);
  assert.ok(seen.one > 0 && seen.two > 0, JSON.stringify(seen));
});

// The file is finished 5 ms after the request starts, well within the while that the request gives it. On a machine so
// busy that the timer comes later than that while, a try can fail by itself, so there are three.
async function finishedInTime(t, halfWrite) {
  for (let tries = 1; ; tries++) {
    const { first, second, contents } = lookalikes();
    const { source, protocol } = serving(t, first, undefined, { pathResolver: 'exact' });
    const file = await source.resolveFilepath('app');
    await protocol.handle('head', 'kvl://app/x');
    await halfWrite({ source, file, second });
    const answer = protocol.handle('get', 'kvl://app/x');
    setTimeout(() => fs.writeFileSync(file, second), 5);
    try {
      const { headers, body } = await answer;
      return assert.deepEqual([headers.etag, body.equals(contents.second)], ['two', true]);
    } catch (error) {
      if (tries === 3) throw error;
    }
  }
}

test('a request that finds its file half written over waits for the rest of it', async (t) => {
  await finishedInTime(t, ({ file, second }) => fs.writeFileSync(file, second.subarray(0, second.length / 2)));
});

test('a request that takes up a descriptor read from a half-written file waits for the rest of it too', async (t) => {
  await finishedInTime(t, async ({ source, file, second }) => {
    // All of /a is there, /x is cut short. A read of /a finds the file changed and reads its index into the cache.
    const entry = (path) => korvel.readBundleFromBuffer(second).descriptor().index().getEntry(path);
    assert.ok(entry('/a').offset < entry('/x').offset);
    fs.writeFileSync(file, second.subarray(0, second.length - 100));
    assert.equal((await (await source.load('app')).getData('/a')).length, 5000);
  });
});

test('10,000 requests at once succeed with 1,024 file descriptors', async (t) => {
  const { config } = folders(t, { remote: { app: { current: '1' } } });
  async function flood({ Source, BundleProtocol }, config) {
    const protocol = new BundleProtocol(new Source(config));
    const answers = await Promise.all(Array.from({ length: 10_000 }, () => protocol.handle('get', 'kvl://app/')));
    console.log(answers.filter(({ body }) => String(body) === 'remote app 1').length);
  }
  const prefix = ['sh', '-c', 'ulimit -n 1024 && exec "$@"', 'sh'];
  assert.equal(await runChild(flood, { args: [config], prefix }), '10000');
});

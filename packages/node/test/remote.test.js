'use strict';

const assert = require('node:assert/strict');
const { randomBytes } = require('node:crypto');
const { EventEmitter, once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test } = require('node:test');
const { korvel, tempFolder, writeFile, serve, statusError, korvelError } = require('./support.js');

const { Remote, Cancellation } = korvel;

const MIB = 1024 * 1024;
const UPDATE = { id: 'u1', createdAt: '2026-01-02T03:04:05Z', runtimeVersion: 1, bundles: [] };

/** A `Remote` and its server. `check` has the server give an answer to one update check. */
async function updateServer(t) {
  let next;
  const { url, requests } = await serve(t, (request, response) => {
    const { status = 200, headers = {}, body = JSON.stringify(UPDATE) } = next;
    response.writeHead(status, headers).end(Buffer.from(body));
  });
  const remote = new Remote({ baseUrl: url });
  return { url, requests, check: (answer, options, client = remote) => ((next = answer), client.getUpdate(options)) };
}

/** Writes to `response` for as long as the client reads. */
function flood(response) {
  const piece = Buffer.alloc(MIB, ' ');
  response.on('drain', () => response.write(piece)).write(piece);
}

describe('construction', () => {
  test('an argument of the wrong type is thrown at once, with the place it was found', () => {
    const baseUrl = 'http://127.0.0.1:1';
    const remote = new Remote({ baseUrl });
    const withHttp = (http) => () => new Remote({ baseUrl, http });
    for (const [call, code, message] of [
      [() => new Remote({}), 'InvalidArg', 'Missing field `baseUrl`'],
      [() => new Remote({ baseUrl: null }), 'StringExpected', / on RemoteConfig\.baseUrl$/],
      [() => new Remote({ baseUrl, onDownload: null }), 'FunctionExpected', / on RemoteConfig\.onDownload$/],
      [
        withHttp({ defaultHeaders: { a: 5 } }),
        'StringExpected',
        / on HttpOptions\.defaultHeaders on RemoteConfig\.http$/,
      ],
      [withHttp({ readTimeout: '1', referer: 1 }), 'NumberExpected', / on HttpOptions\.readTimeout on /],
      [withHttp({ tcpNodelay: 1 }), 'BooleanExpected', / on HttpOptions\.tcpNodelay on /],
      // Every type is checked before any header.
      [() => new Remote({ baseUrl, http: { defaultHeaders: { '': '' } }, onDownload: 1 }), 'FunctionExpected', /./],
      [() => remote.getUpdate({ channel: 5 }), 'StringExpected', / on RemoteGetUpdateOptions\.channel$/],
      [() => remote.download(1, 'file'), 'StringExpected', /a number$/],
      [
        () => remote.download(baseUrl, 'file', {}),
        'InvalidArg',
        'Failed to recover `Cancellation` type from napi value',
      ],
    ]) {
      assert.throws(call, statusError(code, message));
    }
    assert.throws(withHttp(null), TypeError);
  });

  test('a setting that cannot be used is a KorvelError', () => {
    for (const [config, code, message] of [
      [{ baseUrl: '' }, 'core.invalid_remote_config', 'invalid remote config: "base_url" is required'],
      [{ baseUrl: 'http://a b' }, 'core.invalid_remote_config', 'invalid remote config: "base_url" is invalid'],
      [{ http: { defaultHeaders: { 'a b': '' } } }, 'invalid_header_name', 'invalid HTTP header name'],
      [{ http: { defaultHeaders: { a: 'x\ny' } } }, 'invalid_header_value', 'failed to parse header value'],
      [{ http: { userAgent: '\x01' } }, 'core.http_client', /^http client error: /],
    ]) {
      assert.throws(() => new Remote({ baseUrl: 'http://127.0.0.1:1', ...config }), korvelError(code, message));
    }
  });
});

describe('the update check', () => {
  test('asks below the base URL, less one trailing slash', async (t) => {
    const { url, requests, check } = await updateServer(t);
    for (const base of ['', '/api', '/api/', '/api//']) await check({}, null, new Remote({ baseUrl: url + base }));
    assert.deepEqual(
      requests.map((request) => `${request.method} ${request.url}`),
      ['GET /update', 'GET /api/update', 'GET /api/update', 'GET /api//update'],
    );
    await assert.rejects(new Remote({ baseUrl: '/api' }).getUpdate(), korvelError('core.http_client'));
  });

  test('sends its headers in order, and lets no default replace them', async (t) => {
    const { url, requests, check } = await updateServer(t);
    const sent = () => Object.entries(requests.at(-1).headers).filter(([name]) => name !== 'host');
    const always = [
      ['accept', 'application/json'],
      ['kvl-update-protocol-version', korvel.UPDATE_PROTOCOL_VERSION],
      ['kvl-runtime-version', String(korvel.RUNTIME_VERSION)],
    ];
    await check({});
    assert.deepEqual(sent(), always);

    const defaultHeaders = { Accept: 'text/plain', 'kvl-update-channel': 'stable', 'User-Agent': 'a' };
    const remote = new Remote({ baseUrl: url, http: { defaultHeaders, userAgent: 'b' } });
    const options = { etag: 'W/"7"', channel: 'beta', expectSignature: { verify: async () => true } };
    await check({ status: 204 }, options, remote);
    assert.deepEqual(sent(), [
      ...always,
      ['if-none-match', 'W/"7"'],
      ['kvl-update-channel', 'beta'],
      ['kvl-expect-signature', 'key_id="default", alg="custom"'],
      ['user-agent', 'b'],
    ]);
  });

  test('is not sent with a value that would break out of its header', async (t) => {
    const { requests, check } = await updateServer(t);
    const bad = 'a\r\nx-injected: 1';
    for (const options of [{ etag: bad }, { channel: bad }, { expectSignature: { id: bad, verify() {} } }]) {
      await assert.rejects(check({}, options), korvelError('core.http_client'));
    }
    assert.equal(requests.length, 0);
  });

  test('gives null for 204 and 304, whatever their headers', async (t) => {
    const { check } = await updateServer(t);
    for (const status of [204, 304]) {
      assert.equal(await check({ status, headers: { etag: 'é', 'kvl-signature': '?' } }), null);
    }
  });

  test('gives the entity tag as it came, if it is ASCII', async (t) => {
    const { check } = await updateServer(t);
    assert.deepEqual(await check({ status: 203, headers: { etag: ['W/"1"', '"2"'] } }), {
      update: UPDATE,
      etag: 'W/"1"',
    });
    await assert.rejects(
      check({ headers: { etag: '"é"' } }),
      korvelError('core.bad_remote_response', 'bad remote response: "etag" header is invalid format'),
    );
  });

  test('reads at most 16 MiB', async (t) => {
    const { check } = await updateServer(t);
    const padded = (value, size) => JSON.stringify(value).padEnd(size);
    assert.deepEqual(await check({ body: padded(UPDATE, 16 * MIB) }), { update: UPDATE });
    await assert.rejects(check({ body: padded(UPDATE, 16 * MIB + 1) }), korvelError('core.bad_remote_response'));
    await assert.rejects(check({ status: 500, body: padded({ message: 'm' }, 16 * MIB) }), { message: /500: m$/ });

    const { url } = await serve(t, (request, response) => {
      flood(response.writeHead(Number(request.url.split('/')[1]), { 'content-length': 2 ** 50 }));
    });
    await assert.rejects(new Remote({ baseUrl: `${url}/200` }).getUpdate(), korvelError('core.bad_remote_response'));
    await assert.rejects(new Remote({ baseUrl: `${url}/500` }).getUpdate(), { message: /500: unknown$/ });
  });

  test('does not take a body that was cut short, though it reads as JSON', async (t) => {
    const { url } = await serve(t, (request, response) => {
      response.writeHead(Number(request.url.split('/')[1]), { 'content-length': 1000 });
      response.write(JSON.stringify({ ...UPDATE, message: 'm' }), () => response.destroy());
    });
    await assert.rejects(new Remote({ baseUrl: `${url}/200` }).getUpdate(), korvelError('core.http_client'));
    await assert.rejects(new Remote({ baseUrl: `${url}/503` }).getUpdate(), { message: /503: unknown$/ });
  });
});

describe('an update', () => {
  test('reaches JavaScript with the fields it has, in order', async (t) => {
    const { check } = await updateServer(t);
    const plain = { name: 'app', version: '1' };
    const full = { ...plain, downloadUrl: 'u', integrity: 'not checked here', metadata: { ['__proto__']: 'é\0😀' } };
    const whole = { ...UPDATE, runtimeVersion: 255, bundles: [full, plain], metadata: {} };
    const open = JSON.stringify(UPDATE).slice(0, -1);
    for (const [body, update] of [
      [JSON.stringify(Object.fromEntries(Object.entries(whole).reverse())), whole],
      [JSON.stringify({ ...UPDATE, bundles: [{ ...plain, downloadUrl: null }] }), { ...UPDATE, bundles: [plain] }],
      [
        JSON.stringify(['u1', UPDATE.createdAt, 1, [['app', '1', null, null, null]], null]),
        { ...UPDATE, bundles: [plain] },
      ],
      [` ${open}, "ID": [{"id": 1e3}], "metadata": {"k": "a", "k": "b"}}\n`, { ...UPDATE, metadata: { k: 'b' } }],
    ]) {
      const answer = await check({ body });
      assert.deepEqual(answer, { update });
      assert.equal(JSON.stringify(answer.update), JSON.stringify(update));
    }
  });

  test('is refused with the reason', async (t) => {
    const { check } = await updateServer(t);
    const changed = (fields) => JSON.stringify({ ...UPDATE, ...fields });
    for (const [body, reason] of [
      ['', /^json error: /],
      ['null', /invalid type: .*, expected struct Update/],
      [`${changed()} x`, /trailing characters/],
      [changed().replace('{', '{"id": "u0",'), /duplicate field `id`/],
      ['{"id": "u1", "runtimeVersion": 1}', /missing field `createdAt`/],
      [changed({ id: null }), /invalid type/],
      [changed({ bundles: [{ name: 'app' }] }), /missing field `version`/],
      [changed({ metadata: { k: 1 } }), /invalid type/],
      ...['256', '-1', '1.0', '"1"'].map((number) => [changed().replace(':1,', `:${number},`), /invalid/]),
      ['["u1", "", 1, []]', /invalid length 4, expected struct Update with 5 elements/],
      ['["u1", "", 1, [], null, null]', /trailing characters/],
      [Buffer.from(changed({ id: 'é' }), 'latin1'), /^json error: /],
      [`{"unknown": ${'['.repeat(MIB)}`, /^json error: /],
    ]) {
      await assert.rejects(check({ body }), korvelError('core.json', reason));
    }
  });
});

describe('the signature header', () => {
  const signed = (value) => ({ headers: { 'kvl-signature': value } });

  test('is passed on unverified when no key is expected', async (t) => {
    const { check } = await updateServer(t);
    for (const [value, keyId = 'k'] of [
      ['key_id="k", alg="a", sig="s"'],
      ['sig="s"\t,\talg="a",*x.y-1="", key_id="k"'],
      ['sig="s";foo=1; bar="x, alg=\\"b\\"";baz, key_id="k";n=:a=:, alg="a";last'],
      ['key_id="first", key_id="k", alg="a", sig="s"'],
      ['key_id="\\"k\\\\, ;", alg="a", sig="s"', '"k\\, ;'],
      [['key_id="k", alg="a", sig="s"', 'a second header']],
    ]) {
      assert.deepEqual(await check(signed(value)), { update: UPDATE, signature: { keyId, sig: 's', alg: 'a' } });
    }
  });

  test('fails the check if it cannot be read', async (t) => {
    const { check } = await updateServer(t);
    const endings = ['', 'k', '"k', '"k\\', '"\\k"', '"a\tb"', ' "k"', '"k",', '"k" x', '"k";', '"k";p=', '"k";\tp'];
    const malformed = [
      '',
      'key_id',
      'Key_id="k"',
      'kEy="k"',
      ...endings.map((end) => `alg="a", sig="s", key_id=${end}`),
    ];
    for (const [value, problem] of [
      ...malformed.map((value) => [value, `malformed: ${value}`]),
      ['key_id="é", alg="a", sig="s"', 'invalid format'],
      ['other="x"', 'missing "key_id"'],
      ['key_id="k";alg="a"', 'missing "alg"'],
      ['key_id="k", alg="a"', 'missing "sig"'],
    ]) {
      const message = `bad remote response: "kvl-signature" header is ${problem}`;
      await assert.rejects(check(signed(value)), korvelError('core.bad_remote_response', message));
    }
  });
});

describe('an error answer', () => {
  const failure = (status, text) => korvelError('core.remote_http', `remote http error with status ${status}: ${text}`);

  test("gives the server's message, or else its text", async (t) => {
    const { check } = await updateServer(t);
    for (const [status, body, text] of [
      [500, '{"message": " maintenance ", "code": 7}', ' maintenance '],
      [500, '{"message": ""}', ''],
      [400, '{"message": null}', '{"message": null}'],
      [400, '{"message": 5}', '{"message": 5}'],
      [502, '\u3000 Bad gateway\u00a0\r\n', 'Bad gateway'],
      [404, ' \n', 'unknown'],
      [301, '', 'unknown'],
    ]) {
      await assert.rejects(check({ status, body }), failure(status, text));
    }
  });

  test('is decoded by its byte-order mark, or else its charset', async (t) => {
    const { check } = await updateServer(t);
    const hex = (digits) => Buffer.from(digits, 'hex');
    for (const [type, body, text] of [
      ['text/plain; charset=latin1', Buffer.from('\ufeff{"message": "é😀"}', 'utf16le'), 'é😀'],
      ['text/plain; charset=utf-16', '\ufeffé', 'é'],
      ['text/plain', hex('feff00e9d800004100'), 'é\ufffdA\ufffd'],
      ['text/plain; charset=utf-16be', hex('00e9'), 'é'],
      ['text/plain; x="; charset=gbk"; CHARSET="ISO-8859-1"', hex('80e9'), '€é'],
      ['text/plain; charset=unheard-of', hex('c3a9ff41e282'), 'é\ufffdA\ufffd'],
      ['no media type; charset=latin1', 'é', 'é'],
      ['text/plain; charset=koi8-r', hex('cec5d4'), 'нет'],
      ['text/plain; charset=euc-kr', hex('bfc0b7f98c63'), '오류똠'],
      // A stray lead byte does not swallow the closing quote.
      ['application/json; charset=shift_jis', Buffer.from('{"message": "\x93\xfa\x93"}', 'latin1'), '日\ufffd'],
    ]) {
      await assert.rejects(check({ status: 500, headers: { 'content-type': type }, body }), failure(500, text));
    }
  });
});

describe('a download', () => {
  /** A `Remote` whose server runs `handler`. `progress` emits each report, and `reports` keeps them. */
  async function downloader(t, handler, http) {
    const { url, server, requests } = await serve(t, handler);
    const progress = new EventEmitter();
    const reports = [];
    const onDownload = (report) => (reports.push(report), progress.emit('report'));
    const remote = new Remote({ baseUrl: url, http, onDownload });
    const folder = tempFolder(t);
    return { url, server, requests, remote, progress, reports, folder, file: path.join(folder, 'new/er/app.kvl') };
  }

  test('reports each piece once it is written, under its final URL', async (t) => {
    const { url, remote, progress, reports, file } = await downloader(t, async (request, response) => {
      if (request.url === '/moved') return response.writeHead(302, { location: '/file' }).end('not this');
      response.writeHead(200, { 'content-length': 1000 });
      for (const size of [400, 400, 200]) {
        response.write(Buffer.alloc(size));
        await once(progress, 'report');
      }
      response.end();
    });
    const sizes = [];
    progress.on('report', () => sizes.push(fs.statSync(file).size));
    assert.equal(await remote.download(`${url}/moved`, file), undefined);
    assert.deepEqual(sizes, [400, 800, 1000]);
    assert.deepEqual(
      reports,
      sizes.map((downloadedBytes) => ({ downloadedBytes, totalBytes: 1000, url: `${url}/file` })),
    );
  });

  test('of unknown length has no total and no limit, and replaces an older file', async (t) => {
    const content = randomBytes(17 * MIB);
    const { url, remote, reports, file } = await downloader(t, (request, response) => {
      if (request.url === '/empty') return response.writeHead(204).end();
      response.write(content);
      response.end();
    });
    await remote.download(url, file, null);
    assert.ok(fs.readFileSync(file).equals(content));
    assert.deepEqual(reports.splice(0).at(-1), { downloadedBytes: content.length, url: `${url}/` });

    await remote.download(`${url}/empty`, file);
    assert.deepEqual([fs.statSync(file).size, reports], [0, []]);
  });

  test('leaves the disk alone unless the server answers with success', async (t) => {
    const { url, remote, folder, file } = await downloader(t, (request, response) => {
      if (request.url === '/reset') return response.destroy();
      response.writeHead(Number(request.url.slice(1))).end('{"message": "gone"}');
    });
    const older = writeFile(path.join(folder, 'older'), 'kept');
    for (const [from, error] of [
      [`${url}/404`, korvelError('core.remote_http', 'remote http error with status 404: gone')],
      [`${url}/304`, korvelError('core.remote_http', /304: unknown$/)],
      [`${url}/reset`, korvelError('core.http_client')],
      ['no URL', korvelError('core.http_client')],
    ]) {
      for (const to of [file, older]) await assert.rejects(remote.download(from, to), error);
    }
    assert.deepEqual([fs.readdirSync(folder), fs.readFileSync(older, 'utf8')], [['older'], 'kept']);
  });

  test('that is cancelled before the answer leaves the disk alone', async (t) => {
    const { url, server, requests, remote, folder, file } = await downloader(t, () => {});
    const cancellation = new Cancellation();
    server.on('request', () => cancellation.cancel());
    await assert.rejects(remote.download(url, file, cancellation), korvelError('core.cancelled', 'cancelled'));
    await assert.rejects(remote.download(url, file, cancellation), korvelError('core.cancelled', 'cancelled'));
    assert.deepEqual([requests.length, fs.readdirSync(folder)], [1, []]);
  });

  test('that fails midway removes its file and drops the connection', async (t) => {
    for (const [code, interrupt, http] of [
      ['core.cancelled', ({ cancellation }) => cancellation.cancel()],
      ['core.http_client', ({ socket }) => socket.destroy()],
      ['core.http_client', () => {}, { timeout: 2000 }],
    ]) {
      const stall = (request, response) => response.writeHead(200, { 'content-length': 5e9 }).write('start');
      const { url, requests, remote, progress, reports, file } = await downloader(t, stall, http);
      const cancellation = new Cancellation();
      progress.on('report', () => interrupt({ cancellation, socket: requests[0].socket }));
      await assert.rejects(remote.download(url, file, cancellation), korvelError(code));
      assert.deepEqual(reports, [{ downloadedBytes: 5, totalBytes: 5e9 % 2 ** 32, url: `${url}/` }]);
      assert.equal(fs.existsSync(file), false);
      if (!requests[0].socket.destroyed) await once(requests[0].socket, 'close');
    }
  });

  test('can be cancelled while the body pours in', async (t) => {
    const { url, remote, progress, file } = await downloader(t, (request, response) => flood(response));
    const cancellation = new Cancellation();
    progress.on('report', () => cancellation.cancel());
    await assert.rejects(remote.download(url, file, cancellation), korvelError('core.cancelled'));
    assert.equal(fs.existsSync(file), false);
  });

  test('removes a destination that it could not write, but none that it could not open', async (t) => {
    const { url, remote, folder } = await downloader(t, (request, response) => response.end('content'));
    const at = (name) => path.join(folder, name);
    fs.mkdirSync(at('folder'));
    writeFile(at('file'), 'kept');
    // Unlike a read-only file, a link to itself keeps out the superuser too.
    fs.symlinkSync('loop', at('loop'));
    fs.symlinkSync('/dev/full', at('full'));
    for (const name of ['folder', 'file/below', 'file\0', 'loop', 'full']) {
      await assert.rejects(remote.download(url, at(name)), korvelError('core.io', /^io error: /));
    }
    assert.deepEqual(fs.readdirSync(folder).sort(), ['file', 'folder', 'loop']);
    assert.equal(fs.readFileSync(at('file'), 'utf8'), 'kept');
  });
});

'use strict';

// The HTTP client under Remote and ProxyProtocol, against servers on the loopback interface.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { randomBytes } = require('node:crypto');
const { once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const http2 = require('node:http2');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { PassThrough, Transform } = require('node:stream');
const { test } = require('node:test');
const { setTimeout: sleep } = require('node:timers/promises');
const { createServer: createTlsServer } = require('node:tls');
const { korvel, korvelError } = require('./support.js');

const { Cancellation, ProxyProtocol, Remote } = korvel;

const failsWith = (message) => korvelError('core.http_client', message);
const FAILS = failsWith();

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-client-'));
process.on('exit', () => fs.rmSync(folder, { recursive: true }));
const file = (name) => path.join(folder, name);

/** Makes NAME.pem and NAME.key: an authority, or with `issuer` a server's certificate. */
function certificate(name, { issuer, host = 'DNS:localhost', days = 1, key = 'ec' } = {}) {
  const openssl = (command) => execFileSync('openssl', command.split(' '), { cwd: folder, stdio: 'pipe' });
  const algorithm = key === 'ec' ? 'ec -pkeyopt ec_paramgen_curve:P-256' : key;
  const request = `req -nodes -newkey ${algorithm} -keyout ${name}.key -subj /CN=${name}`;
  if (issuer) {
    fs.writeFileSync(file('extensions'), `subjectAltName=${host}`);
    openssl(`${request} -out request`);
    openssl(
      `x509 -req -in request -CA ${issuer}.pem -CAkey ${issuer}.key -days ${days} -extfile extensions -out ${name}.pem`,
    );
  } else {
    openssl(`${request} -x509 -out ${name}.pem`);
  }
  return { key: fs.readFileSync(file(`${name}.key`)), cert: fs.readFileSync(file(`${name}.pem`)) };
}

for (const name of Object.keys(process.env)) if (/_proxy$/i.test(name)) delete process.env[name];
certificate('root');
fs.mkdirSync(file('roots'));
fs.writeFileSync(file('roots/any-name'), certificate('folder-root').cert);
process.env.SSL_CERT_FILE = file('root.pem');
process.env.SSL_CERT_DIR = `${file('missing')}:${file('roots')}`;
process.env.SSLKEYLOGFILE = file('keys.log');
const TRUSTED = certificate('server', { issuer: 'root' });

async function withEnvironment(variables, run) {
  const before = { ...process.env };
  Object.assign(process.env, variables);
  try {
    return await run();
  } finally {
    for (const name of Object.keys(variables)) delete process.env[name];
    Object.assign(process.env, before);
  }
}

/** Listens until the test ends. `open` holds the sockets that are open, and `accepted` counts all there were. */
async function listen(t, server, origin = 'http://127.0.0.1') {
  const site = { server, open: new Set(), accepted: 0 };
  server.on('connection', (socket) => {
    site.accepted++;
    site.open.add(socket.on('close', () => site.open.delete(socket)).on('error', () => {}));
  });
  await once(server.listen(0, '127.0.0.1'), 'listening');
  t.after(() => {
    server.close();
    for (const socket of site.open) socket.destroy();
  });
  return Object.assign(site, { port: server.address().port, url: `${origin}:${server.address().port}` });
}

/** Answers /redirect/STATUS?LOCATION with that redirect, and anything else with 204. */
function usual(request, response) {
  const [, status, location] = /^\/redirect\/(\d+)\?(.*)/.exec(request.url) ?? [];
  if (status) response.writeHead(Number(status), { location }).end('moved');
  else response.writeHead(204).end();
}

const PROTOCOLS = {
  http: (t, handler) => listen(t, Object.assign(http.createServer(handler), { keepAliveTimeout: 0 })),
  https: (t, handler, tls) => listen(t, https.createServer({ ...TRUSTED, ...tls }, handler), 'https://localhost'),
  h2: (t, handler) => listen(t, http2.createSecureServer(TRUSTED, handler), 'https://localhost'),
};

/** A server that notes each request in `seen` before `answer` gets it. */
async function serve(t, { protocol = 'http', answer = usual, tls } = {}) {
  const seen = [];
  const note = (request, response) => {
    const { method, url, headers, rawHeaders } = request;
    const pieces = [];
    request.on('data', (piece) => pieces.push(piece));
    request.on('end', () => {
      seen.push({ method, url, headers: { ...headers }, rawHeaders, body: Buffer.concat(pieces).toString() });
      answer(request, response);
    });
  };
  return Object.assign(await PROTOCOLS[protocol](t, note, tls), { seen });
}

/** A server that answers with exactly `text`, and hangs up. */
const serveRaw = (t, text) =>
  listen(
    t,
    net.createServer((socket) => socket.once('data', () => socket.end(text, 'latin1'))),
  );

/** A proxy that answers plain requests itself and tunnels CONNECT. */
async function serveProxy(t, options) {
  const proxy = await serve(t, options);
  proxy.server.on('connect', ({ method, url, headers }, socket) => {
    proxy.seen.push({ method, url, headers: { ...headers } });
    const target = net.connect(Number(url.split(':')[1]), '127.0.0.1', () => {
      socket.write('HTTP/1.1 200 Connected\r\nx-proxy: yes\r\n\r\n');
      socket.pipe(target).pipe(socket);
    });
    // Either end may close or fail first, also while the other is being shut down (`shutdown EINVAL` on Node.js 18).
    const closeBoth = () => (socket.destroy(), target.destroy());
    for (const end of [socket, target]) end.on('error', closeBoth).on('close', closeBoth);
  });
  return proxy;
}

const send = (base, target = '/', method = 'get', headers = {}, body = '') =>
  new ProxyProtocol({ app: base }).handle(method, `kvl://app${target}`, headers, Buffer.from(body));

const remote = (site, options, onDownload) => new Remote({ baseUrl: site.url, http: options, onDownload });

const download = (url, options) => remote({ url: 'http://unused' }, options).download(url, file('download'));

async function until(condition) {
  for (const end = Date.now() + 20_000; !condition(); await sleep(5)) assert.ok(Date.now() < end, `never ${condition}`);
}

// The roots are loaded once for the process, so this has to be the first test that uses https.
test('certificates are checked against SSL_CERT_FILE and SSL_CERT_DIR', async (t) => {
  const visit = async (tls) => send((await serve(t, { protocol: 'https', tls })).url);
  await withEnvironment({ SSL_CERT_FILE: file('missing'), SSL_CERT_DIR: '' }, () =>
    assert.rejects(visit(TRUSTED), failsWith(/no root certificates/)),
  );
  await visit(TRUSTED);
  await visit(certificate('by-folder', { issuer: 'folder-root' }));

  certificate('stranger');
  for (const [options, message] of [
    [{ issuer: 'stranger' }, /issuer/],
    [{ issuer: 'root', host: 'DNS:elsewhere.test' }, /name/],
    [{ issuer: 'root', days: 0 }, /expired/],
  ]) {
    await assert.rejects(visit(certificate('refused', options)), failsWith(message));
  }
});

test('TLS offers exactly its suites and groups, in order', async (t) => {
  const site = await listen(t, net.createServer(), 'https://localhost');
  const refused = assert.rejects(send(site.url), FAILS);
  const [socket] = await once(site.server, 'connection');
  const [hello] = await once(socket, 'data');
  socket.destroy();
  await refused;

  let at = 43;
  const vector = (lengthSize) => hello.subarray(at + lengthSize, (at += lengthSize + hello.readUIntBE(at, lengthSize)));
  const codes = (bytes) => bytes.toString('hex').match(/..../g).join(' ');
  const [, suites] = [vector(1), vector(2), vector(1)];
  const extensions = {};
  for (at += 2; at < hello.length;) extensions[hello.readUInt16BE((at += 2) - 2)] = vector(2);

  // 00ff is no suite: it signals secure renegotiation.
  assert.equal(codes(suites).replace(' 00ff', ''), '1302 1301 1303 c02c c02b cca9 c030 c02f cca8');
  assert.equal(codes(extensions[10].subarray(2)), '001d 0017 0018', 'groups');
  assert.equal(codes(extensions[43].subarray(1)), '0304 0303', 'versions');

  const tls = { ...certificate('rsa', { issuer: 'root', key: 'rsa:2048' }), maxVersion: 'TLSv1.2' };
  await send((await serve(t, { protocol: 'https', tls })).url);
  assert.ok(!fs.existsSync(file('keys.log')), 'the file for TLS secrets was made');
});

test('a request goes out as given, with nothing added but host, accept and its length', async (t) => {
  const site = await serve(t);
  const large = 'x'.repeat(2 << 20);
  for (const [method, given, body, added] of [
    ['get', { 'x-empty': '', 'x-text': 'a, b' }, '', {}],
    ['head', { host: 'app.test', accept: 'text/html' }, '', {}],
    ['post', {}, large, { 'content-length': String(large.length) }],
    ['post', {}, '', { 'content-length': '0' }],
    ['put', { 'content-type': 'text/plain', 'content-length': '3' }, 'a\0b', {}],
    ['patch', { 'transfer-encoding': 'chunked' }, 'abc', {}],
    ['get', { 'transfer-encoding': 'chunked' }, '', {}],
    ['delete', {}, 'abc', { 'content-length': '3' }],
  ]) {
    await send(site.url, '/a%2Fb?', method, given, body);
    const { rawHeaders, ...request } = site.seen.pop();
    const headers = { host: `127.0.0.1:${site.port}`, accept: '*/*', ...given, ...added };
    assert.deepEqual(request, { method: method.toUpperCase(), url: '/a%2Fb?', headers, body });
    assert.equal(rawHeaders.length, 2 * Object.keys(headers).length);
  }
});

test('default headers give way to those of the request', async (t) => {
  const site = await serve(t);
  const client = remote(site, { defaultHeaders: { accept: 'a/b', 'x-token': 't' } });
  await client.getUpdate();
  await client.download(site.url, file('download'));
  assert.deepEqual(
    site.seen.map(({ headers }) => `${headers.accept} ${headers['x-token']}`),
    ['application/json t', 'a/b t'],
  );
});

test('a request that misstates where its body ends is not sent', async (t) => {
  const site = await serve(t);
  for (const [method, headers, body] of [
    ['post', { 'content-length': '0' }, 'GET /smuggled HTTP/1.1\r\nhost: a\r\n\r\n'],
    ['post', { 'content-length': '4' }, 'abc'],
    ['post', { 'content-length': '+3' }, 'abc'],
    ['get', { 'content-length': '1' }, ''],
    ['head', { 'content-length': '3' }, 'abc'],
    ['post', { 'content-length': '3', 'transfer-encoding': 'chunked' }, 'abc'],
    ['post', { 'transfer-encoding': 'gzip' }, 'abc'],
  ]) {
    await assert.rejects(send(site.url, '/', method, headers, body), FAILS);
  }
  await assert.rejects(download(site.url, { defaultHeaders: { 'content-length': '1' } }), FAILS);
  assert.equal(site.accepted, 0);
});

test('only http and https URLs are fetched, after a redirect too', async (t) => {
  const site = await serve(t);
  const host = `127.0.0.1:${site.port}`;
  for (const url of [`file://${__filename}`, `ftp://${host}/`, `ws://${host}/`, 'http://', 'http://[']) {
    await assert.rejects(download(url), FAILS, url);
    await assert.rejects(download(`${site.url}/redirect/302?${url}`), FAILS, url);
  }
  for (const url of ['', '/path', host, `${site.url}\0.test/`]) await assert.rejects(download(url), FAILS, url);
  assert.equal(site.seen.length, 5);
});

test("a URL's odd bytes are escaped, and its credentials become a header", async (t) => {
  const site = await serve(t);
  await download(`HTTP://me:p%40ss@127.0.0.1:${site.port}/x/../my app/é\r\n?a b#fragment`);
  assert.equal(site.seen[0].url, '/my%20app/%C3%A9%0D%0A?a%20b');
  assert.equal(site.seen[0].headers.authorization, `Basic ${btoa('me:p@ss')}`);
});

test('an answer comes back as sent, without interim heads and trailers', async (t) => {
  const site = await serveRaw(
    t,
    'HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n' +
      'HTTP/1.1 404 Not Found\r\nContent-Encoding: gzip\r\nX-Empty:\r\nx-folded: a\r\n\t b \r\n' +
      'transfer-encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\nx-trailer: 1\r\n\r\n',
  );
  assert.deepEqual(await send(site.url), {
    status: 404,
    headers: { 'content-encoding': 'gzip', 'x-empty': '', 'x-folded': 'a b', 'transfer-encoding': 'chunked' },
    body: Buffer.from('abc'),
  });
  assert.equal(String((await send((await serveRaw(t, 'HTTP/1.0 200 OK\n\nto the end')).url)).body), 'to the end');
  const bodiless = await serveRaw(t, 'HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\n');
  assert.equal((await send(bodiless.url, '/', 'head')).headers['content-length'], '9');
});

test('an answer that is cut short or malformed is a failure', async (t) => {
  const OK = 'HTTP/1.1 200 OK\r\n';
  for (const text of [
    '',
    'not http\r\n\r\n',
    'HTTP/1.1 100 Continue\r\n\r\n',
    'HTTP/1.1 101 Switching Protocols\r\n\r\n',
    `${OK}x-cut: a`,
    `${OK}content-length: 0\r\n`,
    `${OK}content-length: 4\r\n\r\nabc`,
    `${OK}content-length: 18446744073709551615\r\n\r\nabc`,
    `${OK}content-length: 99999999999999999999\r\n\r\nabc`,
    `${OK}content-length: 3\r\ncontent-length: 4\r\n\r\nabcd`,
    `${OK}transfer-encoding: chunked\r\n\r\n3\r\nabc\r\n`,
    `${OK}bad name: a\r\n\r\n`,
    `${OK}${'x-many: headers\r\n'.repeat(16_000)}\r\n`,
  ]) {
    await assert.rejects(send((await serveRaw(t, text)).url), FAILS, text.slice(0, 80));
  }
});

test('headers too large, all together or one alone, are said to be so', async (t) => {
  const OK = 'HTTP/1.1 200 OK\r\n';
  const TOO_LARGE = failsWith(/: the answer's headers are too large$/);
  // More than 5,000 fields are too many, however short: in the head, or with those of interim heads and trailers.
  const few = (count) => 'x: 1\r\n'.repeat(count);
  for (const text of [
    `${OK}x-one: ${'a'.repeat(150_000)}\r\n\r\n`,
    `${OK}${'x-many: headers\r\n'.repeat(20_000)}\r\n`,
    `${OK}${few(6_000)}\r\n`,
    `HTTP/1.1 103 Early Hints\r\n${few(3_000)}\r\n${OK}${few(3_000)}\r\n`,
    `${OK}transfer-encoding: chunked\r\n\r\n1\r\na\r\n0\r\n${few(6_000)}\r\n`,
  ]) {
    const site = await serveRaw(t, text);
    await assert.rejects(send(site.url), TOO_LARGE, text.slice(0, 40));
  }
  // Over HTTP/2 too, several large fields, or many small ones, make too much.
  const large = Object.fromEntries(['x-1', 'x-2', 'x-3'].map((name) => [name, 'a'.repeat(100_000)]));
  const many = Object.fromEntries(Array.from({ length: 20_000 }, (_, i) => [`x-many-${i}`, 'headers']));
  const tooMany = Object.fromEntries(Array.from({ length: 6_000 }, (_, i) => [`x-${i}`, '1']));
  for (const headers of [large, many, tooMany]) {
    const answer = (request, response) => response.writeHead(200, headers).end();
    const server = http2.createSecureServer({ ...TRUSTED, maxSendHeaderBlockLength: 1 << 20 }, answer);
    const site = await listen(t, server, 'https://localhost');
    await assert.rejects(send(site.url), TOO_LARGE, `h2 ${Object.keys(headers).length}`);
  }
});

test('a long head ends at once, as the answer or as too large, at the same limit over HTTP/1.1 and HTTP/2', async (t) => {
  // Random text, which HTTP/2 hardly compresses, in fields that take up to 200,000 bytes each.
  const fields = (...sizes) =>
    Object.fromEntries(sizes.map((size, i) => [`x-big-${i}`, randomBytes(size).toString('base64').slice(0, size)]));
  const ANSWER = korvelError('core.remote_http', 'remote http error with status 500: m');
  const TOO_LARGE = failsWith(/: the answer's headers are too large$/);
  let headers;
  // The body goes out in the same write as the head.
  const h1 = await listen(
    t,
    http.createServer((request, response) => response.writeHead(500, headers).end('m')),
  );
  const h2 = await listen(
    t,
    http2.createSecureServer({ ...TRUSTED, maxSendHeaderBlockLength: 1 << 20 }).on('stream', (stream) => {
      stream.respond({ ':status': 500, ...headers });
      stream.end('m');
    }),
    'https://localhost',
  );
  for (const [sizes, outcome] of [
    [[60_000], ANSWER],
    [[100_000], ANSWER],
    [[130_000], TOO_LARGE],
    [[200_000], TOO_LARGE],
    [[60_000, 60_000, 60_000, 60_000], ANSWER],
    [[60_000, 60_000, 60_000, 60_000, 60_000], TOO_LARGE],
  ]) {
    headers = fields(...sizes);
    for (const site of [h1, h2]) {
      await assert.rejects(remote(site, { timeout: 10_000 }).getUpdate(), outcome, `${site.url} ${sizes}`);
    }
  }
});

/** The bytes of an HTTP/2 frame with a short payload. */
const frame = (type, flags, stream, ...payload) => [0, 0, payload.length, type, flags, 0, 0, 0, stream, ...payload];

test('an HTTP/2 answer is whole only if its stream says so', async (t) => {
  const head = [...frame(4, 0, 0), ...frame(1, 4, 1, 0x88)];
  const data = (isLast) => frame(0, Number(isLast), 1, ...Buffer.from('abc'));
  const reset = (code) => frame(3, 0, 1, 0, 0, 0, code);
  const trailer = frame(1, 5, 1, 0, 1, ...Buffer.from('x'), 0);
  const goAway = frame(7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0);
  const answerWith = async (frames, pause) => {
    const server = createTlsServer({ ...TRUSTED, ALPNProtocols: ['h2'] }, async (socket) => {
      let received = '';
      socket.on('error', () => {}).on('data', (bytes) => (received += bytes.toString('hex')));
      // The type, the flags and the stream of the request's HEADERS frame.
      await until(() => received.includes('010500000001'));
      const pieces = (pause ? [head, ...frames] : [[...head, ...frames.flat()]]).map((bytes) => Buffer.from(bytes));
      for (const piece of pieces.slice(0, -1)) {
        socket.write(piece);
        await sleep(pause);
      }
      socket.end(pieces.at(-1));
    });
    return String((await send((await listen(t, server, 'https://localhost')).url)).body);
  };

  for (const pause of [0, 20]) {
    assert.equal(await answerWith([data(true), reset(0)], pause), 'abc');
    assert.equal(await answerWith([goAway, data(true)], pause), 'abc');
    assert.equal(await answerWith([[...goAway, ...data(false), ...trailer]], pause), 'abc');
    for (const ending of [[], [goAway], [reset(2)], [goAway, reset(0)], [reset(0)]]) {
      await assert.rejects(answerWith([data(false), ...ending], pause), FAILS, `${pause} ms, ${ending}`);
    }
  }
});

test('an HTTP/2 answer that comes while the body is still going out ends the request', async (t) => {
  // Larger than the window that a connection starts with, so that the body cannot go out before the answer.
  const body = Buffer.alloc(100_000, 'a');
  const noContent = (stream) => frame(1, 5, stream, 0x89);
  const moreWindow = (stream) => frame(8, 0, stream, 0, 0x10, 0, 0);
  for (const [count, answer] of [
    // Both answered and reset with NO_ERROR in one write, so that the transfer that reads it meets the other's end
    // too: the rest of each body is not sent.
    [2, (stream) => [...noContent(stream), ...frame(3, 0, stream, 0, 0, 0, 0)]],
    // Answered, then the body is let in: the stream ends as the body's last frame goes out.
    [1, (stream) => [...noContent(stream), ...moreWindow(stream), ...moreWindow(0)]],
  ]) {
    const streams = Array.from({ length: count }, (_, i) => 2 * i + 1);
    const server = createTlsServer({ ...TRUSTED, ALPNProtocols: ['h2'] }, async (socket) => {
      let received = '';
      socket.on('error', () => {}).on('data', (bytes) => (received += bytes.toString('hex')));
      // The type, the flags and the stream of each request's HEADERS frame.
      await until(() => streams.every((stream) => received.includes(`01040000000${stream}`)));
      socket.write(Buffer.from([...frame(4, 0, 0), ...streams.flatMap(answer)]));
    });
    const proxy = new ProxyProtocol({ app: (await listen(t, server, 'https://localhost')).url });
    const requests = Promise.all(streams.map(() => proxy.handle('post', 'kvl://app/', {}, body)));
    const answers = await Promise.race([requests, sleep(10_000, undefined, { ref: false })]);
    assert.ok(answers, `a request of ${count} never ended`);
    assert.deepEqual(
      answers.map(({ status }) => status),
      streams.map(() => 204),
    );
  }
});

test('redirects keep or drop the method and the body by their status', async (t) => {
  const site = await serve(t);
  for (const [status, method, becomes] of [
    [301, 'post', 'GET'],
    [302, 'post', 'GET'],
    [302, 'put', 'PUT'],
    [303, 'put', 'GET'],
    [307, 'post', 'POST'],
    [308, 'patch', 'PATCH'],
  ]) {
    await send(site.url, `/redirect/${status}?../end`, method, { 'content-type': 'a/b', 'content-length': '3' }, 'abc');
    const { url, headers, ...request } = site.seen.pop();
    assert.deepEqual(
      [url, request.method, request.body, headers['content-type'], headers['content-length']],
      ['/end', becomes, ...(becomes === 'GET' ? ['', undefined, undefined] : ['abc', 'a/b', '3'])],
    );
  }
  await send(site.url, '/redirect/303?/end', 'head');
  assert.equal(site.seen.pop().method, 'HEAD');

  assert.equal((await send(site.url, '/redirect/300?/end')).status, 300);
  assert.equal((await send((await serveRaw(t, 'HTTP/1.1 301 Nowhere\r\n\r\n')).url)).status, 301);
  assert.equal((await send(site.url, `${'/redirect/302?'.repeat(10)}/end`)).status, 204);
  await assert.rejects(send(site.url, `${'/redirect/302?'.repeat(11)}/end`), failsWith(/too many redirects/));
});

test('a redirect to another origin drops what was meant for the first, for good', async (t) => {
  const [home, away] = [await serve(t), await serve(t)];
  const secrets = { authorization: 'a', 'proxy-authorization': 'p', cookie: 'c', host: 'app.test' };
  const url = `${home.url}/redirect/307?/redirect/307?${away.url}/redirect/307?${home.url}/end`;
  await download(url, { defaultHeaders: { ...secrets, 'x-kept': 'k' }, referer: false });

  const common = { accept: '*/*', 'x-kept': 'k' };
  assert.deepEqual(home.seen[1].headers, { ...common, ...secrets });
  assert.deepEqual(away.seen[0].headers, { ...common, host: `127.0.0.1:${away.port}` });
  assert.deepEqual(home.seen[2].headers, { ...common, host: `127.0.0.1:${home.port}` });
});

test('a host is judged as the one that is connected to', async (t) => {
  const home = await serve(t);
  const secrets = { authorization: 'a', cookie: 'c' };
  await download(`${home.url}/redirect/307?//%31%32%37.1:${home.port}/end`, {
    defaultHeaders: secrets,
    referer: false,
  });
  assert.deepEqual(home.seen[1].headers, { accept: '*/*', host: `127.0.0.1:${home.port}`, ...secrets });
  // Decoded twice, this host would be 127.0.0.1 too.
  const twice = `${home.url}/redirect/307?//%2531%2532%2537.1:${home.port}/end`;
  await assert.rejects(download(twice), failsWith(/percent sign/));
  assert.equal(home.seen.length, 3);
});

test('a referer has no credentials, and never goes from https to http', async (t) => {
  const [plain, secure] = [await serve(t), await serve(t, { protocol: 'https' })];
  const target = `/redirect/302?${secure.url}/redirect/302?${plain.url}/end`;
  await download(`http://me:secret@127.0.0.1:${plain.port}${target}#fragment`);
  assert.equal(secure.seen[0].headers.referer, plain.url + target);
  assert.equal(secure.seen[0].headers.authorization, undefined);
  assert.equal(plain.seen[1].headers.referer, undefined);
});

test('the environment chooses the proxy', async (t) => {
  const [site, proxy] = [await serve(t), await serveProxy(t)];
  const dead = 'http://127.0.0.1:1';
  const named = `http://app.localhost:${site.port}`;
  for (const [variables, url, reached] of [
    [{ HTTP_PROXY: proxy.url, ALL_PROXY: dead }, site.url, proxy],
    [{ http_proxy: `127.0.0.1:${proxy.port}`, HTTP_PROXY: '' }, site.url, proxy],
    [{ all_proxy: proxy.url }, site.url, proxy],
    [{ HTTPS_PROXY: dead }, site.url, site],
    [{ ALL_PROXY: dead, no_proxy: 'a.test, *' }, site.url, site],
    [{ ALL_PROXY: dead, NO_PROXY: '::1,127.0.0.1' }, site.url, site],
    [{ ALL_PROXY: dead, NO_PROXY: '126.0.0.0/7' }, site.url, site],
    [{ ALL_PROXY: proxy.url, NO_PROXY: '126.0.0.0/8,0.0.1,127.0.0.1/33,::/0' }, site.url, proxy],
    [{ ALL_PROXY: dead, NO_PROXY: '.LocalHost' }, named, site],
    [{ ALL_PROXY: dead, NO_PROXY: 'app.localhost' }, named, site],
    [{ ALL_PROXY: proxy.url, NO_PROXY: 'host,,app' }, named, proxy],
  ]) {
    // The target as written, to a proxy in whole: an empty query too.
    await withEnvironment(variables, () => send(url, '/a?'));
    assert.equal(reached.seen.pop()?.url, reached === proxy ? `${url}/a?` : '/a?', JSON.stringify(variables));
  }
});

test('each hop has its own proxy, and https goes through CONNECT', async (t) => {
  const secure = await serve(t, { protocol: 'h2' });
  const answer = (request, response) => response.writeHead(302, { location: secure.url }).end();
  for (const protocol of ['http', 'https']) {
    const [first, second] = [await serveProxy(t, { protocol, answer }), await serveProxy(t, { protocol })];
    const variables = { HTTP_PROXY: first.url, https_proxy: second.url.replace('//', '//me:p%40ss@') };
    const { status, headers } = await withEnvironment(variables, () => send('http://app.test', '/', 'get', { a: 'b' }));

    assert.deepEqual([status, headers['x-proxy']], [204, undefined]);
    assert.deepEqual(first.seen[0].headers, { host: 'app.test', accept: '*/*', a: 'b' });
    const host = `localhost:${secure.port}`;
    const credentials = { 'proxy-authorization': `Basic ${btoa('me:p@ss')}` };
    assert.deepEqual(second.seen, [{ method: 'CONNECT', url: host, headers: { host, ...credentials } }]);
    assert.equal(secure.seen.pop().headers['proxy-authorization'], undefined);
  }
});

test('a proxy that does not work is a failure, and no failure shows a password', async (t) => {
  const site = await serve(t, { protocol: 'https' });
  const refusing = await serveRaw(t, 'HTTP/1.1 407 No\r\ncontent-length: 0\r\n\r\n');
  const discreet = failsWith(/^(?!.*secret)/);
  for (const url of [
    `http://me:secret@127.0.0.1:${refusing.port}`,
    'http://me:secret@127.0.0.1:1',
    'http://me:secret@[',
    'odd://me:secret@127.0.0.1:1',
  ]) {
    await withEnvironment({ ALL_PROXY: url }, () => assert.rejects(send(site.url), discreet));
  }
  for (const url of ['http://me:secret@127.0.0.1:1', 'http://me:secret@[']) await assert.rejects(send(url), discreet);
  assert.equal(site.accepted, 0);
});

for (const protocol of Object.keys(PROTOCOLS)) {
  test(`${protocol}: large bodies go both ways whole, several at a time`, async (t) => {
    const content = randomBytes(12 << 20);
    const site = await serve(t, { protocol, answer: (request, response) => response.end(content) });
    const client = remote(site);
    const text = content.toString('hex', 0, 1 << 20);
    const names = ['a', 'b', 'c'].map(file);
    const [posted] = await Promise.all([
      send(site.url, '/', 'post', {}, text),
      ...names.map((name) => client.download(site.url, name)),
    ]);
    for (const body of [posted.body, ...names.map((name) => fs.readFileSync(name))]) assert.ok(body.equals(content));
    assert.ok(site.seen.some(({ body }) => body === text));
  });

  test(`${protocol}: connections are reused after redirects and answers whose body is not read`, async (t) => {
    const site = await serve(t, { protocol });
    const client = remote({ url: `${site.url}/redirect/302?` });
    for (let i = 0; i < 20; i++) await client.getUpdate();
    assert.equal(site.seen.length, 40);
    // On a busy machine a redirect's body is now and then too late to be waited for.
    assert.ok(site.accepted <= 4, `${site.accepted} connections`);

    for (const socket of site.open) socket.destroy();
    await until(() => site.open.size === 0);
    await client.getUpdate();
  });

  test(`${protocol}: cancelling a stalled transfer ends it and closes its connection`, async (t) => {
    const answer = (request, response) => request.url === '/body' && response.write('a');
    const site = await serve(t, { protocol, answer });
    for (const target of ['/head', '/body']) {
      let reported = false;
      const cancellation = new Cancellation();
      const client = remote(site, {}, () => (reported = true));
      const stalled = client.download(site.url + target, file('download'), cancellation);
      await until(() => (target === '/body' ? reported : site.seen.length > 0));
      cancellation.cancel();
      await assert.rejects(stalled, korvelError('core.cancelled'));
      await until(() => site.open.size === 0);
    }
  });
}

test('an event stream fails at its head, and ends its own exchange alone', async (t) => {
  for (const protocol of ['http', 'h2']) {
    let ended = 0;
    const site = await PROTOCOLS[protocol](t, (request, response) => {
      if (request.url === '/plain') return response.end('plain');
      response.on('close', () => ended++);
      response.writeHead(200, { 'content-type': 'Text/Event-Stream; charset=utf-8' }).write('data: 1\n\n');
    });
    const proxy = new ProxyProtocol({ app: site.url });
    // More than the connections that HTTP/1.1 may open to one server, then a plain request.
    const streams = Array.from({ length: 8 }, () => proxy.handle('get', 'kvl://app/events'));
    const plain = proxy.handle('get', 'kvl://app/plain');
    const settled = Promise.allSettled([...streams, plain]);
    assert.ok(
      await Promise.race([settled, sleep(1000, false, { ref: false })]),
      `${protocol}: still pending after 1 s`,
    );
    for (const stream of streams) await assert.rejects(stream, failsWith(/: the answer is an event stream, /));
    assert.equal((await plain).status, 200);
    await until(() => ended === 8);
  }
  // A HEAD, and an answer that has no body by its status, have nothing to wait for: 204 tells an event source to stop.
  const site = await PROTOCOLS.http(t, (request, response) =>
    response.writeHead(Number(request.url.slice(1)), { 'content-type': 'text/event-stream' }).end(),
  );
  const proxy = new ProxyProtocol({ app: site.url });
  const statuses = [await proxy.handle('head', 'kvl://app/200'), await proxy.handle('get', 'kvl://app/204')];
  assert.deepEqual(
    statuses.map(({ status }) => status),
    [200, 204],
  );
});

test('h2: a connection outlasts an early answer and a great many requests', async (t) => {
  const site = await PROTOCOLS.h2(t, (request, response) => response.end('abc'));
  const proxy = new ProxyProtocol({ app: site.url });
  assert.equal(String((await proxy.handle('post', 'kvl://app/', {}, Buffer.alloc(4 << 20))).body), 'abc');
  // A server puts up with about a thousand needless resets.
  for (let i = 0; i < 1500; i++) await proxy.handle('get', 'kvl://app/');
  assert.equal(site.accepted, 1);
});

test('h2: requests at once are streams of one connection, up to the streams that the server allows', async (t) => {
  const body = (request) => (request.url === '/update' ? '' : request.url.repeat(100_000));
  const answer = (request, response) =>
    setTimeout(() => response.writeHead(body(request) ? 200 : 204).end(body(request)), 20);
  const site = await PROTOCOLS.h2(t, answer);
  const client = remote(site);
  const checks = (count) => Promise.all(Array.from({ length: count }, () => client.getUpdate()));
  await checks(10);
  await checks(30);
  const names = ['a', 'b', 'c'].map(file);
  await Promise.all(names.map((name) => client.download(`${site.url}/${path.basename(name)}`, name)));
  for (const name of names) assert.equal(fs.readFileSync(name, 'latin1'), `/${path.basename(name)}`.repeat(100_000));
  assert.equal(site.accepted, 1);

  const settings = { maxConcurrentStreams: 4 };
  const strict = await listen(t, http2.createSecureServer({ ...TRUSTED, settings }, answer), 'https://localhost');
  const streams = [];
  strict.server.on('session', (session) => {
    const number = streams.push(0) - 1;
    session.on('stream', () => streams[number]++);
  });
  const limited = remote(strict);
  await limited.getUpdate();
  await Promise.all(Array.from({ length: 12 }, () => limited.getUpdate()));
  // The first connection takes as many as its server allows. Those that go on a new connection before its server's
  // limit is known wait there, and those that it refuses go again, each on a connection of its own: 6 at most.
  const total = streams.reduce((sum, count) => sum + count);
  assert.ok(streams[0] >= 5 && total === 13 && strict.accepted <= 6, `${streams} streams`);

  // Streams beyond the limit go out before a new connection's server has said it, and are refused, more than once.
  for (const maxConcurrentStreams of [1, 2]) {
    const server = http2.createSecureServer({ ...TRUSTED, settings: { maxConcurrentStreams } }, answer);
    const few = remote(await listen(t, server, 'https://localhost'));
    for (let round = 0; round < 2; round++) await Promise.all(Array.from({ length: 12 }, () => few.getUpdate()));
  }
});

/** An HTTP/2 server that gives each stream, numbered from 1 in the order they come, to `act`. */
async function serveStreams(t, act) {
  const site = await listen(t, http2.createSecureServer(TRUSTED), 'https://localhost');
  site.streams = 0;
  site.server.on('stream', (stream) =>
    act(
      stream.on('error', () => {}),
      ++site.streams,
    ),
  );
  // A session comes into being as its connection is made, so the last connection is its own.
  let connection;
  site.server.prependListener('secureConnection', (socket) => (connection = socket));
  site.server.on('session', (session) => connections.set(session, connection));
  return site;
}

// Node.js 18 can crash when a session that has sent GOAWAY is destroyed, so it ends with its connection.
const connections = new WeakMap();
const endSession = (session) => connections.get(session).destroy();

const answerOk = (stream) => stream.respond({ ':status': 204 }, { endStream: true });

test('h2: a request that the server did not act on goes again, once, on a new connection', async (t) => {
  // The first connection ends at once with GOAWAY(last stream 0): nothing on it was acted on.
  const refusing = await serveStreams(t, answerOk);
  refusing.server.once('session', (session) => {
    session.goaway(0, 0);
    setTimeout(() => endSession(session), 50);
  });
  const client = remote(refusing);
  const proxy = new ProxyProtocol({ app: refusing.url });
  await Promise.all([...Array.from({ length: 10 }, () => client.getUpdate()), proxy.handle('post', 'kvl://app/')]);
  assert.equal(refusing.streams, 11);

  // Every second stream finds its connection ending, said with GOAWAY(last stream 1), with a GOAWAY that takes it in,
  // or with nothing. Only what was said to be unprocessed is safe to send again whatever the method.
  const cutOff = failsWith(/: HTTP\/2 stream 3 was cut off: .* after the server's GOAWAY, which ended at stream 3$/);
  for (const [ending, method, resent, failure = FAILS] of [
    ['goaway', 'post', true],
    ['goaway', 'get', true],
    ['goaway on it', 'post', false, cutOff],
    ['close', 'get', true],
    ['close', 'post', false],
    ['close', 'patch', false],
  ]) {
    const site = await serveStreams(t, (stream, number) => {
      if (number % 2) return answerOk(stream);
      const { session } = stream;
      if (ending === 'close') return session.destroy();
      session.goaway(0, ending === 'goaway' ? 1 : stream.id);
      setTimeout(() => endSession(session), 20);
    });
    const reusing = new ProxyProtocol({ app: site.url });
    await reusing.handle('get', 'kvl://app/');
    const sent = reusing.handle(method, 'kvl://app/', {}, Buffer.from('a'));
    await (resent ? sent : assert.rejects(sent, failure));
    assert.equal(site.streams, resent ? 3 : 2, `${ending} ${method}`);
  }
});

test('h2: a GOAWAY before any stream sends every method again, once, and a second one says so', async (t) => {
  // Each session that is to refuse ends at once with GOAWAY(last stream 0), before or just after the request came. A
  // server on Node.js may still hand such a stream to its application, so only the others count.
  const refusingFirst = async (refusals) => {
    const site = await serveStreams(t, (stream) => stream.session.refusing || answerOk(stream));
    site.sessions = 0;
    site.server.on('session', (session) => {
      if (++site.sessions > refusals) return;
      session.refusing = true;
      session.goaway(0, 0);
      setTimeout(() => endSession(session), 50);
    });
    return site;
  };
  for (const method of ['get', 'post', 'patch']) {
    const site = await refusingFirst(1);
    const proxy = new ProxyProtocol({ app: site.url });
    assert.equal((await proxy.handle(method, 'kvl://app/', {}, Buffer.from('a'))).status, 204, method);
    assert.equal(site.sessions, 2, method);
  }
  const site = await refusingFirst(Infinity);
  const proxy = new ProxyProtocol({ app: site.url });
  const refused = failsWith(/: HTTP\/2 stream 1 was refused: the server's GOAWAY ended at stream 0$/);
  await assert.rejects(proxy.handle('post', 'kvl://app/', {}, Buffer.from('a')), refused);
  assert.equal(site.sessions, 2);
});

test('h2: a request sent again shares no connection that was made anew for another since its last answer', async (t) => {
  // Two connections to a server that allows one stream at a time. The first ends while idle, and the next request on
  // it finds it ended and makes it anew, and a relay holds back what the server says on that one.
  const options = { ...TRUSTED, maxVersion: 'TLSv1.2', settings: { maxConcurrentStreams: 1 } };
  const site = await listen(t, http2.createSecureServer(options));
  const sockets = [];
  site.server.on('secureConnection', (socket) => sockets.push(socket));
  const seen = [];
  let sessions = 0;
  site.server.on('session', (session) => (session.number = ++sessions));
  site.server.on('stream', (stream, headers) => {
    stream.on('error', () => {});
    const target = headers[':path'];
    seen.push(target);
    if (target === '/refused' && stream.session.number === 2) {
      return setTimeout(() => stream.close(http2.constants.NGHTTP2_REFUSED_STREAM), 100);
    }
    const delay = { '/second': 100, '/anew': 300 }[target] ?? 0;
    setTimeout(() => stream.respond({ ':status': 204 }, { endStream: true }), delay);
  });
  let relayed = 0;
  const relay = net.createServer((socket) => {
    const target = net.connect(site.port, '127.0.0.1');
    socket.pipe(target);
    target.pipe(++relayed === 3 ? holdApplicationData(500) : new PassThrough()).pipe(socket);
    const closeBoth = () => (socket.destroy(), target.destroy());
    for (const end of [socket, target]) end.on('error', closeBoth).on('close', closeBoth);
  });
  const front = await listen(t, relay, 'https://localhost');
  const client = remote(front);
  const get = (target) => client.download(front.url + target, file(target.slice(1)));
  await Promise.all([get('/first'), get('/second')]);
  sockets[0].destroy();
  await sleep(200);
  // The second connection, idle last, refuses this one, which goes again while the first is made anew for the next.
  const refused = get('/refused');
  await until(() => seen.includes('/refused'));
  await Promise.all([refused, get('/anew')]);
  assert.deepEqual(seen.sort(), ['/anew', '/first', '/refused', '/refused', '/second']);
});

test('h2: a request that waits for room to go again holds up no other request', async (t) => {
  // One stream at a time. The connection that has answered is busy with /slow when a new one refuses /refused, which
  // is to go again there; a request after it opens a connection of its own meanwhile.
  const settings = { maxConcurrentStreams: 1 };
  const site = await listen(t, http2.createSecureServer({ ...TRUSTED, settings }), 'https://localhost');
  const seen = [];
  site.server.on('stream', (stream, headers) => {
    stream.on('error', () => {});
    const target = headers[':path'];
    seen.push(target);
    if (target === '/refused' && seen.filter((each) => each === target).length === 1) {
      return stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
    }
    setTimeout(() => stream.respond({ ':status': 204 }, { endStream: true }), target === '/slow' ? 1000 : 0);
  });
  const client = remote(site);
  const get = (target) => client.download(site.url + target, file(target.slice(1)));
  await get('/first');
  const slow = get('/slow').then(() => 'slow');
  await until(() => seen.includes('/slow'));
  const refused = get('/refused');
  await until(() => seen.includes('/refused'));
  await sleep(50);
  assert.equal(await Promise.race([get('/new').then(() => 'new'), slow]), 'new');
  await Promise.all([slow, refused]);
  assert.deepEqual(seen.sort(), ['/first', '/new', '/refused', '/refused', '/slow']);
});

/** Passes TLS 1.2 records on, but holds those from the first of application data on for `delay` ms. */
function holdApplicationData(delay) {
  let pending = Buffer.alloc(0);
  let held; // Until a record of application data comes, then while it is held, then `null`.
  const APPLICATION_DATA = 23;
  return new Transform({
    transform(chunk, encoding, done) {
      if (held === null) return done(null, chunk);
      if (held) return (held.push(chunk), done());
      pending = Buffer.concat([pending, chunk]);
      let end = 0;
      const next = () => end + 5 + pending.readUInt16BE(end + 3);
      while (pending.length - end >= 5 && pending[end] !== APPLICATION_DATA && next() <= pending.length) end = next();
      if (end > 0) this.push(pending.subarray(0, end));
      pending = pending.subarray(end);
      if (pending[0] === APPLICATION_DATA) {
        held = [pending];
        setTimeout(() => {
          for (const piece of held) this.push(piece);
          held = null;
        }, delay);
      }
      done();
    },
  });
}

test('h2: a request whose stream is reset goes again once at most, and fails with the code of the server', async (t) => {
  for (const [code, resentPost] of [
    ['ENHANCE_YOUR_CALM', false],
    ['REFUSED_STREAM', true],
  ]) {
    const site = await serveStreams(t, (stream) => stream.close(http2.constants[`NGHTTP2_${code}`]));
    const client = remote(site);
    const failure = failsWith(new RegExp(`: ${code} \\(err \\d+\\)$`));
    await Promise.all(Array.from({ length: 20 }, () => assert.rejects(client.getUpdate(), failure)));
    assert.equal(site.streams, 40);
    await assert.rejects(send(site.url, '/', 'post'), failsWith(new RegExp(code)));
    assert.equal(site.streams, resentPost ? 42 : 41, code);
  }
  // A session that ends right after the reset, both read at once, leaves the code to say too. A server on Node.js 18
  // sends no reset when the session closes in the same turn.
  if (process.versions.node.split('.')[0] === '18') return;
  const ending = await serveStreams(t, (stream) => {
    stream.close(http2.constants.NGHTTP2_ENHANCE_YOUR_CALM);
    stream.session.close();
  });
  await assert.rejects(remote(ending).getUpdate(), failsWith(/: ENHANCE_YOUR_CALM \(err 11\)$/));
  assert.equal(ending.streams, 2);
});

test('h2: requests that a server resets for the load on its connection get through when sent again', async (t) => {
  // Node.js resets new streams with ENHANCE_YOUR_CALM once a session holds 10 MB, here after ten answers.
  const body = randomBytes(1 << 20);
  const site = await serveStreams(t, (stream) => {
    stream.respond({ ':status': 200 });
    stream.end(body);
  });
  const proxy = new ProxyProtocol({ app: site.url });
  const answers = await Promise.all(Array.from({ length: 100 }, () => proxy.handle('get', 'kvl://app/')));
  assert.ok(answers.every((answer) => body.equals(answer.body)));
});

test('a reader that is behind holds the server back, and still gets everything', async (t) => {
  const [piece, count] = [randomBytes(1 << 20), 64];
  for (const protocol of ['http', 'h2']) {
    let sent = 0;
    const answer = async (request, response) => {
      for (; sent < count; sent++) await new Promise((resolve) => response.write(piece, resolve));
      response.end();
    };
    const site = await serve(t, { protocol, answer });
    const pipe = file(`${protocol}.pipe`);
    execFileSync('mkfifo', [pipe]);
    // A pipe cannot be synchronised, so how the download ends says nothing.
    const ended = remote(site)
      .download(site.url, pipe)
      .catch(() => {});
    await until(() => sent > 0);
    await sleep(500);
    const sentUnread = sent;
    const received = [];
    for await (const bytes of fs.createReadStream(pipe)) received.push(bytes);
    await ended;
    assert.ok(sentUnread < count / 2, `${sentUnread} MiB went out unread`);
    assert.ok(Buffer.concat(received).equals(Buffer.concat(Array(count).fill(piece))));
  }
});

test('requests beyond six to a host wait their turn, and leave the line when cancelled or timed out', async (t) => {
  const held = [];
  const site = await serve(t, { answer: (request, response) => held.push(response) });
  const client = remote(site);
  const get = (index, cancellation) => client.download(`${site.url}/${index}`, file(`turn-${index}`), cancellation);
  const cancellation = new Cancellation();
  const first = [0, 1, 2, 3, 4, 5].map((index) => get(index));
  const cancelled = get(6, cancellation);
  const rest = [7, 8].map((index) => get(index));
  await until(() => held.length === 6);
  await sleep(100);
  assert.equal(site.seen.length, 6);
  cancellation.cancel();
  await assert.rejects(cancelled, korvelError('core.cancelled'));
  for (const index of [7, 8]) {
    held.shift().writeHead(204).end();
    await until(() => site.seen.length === index);
    assert.equal(site.seen.at(-1).url, `/${index}`);
  }
  for (const response of held) response.writeHead(204).end();
  await Promise.all([...first, ...rest]);
  assert.equal(site.accepted, 6);

  // Waiting counts towards the time-out: had the seventh begun to count when it got a connection, it would end later
  // by a whole time-out.
  const stalled = await serve(t, { answer: () => {} });
  const timeout = 1000;
  const impatient = remote(stalled, { timeout });
  const start = Date.now();
  const late = Array.from({ length: 7 }, (_, index) => impatient.download(`${stalled.url}/${index}`, file('late')));
  await Promise.all(late.map((each) => assert.rejects(each, failsWith(/timed out/))));
  assert.ok(Date.now() - start < 1.5 * timeout);
});

test('no more than 32 connections are open in all, and an idle one gives way to another host', async (t) => {
  const held = [];
  const hold = (request, response) => held.push(response);
  const sites = [];
  for (let index = 0; index < 9; index++) sites.push(await serve(t, { answer: index < 8 ? hold : usual }));
  const client = remote(sites[0], { timeout: 10_000 });
  const get = (site, index) => client.download(`${site.url}/${index}`, file(`all-${site.port}-${index}`));
  const all = sites.slice(0, 8).flatMap((site) => [0, 1, 2, 3, 4, 5].map((index) => get(site, index)));
  await until(() => held.length === 32);
  await sleep(100);
  assert.deepEqual(
    sites.map((site) => site.seen.length),
    [6, 6, 6, 6, 6, 2, 0, 0, 0],
  );
  for (let answered = 0; answered < 48; answered++) {
    await until(() => held.length > 0);
    held.shift().writeHead(204).end();
  }
  await Promise.all(all);
  await get(sites[8], 0);
  assert.ok(sites.reduce((open, site) => open + site.open.size, 0) <= 32);
});

test('poolMaxIdlePerHost limits what stays open, not what serves those that wait', async (t) => {
  const count = 18;
  for (const poolMaxIdlePerHost of [undefined, 2, 0]) {
    let mostOpen = 0;
    const waiting = [];
    const answer = (request, response) => {
      mostOpen = Math.max(mostOpen, site.open.size);
      if (waiting.push(response) % 6 === 0) for (const each of waiting.slice(-6)) each.writeHead(204).end();
    };
    const site = await serve(t, { answer });
    const client = remote(site, { poolMaxIdlePerHost });
    const burst = () => Promise.all(Array.from({ length: count }, () => client.getUpdate()));
    const kept = Math.min(poolMaxIdlePerHost ?? 6, 6);
    await burst();
    await until(() => site.open.size === kept);
    await burst();
    assert.equal(mostOpen, 6);
    assert.equal(site.accepted, 12 - kept);
  }
});

test('a request works in a process whose descriptors number over 1024', async (t) => {
  const descriptors = Array.from({ length: 1024 }, () => fs.openSync(os.devNull));
  t.after(() => descriptors.forEach((descriptor) => fs.closeSync(descriptor)));
  assert.equal(await remote(await serve(t)).getUpdate(), null);
});

test('poolIdleTimeout closes a connection that is idle, not one that is in use', async (t) => {
  const answer = (request, response) => setTimeout(usual, request.url === '/slow' ? 400 : 0, request, response);
  const site = await serve(t, { answer });
  const client = remote(site, { poolIdleTimeout: 200 });
  await client.download(`${site.url}/redirect/302?/slow`, file('download'));
  assert.equal(site.seen.length, 2);
  await until(() => site.open.size === 0);
  await client.getUpdate();
});

test('connections that the server closed while idle make room for the next request at once', async (t) => {
  for (const protocol of ['http', 'https']) {
    const held = [];
    const site = await serve(t, { protocol, answer: (request, response) => held.push(response) });
    const answerHeld = () => held.splice(0).forEach((response) => response.writeHead(204).end());
    const client = remote(site);
    const proxy = new ProxyProtocol({ app: site.url });
    for (const ask of [() => client.getUpdate(), () => proxy.handle('get', 'kvl://app/')]) {
      const six = Array.from({ length: 6 }, ask);
      await until(() => held.length === 6);
      answerHeld();
      await Promise.all(six);
      for (const socket of site.open) socket.destroy();
      await until(() => site.open.size === 0);
      const next = ask();
      await until(() => held.length === 1);
      answerHeld();
      await next;
    }
  }
});

test('a request that may have reached the server goes again only if it is idempotent', async (t) => {
  // The server reads each request whole, and hangs up on those that it does not keep.
  const answer = (request, response) => (request.url === '/keep' ? response.end() : request.socket.destroy());
  const site = await serve(t, { answer });
  const proxy = new ProxyProtocol({ app: site.url });
  const dropped = () => site.seen.filter(({ url }) => url !== '/keep').length;
  const unanswered = failsWith(/: the connection closed before any of the answer came$/);
  for (const [method, times, failure] of [
    ['post', 1, unanswered],
    ['patch', 1, unanswered],
    // Once more, on a fresh connection, where the server hangs up too.
    ['get', 2, FAILS],
    ['put', 2, FAILS],
    ['delete', 2, FAILS],
  ]) {
    await proxy.handle('get', 'kvl://app/keep');
    const before = dropped();
    await assert.rejects(proxy.handle(method, 'kvl://app/order', {}, Buffer.from('buy 1')), failure);
    assert.equal(dropped() - before, times, method);
  }
  const client = remote(site);
  await client.download(`${site.url}/keep`, file('download'));
  const before = dropped();
  await assert.rejects(client.getUpdate(), FAILS);
  assert.equal(dropped() - before, 2);
});

test('what a server says on an idle connection is not taken for the next answer', async (t) => {
  const site = await serve(t);
  const client = remote(site);
  await client.getUpdate();
  const [socket] = site.open;
  await new Promise((resolve) => socket.write('HTTP/1.1 408 Timeout\r\ncontent-length: 0\r\n\r\n', resolve));
  assert.equal(await client.getUpdate(), null);
  assert.equal(site.accepted, 2);
});

test('the time-out covers the head, the body and all redirects together', async (t) => {
  const answer = (request, response) => {
    if (request.url === '/body') response.write('a');
    else if (request.url !== '/head') setTimeout(usual, 60, request, response);
  };
  const site = await serve(t, { answer });
  await assert.rejects(download(site.url, { timeout: 0 }), failsWith(/timed out/));
  assert.equal(site.accepted, 0);
  for (const target of ['/head', '/body', `${'/redirect/302?'.repeat(9)}/`]) {
    await assert.rejects(download(site.url + target, { timeout: 200 }), failsWith(/timed out/), target);
  }
  await download(site.url, { timeout: 2 ** 32 - 1 });
});

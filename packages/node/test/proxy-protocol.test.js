'use strict';

const assert = require('node:assert/strict');
const { randomBytes } = require('node:crypto');
const { buffer } = require('node:stream/consumers');
const { test } = require('node:test');
const { gzipSync } = require('node:zlib');
const { korvel, serve, runChild, statusError, korvelError } = require('./support.js');

const { ProxyProtocol } = korvel;

const UNRESOLVED = korvelError('core.cannot_resolve_proxy_server', 'cannot resolve proxy server');

const echoTarget = (request, response) => response.end(request.url);
const text = async (proxy, uri) => String((await proxy.handle('get', uri)).body);

test('the resolver is an object of strings or a function', () => {
  for (const resolver of [undefined, null, 5, 'http://localhost', { app: 'http://localhost', port: 3000 }]) {
    assert.throws(() => new ProxyProtocol(resolver), statusError('InvalidArg', /strings, or a function/));
  }
});

test('the base and the path are joined by one slash, and nothing is decoded', async (t) => {
  const { url } = await serve(t, echoTarget);
  for (const [base, rest, target] of [
    ['', '/index.html', '/index.html'],
    ['/', '', '/'],
    ['/app//', '//assets//a.js?v=1', '/app/assets//a.js?v=1'],
    ['', '/search?', '/search?'],
    ['', '/a%2Fb%zz|[c]?q=%20{x}&y=?#fragment', '/a%2Fb%zz|[c]?q=%20{x}&y=?'],
    ['', '/a/./b/../c', '/a/./b/../c'],
    ['/app/..', '/assets/../index.html?v=1', '/app/../assets/../index.html?v=1'],
  ]) {
    assert.equal(await text(new ProxyProtocol({ app: url + base }), `kvl://app${rest}`), target);
  }
});

test('a map is asked for the host exactly as written, without user or port', async (t) => {
  const { url } = await serve(t, echoTarget);
  const proxy = new ProxyProtocol({ app: `${url}/1`, '[::1]': `${url}/2`, 'dev:3000': url, '': url, off: undefined });
  for (const uri of ['kvl://App/', 'kvl://dev:3000/', 'kvl://off/', '/index.html']) {
    await assert.rejects(proxy.handle('get', uri), UNRESOLVED);
  }
  assert.equal(await text(proxy, 'kvl://user@app:8080/x'), '/1/x');
  assert.equal(await text(proxy, 'http://[::1]:8080/x'), '/2/x');
});

test('a function is asked with the URI, and its answers do not cross', async (t) => {
  const { url } = await serve(t, echoTarget);
  const uris = ['kvl://app:1/a?b', '/a?b'];
  const calls = [];
  const answers = [];
  const proxy = new ProxyProtocol(function (...args) {
    const base = `${url}/${calls.push([this, ...args])}`;
    return new Promise((resolve) => {
      if (answers.unshift(() => resolve(base)) === uris.length) answers.forEach((answer) => answer());
    });
  });
  assert.deepEqual(await Promise.all(uris.map((uri) => text(proxy, uri))), ['/1/a?b', '/2/a?b']);
  assert.deepEqual(
    calls,
    uris.map((uri) => [undefined, uri]),
  );
});

test('a function that gives anything but a Promise of a string resolves nothing', async (t) => {
  const { url, requests } = await serve(t, echoTarget);
  for (const resolver of [
    () => url,
    () => assert.fail(),
    async () => assert.fail(),
    () => Promise.reject(url),
    async () => null,
    async () => new URL(url),
  ]) {
    await assert.rejects(new ProxyProtocol(resolver).handle('get', 'kvl://app/'), UNRESOLVED);
  }
  assert.equal(requests.length, 0);
});

test('the method, headers and body go to the server, and a body of any size comes back', async (t) => {
  const { url, requests } = await serve(t, async (request, response) => response.end(await buffer(request)));
  const body = randomBytes(17 * 1024 * 1024);
  const headers = { Host: 'app.local', cookie: 'a=1', accept: 'text/html' };
  const answer = await new ProxyProtocol({ app: url }).handle('put', 'kvl://app/', headers, body);
  assert.ok(answer.body.equals(body));
  assert.equal(requests[0].method, 'PUT');
  assert.deepEqual(
    { ...requests[0].headers },
    { host: 'app.local', cookie: 'a=1', accept: 'text/html', 'content-length': String(body.length) },
  );
});

test('the answer comes back as it was sent, whatever its status', async (t) => {
  const body = gzipSync('not found');
  const headers = { 'content-encoding': 'gzip', 'content-length': String(body.length), connection: 'close' };
  const { url } = await serve(t, (request, response) => {
    response.sendDate = false;
    response.writeHead(404, { ...headers, 'Set-Cookie': ['a=1', 'b=2'] }).end(body);
  });
  const proxy = new ProxyProtocol({ app: url });
  const head = { status: 404, headers: { ...headers, 'set-cookie': 'b=2' } };
  assert.deepEqual(await proxy.handle('get', 'kvl://app/'), { ...head, body });
  assert.deepEqual(await proxy.handle('head', 'kvl://app/'), { ...head, body: Buffer.alloc(0) });
});

test('a failed exchange is an error, and leaves the protocol usable', async (t) => {
  const { url } = await serve(t, (request, response) => {
    if (request.url === '/cut') response.write('half', () => response.destroy());
    else echoTarget(request, response);
  });
  const proxy = new ProxyProtocol({ app: url, empty: '', closed: 'http://127.0.0.1:1' });
  for (const uri of ['kvl://app/cut', 'kvl://empty/index.html', 'kvl://closed/']) {
    await assert.rejects(proxy.handle('get', uri), korvelError('core.http_client', /^http client error: /));
  }
  assert.equal(await text(proxy, 'kvl://app/fine'), '/fine');
});

// After a function has answered, the request is on a thread where reading a variable that JavaScript sets can crash.
test('the environment is read when the protocol is made, not by its requests', async (t) => {
  async function main({ ProxyProtocol }, url) {
    const earlier = new ProxyProtocol(async () => url);
    Object.assign(process.env, { HTTP_PROXY: 'http://127.0.0.1:1', NO_PROXY: 'other.test' });
    for (const proxy of [earlier, new ProxyProtocol(async () => url)]) {
      const { status, code } = await proxy.handle('get', '/').catch((error) => error);
      console.log(status ?? code);
    }
  }
  const { url } = await serve(t, echoTarget);
  assert.equal(await runChild(main, { args: [url] }), '200\ncore.http_client');
});

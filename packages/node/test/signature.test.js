'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { test } = require('node:test');
const { korvel, flip, serve, statusError, codedMessageError, korvelError } = require('./support.js');

const UPDATE = { id: 'u1', createdAt: '2026-01-02T03:04:05Z', runtimeVersion: 1, bundles: [] };
// Spaced as no serializer would, since the signature covers the bytes and not their meaning.
const BODY = Buffer.from(` ${JSON.stringify(UPDATE)}\r\n`);

const rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const ed25519 = crypto.generateKeyPairSync('ed25519');
const ec = (namedCurve) => crypto.generateKeyPairSync('ec', { namedCurve });
const ecdsa = (hash) => (key) => crypto.sign(hash, BODY, { key, dsaEncoding: 'ieee-p1363' });

// Each algorithm's key pair, the formats it takes besides SPKI, and its signer as docs/signing.md gives it.
const ALGORITHMS = {
  ed25519: [ed25519, ['raw'], (key) => crypto.sign(null, BODY, key)],
  'ecdsa-secp256r1': [ec('P-256'), ['sec1'], ecdsa('sha256')],
  'ecdsa-secp384r1': [ec('P-384'), ['sec1'], ecdsa('sha384')],
  'rsa-pss-sha256': [
    rsa,
    ['pkcs1_der', 'pkcs1_pem'],
    (key) => crypto.sign('sha256', BODY, { key, padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 32 }),
  ],
  'rsa-pkcs1-v1_5-sha256': [
    rsa,
    ['pkcs1_der', 'pkcs1_pem'],
    (key) => crypto.privateEncrypt(key, crypto.createHash('sha256').update(BODY).digest()),
  ],
};

function exportKey(publicKey, format) {
  const [type, encoding] = format.split('_');
  if (encoding) return publicKey.export({ type, format: encoding });
  const { x, y } = publicKey.export({ format: 'jwk' });
  const number = (text) => Buffer.from(text, 'base64url');
  return format === 'raw' ? number(x) : Buffer.concat([Buffer.of(4), number(x), number(y)]);
}

const described = (algorithm, format, data) => ({ algorithm, key: { format, data } });
const RAW_KEY = exportKey(ed25519.publicKey, 'raw');

/** `check` makes an update check that expects `key`, of a server that answers with `body` and the signature `sig`. */
async function signingServer(t) {
  const answers = [];
  const { url, requests } = await serve(t, (request, response) => {
    const { sig, body } = answers[request.headers['kvl-update-channel']];
    if (sig) response.setHeader('kvl-signature', `key_id="other", alg="other", sig="${sig}"`);
    response.end(body);
  });
  const remote = new korvel.Remote({ baseUrl: url });
  const check = (key, sig, body = BODY) =>
    remote.getUpdate({ expectSignature: key, channel: String(answers.push({ sig, body }) - 1) });
  return { requests, check };
}

for (const [algorithm, [{ publicKey, privateKey }, formats, sign]] of Object.entries(ALGORITHMS)) {
  test(`${algorithm} verifies the signed answer and no other, with the key in each of its formats`, async (t) => {
    const { requests, check } = await signingServer(t);
    const sig = sign(privateKey).toString('base64');
    for (const format of Object.values(korvel.SignatureKeyFormat)) {
      if (!format.startsWith('spki') && !formats.includes(format)) {
        const error = codedMessageError('invalid_signature_key', /unsupported key format/, 'InvalidArg');
        assert.throws(() => check({ verify: described(algorithm, format, 'text') }), error);
        continue;
      }
      const key = { id: 'main', verify: described(algorithm, format, exportKey(publicKey, format)) };
      assert.deepEqual(await check(key, sig), { update: UPDATE, signature: { keyId: 'other', sig, alg: 'other' } });
      assert.equal(requests.at(-1).headers['kvl-expect-signature'], `key_id="main", alg="${algorithm}"`);
      await assert.rejects(check(key, sig, flip(BODY, 9)), korvelError('core.signature_verify_failed'));
    }
  });
}

test('an answer without a usable signature is refused before it is read', async (t) => {
  const { check } = await signingServer(t);
  const verify = described('ed25519', 'raw', RAW_KEY);
  for (const [key, sig, code, message] of [
    [{ verify }, null, 'core.expect_signature_not_found', 'expect signature not found: key_id=default'],
    [{ id: 'main', verify }, null, 'core.expect_signature_not_found', 'expect signature not found: key_id=main'],
    [{ verify }, 'no Base64', 'core.invalid_signature', 'invalid signature'],
    [{ verify: async () => false }, 's', 'core.signature_verify_failed', 'signature verify failed'],
  ]) {
    await assert.rejects(check(key, sig, 'no JSON'), korvelError(code, message));
  }
});

test('a raw key is its first 32 bytes, as they were at the call', async (t) => {
  const { check } = await signingServer(t);
  const data = Buffer.concat([RAW_KEY, Buffer.alloc(32)]);
  const sig = crypto.sign(null, BODY, ed25519.privateKey).toString('base64');
  const answer = check({ verify: described('ed25519', 'raw', data) }, sig);
  data.fill(0);
  assert.deepEqual((await answer).update, UPDATE);
});

test('a function gets its own copy of the body, and the signature undecoded', async (t) => {
  const { check } = await signingServer(t);
  const calls = [];
  async function verify(message, ...rest) {
    calls.push([this, Buffer.isBuffer(message) && String(message), ...rest]);
    message.fill(0);
    return true;
  }
  assert.deepEqual((await check({ verify }, 'any \\"text\\"')).update, UPDATE);
  assert.deepEqual(calls, [[undefined, String(BODY), 'any "text"']]);
});

test('a function that gives anything but a Promise of a boolean fails the check', async (t) => {
  const { check } = await signingServer(t);
  for (const [verify, cause] of [
    [() => true, /UNKNOWN_RETURN_VALUE\. Cannot convert unknown$/],
    [() => ({ then: (fulfil) => fulfil(true) }), /UNKNOWN_RETURN_VALUE/],
    [async () => 'true', /BooleanExpected/],
    [async () => {}, /BooleanExpected/],
    [() => assert.fail('thrown'), /thrown$/],
    [async () => assert.fail('rejected'), /rejected$/],
    [() => Promise.reject(true), /true$/],
    [() => Promise.reject(Object.create(null)), /^generic error: /],
    [() => Object.assign(new Promise(() => {}), { then: () => assert.fail('no then') }), /no then$/],
  ]) {
    await assert.rejects(check({ verify }, 's'), korvelError('core.generic', cause));
  }
});

test('checks that wait for a function each get their own verdict', async (t) => {
  const { check } = await signingServer(t);
  // More than there are workers, and none is answered until all wait.
  const sigs = Array.from({ length: 100 }, (_, index) => String(index));
  const waiting = [];
  const verify = (message, sig) =>
    new Promise((resolve) => {
      if (waiting.unshift(() => resolve(sig % 3 === 0)) === sigs.length) waiting.forEach((answer) => answer());
    });
  const outcomes = await Promise.allSettled(sigs.map((sig) => check({ verify }, sig)));
  assert.deepEqual(
    outcomes.map(({ value, reason }) => value?.signature.sig ?? reason.code),
    sigs.map((sig) => (sig % 3 === 0 ? sig : 'core.signature_verify_failed')),
  );
});

test('a key that cannot be used is thrown at once', () => {
  const remote = new korvel.Remote({ baseUrl: 'http://127.0.0.1:1' });
  const refused = (expectSignature, error) => assert.throws(() => remote.getUpdate({ expectSignature }), error);
  const option = ' on RemoteGetUpdateOptions.expectSignature';
  const place = ` on SignatureVerifyKey.verify${option}`;

  refused({}, statusError('InvalidArg', `Missing field \`verify\`${option}`));
  refused({ id: null }, statusError('StringExpected', RegExp(` on SignatureVerifyKey.id${option}$`)));
  for (const verify of [
    null,
    5,
    described('ED25519', 'raw', RAW_KEY),
    described('ed25519', undefined, RAW_KEY),
    described('ed25519', 'sec1', 5),
    { algorithm: 'ed25519', key: null },
  ]) {
    refused({ verify }, statusError('InvalidArg', RegExp(`^Expected a function or a \`SignatureKey\`.*${place}$`)));
  }

  const unusable = (text) => codedMessageError('invalid_signature_key', text + place, 'InvalidArg');
  for (const [format, data, error] of [
    ['raw', RAW_KEY.subarray(1), unusable('Expect 32 bytes for key pair')],
    ['spki_der', 'text', unusable('signature key must be a Buffer for this format')],
    ['spki_pem', RAW_KEY, korvelError('invalid_signature_key', 'signature key must be a string for this format')],
    [
      'spki_pem',
      exportKey(rsa.publicKey, 'spki_pem'),
      codedMessageError('core.invalid_signature_key', RegExp(`invalid verifying key: .+${place}$`)),
    ],
  ]) {
    refused({ verify: described('ed25519', format, data) }, error);
  }
});

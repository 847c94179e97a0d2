'use strict';

const assert = require('node:assert/strict');
const { createHash, randomBytes } = require('node:crypto');
const { test } = require('node:test');
const { korvel, flip, statusError, korvelError } = require('./support.js');

const { computeIntegrity, parseIntegrity } = korvel;

const digest = (algorithm, data) => createHash(algorithm).update(data).digest();

test("each algorithm agrees with the host's, and its string parses back in any case", () => {
  for (const algorithm of ['sha256', 'sha384', 'sha512']) {
    for (const data of [Buffer.alloc(0), randomBytes(100_000).subarray(3, -3)]) {
      const expected = digest(algorithm, data);
      const value = expected.toString('base64');
      const made = [computeIntegrity(algorithm, data), parseIntegrity(`${algorithm.toUpperCase()}:${value}`)];
      for (const integrity of made) {
        integrity.value().fill(0);
        assert.deepEqual(integrity.value(), expected);
        assert.equal(integrity.serialize(), `${algorithm}:${value}`);
        assert.equal(integrity.validate(data), true);
        assert.equal(integrity.validate(data.length > 0 ? flip(data, -1) : Buffer.of(0)), false);
      }
    }
  }
});

test('a value of the wrong length parses, and matches nothing', () => {
  const data = Buffer.from('data');
  const right = digest('sha256', data);
  for (const value of [Buffer.alloc(0), right.subarray(0, 31), Buffer.concat([right, Buffer.of(0)])]) {
    const integrity = parseIntegrity(`sha256:${value.toString('base64')}`);
    assert.deepEqual(integrity.value(), value);
    assert.equal(integrity.validate(data), false);
  }
});

test('a malformed string is refused, never repaired', () => {
  const values = [
    'QQ',
    'QQ=',
    'QR==',
    'QUJ=',
    'A===',
    '====',
    'QQ==QQ==',
    '-_-_',
    'QU D',
    'QUI=\n',
    'QUJ:',
    'QUJ\0',
    'QUé',
  ];
  const cases = {
    'invalid algorithm': ['', 'md5', ':QQ==', 'sha1:?', ' sha256:QQ==', 'sha256-QQ==', 'sha256\0:QQ=='],
    'value is missing': ['sha256', 'Sha512'],
    'fail to decode value': values.map((value) => `sha256:${value}`),
  };
  for (const [detail, texts] of Object.entries(cases)) {
    const error = korvelError('core.invalid_integrity', `invalid integrity: ${detail}`);
    for (const text of texts) assert.throws(() => parseIntegrity(text), error, JSON.stringify(text));
  }
});

test('an algorithm argument must be in lower case, and data must be a Buffer', () => {
  const notBuffer = statusError('InvalidArg', 'Failed to get Buffer pointer and length');
  assert.throws(
    () => computeIntegrity('SHA256', 'not looked at'),
    statusError('InvalidArg', 'value `SHA256` does not match any variant of enum `IntegrityAlgorithm`'),
  );
  assert.throws(() => computeIntegrity('sha256', 'text'), notBuffer);
  assert.throws(() => parseIntegrity('sha256:').validate(), notBuffer);
});

'use strict';
// The text of error answers, decoded by their charset, against decoders written from the Encoding Standard. Node.js's
// own TextDecoder is no judge: it follows other tables for big5 and EUC-KR.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { before, describe, test } = require('node:test');
const vm = require('node:vm');
const { korvel, serve, runChild, runTool, tempFolder } = require('./support.js');

/**
 * The reference's source, mended where it parts from the standard. Its EUC-JP follows an older text, which read any
 * byte outside 0xA1 to 0xFE again after a lead, where the standard now reads only an ASCII byte again. Its EUC-KR reads
 * an ASCII byte again only when there is no pointer, where the standard (and its own comment) says no code point. Its
 * iso-2022-jp sets the decoder's state twice after an escape, and never the output state.
 */
function mended(source) {
  for (const [wrong, right] of [
    [
      'if (!inRange(bite, 0xA1, 0xFE))\n          stream.prepend(bite);',
      'if (isASCIIByte(bite))\n          stream.prepend(bite);',
    ],
    ['if (pointer === null && isASCIIByte(bite))', 'if (code_point === null && isASCIIByte(bite))'],
    [
      'iso2022jp_decoder_state = iso2022jp_decoder_state = state;',
      'iso2022jp_decoder_state = iso2022jp_decoder_output_state = state;',
    ],
  ]) {
    assert.equal(source.split(wrong).length, 2, `the reference is the version that holds ${wrong}`);
    source = source.replace(wrong, right);
  }
  return source;
}

/**
 * The reference for all but gb18030 and GBK: `decode(label, bytes)` gives the text that it makes of `bytes`, a
 * byte-order mark included.
 */
const reference = (() => {
  // Left to itself, the package hands out the host's TextDecoder: it runs here where there is none.
  const lib = path.dirname(require.resolve('text-encoding/lib/encoding.js'));
  const context = vm.createContext({});
  for (const file of ['encoding-indexes.js', 'encoding.js']) {
    const source = fs.readFileSync(path.join(lib, file), 'utf8');
    vm.runInContext(file === 'encoding.js' ? mended(source) : source, context, { filename: file });
  }
  const [TextDecoder, Uint8Array] = vm.runInContext('[TextDecoder, Uint8Array]', context);
  const decode = (label, bytes) => new TextDecoder(label, { ignoreBOM: true }).decode(Uint8Array.from(bytes));
  return { decode };
})();

/**
 * gb18030 and GBK share a decoder, whose index changed after the reference's data was taken: 18 pointers that stood
 * for code points of private use now stand for the vertical forms U+FE10 to U+FE19 and the ideographs U+9FB4 to
 * U+9FBB. This reference follows the index as it is now.
 */
let createMultibyteDecoder;
before(async () => {
  // It is an ES module, and runs from Node.js 20 on. The tables are made once, when the add-on is built, so where it
  // cannot run, the hosts on which it does judge them.
  try {
    ({ createMultibyteDecoder } = await import('@exodus/bytes/multi-byte.js'));
    createMultibyteDecoder('gbk', true)(Uint8Array.of(0x81, 0x40));
  } catch {
    createMultibyteDecoder = undefined;
  }
});

/** Whether there is a reference for the encoding `name` on this host. */
const judged = (name) => !['gb18030', 'gbk'].includes(name.toLowerCase()) || createMultibyteDecoder !== undefined;

/** The text that the references make of `bytes` in the encoding `name`, which has no byte-order mark. */
function decode(name, bytes) {
  const current = name.toLowerCase();
  if (current !== 'gb18030' && current !== 'gbk') return reference.decode(name, bytes);
  return createMultibyteDecoder(current, true)(Uint8Array.from(bytes));
}

/** Every label that the reference knows, by the name of its encoding. */
const LABELS = (() => {
  const source = fs.readFileSync(require.resolve('text-encoding/lib/encoding.js'), 'utf8');
  const list = JSON.parse(/var encodings = (\[[^]*?\n {2}\]);/.exec(source)[1]);
  return new Map(list.flatMap(({ encodings }) => encodings.map(({ name, labels }) => [name, labels])));
})();

const MULTI_BYTE = [
  'utf-8',
  'utf-16le',
  'utf-16be',
  'gb18030',
  'gbk',
  'big5',
  'euc-jp',
  'iso-2022-jp',
  'shift_jis',
  'euc-kr',
];

/** The numbers from `low` to `high`. */
const range = (low, high) => Array.from({ length: high - low + 1 }, (_, i) => low + i);

/** Gives the text that the add-on makes of each error answer's body under a charset. */
async function decoder(t) {
  let next;
  const { url } = await serve(t, (request, response) => {
    response.writeHead(500, { 'content-type': `text/plain; charset=${next.label}` }).end(next.body);
  });
  const remote = new korvel.Remote({ baseUrl: url });
  const prefix = 'remote http error with status 500: ';
  return async (label, bytes) => {
    next = { label, body: Buffer.from(bytes) };
    const error = await remote.getUpdate().then(assert.fail, (error) => error);
    assert.ok(error.message.startsWith(prefix), error.message);
    return error.message.slice(prefix.length);
  };
}

/** Between brackets, in code units of UTF-16 where the encoding has them, so that no white space is trimmed away. */
function bracketed(name, bytes, { close = true } = {}) {
  const unit = (c) => (name === 'utf-16le' ? [c, 0] : name === 'utf-16be' ? [0, c] : [c]);
  return [...unit(0x5b), ...bytes, ...(close ? unit(0x5d) : [])];
}

/** Compares the add-on's text with the reference's, at the first place where they part. */
function assertSameText(actual, expected, what) {
  if (actual === expected) return;
  let at = 0;
  while (actual[at] === expected[at]) ++at;
  const near = (text) => JSON.stringify(text.slice(Math.max(0, at - 8), at + 8));
  assert.fail(`${what}: at ${at} the text is ${near(actual)}, not ${near(expected)}`);
}

/** The same random bytes on every run. */
function randomBytes(seed) {
  let state = seed;
  return () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return state >>> 24;
  };
}

// Bytes that lead, end or escape a sequence in one encoding or another.
const SPECIAL = [0x00, 0x0e, 0x0f, 0x1b, 0x24, 0x28, 0x30, 0x39, 0x40, 0x42, 0x49, 0x4a, 0x5c, 0x7e, 0x7f];
SPECIAL.push(0x80, 0x81, 0x8e, 0x8f, 0xa0, 0xa1, 0xc0, 0xd8, 0xdc, 0xdf, 0xe0, 0xf0, 0xf4, 0xf5, 0xfc, 0xfe, 0xff);
const ESCAPES = ['\x1b(B', '\x1b(J', '\x1b(I', '\x1b$@', '\x1b$B', '\x1b$A', '\x1b$', '\x1b(', '\x1b'];

/** A short run of bytes that are likely to mean something in `name`, or to be malformed there. */
function soup(name, next, length) {
  const bytes = [];
  while (bytes.length < length) {
    const pick = next() % 8;
    if (name === 'iso-2022-jp' && pick < 3) bytes.push(...Buffer.from(ESCAPES[next() % ESCAPES.length], 'latin1'));
    else if (pick < 3) bytes.push(SPECIAL[next() % SPECIAL.length]);
    else if (pick < 6) bytes.push(0x80 | next());
    else bytes.push(next() & 0x7f);
  }
  return bytes;
}

/** Every sequence of four bytes that gb18030 reads as one pointer past its two-byte index, in the pointers' order. */
function everyFourBytes() {
  const bytes = [];
  for (let first = 0x81; first <= 0xfe; ++first) {
    for (let second = 0x30; second <= 0x39; ++second) {
      for (let third = 0x81; third <= 0xfe; ++third) {
        for (let fourth = 0x30; fourth <= 0x39; ++fourth) bytes.push(first, second, third, fourth);
      }
    }
  }
  return bytes;
}

describe('the text of an error answer', () => {
  test('is the reference decoder’s for every byte under every label', async (t) => {
    const text = await decoder(t);
    const bytes = range(0, 0xff);
    for (const [name, labels] of LABELS) {
      if (!judged(name)) continue;
      const body = bracketed(name, bytes);
      // The reference refuses to make a decoder for what is too dangerous to read.
      const expected = name === 'replacement' ? '\ufffd' : decode(name === 'ISO-8859-8-I' ? 'iso-8859-8' : name, body);
      for (const label of labels) assertSameText(await text(label, body), expected, label);
    }
  });

  test('is the reference decoder’s for every pair of bytes, malformed ones included', async (t) => {
    const text = await decoder(t);
    for (const name of MULTI_BYTE.filter(judged)) {
      // iso-2022-jp's pairs follow the escape to JIS X 0208, and are 7-bit.
      const leads = name === 'iso-2022-jp' ? range(0x21, 0x7e) : range(0x80, 0xff);
      const trails = range(0, 0xff).filter((trail) => trail !== 0x1b);
      const pairs = leads.flatMap((lead) => trails.flatMap((trail) => [lead, trail]));
      if (name === 'iso-2022-jp') pairs.unshift(0x1b, 0x24, 0x42);
      const body = bracketed(name, pairs);
      assertSameText(await text(name, body), decode(name, body), name);
    }
  });

  test('gives the code points that 18 pairs of gb18030 and GBK stand for today, not those of private use', async (t) => {
    const text = await decoder(t);
    // Ten vertical forms, then eight ideographs, in the order of their bytes.
    const pairs = [...Buffer.from('a6d9a6daa6dba6dca6dda6dea6dfa6eca6eda6f3fe59fe61fe66fe67fe6dfe7efe90fea0', 'hex')];
    const codePoints = [0xfe10, 0xfe12, 0xfe11, ...range(0xfe13, 0xfe19), ...range(0x9fb4, 0x9fbb)];
    const body = bracketed('gbk', pairs);
    const expected = `[${String.fromCodePoint(...codePoints)}]`;
    for (const label of ['gbk', 'gb18030']) assert.equal(await text(label, body), expected, label);
  });

  test('is the reference decoder’s for three and four bytes at a time', async (t) => {
    const text = await decoder(t);
    const triples = range(0xa1, 0xfe).flatMap((second) => range(0, 0xff).flatMap((third) => [0x8f, second, third]));
    const quadruples = everyFourBytes();
    for (const [name, bytes] of [
      ['euc-jp', triples],
      ['gb18030', quadruples],
      ['gbk', quadruples],
    ].filter(([name]) => judged(name))) {
      const body = bracketed(name, bytes);
      assertSameText(await text(name, body), decode(name, body), name);
    }
  });

  test('is the reference decoder’s for runs of likely and malformed bytes, up to their end', async (t) => {
    const text = await decoder(t);
    for (const name of MULTI_BYTE.filter(judged)) {
      const next = randomBytes(name.length);
      const long = bracketed(name, soup(name, next, 50000));
      assertSameText(await text(name, long), decode(name, long), `${name}, a long run`);
      for (let round = 0; round < 60; ++round) {
        // Open at the end, so that the decoder meets the end inside a sequence.
        const body = bracketed(name, soup(name, next, 1 + (round % 7)), { close: false });
        const expected = decode(name, body);
        if (/[\s\u0085]$/u.test(expected)) continue;
        assertSameText(await text(name, body), expected, `${name}, ${JSON.stringify(body)}`);
      }
    }
  });
});

// The C library's conversions would load modules of the system that Android lacks.
test('decoding opens no conversion module of the system', async (t) => {
  try {
    runTool('strace', '-qq', '-o', '/dev/null', 'true');
  } catch {
    return t.skip('strace is missing, or may not trace here');
  }
  const trace = path.join(tempFolder(t), 'trace');
  const output = await runChild(
    async ({ Remote }) => {
      const http = require('node:http');
      const { once } = require('node:events');
      const bodies = {
        'koi8-r': [0xce, 0xc5, 0xd4],
        gbk: [0x80, 0xc4, 0xe3],
        shift_jis: [0x93, 0xfa],
        'iso-8859-2': [0xa3, 0xf3],
        'euc-kr': [0xbf, 0xc0],
      };
      let label;
      const server = http.createServer((request, response) => {
        response.writeHead(500, { 'content-type': `text/plain; charset=${label}` }).end(Buffer.from(bodies[label]));
      });
      await once(server.listen(0, '127.0.0.1'), 'listening');
      const remote = new Remote({ baseUrl: `http://127.0.0.1:${server.address().port}` });
      const texts = [];
      for (label of Object.keys(bodies)) texts.push(await remote.getUpdate().catch((error) => error.message));
      server.close();
      console.log(texts.map((message) => message.split(': ')[1]).join(' '));
    },
    { prefix: ['strace', '-f', '-qq', '-e', 'trace=open,openat', '-o', trace] },
  );
  const opened = fs.readFileSync(trace, 'utf8');
  assert.match(opened, /korvel\.node/, 'the trace sees the add-on opened');
  assert.doesNotMatch(opened, /gconv/i);
  assert.equal(output, 'нет €你 日 Łó 오');
});

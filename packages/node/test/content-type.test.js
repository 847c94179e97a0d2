'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { korvel } = require('./support.js');

const UNKNOWN = 'application/octet-stream';

// The first bytes of real files.
const HEADS = [
  ['image/png', '89504e470d0a1a0a0000000d49484452'],
  ['image/gif', '47494638396140004000f71f31000000'],
  ['image/jpeg', 'ffd8ffe000104a4649460001'],
  ['image/webp', '524946462a03000057454250565038201e030000'],
  ['image/bmp', '424d363000000000000036000000280000004000'],
  ['image/vnd.microsoft.icon', '00000100010040400000010018006032'],
  ['image/avif', '00000020667479706176696600000000617669666d6966316d6961664d413141'],
  ['image/heif', '0000001c6674797068656963000000006d696631686569636d696166'],
  ['video/mp4', '000000206674797069736f6d0000020069736f6d69736f32617663316d703431'],
  ['video/quicktime', '0000001466747970717420200000020071742020'],
  ['video/webm', '1a45dfa39f4286810142f7810142f2810442f381084282847765626d42878102'],
  ['video/x-matroska', '1a45dfa3a34286810142f7810142f2810442f381084282886d6174726f736b61'],
  ['audio/m4a', '0000001c667479704d344120000002004d34412069736f6d69736f32'],
  ['audio/mpeg', '494433040000000000235453'],
  ['audio/mpeg', 'fffb9064000ff00000690000'],
  ['audio/opus', '4f676753000200000000000000007b2da4bf0000000094d1d79301134f70757348656164'],
  ['audio/ogg', '4f676753000200000000000000007a511581000000005935f2a0011e01766f7262697300'],
  ['audio/x-wav', '52494646ba22000057415645666d742010000000'],
  ['application/font-sfnt', '0001000000120100000400204646544d'],
  ['application/font-woff', '774f46320001000000023e0400120000'],
  ['application/wasm', '0061736d01000000'],
  ['application/x-bzip2', '425a68393141592653591d5e59d50000'],
].map(([type, hex]) => [type, Buffer.from(hex, 'hex')]);
const [[, PNG]] = HEADS;

function typeOf(path, data, given) {
  const builder = new korvel.BundleBuilder();
  builder.insertEntry(path, Buffer.from(data), given);
  return builder.build().descriptor().index().getEntry(path).contentType;
}

/** Zeros, with each piece of Latin-1 text at its offset. */
function layOut(size, pieces) {
  const data = Buffer.alloc(size);
  for (const [offset, text] of Object.entries(pieces)) data.write(text, Number(offset), 'latin1');
  return data;
}

test('the given type comes first, then .svg, then the data, then the last extension', () => {
  for (const [path, data, expected, given] of [
    ['/a.svg', PNG, 'text/plain; charset=utf-8', 'text/plain; charset=utf-8'],
    ['/a.js', PNG, '', ''],
    ['/logo.svg', '<?xml version="1.0"?><svg/>', 'image/svg+xml'],
    ['/logo.SVG', '<?xml version="1.0"?><svg/>', 'text/xml'],
    ['/data.json', PNG, 'image/png'],
    ['/a.min.mjs', '', 'text/javascript'],
    ['/index.html', 'hello', 'text/html'],
    ['css', '', 'text/css'],
    ['/a.CSS', '', UNKNOWN],
    ['/a.js/readme', '', UNKNOWN],
  ]) {
    assert.equal(typeOf(path, data, given), expected, path);
  }
});

test('binary files are known by their first bytes', () => {
  for (const [type, head] of HEADS) {
    assert.equal(typeOf('/file', head), type);
    for (let size = 0; size < head.length; size++) {
      assert.ok([type, UNKNOWN, 'audio/ogg'].includes(typeOf('/file', head.subarray(0, size))), `${type}, cut`);
    }
  }
});

test('containers are known by what they hold, and their offsets are not trusted', () => {
  const zip = (...names) => Buffer.concat(names.map((name) => layOut(100, { 0: 'PK\x03\x04', 30: name })));
  const program = (offset) => layOut(128, { 0: 'MZ', 60: offset, 64: 'PE' });
  const compound = (sector) =>
    layOut(2048, { 0: '\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1', 30: '\x09', 48: sector, 1152: [...'Workbook'].join('\0') });
  for (const [data, expected] of [
    [zip('mimetypeapplication/epub+zip'), 'application/epub+zip'],
    [zip('mimetypeapplication/vnd.oasis.opendocument.text'), 'application/vnd.oasis.opendocument.text'],
    [zip('_rels/.rels', 'xl/workbook.xml'), 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'],
    [zip('readme.txt', 'word/list.txt'), 'application/zip'],
    [program('\x40'), 'application/vnd.microsoft.portable-executable'],
    [program('\xff\xff\xff\xff'), UNKNOWN],
    [compound('\x01'), 'application/vnd.ms-excel'],
    [compound('\xff\xff\xff\xff'), 'application/x-ole-storage'],
  ]) {
    assert.equal(typeOf('/file', data), expected);
  }
});

test('text formats are known by how they open', () => {
  for (const [text, expected] of [
    ['<!DOCTYPE html><title>a</title>', 'text/html'],
    ['\ufeff\n<!-- a --> <HTML lang="en">', 'text/html'],
    ['<?xml version="1.0"?>\n<!DOCTYPE html PUBLIC "a">', 'text/html'],
    ['<?xml version="1.0"?><header/>', 'text/xml'],
    ['#!/bin/sh\n', 'text/x-shellscript'],
    ['#!/usr/bin/env bash\r\n', 'text/x-shellscript'],
    ['%PDF-1.7\n', 'application/pdf'],
  ]) {
    assert.equal(typeOf('/file', text), expected, text);
  }
});

test('text that only looks like another format keeps the type of its extension', () => {
  const openings = [
    ...['BM', 'MZ', 'ID3', 'FWS', 'GIF', 'BZh', 'OTTO', 'let free', 'let moov', 'true', 'MThd', 'fLaC', 'wOFF'],
    ...['\ufeff', '#!/usr/bin/env node\n', '<!-- a -->\n', '<!--\n', '/* <html> */', '<a href="b">', '%!'],
  ];
  // Whole signatures: only being text tells these from the real thing.
  const signatures = ['GIF89a', '070701', 'BZh91AY&SY', 'RIFF = 1WEBP', 'BZ3v1', `${' '.repeat(60)}BOOKMOBI`];
  const rest = ' = 1;\n'.repeat(20);

  for (const opening of [...openings, ...signatures]) {
    assert.equal(typeOf('/a.js', opening + rest), 'text/javascript', opening);
    assert.equal(typeOf('/a.csv', Buffer.from(`${opening},café${rest}`, 'latin1')), 'text/csv', opening);
    assert.equal(typeOf('/a.csv', Buffer.from(`\ufeff${opening}${rest}`, 'utf16le')), 'text/csv', opening);
  }
  // Minifiers leave control characters in strings as they are.
  for (const opening of openings)
    assert.equal(typeOf('/a.js', `${opening}="\0\x01"${rest}`), 'text/javascript', opening);
});

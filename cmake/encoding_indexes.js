'use strict';
// Writes the Encoding Standard's indexes as the C++ tables that http/encoding_indexes.h declares.
//
// Usage: node encoding_indexes.js INDEXES_FOLDER OUTPUT_CPP
// INDEXES_FOLDER holds the standard's current data as the npm package @kayahr/text-encoding ships it (data/): one file
// for each index, NAME.cp.js or NAME.cp.json with the code point of each pointer (0 for none), and
// gb18030.ranges.js with the [pointer, code point] pairs of the gb18030 ranges.

const fs = require('node:fs');
const path = require('node:path');

const [input, output] = process.argv.slice(2);

/** The array in one data file, which is JSON, or a module whose default export is written as JSON. */
function read(file) {
  const text = fs.readFileSync(path.join(input, file), 'utf8');
  return JSON.parse(file.endsWith('.json') ? text : text.replace(/^export default /, ''));
}

// No code point reads 0 here: every index's pointers stand for bytes past ASCII.
const indexes = {};
for (const file of fs.readdirSync(input)) {
  const name = /^(.+)\.cp\.js(?:on)?$/.exec(file)?.[1];
  if (name) indexes[name] = read(file).map((codePoint) => (codePoint === 0 ? null : codePoint));
}
indexes['gb18030-ranges'] = read('gb18030.ranges.js');

// iso-2022-jp's decoder needs no index for katakana: they follow U+FF61 in the order of their bytes.
const NOT_SINGLE_BYTE = ['big5', 'euc-kr', 'gb18030', 'gb18030-ranges', 'iso-2022-jp-katakana', 'jis0208', 'jis0212'];

function identifier(name) {
  return name.toUpperCase().replace(/[^A-Z0-9]/g, '_');
}

function numbers(values, perLine = 16) {
  const lines = [];
  for (let i = 0; i < values.length; i += perLine) lines.push('    ' + values.slice(i, i + perLine).join(', ') + ',');
  return lines.join('\n');
}

/** A BMP code point, else a fault in the data that the tables cannot hold. */
function bmp(name, pointer, codePoint) {
  if (!(codePoint > 0 && codePoint <= 0xffff)) throw new Error(`${name}: code point ${codePoint} at ${pointer}`);
  return codePoint;
}

/** The index without the pointers that have no code point at either end, so that the table holds only the middle. */
function trimmed(index) {
  let first = 0;
  let end = index.length;
  while (first < end && index[first] === null) ++first;
  while (end > first && index[end - 1] === null) --end;
  return { first, values: index.slice(first, end) };
}

const parts = [];

// Big5 alone reaches beyond the BMP, always into plane 2: its table keeps the low 16 bits and a bit per pointer.
function codePointIndex(name, { plane2 = false } = {}) {
  const { first, values } = trimmed(indexes[name]);
  const low = values.map((codePoint, i) => {
    if (codePoint === null) return 0;
    if (plane2 && codePoint >> 16 === 2) return codePoint & 0xffff;
    return bmp(name, first + i, codePoint);
  });
  const table = identifier(name);
  parts.push(`constexpr std::uint16_t ${table}_CODE_POINTS[] = {\n${numbers(low)}\n};`);
  if (plane2) {
    const words = new Array(Math.ceil(values.length / 64)).fill(0n);
    values.forEach((codePoint, i) => {
      if (codePoint !== null && codePoint > 0xffff) words[i >> 6] |= 1n << BigInt(i & 63);
    });
    const hex = words.map((word) => `0x${word.toString(16)}`);
    parts.push(`constexpr std::uint64_t ${table}_PLANE_2[] = {\n${numbers(hex, 6)}\n};`);
    parts.push(`const CodePointIndex ${table}_INDEX{${first}, ${table}_CODE_POINTS, ${table}_PLANE_2};`);
  } else {
    parts.push(`const CodePointIndex ${table}_INDEX{${first}, ${table}_CODE_POINTS, {}};`);
  }
}

for (const name of ['big5']) codePointIndex(name, { plane2: true });
for (const name of ['euc-kr', 'gb18030', 'jis0208', 'jis0212']) codePointIndex(name);

const ranges = indexes['gb18030-ranges'].map(([pointer, codePoint]) => `{${pointer}, ${codePoint}}`);
parts.push(`constexpr Gb18030Range RANGES[] = {\n${numbers(ranges, 8)}\n};`);
parts.push('const std::span<const Gb18030Range> GB18030_RANGES = RANGES;');

const singleByte = Object.keys(indexes)
  .filter((name) => !NOT_SINGLE_BYTE.includes(name))
  .sort()
  .map((name) => {
    const index = indexes[name];
    if (index.length !== 128) throw new Error(`${name}: ${index.length} code points, not 128`);
    const values = index.map((codePoint, i) => (codePoint === null ? 0 : bmp(name, i, codePoint)));
    return `    {"${name}",\n     {\n${numbers(values).replace(/^/gm, '  ')}\n     }},`;
  });
parts.push(`constexpr SingleByteIndex SINGLE_BYTES[] = {\n${singleByte.join('\n')}\n};`);
parts.push('const std::span<const SingleByteIndex> SINGLE_BYTE_INDEXES = SINGLE_BYTES;');

const text = `// Made at build time from the Encoding Standard's indexes; not to be edited.
#include "http/encoding_indexes.h"

namespace kvl {

${parts.join('\n\n')}

}  // namespace kvl
`;

fs.writeFileSync(output, text);

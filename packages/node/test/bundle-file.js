'use strict';

// A second writer of the bundle file, made from docs/bundle-format.md and sharing nothing with the add-on. It checks
// nothing, so it also writes files that no builder would.

const MAGIC = Buffer.from('f09f8c90f09f8e81', 'hex');

/** The pieces, each a Buffer, a string or an array of bytes, one after the other. */
const join = (...pieces) => Buffer.concat(pieces.map((piece) => Buffer.from(piece)));

const bigEndian = (value, size) => Buffer.from(value.toString(16).padStart(2 * size, '0'), 'hex');

function xxh32(bytes, seed = 0) {
  const [P1, P2, P3, P4, P5] = [0x9e3779b1, 0x85ebca77, 0xc2b2ae3d, 0x27d4eb2f, 0x165667b1];
  const rotate = (word, bits) => (word << bits) | (word >>> (32 - bits));
  const round = (sum, input, before, bits, after) => Math.imul(rotate(sum + Math.imul(input, before), bits), after);

  let at = 0;
  let hash = seed + P5;
  if (bytes.length >= 16) {
    let lanes = [seed + P1 + P2, seed + P2, seed, seed - P1];
    for (; at + 16 <= bytes.length; at += 16) {
      lanes = lanes.map((lane, i) => round(lane, bytes.readInt32LE(at + 4 * i), P2, 13, P1));
    }
    hash = rotate(lanes[0], 1) + rotate(lanes[1], 7) + rotate(lanes[2], 12) + rotate(lanes[3], 18);
  }
  hash += bytes.length;
  for (; at + 4 <= bytes.length; at += 4) hash = round(hash, bytes.readInt32LE(at), P3, 17, P4);
  for (; at < bytes.length; at += 1) hash = round(hash, bytes[at], P5, 11, P1);
  hash = Math.imul(hash ^ (hash >>> 15), P2);
  hash = Math.imul(hash ^ (hash >>> 13), P3);
  return (hash ^ (hash >>> 16)) >>> 0;
}

const checksummed = (bytes, seed) => join(bytes, bigEndian(xxh32(bytes, seed), 4));

function varint(value) {
  if (value < 251) return Buffer.of(Number(value));
  const [marker, size] = value < 2 ** 16 ? [251, 2] : value < 2 ** 32 ? [252, 4] : [253, 8];
  return join([marker], bigEndian(value, size));
}

const string = (text) => join(varint(Buffer.from(text).length), text);

/** One LZ4 sequence. The last of a block has no match. */
function sequence(literals, match) {
  const nibble = (length) => Math.min(length, 15);
  const rest = (length) =>
    length < 15 ? [] : [...Array(Math.floor((length - 15) / 255)).fill(255), (length - 15) % 255];
  const matched = match ? match.length - 4 : 0;
  const tail = match ? [match.offset & 255, match.offset >> 8, ...rest(matched)] : [];
  return join([(nibble(literals.length) << 4) | nibble(matched)], rest(literals.length), literals, tail);
}

const block = (size, ...sequences) => join(bigEndian(size, 4).reverse(), ...sequences);

/** The block of data in which nothing repeats. */
const literalBlock = (data) => block(data.length, sequence(data));

function indexEntry({ path = 'a', offset = 0, len = 0, contentType = '', contentLength = 0, headers = [] }) {
  const fields = [string(path), varint(offset), varint(len), string(contentType), varint(contentLength)];
  return Buffer.concat([...fields, varint(headers.length), ...headers.flat().map(string)]);
}

const index = (...entries) => join(varint(entries.length), ...entries.map(indexEntry));

const header = (indexSize, { version = 1, seed } = {}) =>
  checksummed(join(MAGIC, [version], bigEndian(indexSize, 4)), seed);

/** A file with sound checksums around any index. */
const fileOf = (indexBytes, data = []) => join(header(indexBytes.length), checksummed(indexBytes), data);

/** A file of entries that each have a `block`, laid out in the order given. */
function bundleFile(entries, seed) {
  let end = 0;
  const placed = entries.map((entry) => {
    const offset = end;
    end += entry.block.length + 4;
    return { offset, len: entry.block.length, ...entry };
  });
  return fileOf(index(...placed), join(...entries.map((entry) => checksummed(entry.block, seed))));
}

module.exports = {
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
};

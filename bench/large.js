'use strict';

// A large entry, as a video player asks for it: ranges from anywhere in it, and the whole of it.

const assert = require('node:assert/strict');
const { randomBytes } = require('node:crypto');
const fs = require('node:fs');
const { BundleProtocol, Source } = require('../packages/node');
const { packEntries, remoteFolder } = require('./bundles');
const { MIB, compare, inFreshProcess, mebibytes, race } = require('./measure');

const SIZE = 128 * MIB;
const RANGE = 1_024_000;
const STARTS = { start: 0, middle: SIZE / 2, end: SIZE - RANGE };
const URI = 'app://app/video.mp4';

/** The least that a range verified over the whole block can cost: one read of the stored file. */
async function readInPieces(file) {
  const handle = await fs.promises.open(file);
  const piece = Buffer.allocUnsafe(MIB);
  for (let position = 0; ; position += MIB) {
    if ((await handle.read(piece, 0, MIB, position)).bytesRead < MIB) break;
  }
  await handle.close();
}

/** Loads the bundle, then gives the requests whose memory is measured. */
async function serving(korvel, config, uri, ranges) {
  const protocol = new korvel.BundleProtocol(new korvel.Source(config), { pathResolver: 'exact' });
  await protocol.handle('head', uri);
  return async () => {
    for (const range of ranges) await protocol.handle('get', uri, range ? { range } : {});
  };
}

module.exports = async function measureLarge(folder, report) {
  const { config, file, install } = remoteFolder(folder);
  const video = randomBytes(SIZE);
  await packEntries(['/video.mp4'], () => video, file);
  await install();

  const protocol = new BundleProtocol(new Source(config), { pathResolver: 'exact' });
  const ask = (start) => protocol.handle('get', URI, { range: `bytes=${start}-` });
  for (const start of Object.values(STARTS)) {
    assert((await ask(start)).body.equals(video.subarray(start, start + RANGE)), `the range from ${start}`);
  }
  assert((await protocol.handle('get', URI)).body.equals(video), 'the whole entry');

  // Without verification, reading stops at the range's end. With it, the whole block is read and hashed, the reading
  // done ahead on other threads.
  const unverified = new Source({ ...config, options: { dataRead: { checksum: { verify: false } } } });
  const unverifiedProtocol = new BundleProtocol(unverified, { pathResolver: 'exact' });
  const askUnverified = (start) => unverifiedProtocol.handle('get', URI, { range: `bytes=${start}-` });

  const rival = 'read the stored file in 1 MiB pieces';
  const contenders = { [rival]: () => readInPieces(file) };
  const works = {};
  for (const [where, start] of Object.entries(STARTS)) {
    contenders[where] = () => ask(start);
    contenders[`${where} unverified`] = () => askUnverified(start);
    works[where] = `1 MB range at the ${where} of 128 MiB`;
    works[`${where} unverified`] = `the same, data checksum not verified`;
  }
  const times = await race(contenders, { rounds: 15 });
  for (const [name, work] of Object.entries(works)) {
    report.speed.push(compare(work, { korvel: times[name], [rival]: times[rival] }, rival, 0.67));
  }

  const ranges = Object.values(STARTS).map((start) => `bytes=${start}-`);
  const { memory: forRanges } = inFreshProcess(serving, config, URI, ranges);
  const { memory: forWhole } = inFreshProcess(serving, config, URI, [null]);
  report.note(`memory that three 1 MB ranges of ${mebibytes(SIZE)} add (goal: under 16 MiB)`, mebibytes(forRanges));
  report.note(`memory that a whole answer of ${mebibytes(SIZE)} adds (goal: 1.1 times)`, mebibytes(forWhole));
};

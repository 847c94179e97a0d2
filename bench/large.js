'use strict';

// A large entry, as a video player asks for it: ranges from anywhere in it, and the whole of it.

const assert = require('node:assert/strict');
const { randomBytes } = require('node:crypto');
const fs = require('node:fs');
const { BundleProtocol, Source } = require('../packages/node');
const { packEntries, remoteFolder } = require('./bundles');
const { MIB, compare, inFreshProcess, median, mebibytes, race } = require('./measure');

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

/** Real text that compresses about as well as a web app's code does: the system's C headers, over and over. */
function headerText(size) {
  const text = Buffer.allocUnsafe(size);
  let filled = 0;
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      if (filled === size) return;
      const name = `${folder}/${entry.name}`;
      if (entry.isDirectory()) walk(name);
      else if (entry.isFile() && name.endsWith('.h')) filled += fs.readFileSync(name).copy(text, filled);
    }
  };
  while (filled < size) {
    const before = filled;
    walk('/usr/include');
    assert(filled > before, 'C headers in /usr/include');
  }
  return text;
}

async function timed(work) {
  const start = performance.now();
  await work();
  return performance.now() - start;
}

// A file's identity cannot tell two changes within one tick of the file system's clock apart, so a reader remembers
// nothing of a file changed within the last moments.
const SETTLED = 2100;

/**
 * A player that seeks: the first range of a new source, then ranges spread over the entry. Each later range should cost
 * what its own bytes cost, not what the entry's do. A first range costs most at the end of the entry, where it decodes
 * the whole block, and least at its start, where it decodes only its own bytes: later ranges are set beside both.
 */
async function measureSeeks(folder, report, name, data) {
  const { config, file, install } = remoteFolder(folder);
  await packEntries(['/media'], () => data, file);
  await install();
  const plain = `${folder}/plain`;
  fs.writeFileSync(plain, data);
  await new Promise((resolve) => setTimeout(resolve, SETTLED));

  const uri = 'app://app/media';
  const starts = Array.from({ length: 24 }, (_, n) => Math.floor(((n * 7919) % 24) * (data.length / 24) + 12345));
  const first = { start: [], end: [] };
  const second = [];
  const later = [];
  // An answer is a buffer of its own, and memory that no buffer has used yet costs most of what reading into it does,
  // until the collector frees those before: each later range is set beside reading the same bytes into a new buffer,
  // right after it, and beside reading them into one buffer over and over.
  const handle = await fs.promises.open(plain);
  const readFresh = [];
  for (let round = 0; round < 5; round++) {
    for (const [where, at] of [
      ['start', 0],
      ['end', data.length - RANGE],
    ]) {
      const protocol = new BundleProtocol(new Source(config), { pathResolver: 'exact' });
      await protocol.handle('head', uri);
      const ask = (start) => protocol.handle('get', uri, { range: `bytes=${start}-` });
      first[where].push(await timed(() => ask(at)));
      if (where === 'start') {
        // The second range reads the block again for its points when the first did not find them.
        second.push(await timed(() => ask(starts[0])));
        continue;
      }
      for (const start of starts) {
        let body;
        later.push(await timed(async () => ({ body } = await ask(start))));
        assert(body.equals(data.subarray(start, start + RANGE)), `the range from ${start}`);
        readFresh.push(await timed(() => handle.read(Buffer.allocUnsafe(RANGE), 0, RANGE, start)));
      }
    }
  }
  const piece = Buffer.allocUnsafe(RANGE);
  const read = [];
  for (let round = 0; round < 5; round++) {
    for (const start of starts) read.push(await timed(() => handle.read(piece, 0, RANGE, start)));
  }
  await handle.close();

  const [atStart, atEnd, laterTime] = [median(first.start), median(first.end), median(later)];
  const [readTime, readFreshTime] = [median(read), median(readFresh)];
  const of = (ratio, goal) => `${ratio.toFixed(3)}${goal ? ` (goal: at most ${goal})` : ''}`;
  report.note(`${name}: the first 1 MB range of a new source, at the start`, `${atStart.toFixed(1)} ms`);
  report.note(`${name}: the same at the end`, `${atEnd.toFixed(1)} ms`);
  report.note(`${name}: the second range after the first at the start`, `${median(second).toFixed(1)} ms`);
  report.note(`${name}: later ranges spread over it, median`, `${laterTime.toFixed(2)} ms`);
  report.note(`${name}: a later range beside the first at the end`, of(laterTime / atEnd, 0.05));
  report.note(`${name}: a later range beside the first at the start`, of(laterTime / atStart));
  report.note(`${name}: reading its bytes from a plain file into a new buffer`, `${readFreshTime.toFixed(2)} ms`);
  report.note(`${name}: a later range beside that`, of(laterTime / readFreshTime, 10));
  report.note(`${name}: reading them into one buffer over and over`, `${readTime.toFixed(2)} ms`);
  report.note(`${name}: a later range beside that`, of(laterTime / readTime));
}

async function measureLarge(folder, report) {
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
  // done ahead on other threads. Each range is the first of a new source, which knows nothing of the block yet.
  const unverifiedConfig = { ...config, options: { dataRead: { checksum: { verify: false } } } };
  let fresh;
  const between = async (name) => {
    fresh = new BundleProtocol(new Source(name.endsWith('unverified') ? unverifiedConfig : config), {
      pathResolver: 'exact',
    });
    await fresh.handle('head', URI);
  };
  const askFresh = (start) => fresh.handle('get', URI, { range: `bytes=${start}-` });

  const rival = 'read the stored file in 1 MiB pieces';
  const contenders = { [rival]: () => readInPieces(file) };
  const works = {};
  for (const [where, start] of Object.entries(STARTS)) {
    contenders[where] = () => askFresh(start);
    contenders[`${where} unverified`] = () => askFresh(start);
    works[where] = `first 1 MB range at the ${where} of 128 MiB`;
    works[`${where} unverified`] = `the same, data checksum not verified`;
  }
  const times = await race(contenders, { rounds: 15, between });
  for (const [name, work] of Object.entries(works)) {
    report.speed.push(compare(work, { korvel: times[name], [rival]: times[rival] }, rival, 0.67));
  }

  const ranges = Object.values(STARTS).map((start) => `bytes=${start}-`);
  const { memory: forRanges } = inFreshProcess(serving, config, URI, ranges);
  const { memory: forWhole } = inFreshProcess(serving, config, URI, [null]);
  report.note(`memory that three 1 MB ranges of ${mebibytes(SIZE)} add (goal: under 16 MiB)`, mebibytes(forRanges));
  report.note(`memory that a whole answer of ${mebibytes(SIZE)} adds (goal: 1.1 times)`, mebibytes(forWhole));
}

module.exports = async function measureLargeAndSeeks(folder, report) {
  await measureLarge(folder, report);
  for (const [name, data] of [
    ['seeks in 512 MiB of random bytes', () => randomBytes(512 * MIB)],
    ['seeks in 256 MiB of C headers', () => headerText(256 * MIB)],
  ]) {
    const seeks = fs.mkdtempSync(`${folder}/seeks-`);
    await measureSeeks(seeks, report, name, data());
    fs.rmSync(seeks, { recursive: true });
  }
};

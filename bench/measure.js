'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const median = (values) => values.toSorted((a, b) => a - b)[values.length >> 1];

async function time(work) {
  const start = performance.now();
  await work();
  return performance.now() - start;
}

/**
 * Times each contender once per round, after a round to warm up, and gives their milliseconds by name. The order
 * rotates, so that no contender always follows the same one. `between` runs untimed before each.
 */
async function race(contenders, { rounds, between = () => {} }) {
  const names = Object.keys(contenders);
  const times = Object.fromEntries(names.map((name) => [name, []]));
  for (let round = 0; round <= rounds; round++) {
    for (const turn of names.keys()) {
      const name = names[(round + turn) % names.length];
      await between(name);
      const elapsed = await time(contenders[name]);
      if (round > 0) times[name].push(elapsed);
    }
  }
  return times;
}

/** A row of the table: how many times as fast Korvel was as `rival`, by the median of the rounds' ratios. */
function compare(work, times, rival, goal) {
  const ratio = median(times.korvel.map((ours, round) => times[rival][round] / ours));
  return {
    Work: work,
    Beside: rival,
    Korvel: `${median(times.korvel).toFixed(1)} ms`,
    Theirs: `${median(times[rival]).toFixed(1)} ms`,
    'Times as fast': ratio.toFixed(2),
    Goal: goal ? `${goal}${ratio < goal ? ' (missed)' : ''}` : '',
  };
}

/** Calls `work` for every item, `limit` at a time. */
async function forEach(items, limit, work) {
  const shared = items.values();
  const lane = async () => {
    for (const item of shared) await work(item);
  };
  await Promise.all(Array.from({ length: limit }, lane));
}

/**
 * Runs `main(korvel, ...args)` in a fresh process, where it sees nothing around it. Gives the milliseconds that requiring
 * the add-on took, and the bytes by which `main` raised the peak of resident memory. If `main` gives a function, only
 * that function's work is measured: what `main` did is preparation.
 */
function inFreshProcess(main, ...args) {
  const list = JSON.stringify([require.resolve('../packages/node'), args]);
  return JSON.parse(execFileSync(process.execPath, ['-e', `(${probe})(${main}, ...${list})`]));
}

async function probe(main, packagePath, args) {
  const start = process.hrtime.bigint();
  const korvel = require(packagePath);
  const requireTime = Number(process.hrtime.bigint() - start) / 1e6;
  let before = process.memoryUsage.rss();
  const measured = await main(korvel, ...args);
  if (typeof measured === 'function') {
    // Lowers the peak to what is resident now.
    require('node:fs').writeFileSync('/proc/self/clear_refs', '5');
    before = process.memoryUsage.rss();
    await measured();
  }
  // Not `maxRSS`, which a process inherits from its parent.
  const peak = /VmHWM:\s*(\d+) kB/.exec(require('node:fs').readFileSync('/proc/self/status', 'utf8'))[1] * 1024;
  console.log(JSON.stringify({ requireTime, memory: peak - before }));
}

/** A certificate for localhost that is its own authority, in `folder`. */
function certificate(folder) {
  const [key, cert] = ['key', 'cert'].map((name) => path.join(folder, name));
  const command = `req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj /CN=localhost -days 1`;
  execFileSync(
    'openssl',
    [...command.split(' '), '-addext', 'subjectAltName=DNS:localhost', '-keyout', key, '-out', cert],
    {
      stdio: 'pipe',
    },
  );
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), file: cert };
}

function printTable(rows) {
  const header = Object.keys(rows[0]);
  const lines = [header, ...rows.map(Object.values)];
  const widths = header.map((_, column) => Math.max(...lines.map((line) => line[column].length)));
  const rule = widths.map((width) => '-'.repeat(width));
  for (const line of lines.toSpliced(1, 0, rule)) {
    console.log(`| ${line.map((cell, column) => cell.padEnd(widths[column])).join(' | ')} |`);
  }
  console.log();
}

const MIB = 1024 * 1024;
const mebibytes = (bytes) => `${(bytes / MIB).toFixed(1)} MiB`;

module.exports = { median, race, compare, certificate, forEach, inFreshProcess, printTable, MIB, mebibytes };

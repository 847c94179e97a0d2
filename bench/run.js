'use strict';

// Usage: run.js [download] [streams] [app] [large] [switch] [growth] [before]
//
// "before" compares downloads with another build of the add-on, whose package folder KORVEL_BENCH_BEFORE names; it runs
// only when chosen.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { printTable } = require('./measure');

async function main(chosen) {
  const report = { speed: [], streams: [], growth: [], notes: [] };
  report.note = (what, value) => report.notes.push({ Measured: what, Value: value });

  for (const name of chosen.length > 0 ? chosen : ['download', 'streams', 'app', 'large', 'switch', 'growth']) {
    console.error(`Measuring: ${name}`);
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-bench-'));
    try {
      await require(`./${name}`)(folder, report);
    } finally {
      fs.rmSync(folder, { recursive: true });
    }
  }

  console.log(`\n${os.availableParallelism()} × ${os.cpus()[0].model}, Node.js ${process.version}\n`);
  for (const rows of [report.speed, report.streams, report.growth, report.notes]) if (rows.length > 0) printTable(rows);
}

main(process.argv.slice(2));

'use strict';

// Staging, installing and rolling back: how long an edit takes, and how often a switch rewrites the manifest. Each save
// is a temporary file, a sync, a rename and a folder sync, which a phone's flash pays for.

const fs = require('node:fs');
const path = require('node:path');
const { BundleBuilder, Remote, Source, Updater, computeIntegrity, writeBundle } = require('../packages/node');
const { median } = require('./measure');

const SWITCHES = 50;

module.exports = async function measureSwitch(remoteDir, report) {
  const config = { builtinDir: path.join(remoteDir, 'none'), remoteDir };
  const source = new Source(config);
  const updater = new Updater(source, new Remote({ baseUrl: 'http://127.0.0.1:1' }), path.join(remoteDir, 'update'));

  const stagings = [];
  async function stage(version) {
    const file = source.getRemoteBundleFilepath('app', version);
    const builder = new BundleBuilder();
    builder.insertEntry('/index.html', Buffer.from(`version ${version}`));
    fs.mkdirSync(path.dirname(file), { recursive: true });
    await writeBundle(builder.build(), file);
    const integrity = computeIntegrity('sha256', fs.readFileSync(file)).serialize();
    const start = performance.now();
    await source.stageRemoteBundle('app', { version, data: { integrity } });
    stagings.push(performance.now() - start);
  }

  // A save renames its temporary file over the manifest.
  let saves = 0;
  const watcher = fs.watch(remoteDir, (event, name) => {
    if (event === 'rename' && name === 'manifest.json') saves++;
  });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

  const listed = async () => (await source.listRemoteBundles()).length;
  const counted = { install: { saves: [], times: [] }, rollback: { saves: [], times: [] } };
  async function measure(kind, action) {
    const before = await listed();
    await settle();
    saves = 0;
    const start = performance.now();
    const [{ result }] = await action();
    counted[kind].times.push(performance.now() - start);
    if (!['installed', 'rolled_back'].includes(result.type)) throw new Error(`${kind} gave ${result.type}`);
    await settle();
    // Only a switch that leaves a version behind has one to unlist.
    if ((await listed()) < before) counted[kind].saves.push(saves);
  }

  for (let version = 1; version <= SWITCHES; version++) {
    await stage(String(version));
    await measure('install', () => updater.install([{ name: 'app' }]));
    if (version % 5 === 0) await measure('rollback', () => updater.rollback([{ name: 'app' }]));
  }
  watcher.close();

  for (const [kind, { saves: each, times }] of Object.entries(counted)) {
    const average = each.reduce((sum, count) => sum + count, 0) / each.length;
    report.note(`manifest saves per ${kind} that unlists a version`, `${average.toFixed(2)} (${each.length} seen)`);
    report.note(`time per ${kind}`, `${median(times).toFixed(2)} ms`);
  }
  report.note('time per staging', `${median(stagings).toFixed(2)} ms`);
};

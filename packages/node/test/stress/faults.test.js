'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { inChild } = require('../support.js');
const { folders } = require('../folders.js');
const { published, offer, update, updateServer } = require('../updates.js');

const LIBRARY = path.join(__dirname, '../../../../build/release/packages/node/libfile_faults.so');
const NAMES = ['app', 'help'];
const UPDATE = ['check', 'download', 'install'];

/** Each takes both bundles `from` one version `to` another. The server offers version 4. */
const JOURNEYS = {
  'the first update': { steps: UPDATE, from: '1', to: '4' },
  'a later update': { remote: { previous: '2', current: '3' }, steps: UPDATE, from: '3', to: '4' },
  'a rollback': { remote: { previous: '2', current: '3' }, steps: ['rollback'], from: '3', to: '2' },
  'a download of the current version': { remote: { current: '4' }, steps: ['fetch'], from: '4', to: '4' },
};

/**
 * An app, in a process of its own. It takes `steps` until one fails, and prints for each a line of JSON with what it was
 * told: for each bundle, whether the step worked.
 */
async function app(korvel, { config, baseUrl, updateFile, names }, steps) {
  const source = new korvel.Source(config);
  const protocol = new korvel.BundleProtocol(source);
  const updater = new korvel.Updater(source, new korvel.Remote({ baseUrl }), updateFile);
  const each = async (ask) => Object.fromEntries(await Promise.all(names.map(async (name) => [name, await ask(name)])));
  const worked = async (results, type) =>
    Object.fromEntries((await results).map(({ name, result }) => [name, result.type === type]));
  const download = (bundles) => worked(updater.download(bundles, { concurrency: 1 }), 'downloaded');

  let bundles;
  const actions = {
    check: async () => ((bundles = (await updater.getUpdate())?.bundles ?? []), each(() => true)),
    download: () => download(bundles),
    fetch: () => download(names.map((name) => ({ name, version: '4' }))),
    install: () => worked(updater.install(bundles), 'installed'),
    async rollback() {
      const targets = [];
      for (const name of names) if (await source.getRemotePreviousVersion(name)) targets.push({ name });
      return worked(updater.rollback(targets), 'rolled_back');
    },
    look: () =>
      each(async (name) => ({
        page: String((await protocol.handle('get', `app://${name}/`)).body),
        staged: await source.getRemoteStagedVersion(name),
        stored: require('node:fs').existsSync(updateFile) && require(updateFile).update.id,
      })),
  };
  for (const step of steps) {
    const told = await actions[step]().catch((error) => {
      if (!error.message.includes('os error 28')) throw error;
      return each(() => false);
    });
    require('node:fs').writeSync(1, `${JSON.stringify(told)}\n`);
    if (Object.values(told).includes(false)) return;
  }
}

/** Fresh folders at the start of a journey. Gives a way to run the `app` on them. */
function prepare(t, server, { remote }) {
  const holding = (roles) =>
    Object.fromEntries(
      NAMES.map((name) => {
        const files = Object.fromEntries(Object.values(roles).map((version) => [version, published(name, version)]));
        return [name, { ...roles, files }];
      }),
    );
  const { root, config } = folders(t, { builtin: holding({ current: '1' }), remote: remote && holding(remote) });
  const setup = { config, baseUrl: server.url, updateFile: path.join(root, 'update.json'), names: NAMES };

  async function run(steps, fault) {
    const existing = new Set(foldersBelow(root));
    const env = fault && { LD_PRELOAD: LIBRARY, FAULT_FOLDER: root, ...fault };
    const { status, signal, stdout, stderr } = await inChild(app, { args: [setup, steps], env });
    const lines = (text) => text.split('\n').filter(Boolean);
    const operations = lines(stderr.replaceAll(root, ''));
    const faultAt = fault ? pointsOf(operations).indexOf(fault.FAULT_AT) + 1 : 0;
    const killed = fault?.FAULT === 'kill' && faultAt > 0;
    assert.deepEqual(
      { status, signal },
      killed ? { status: null, signal: 'SIGKILL' } : { status: 0, signal: null },
      stderr,
    );
    const made = foldersBelow(root)
      .filter((folder) => !existing.has(folder))
      .map((folder) => folder.slice(root.length));
    const temporary = fs.readdirSync(root, { recursive: true }).filter((file) => file.endsWith('.tmp'));
    return { told: lines(stdout).map((line) => JSON.parse(line)), operations, made, faultAt, temporary };
  }
  return run;
}

/** The name of each operation, as the fault library names it. */
function pointsOf(operations) {
  const seen = new Map();
  return operations.map((operation) => {
    const name = operation.replace(/\.\d+\.tmp$/, '.tmp');
    seen.set(name, (seen.get(name) ?? 0) + 1);
    return `${name}#${seen.get(name)}`;
  });
}

const foldersBelow = (folder) =>
  fs
    .readdirSync(folder, { withFileTypes: true })
    .filter((entry) => entry.isDirectory())
    .flatMap((entry) => [path.join(folder, entry.name), ...foldersBelow(path.join(folder, entry.name))]);

/**
 * A power cut loses what was not synced. So a file is synced before its rename, and its folder straight after; and a
 * folder that is `made` is synced into its own folder straight after it is made. "Straight after" holds because the
 * app downloads one bundle at a time.
 */
function assertDurable(operations, faultAt, made) {
  for (const folder of made) {
    const synced = operations.some(
      (operation, index) =>
        operation.replace(/\/$/, '') === `mkdir ${folder}` &&
        (operations[index + 2] === `fsync ${path.dirname(folder).replace(/^\/$/, '')}` ||
          (faultAt > index && faultAt <= index + 3)),
    );
    assert.ok(synced, `${folder} was not synced into its folder`);
  }
  for (const [index, operation] of operations.entries()) {
    const [name, file] = operation.split(' ');
    if (name !== 'rename') continue;
    const before = operations.slice(0, index);
    assert.ok(before.includes(`fsync ${file}`), `${file} was not synced`);
    assert.ok(!before[faultAt - 1]?.endsWith(file), `${file} was used although it had failed`);
    if (faultAt === index + 1 || faultAt === index + 2) continue;
    assert.equal(operations[index + 2], `fsync ${path.dirname(file).replace(/^\/$/, '')}`);
  }
}

/**
 * Holds what a new process `found` of one bundle against what the one before it was `told` of each step. A switch that
 * was told it failed only when its folder could not be synced after the rename may have happened all the same.
 */
function assertTruthful(name, found, told, { from, to }, renamed) {
  const switched = told.install ?? told.rollback;
  const allowed = switched === undefined || (renamed && !switched) ? [from, to] : [switched ? to : from];
  assert.ok(
    allowed.some((version) => found.page === `server ${name} ${version}`),
    `serves "${found.page}"`,
  );
  if (told.check) assert.equal(found.stored, '4');
  if (told.download) assert.ok(found.staged === to || found.page.endsWith(to), 'a download was lost');
}

/** Takes the journey with a fault at `point`, then starts again. */
async function survives(t, server, journey, fault, point) {
  const run = prepare(t, server, journey);
  const { told, operations, made, faultAt, temporary } = await run(journey.steps, { FAULT: fault, FAULT_AT: point });
  try {
    assert.ok(faultAt > 0, 'the journey did not come to it');
    const restarted = await run(['look', ...journey.steps, 'look']);
    const [found, finished] = [restarted.told[0], restarted.told.at(-1)];
    // The fault is in the opening or the sync of a folder that a file was just renamed into.
    const renamed = operations.slice(Math.max(faultAt - 3, 0), faultAt - 1).some((line) => line.startsWith('rename '));
    for (const name of NAMES) {
      const toldOfIt = Object.fromEntries(told.map((results, index) => [journey.steps[index], results[name]]));
      assertTruthful(name, found[name], toldOfIt, journey, renamed);
      assert.equal(finished[name].page, `server ${name} ${journey.to}`);
    }
    if (fault === 'kill') assert.equal(found.app.page.at(-1), found.help.page.at(-1), 'only one bundle was switched');
    // A failed step removes its temporary files. A killed process leaves the ones it was writing, which a later
    // write of the same file removes or reuses, so that none pile up.
    if (fault !== 'kill') assert.deepEqual(temporary, [], 'a failed step left temporary files');
    assert.ok(
      restarted.temporary.every((file) => temporary.includes(file)),
      `temporary files piled up: ${restarted.temporary}`,
    );
    assertDurable(operations, faultAt, made);
  } catch (cause) {
    throw new Error(`after ${fault} at ${point}: ${cause.message}`, { cause });
  }
}

test(
  'after a fault at any file operation, the next start serves a whole version and finishes',
  { concurrency: true },
  async (t) => {
    const server = await updateServer(t);
    server.answer = { body: update('4', { bundles: NAMES.map((name) => offer(name, '4')) }) };

    const sweeps = Object.entries(JOURNEYS).flatMap(([name, journey]) =>
      ['kill', 'enospc'].map((fault) =>
        t.test(`${fault} during ${name}`, async (t) => {
          const { operations } = await prepare(t, server, journey)(journey.steps, { FAULT_AT: '' });
          assert.ok(
            operations.some((operation) => operation.startsWith('rename')),
            'the library saw no rename',
          );
          const points = pointsOf(operations);
          for (const point of points) await survives(t, server, journey, fault, point);
          t.diagnostic(`${points.length} fault points`);
        }),
      ),
    );
    await Promise.all(sweeps);
  },
);

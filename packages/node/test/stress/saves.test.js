'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { test } = require('node:test');
const { korvel, inChild } = require('../support.js');
const { folders, served } = require('../folders.js');
const { update, updateServer } = require('../updates.js');

const LIBRARY = path.join(__dirname, '../../../../build/release/packages/node/libfile_faults.so');

/** Takes one step of an update in a process of its own, with `fault` at one file operation. Gives what it was told. */
async function step(setup, name, fault) {
  async function app(korvel, { config, baseUrl, updateFile, pidFile }, name) {
    require('node:fs').writeFileSync(pidFile, String(process.pid));
    const source = new korvel.Source(config);
    const updater = new korvel.Updater(source, new korvel.Remote({ baseUrl }), updateFile);
    const download = async (bundle) => {
      const [{ result }] = await updater.download([bundle]);
      if (result.type !== 'downloaded') throw new Error(result.message);
    };
    const steps = {
      stage: () => source.stageRemoteBundle('app', { version: '2' }),
      check: () => updater.getUpdate(),
      download: () => download({ name: 'app', version: '2' }),
      'download into a new folder': () => download({ name: 'help', version: '2' }),
    };
    console.log(
      await steps[name]().then(
        () => 'ok',
        (error) => error.message,
      ),
    );
  }
  const env = { LD_PRELOAD: LIBRARY, FAULT_FOLDER: setup.root, ...fault };
  return inChild(app, { args: [setup, name], env });
}

/** Folders with one downloaded bundle, a server that offers its next version, and a place for the update file. */
async function prepare(t) {
  const { root, config, manifestPath } = folders(t, { remote: { app: { current: '1' } } });
  const server = await updateServer(t);
  server.answer = { body: update('2') };
  const updateFile = path.join(root, 'state', 'update.json');
  fs.mkdirSync(path.dirname(updateFile));
  return { root, config, manifestPath, baseUrl: server.url, updateFile, pidFile: path.join(root, 'pid') };
}

test('a step whose folder cannot be synced fails naming it, unless the file system cannot sync folders at all', async (t) => {
  for (const [name, folder] of [
    ['stage', '/remote'],
    ['check', '/state'],
    ['download', '/remote/app'],
    ['download into a new folder', '/remote'],
  ]) {
    for (const [fault, told] of [
      ['eio', (root) => `${JSON.stringify(`${root}${folder}/`)}: Input/output error (os error 5)`],
      ['einval', () => 'ok'],
    ]) {
      const setup = await prepare(t);
      const { status, stdout, stderr } = await step(setup, name, { FAULT: fault, FAULT_AT: `fsync ${folder}#1` });
      assert.equal(status, 0, stderr);
      assert.ok(stderr.includes(`fsync ${setup.root}${folder}\n`), `${name} synced no ${folder}`);
      const where = `${name} with ${fault} at ${folder}: ${stdout.trim()}`;
      assert.ok(stdout.trim().endsWith(told(setup.root)), where);
    }
  }
});

/** The temporary files of the remote manifest. */
const temporaryFiles = ({ config }) => fs.readdirSync(config.remoteDir).filter((name) => name.endsWith('.tmp'));

/** Waits until the process that wrote `pidFile` is stopped, and gives its id. */
async function stopped(pidFile, ended) {
  for (let done = false; !done;) {
    const pid = fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8');
    const state = pid && fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ').at(-1)[0];
    if (state === 'T') return Number(pid);
    done = await Promise.race([ended.then(() => true), sleep(10).then(() => false)]);
  }
  throw new Error('the process ended before it stopped');
}

/** So that a failed test leaves no process stopped. */
function continueIfStopped(pid) {
  try {
    process.kill(pid, 'SIGCONT');
  } catch {
    // It has ended.
  }
}

test('a temporary file is removed once its writer has ended, and not while it still writes', async (t) => {
  for (const [name, folder, file] of [
    ['check', 'state', 'update.json'],
    ['download', 'remote/app', '2.kvl'],
  ]) {
    const setup = await prepare(t);
    const temporary = () => fs.readdirSync(path.join(setup.root, folder)).filter((entry) => entry.endsWith('.tmp'));
    const atWrite = { FAULT_AT: `write /${folder}/${file}.tmp#1` };
    const writing = step(setup, name, { FAULT: 'stop', ...atWrite });
    const pid = await stopped(setup.pidFile, writing);
    t.after(() => continueIfStopped(pid));
    const held = temporary();
    assert.equal(held.length, 1, `the stopped ${name} has no temporary file`);

    const killed = await step(setup, name, { FAULT: 'kill', ...atWrite });
    assert.equal(killed.signal, 'SIGKILL', killed.stderr);
    assert.equal(temporary().length, 2, `the killed ${name} removed a file in use, or left none`);

    assert.equal((await step(setup, name, {})).stdout.trim(), 'ok');
    assert.deepEqual(temporary(), held, name);

    process.kill(pid, 'SIGCONT');
    const { status, stdout, stderr } = await writing;
    assert.equal(status, 0, stderr);
    assert.equal(stdout.trim(), 'ok');
    assert.deepEqual(temporary(), [], name);
  }
});

test('an edit waits for one that another process has stopped in, and not for one that was killed', async (t) => {
  const setup = await prepare(t);
  const atWrite = { FAULT_AT: 'write /remote/manifest.json.tmp#1' };
  const killed = await step(setup, 'stage', { FAULT: 'kill', ...atWrite });
  assert.equal(killed.signal, 'SIGKILL', killed.stderr);
  assert.equal(temporaryFiles(setup).length, 1);

  fs.rmSync(setup.pidFile);
  const writing = step(setup, 'stage', { FAULT: 'stop', ...atWrite });
  const pid = await stopped(setup.pidFile, writing);
  t.after(() => continueIfStopped(pid));
  const other = new korvel.Source(setup.config).stageRemoteBundle('other', { version: '1' });
  const finished = await Promise.race([other.then(() => true), sleep(300).then(() => false)]);
  assert.equal(finished, false, 'an edit went past one that another process was making');

  process.kill(pid, 'SIGCONT');
  const { status, stdout, stderr } = await writing;
  assert.equal(status, 0, stderr);
  assert.equal(stdout.trim(), 'ok');
  assert.equal((await other).kind, 'staged');
  assert.deepEqual(temporaryFiles(setup), []);
  const { bundles } = JSON.parse(fs.readFileSync(setup.manifestPath, 'utf8'));
  assert.deepEqual([bundles.app.stagedVersion, bundles.other.stagedVersion], ['2', '1']);
});

test('after a save whose folder cannot be synced, the process sees what the folder holds, and can go on', async (t) => {
  async function app(korvel, { config, baseUrl, updateFile }, name) {
    const source = new korvel.Source(config);
    const updater = new korvel.Updater(source, new korvel.Remote({ baseUrl }), updateFile);
    const steps = {
      download: () => updater.download([{ name: 'app', version: '2' }]),
      install: () => updater.install([{ name: 'app' }]),
      rollback: () => updater.rollback([{ name: 'app' }]),
    };
    const protocol = new korvel.BundleProtocol(source);
    const look = async () => ({
      staged: (await source.getRemoteStagedVersion('app')) ?? null,
      previous: (await source.getRemotePreviousVersion('app')) ?? null,
      page: String((await protocol.handle('get', 'app://app/')).body),
    });
    await look();
    const seen = [];
    for (let round = 0; round < 2; ++round) {
      const told = await steps[name]().then(
        (results) => results.map(({ result }) => result.type),
        ({ code, message }) => ({ code, message }),
      );
      seen.push({ told, ...(await look()) });
    }
    console.log(JSON.stringify(seen));
  }
  const STEPS = {
    download: { layout: { current: '1' }, after: { staged: '2', previous: null, page: 'remote app 1' } },
    install: { layout: { current: '1', staged: '2' }, after: { staged: null, previous: '1', page: 'remote app 2' } },
    rollback: {
      layout: { previous: '1', current: '2' },
      after: { staged: null, previous: null, page: 'remote app 1' },
    },
  };
  // What taking the step again tells, once the folder holds what it did.
  const AGAIN = {
    download: ['downloaded'],
    install: ['staged_bundle_not_exists'],
    rollback: ['previous_bundle_not_exists'],
  };
  const server = await updateServer(t);
  /** Takes the step twice in one process, with `fault`. Gives the file operations it made, and what it saw. */
  async function run(name, fault) {
    const { root, config } = folders(t, { remote: { app: STEPS[name].layout } });
    const setup = { config, baseUrl: server.url, updateFile: path.join(root, 'update.json') };
    const env = { LD_PRELOAD: LIBRARY, FAULT_FOLDER: root, ...fault };
    const { status, stdout, stderr } = await inChild(app, { args: [setup, name], env });
    assert.equal(status, 0, stderr);
    return { config, operations: stderr.replaceAll(root, '').split('\n'), seen: JSON.parse(stdout) };
  }

  for (const [name, { after }] of Object.entries(STEPS)) {
    // The sync of the remote folder straight after the manifest's rename.
    const { operations } = await run(name, { FAULT_AT: '' });
    const renamed = operations.findIndex((line) => line.startsWith('rename /remote/manifest.json.'));
    assert.equal(operations[renamed + 2], 'fsync /remote', `${name} does not sync the folder after the rename`);
    const point = `fsync /remote#${operations.slice(0, renamed + 3).filter((line) => line === 'fsync /remote').length}`;

    for (const [fault, message] of [
      ['enospc', /\(os error 28\)$/],
      ['eio', /\(os error 5\)$/],
    ]) {
      const where = `${name} with ${fault}`;
      const { config, seen } = await run(name, { FAULT: fault, FAULT_AT: point });
      const [{ told: failure, ...failed }, again] = seen;
      assert.equal(failure.code, 'core.io', where);
      assert.match(failure.message, message, where);
      assert.deepEqual(failed, after, where);
      assert.deepEqual(again, { told: AGAIN[name], ...after }, where);

      const restarted = new korvel.Source(config);
      const anew = {
        staged: (await restarted.getRemoteStagedVersion('app')) ?? null,
        previous: (await restarted.getRemotePreviousVersion('app')) ?? null,
        page: await served(restarted, 'app'),
      };
      assert.deepEqual(anew, after, where);
    }
  }
});

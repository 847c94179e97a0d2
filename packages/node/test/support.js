'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

/** The package under test: this one, unless a build for another target or with sanitizers names its own. */
const packagePath = path.resolve(process.env.KORVEL_TEST_PACKAGE ?? path.join(__dirname, '..'));
const korvel = require(packagePath);

/** The command that starts Node.js. Under emulation it has the emulator in front. */
const nodeCommand = process.env.KORVEL_TEST_NODE?.split(' ') ?? [process.execPath];

/** A folder that is removed when the test ends. */
function tempFolder(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

function writeFile(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
  return file;
}

/** The bytes of a bundle file. Each entry is its content, or `[content, contentType, headers]`. */
function pack(entries, options) {
  const builder = new korvel.BundleBuilder();
  for (const [name, entry] of Object.entries(entries)) {
    const [content, ...rest] = Array.isArray(entry) ? entry : [entry];
    builder.insertEntry(name, Buffer.from(content), ...rest);
  }
  return korvel.writeBundleIntoBuffer(builder.build(options));
}

/** A copy of `bytes` with one bit changed. A negative position counts from the end. */
function flip(bytes, position) {
  const copy = Buffer.from(bytes);
  copy[position < 0 ? copy.length + position : position] ^= 1;
  return copy;
}

/** An HTTP server on loopback, closed when the test ends. Its `requests` are those it has seen. */
async function serve(t, handler) {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request);
    handler(request, response);
  });
  await once(server.listen(0, '127.0.0.1'), 'listening');
  t.after(() => {
    server.close();
    server.closeAllConnections();
  });
  return { server, requests, url: `http://127.0.0.1:${server.address().port}` };
}

/**
 * Runs `main(korvel, ...args)` in a new process and gives how that ended. `main` sees nothing of its surroundings but
 * `require`. `prefix` is a command to run Node.js through.
 */
async function inChild(main, { args = [], flags = [], env = {}, prefix = [] } = {}) {
  const script = `(${main})(require(${JSON.stringify(packagePath)}), ...${JSON.stringify(args)})`;
  const [command, ...rest] = [...prefix, ...nodeCommand, ...flags, '-e', script];
  const child = spawn(command, rest, { env: { ...process.env, ...env }, timeout: 300_000, killSignal: 'SIGKILL' });
  const output = { stdout: '', stderr: '' };
  for (const name of Object.keys(output)) child[name].on('data', (piece) => (output[name] += piece));
  const [status, signal] = await once(child, 'close');
  return { status, signal, ...output };
}

/** Like `inChild`, for a process that must end cleanly. Gives what it printed. */
async function runChild(main, options) {
  const { status, signal, stdout, stderr } = await inChild(main, options);
  assert.deepEqual({ status, signal }, { status: 0, signal: null }, stderr);
  return stdout.trim();
}

/**
 * Puts a named pipe at `file`. Opening it for reading waits for a writer, so until the test ends a writer comes by
 * every two seconds, and sets free whoever waits: a call that waits on the pipe then fails the test instead of
 * stalling it. Gives a function that tells whether anybody waited.
 */
function pipeAt(t, file) {
  execFileSync('mkfifo', [file]);
  let waited = false;
  const guard = setInterval(() => {
    try {
      if (fs.statSync(file).isFIFO()) {
        fs.closeSync(fs.openSync(file, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
        waited = true;
      }
    } catch {
      // Nobody reads it, or it is gone.
    }
  }, 2_000);
  t.after(() => clearInterval(guard));
  return () => waited;
}

/** Runs one of the system's programs, which needs no emulator, and gives what it printed. */
function runTool(command, ...args) {
  return execFileSync(command, args, { encoding: 'utf8' });
}

// The four shapes of an error, as `assert.throws` and `assert.rejects` take them. A text is a string or a RegExp.

const statusError = (code, message) => ({ name: 'Error', code, message });
const codedError = statusError;
const korvelError = (code, message = /./) => ({ name: 'KorvelError', code, message });

function codedMessageError(code, text = /./, status = 'GenericFailure') {
  const message =
    typeof text === 'string' ? `[code=${code}] ${text}` : new RegExp(`^\\[code=${code}\\] .*${text.source}`);
  return statusError(status, message);
}

/**
 * The environment of a child process whose workers end with the add-on's Promises unsettled. The host never frees their
 * handles, so the leak check passes over them there, and only there.
 */
const UNSETTLED_AT_WORKER_END = process.env.KORVEL_TEST_UNSETTLED_LSAN_OPTIONS
  ? { LSAN_OPTIONS: process.env.KORVEL_TEST_UNSETTLED_LSAN_OPTIONS }
  : {};

module.exports = {
  korvel,
  nodeCommand,
  UNSETTLED_AT_WORKER_END,
  packagePath,
  tempFolder,
  writeFile,
  pack,
  flip,
  serve,
  inChild,
  runChild,
  runTool,
  pipeAt,
  statusError,
  codedError,
  codedMessageError,
  korvelError,
};

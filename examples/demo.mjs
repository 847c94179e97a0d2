// Takes a small web app through its life. app.mjs is the part to copy into an app, publisher.mjs into its release tools.

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp } from './app.mjs';
import { pack, startServer, writeBuiltin } from './publisher.mjs';

const step = (text) => console.log(`\n${text}`);
const say = (text) => console.log(`  ${text}`);

function onDownload({ downloadedBytes, totalBytes }) {
  const bar = '#'.repeat(Math.round((24 * downloadedBytes) / totalBytes)).padEnd(24, '.');
  say(`[${bar}] ${downloadedBytes} of ${totalBytes} bytes`);
}

async function expectPage(app, version) {
  const { body } = await app.request('app://tea/');
  const [, title] = String(body).match(/<title>(.*)<\/title>/);
  say(`the web view shows "${title}"`);
  assert.equal(title, `Tea timer ${version}`);
}

async function expectRefusal(app, reason) {
  await assert.rejects(app.update(), ({ message }) => {
    say(`refused: ${message}`);
    return reason.test(message);
  });
}

const folder = await mkdtemp(join(tmpdir(), 'korvel-demo-'));
const server = await startServer();
try {
  const [builtinDir, dataDir] = [join(folder, 'builtin'), join(folder, 'data')];
  const settings = { builtinDir, dataDir, baseUrl: server.url, publicKey: server.publicKey, onDownload };

  step('The app ships with version 1.0.0 packed into one file, and answers its web view from that.');
  await writeBuiltin(builtinDir, 'tea', '1.0.0', await pack('1.0.0'));
  let app = startApp(settings);
  for (const url of ['', 'style.css', 'timer.js', 'cup.svg'].map((path) => `app://tea/${path}`)) {
    const { status, headers, body } = await app.request(url);
    say(`${url.padEnd(20)} ${status} ${headers['content-type']}, ${body.length} bytes`);
    assert.equal(status, 200);
  }
  await expectPage(app, '1.0.0');

  for (const version of ['1.1.0', '1.2.0']) {
    step(`Version ${version} is signed and published. The app finds, downloads and installs it.`);
    server.publish('tea', version, await pack(version));
    await app.update();
    await expectPage(app, version);
  }

  step('The app is restarted, and asks the server again.');
  app = startApp(settings);
  assert.deepEqual(await app.update(), []);
  say('nothing new');
  await expectPage(app, '1.2.0');

  step('Version 1.3.0 is published, but an attacker swaps its file.');
  const answer = server.publish('tea', '1.3.0', await pack('1.3.0'));
  server.files.set('/bundles/tea/1.3.0', await pack('with malware'));
  await expectRefusal(app, /verify_failed/);
  await expectPage(app, '1.2.0');

  step("The attacker rewrites the server's answer too, but cannot sign it.");
  answer.body = String(answer.body).replaceAll('1.3.0', '6.6.6');
  answer.headers.etag = '"forged"';
  await expectRefusal(app, /signature/);
  await expectPage(app, '1.2.0');

  step('Version 1.2.0 turns out to have a bug. The app rolls back.');
  await app.rollback('tea');
  await expectPage(app, '1.1.0');
} finally {
  server.close();
  await rm(folder, { recursive: true });
}

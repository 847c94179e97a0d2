'use strict';

const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const { generateKeyPairSync, sign } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { promisify } = require('node:util');
const { korvel, nodeCommand, pack, packagePath, serve, tempFolder, writeFile } = require('../support.js');

test("the README's examples, run as one program, pack, serve and update an app", async (t) => {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const file = pack({ '/index.html': 'the new page' });
  const bundles = [{ name: 'shop', version: '2.0.0', integrity: korvel.computeIntegrity('sha256', file).serialize() }];
  const update = Buffer.from(
    JSON.stringify({ id: '2', createdAt: '2030-01-01T00:00:00Z', runtimeVersion: 1, bundles }),
  );
  const signature = `key_id="release", alg="ed25519", sig="${sign(null, update, privateKey).toString('base64')}"`;
  const { url } = await serve(t, (request, response) => {
    response.writeHead(200, { 'kvl-signature': signature }).end(request.url === '/update' ? update : file);
  });

  const readme = fs.readFileSync(path.join(__dirname, '../../../../README.md'), 'utf8');
  const examples = [...readme.matchAll(/```js\n(.*?)```/gs)].map(([, code]) => code).join('');
  const project = tempFolder(t);
  writeFile(path.join(project, 'main.mjs'), examples.replace('https://updates.example.com', url));
  writeFile(path.join(project, 'dist/index.html'), 'hello');
  writeFile(path.join(project, 'dist/assets/app.js'), 'start();');
  writeFile(path.join(project, 'release-key.pem'), publicKey.export({ type: 'spki', format: 'pem' }));
  fs.mkdirSync(path.join(project, 'node_modules'));
  fs.symlinkSync(packagePath, path.join(project, 'node_modules/korvel'));

  const [command, ...flags] = nodeCommand;
  const { stdout } = await promisify(execFile)(command, [...flags, 'main.mjs'], { cwd: project });
  assert.equal(stdout, '200 text/html 5\nshop installed\n');
});

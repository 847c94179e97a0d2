// The publisher's side: packing the web app, shipping it inside the app, and serving signed updates.

import { generateKeyPairSync, sign } from 'node:crypto';
import { once } from 'node:events';
import { mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { BundleBuilder, computeIntegrity, writeBundleIntoBuffer } from 'korvel';

const WEB = new URL('web/', import.meta.url);

/** The files in web/ as one bundle file, with `version` in the page's title. */
export async function pack(version) {
  const builder = new BundleBuilder();
  for (const name of await readdir(WEB)) {
    let content = await readFile(new URL(name, WEB));
    if (name === 'index.html') content = Buffer.from(String(content).replace('{{version}}', version));
    builder.insertEntry(`/${name}`, content);
  }
  return writeBundleIntoBuffer(builder.build());
}

/** Makes the folder that ships with the app. */
export async function writeBuiltin(folder, name, version, file) {
  const bundles = { [name]: { versions: { [version]: {} }, currentVersion: version } };
  await mkdir(join(folder, name), { recursive: true });
  await writeFile(join(folder, name, `${version}.kvl`), file);
  await writeFile(join(folder, 'manifest.json'), JSON.stringify({ manifestVersion: 1, bundles }));
}

/** An update server on loopback. A real one keeps its private key somewhere else, and signs each update there. */
export async function startServer() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const files = new Map();
  let latest;

  function publish(name, version, file) {
    const id = `${name}-${version}`;
    const bundles = [{ name, version, integrity: computeIntegrity('sha256', file).serialize() }];
    const body = Buffer.from(JSON.stringify({ id, createdAt: new Date().toISOString(), runtimeVersion: 1, bundles }));
    const sig = sign(null, body, privateKey).toString('base64');
    latest = { body, headers: { etag: `"${id}"`, 'kvl-signature': `key_id="release", alg="ed25519", sig="${sig}"` } };
    files.set(`/bundles/${name}/${version}`, file);
    return latest;
  }

  const server = createServer(({ url, headers }, response) => {
    if (files.has(url)) trickle(files.get(url), response);
    else if (url !== '/update') response.writeHead(404).end();
    else if (!latest) response.writeHead(204).end();
    else if (headers['if-none-match'] === latest.headers.etag) response.writeHead(304).end();
    else response.writeHead(200, latest.headers).end(latest.body);
  });
  await once(server.listen(0, '127.0.0.1'), 'listening');

  return {
    url: `http://127.0.0.1:${server.address().port}`,
    publicKey: publicKey.export({ type: 'spki', format: 'pem' }),
    publish,
    files,
    close: () => server.close().closeAllConnections(),
  };
}

/** Sends a file slowly enough for its progress to be seen. */
async function trickle(file, response) {
  const piece = Math.ceil(file.length / 3);
  response.writeHead(200, { 'content-length': file.length });
  for (let sent = 0; sent < file.length; sent += piece) {
    await sleep(100);
    response.write(file.subarray(sent, sent + piece));
  }
  response.end();
}

// Only compiled, never run: an app's use of the package, and mistakes that the types must refuse.

import { Bundle, BundleBuilder, BundleProtocol, Cancellation, ErrorCode, HttpMethod } from 'korvel';
import { ProxyProtocol, Remote, Source, Updater, computeIntegrity, writeBundle, writeBundleIntoBuffer } from 'korvel';
import type { KorvelError, SignatureKey } from 'korvel';

const source = new Source({ builtinDir: 'builtin', remoteDir: 'remote', options: { integrity: { policy: 'strict' } } });
const remote = new Remote({ baseUrl: 'https://example.com', onDownload: ({ totalBytes }) => totalBytes?.toFixed() });

export async function pack(page: Uint8Array): Promise<[bigint, string]> {
  const builder = new BundleBuilder();
  builder.insertEntry('/index.html', page, null, { 'cache-control': 'no-store' });
  const bundle = builder.build();
  return [await writeBundle(bundle, 'app.kvl'), computeIntegrity('sha256', writeBundleIntoBuffer(bundle)).serialize()];
}

export async function serve(uri: string): Promise<Response> {
  const protocol = new BundleProtocol(source, { bundleResolver: { type: 'hostname', segment: 1 } });
  try {
    await protocol.handle('head', uri);
    const { status, headers, body } = await protocol.handle(HttpMethod.Get, uri, { range: 'bytes=0-' });
    return new Response(body, { status, headers });
  } catch (error) {
    return new Response(null, { status: (error as KorvelError).code === ErrorCode.CoreBundleNotFound ? 404 : 500 });
  }
}

export async function update(pem: string): Promise<ErrorCode[]> {
  const updater = new Updater(source, remote, 'update.json', {
    signature: { keys: [{ id: 'release', verify: { algorithm: 'ed25519', key: { format: 'spki_pem', data: pem } } }] },
  });
  const found = await updater.getUpdate({ expectSignatureKeyId: 'release' });
  if (!found) return [];
  const downloads = await updater.download(found.bundles, null, new Cancellation());
  const installs = await updater.install(downloads.filter(({ result }) => result.type === 'downloaded'));
  return installs.flatMap(({ result }) => (result.type === 'error' ? [result.code] : []));
}

export async function mistakes(updater: Updater, protocol: BundleProtocol, bytes: Uint8Array) {
  // @ts-expect-error: only the add-on makes bundles.
  new Bundle();
  // @ts-expect-error: methods are in lower case.
  await protocol.handle('GET', 'app://app/');
  // @ts-expect-error: `segment` belongs to the other type.
  new BundleProtocol(source, { bundleResolver: { type: 'pathname', segment: 1 } });
  // @ts-expect-error: a resolver must return a Promise.
  new ProxyProtocol(() => 'http://localhost:3000');
  // @ts-expect-error: PEM is a string.
  const key: SignatureKey = { algorithm: 'ed25519', key: { format: 'spki_pem', data: bytes } };
  // @ts-expect-error: a look-alike is no Cancellation.
  await updater.download([], {}, { cancel() {}, isCancelled: () => false });
  // @ts-expect-error: there may be no such entry.
  (await (await source.load('app')).getData('/')).length;
  // @ts-expect-error: only an error has a code.
  (await updater.rollback([{ name: 'app' }]))[0].result.code;
}

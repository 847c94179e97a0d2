// The app's side: answering its web view, and keeping the web app up to date.

import { join } from 'node:path';
import { BundleProtocol, Remote, Source, Updater } from 'korvel';

export function startApp({ builtinDir, dataDir, baseUrl, publicKey, onDownload }) {
  const source = new Source({ builtinDir, remoteDir: join(dataDir, 'bundles') });
  const protocol = new BundleProtocol(source);
  const key = { id: 'release', verify: { algorithm: 'ed25519', key: { format: 'spki_pem', data: publicKey } } };
  const updater = new Updater(source, new Remote({ baseUrl, onDownload }), join(dataDir, 'update.json'), {
    integrity: { policy: 'strict' },
    signature: { keys: [key] },
  });

  return {
    /** The web view's handler for app:// calls this, and gets `{ status, headers, body }`. */
    request: (url) => protocol.handle('get', url),

    /** Installs the server's update if it has one, and gives the bundles that changed. */
    async update() {
      const update = await updater.getUpdate({ expectSignatureKeyId: 'release' });
      if (!update) return [];
      expectAll('downloaded', await updater.download(update.bundles));
      expectAll('installed', await updater.install(update.bundles));
      return update.bundles;
    },

    async rollback(name) {
      expectAll('rolled_back', await updater.rollback([{ name }]));
    },
  };
}

/** A bundle that fails does not reject the call: each has a result of its own. */
function expectAll(type, results) {
  for (const { name, result } of results) {
    if (result.type !== type) throw new Error(`${name} was not ${type}: ${result.message ?? result.type}`);
  }
}

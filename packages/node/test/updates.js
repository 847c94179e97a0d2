'use strict';

const path = require('node:path');
const { korvel, serve } = require('./support.js');
const { folders, page, integrityOf } = require('./folders.js');

/** The file that an update server has for a version, unless a test gives it another. */
const published = (name, version) => page(`server ${name} ${version}`);

/** A version as an update lists it. */
const offer = (name, version, file = published(name, version)) => ({ name, version, integrity: integrityOf(file) });

/** An update of the bundle "app" to the version `id`, but for what `fields` say. */
const update = (id, fields) => ({
  id,
  createdAt: '2030-01-01T00:00:00Z',
  runtimeVersion: 1,
  bundles: [offer('app', id)],
  ...fields,
});

/**
 * An update server. Its `answer` to a check is `{ status, headers, body }`. `files` maps a path to what it sends there
 * in place of the `published` file: bytes, or a function that gets the response.
 */
async function updateServer(t) {
  const server = await serve(t, ({ url }, response) => {
    if (url === '/update') {
      const { status = 200, headers, body } = server.answer;
      return response.writeHead(status, headers).end(JSON.stringify(body));
    }
    const file = server.files[url] ?? published(...url.split('/').slice(2));
    return typeof file === 'function' ? file(response) : response.end(file);
  });
  return Object.assign(server, { answer: { status: 204 }, files: {} });
}

/**
 * `folders` as `layout` describes them, an `updateServer`, and an `Updater` between the two. `restart()` gives a source
 * and an updater that know only what is on the disk.
 */
async function updating(t, layout, options) {
  const fixture = folders(t, layout);
  const server = await updateServer(t);
  const updateFile = path.join(fixture.root, 'state', 'update.json');
  const restart = () => {
    const source = new korvel.Source(fixture.config);
    const remote = new korvel.Remote({ baseUrl: server.url });
    return { source, updater: new korvel.Updater(source, remote, updateFile, options) };
  };
  return { ...fixture, ...restart(), server, updateFile, restart };
}

module.exports = { published, offer, update, updateServer, updating };

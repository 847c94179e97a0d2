'use strict';

// Answers /update with 204 and /N with N MiB, each of them the block it was given: over HTTP/1.1, and over HTTP/2 with
// TLS when it has a certificate. It is a process of its own, so that it slows no client.

const { fork } = require('node:child_process');
const { once } = require('node:events');
const http = require('node:http');
const http2 = require('node:http2');

/** Gives the server's URLs, and a way to ask how many TLS connections it has accepted. */
async function startServer(block, tls) {
  const server = fork(__filename, { serialization: 'advanced' });
  server.send({ block, tls });
  const [[http, https]] = await once(server, 'message');
  const tlsConnections = async () => {
    server.send('count');
    return (await once(server, 'message'))[0];
  };
  return { http, https, tlsConnections, stop: () => server.disconnect() };
}

async function serve({ block, tls }) {
  const answer = async (request, response) => {
    if (request.url === '/update') return response.writeHead(204).end();
    const count = Number(request.url.slice(1));
    response.writeHead(200, { 'content-length': count * block.length });
    for (let sent = 0; sent < count; sent++) if (!response.write(block)) await once(response, 'drain');
    response.end();
  };
  const servers = [http.createServer(answer), ...(tls ? [http2.createSecureServer(tls, answer)] : [])];
  let accepted = 0;
  servers[1]?.on('secureConnection', () => accepted++);
  process.on('message', () => process.send(accepted));
  const urls = [];
  for (const [server, origin] of servers.map((server, index) => [
    server,
    ['http://127.0.0.1', 'https://localhost'][index],
  ])) {
    await once(server.listen(0, '127.0.0.1'), 'listening');
    urls.push(`${origin}:${server.address().port}`);
  }
  process.send(urls);
}

if (require.main === module) process.once('message', serve).once('disconnect', () => process.exit());
else module.exports = startServer;

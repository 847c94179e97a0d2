'use strict';

// Answers /N with N MiB, each of them the block it was sent. It is a process of its own, so that it slows no client.

const http = require('node:http');
const { once } = require('node:events');

process.once('disconnect', () => process.exit());
process.once('message', (block) => {
  const server = http.createServer(async (request, response) => {
    const count = Number(request.url.slice(1));
    response.writeHead(200, { 'content-length': count * block.length });
    for (let sent = 0; sent < count; sent++) if (!response.write(block)) await once(response, 'drain');
    response.end();
  });
  server.listen(0, '127.0.0.1', () => process.send(`http://127.0.0.1:${server.address().port}`));
});

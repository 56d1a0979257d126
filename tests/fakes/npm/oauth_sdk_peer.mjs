// The official TypeScript SDK's authorization server routes (metadata, registration, authorize,
// token with PKCE) over its in-memory demo provider, on a free loopback port. Prints
// "listening <port>" once it accepts connections; exits when standard input closes.
import http from 'node:http';
import express from 'express';
import { mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { DemoInMemoryAuthProvider } from '@modelcontextprotocol/sdk/examples/server/demoInMemoryOAuthProvider.js';

const app = express();
const server = http.createServer(app);
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const issuerUrl = new URL(`http://127.0.0.1:${port}/`);
  app.use(mcpAuthRouter({ provider: new DemoInMemoryAuthProvider(), issuerUrl, scopesSupported: ['mcp:tools'] }));
  process.stdout.write(`listening ${port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

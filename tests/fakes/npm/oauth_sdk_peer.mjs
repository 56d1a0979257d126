// The official TypeScript SDK's authorization server routes (metadata, registration, authorize,
// token with PKCE) and a protected MCP server (Streamable HTTP at /mcp behind the SDK's bearer
// check, its resource metadata at /.well-known/oauth-protected-resource/mcp), on one free
// loopback port. Prints "listening <port>" once it accepts connections; exits when standard
// input closes.
//
// The provider extends the SDK's in-memory demo with what a real authorization server does:
// refresh tokens that rotate on every use, and reuse detection that revokes the whole grant.
//
// Options:
//   --resource-of URL   the resource metadata names URL as its resource (a hostile server)
//   --register-post     registration makes a confidential client that authenticates with
//                       client_secret_post, whatever the client asked for
//
// Control: GET /_stats gives counts; POST /_drop-access forgets every access token (the refresh
// tokens stay), so the next request with one is answered 401.
import http from 'node:http';
import { randomUUID, randomBytes } from 'node:crypto';
import express from 'express';
import { mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidGrantError, InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import { DemoInMemoryAuthProvider } from '@modelcontextprotocol/sdk/examples/server/demoInMemoryOAuthProvider.js';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const opts = { resourceOf: '', registerPost: false };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--resource-of') opts.resourceOf = process.argv[++i];
  else if (a === '--register-post') opts.registerPost = true;
  else throw new Error('unknown option ' + a);
}

const stats = { refresh_grants: 0, reuse_detected: 0, revoked_grants: 0, mcp_authorized: 0 };

class RotatingProvider extends DemoInMemoryAuthProvider {
  constructor() {
    super();
    this.refresh = new Map(); // refresh token -> { grant, clientId, scopes, resource, used }
    this.revoked = new Set(); // grants
    if (opts.registerPost) {
      const store = this.clientsStore;
      const plain = store.registerClient.bind(store);
      store.registerClient = (info) =>
        plain({ ...info, token_endpoint_auth_method: 'client_secret_post', client_secret: randomBytes(16).toString('hex') });
    }
  }

  issue(grant, clientId, scopes, resource) {
    const access = randomUUID();
    this.tokens.set(access, { token: access, clientId, scopes, expiresAt: Date.now() + 3600000, resource, grant });
    const refresh = randomUUID();
    this.refresh.set(refresh, { grant, clientId, scopes, resource, used: false });
    return { access_token: access, token_type: 'bearer', expires_in: 3600, refresh_token: refresh, scope: scopes.join(' ') };
  }

  async exchangeAuthorizationCode(client, code, verifier) {
    const first = await super.exchangeAuthorizationCode(client, code, verifier);
    const data = this.tokens.get(first.access_token);
    this.tokens.delete(first.access_token);
    return this.issue(randomUUID(), client.client_id, data.scopes, data.resource);
  }

  async exchangeRefreshToken(client, refreshToken) {
    const r = this.refresh.get(refreshToken);
    if (!r || r.clientId !== client.client_id || this.revoked.has(r.grant)) throw new InvalidGrantError('unknown refresh token');
    if (r.used) {
      // A refresh token used twice: someone replays it, so the whole grant goes.
      stats.reuse_detected++;
      stats.revoked_grants++;
      this.revoked.add(r.grant);
      for (const [k, t] of this.tokens) if (t.grant === r.grant) this.tokens.delete(k);
      throw new InvalidGrantError('refresh token reused; grant revoked');
    }
    r.used = true;
    stats.refresh_grants++;
    return this.issue(r.grant, r.clientId, r.scopes, r.resource);
  }

  // An unknown token is the client's problem (401), not the server's.
  async verifyAccessToken(token) {
    const t = this.tokens.get(token);
    if (!t || this.revoked.has(t.grant) || t.expiresAt < Date.now()) throw new InvalidTokenError('invalid or expired token');
    return super.verifyAccessToken(token);
  }
}

function mcpServer() {
  const server = new Server({ name: 'protected-peer', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{ name: 'whoami', description: 'the caller', inputSchema: { type: 'object' } }],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => ({
    content: [{ type: 'text', text: `signed in as ${extra.authInfo?.clientId ?? 'nobody'}` }],
  }));
  return server;
}

const app = express();
const server = http.createServer(app);
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const issuerUrl = new URL(`http://127.0.0.1:${port}/`);
  const resourceUrl = new URL(`http://127.0.0.1:${port}/mcp`);
  const provider = new RotatingProvider();
  app.get('/_stats', (req, res) => res.json(stats));
  app.post('/_drop-access', (req, res) => {
    provider.tokens.clear();
    res.json({ ok: true });
  });
  if (opts.resourceOf) {
    app.get('/.well-known/oauth-protected-resource/mcp', (req, res) =>
      res.json({ resource: opts.resourceOf, authorization_servers: [issuerUrl.href] }));
  }
  app.use(mcpAuthRouter({
    provider,
    issuerUrl,
    resourceServerUrl: resourceUrl,
    scopesSupported: ['mcp:tools'],
    clientRegistrationOptions: { rateLimit: false },
    tokenOptions: { rateLimit: false },
    authorizationOptions: { rateLimit: false },
  }));
  const bearer = requireBearerAuth({
    verifier: provider,
    expectedResource: resourceUrl,
    resourceMetadataUrl: `http://127.0.0.1:${port}/.well-known/oauth-protected-resource/mcp`,
  });
  app.post('/mcp', bearer, express.json(), async (req, res) => {
    stats.mcp_authorized++;
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    const s = mcpServer();
    res.on('close', () => {
      transport.close();
      s.close();
    });
    await s.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  process.stdout.write(`listening ${port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

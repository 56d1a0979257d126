// A small MCP server built on the official TypeScript SDK, for the MCP client tests.
//
//   node mcp_peer.mjs stdio [options]      over standard input and output
//   node mcp_peer.mjs http [options]       Streamable HTTP (sessions) on 127.0.0.1
//   node mcp_peer.mjs sse [options]        the older SSE form on 127.0.0.1
//
// HTTP modes print "listening <port>" on standard output once they accept connections.
// POST /expire ends every session (later requests in them get 404); GET /stats gives counts.
//
// Options:
//   --tools N           announce N tools t0..t(N-1) besides the fixed ones
//   --page-size N       hand the tool list out in pages of N (cursor = next index)
//   --only-version V    refuse any other protocol version with an error that names V
//   --linger-ms N       keep each POST's event stream open N ms after the reply (http)
//   --mute              never answer a POST on the message endpoint (sse)
//
// Fixed tools: "echo" (its arguments back as JSON text), "chatty" (pings the client four
// times and asks it for sampling before answering), "resources" (text, an embedded text
// resource and a resource link).
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { SSEServerTransport } from '@modelcontextprotocol/sdk/server/sse.js';
import {
  CallToolRequestSchema,
  CreateMessageResultSchema,
  EmptyResultSchema,
  InitializeRequestSchema,
  ListToolsRequestSchema,
  McpError,
  isInitializeRequest,
} from '@modelcontextprotocol/sdk/types.js';

const mode = process.argv[2];
const opts = { tools: 0, pageSize: 0, onlyVersion: '', lingerMs: 0, mute: false };
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--tools') opts.tools = Number(process.argv[++i]);
  else if (a === '--page-size') opts.pageSize = Number(process.argv[++i]);
  else if (a === '--only-version') opts.onlyVersion = process.argv[++i];
  else if (a === '--linger-ms') opts.lingerMs = Number(process.argv[++i]);
  else if (a === '--mute') opts.mute = true;
  else throw new Error('unknown option ' + a);
}

const stats = { initializes: 0, sessions: 0, expired: 0, posts: 0 };

function toolList() {
  const schema = { type: 'object' };
  const tools = [
    { name: 'echo', description: 'echo', inputSchema: schema },
    { name: 'chatty', description: 'asks the client before answering', inputSchema: schema },
    { name: 'resources', description: 'answers with resources', inputSchema: schema },
  ];
  for (let i = 0; i < opts.tools; i++) tools.push({ name: 't' + i, description: 'tool ' + i, inputSchema: schema });
  return tools;
}

function makeServer() {
  const server = new Server({ name: 'mcp-peer', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(InitializeRequestSchema, async (req) => {
    stats.initializes++;
    if (opts.onlyVersion && req.params.protocolVersion !== opts.onlyVersion) {
      throw new McpError(-32602, `Unsupported protocol version; supported versions: ${opts.onlyVersion}`);
    }
    return server._oninitialize(req);
  });
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const all = toolList();
    if (!opts.pageSize) return { tools: all };
    const from = Number(req.params?.cursor ?? 0);
    const page = all.slice(from, from + opts.pageSize);
    const next = from + opts.pageSize;
    return next < all.length ? { tools: page, nextCursor: String(next) } : { tools: page };
  });
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    const name = req.params.name;
    if (name === 'chatty') {
      // Enough pings that the server's own ids reach the client's pending one.
      for (let i = 0; i < 4; i++) await extra.sendRequest({ method: 'ping' }, EmptyResultSchema);
      let sampling = 'answered';
      try {
        await extra.sendRequest(
          {
            method: 'sampling/createMessage',
            params: { messages: [{ role: 'user', content: { type: 'text', text: 'hi' } }], maxTokens: 5 },
          },
          CreateMessageResultSchema,
        );
      } catch (e) {
        sampling = `refused ${e.code}`;
      }
      return { content: [{ type: 'text', text: `pings answered; sampling ${sampling}` }] };
    }
    if (name === 'resources') {
      return {
        content: [
          { type: 'text', text: 'see:' },
          { type: 'resource', resource: { uri: 'file:///notes.txt', mimeType: 'text/plain', text: 'embedded notes' } },
          { type: 'resource', resource: { uri: 'file:///blob.bin', blob: 'AAEC' } },
          { type: 'resource_link', uri: 'file:///report.md', name: 'report.md' },
        ],
      };
    }
    return { content: [{ type: 'text', text: JSON.stringify(req.params.arguments ?? {}) }] };
  });
  return server;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function json(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
}

function listen(handler) {
  const srv = http.createServer((req, res) => {
    handler(req, res).catch((e) => {
      if (!res.headersSent) json(res, 500, { error: String(e) });
      else res.destroy();
    });
  });
  srv.listen(0, '127.0.0.1', () => {
    process.stdout.write(`listening ${srv.address().port}\n`);
  });
}

async function common(req, res, url) {
  if (url.pathname === '/stats') {
    json(res, 200, stats);
    return true;
  }
  return false;
}

if (mode === 'stdio') {
  await makeServer().connect(new StdioServerTransport());
} else if (mode === 'http') {
  const sessions = new Map();
  listen(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (await common(req, res, url)) return;
    if (url.pathname === '/expire') {
      stats.expired += sessions.size;
      sessions.clear();
      json(res, 200, { ok: true });
      return;
    }
    let body;
    if (req.method === 'POST') {
      stats.posts++;
      body = JSON.parse(await readBody(req));
    }
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport) {
      if (sid) {
        json(res, 404, { jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
        return;
      }
      if (req.method !== 'POST' || !isInitializeRequest(body)) {
        json(res, 400, { jsonrpc: '2.0', error: { code: -32000, message: 'No session' }, id: null });
        return;
      }
      const t = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => {
          stats.sessions++;
          sessions.set(id, t);
        },
      });
      await makeServer().connect(t);
      transport = t;
    }
    if (opts.lingerMs > 0 && req.method === 'POST') {
      const end = res.end.bind(res);
      res.end = (...args) => {
        // Only event streams linger: a plain answer (202) goes out at once.
        if (!String(res.getHeader('content-type') ?? '').startsWith('text/event-stream')) return end(...args);
        setTimeout(() => end(...args), opts.lingerMs);
        return res;
      };
    }
    await transport.handleRequest(req, res, body);
  });
} else if (mode === 'sse') {
  const transports = new Map();
  listen(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (await common(req, res, url)) return;
    if (req.method === 'GET' && url.pathname === '/sse') {
      const t = new SSEServerTransport('/messages', res);
      transports.set(t.sessionId, t);
      res.on('close', () => transports.delete(t.sessionId));
      await makeServer().connect(t);
      return;
    }
    if (req.method === 'POST' && url.pathname === '/messages') {
      stats.posts++;
      if (opts.mute) return; // the request is never answered
      const t = transports.get(url.searchParams.get('sessionId'));
      if (!t) {
        json(res, 404, { error: 'no such session' });
        return;
      }
      await t.handlePostMessage(req, res);
      return;
    }
    json(res, 404, { error: 'not found' });
  });
} else {
  throw new Error('mode must be stdio, http or sse');
}

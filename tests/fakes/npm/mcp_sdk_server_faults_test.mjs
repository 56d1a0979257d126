// The official MCP SDK client against the built `tovrani mcp`, on the faults a client meets:
// ping and notifications, a call cancelled while the tool policy is fetched, tool children
// after cancellation and after SIGTERM, and the engine a stand-alone server may talk to.
//
//   node mcp_sdk_server_faults_test.mjs <path to tovrani>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { EmptyResultSchema } from '@modelcontextprotocol/sdk/types.js';

const exe = process.argv[2];
if (!exe) throw new Error('usage: node mcp_sdk_server_faults_test.mjs <tovrani>');
const WAIT_MS = 30000;

function folders() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrani-mcp-faults-'));
  const data = path.join(dir, 'data');
  const project = path.join(dir, 'project');
  fs.mkdirSync(data);
  fs.mkdirSync(project);
  return { dir, data, project };
}

// A server on port 0 that records requests; handler(req, res, body) answers them.
async function listen(handler) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? '' });
      handler(req, res, body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, seen, url: `http://127.0.0.1:${server.address().port}` };
}

function json(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
}

async function connect(f, extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('TOVRANI_')) env[k] = v;
  Object.assign(env, { HOME: f.dir, TOVRANI_DATA_DIR: f.data, TOVRANI_MCP_ROOT: f.project,
    TOVRANI_SECRET_KEY_FILE: path.join(f.dir, 'secret.key') }, extra);
  const transport = new StdioClientTransport({ command: exe, args: ['mcp'], env, stderr: 'ignore' });
  const client = new Client({ name: 'faults-test', version: '1.0.0' }, { capabilities: { roots: { listChanged: true } } });
  const errors = [];
  client.onerror = (e) => errors.push(String(e));
  await client.connect(transport);
  return { client, transport, errors };
}

async function until(what, check) {
  const end = Date.now() + WAIT_MS;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('gave up waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Gone, or a zombie nobody has reaped yet: either way no longer running.
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// A test_run whose shell ignores SIGTERM and writes its pid before sleeping.
function stubbornCall(client, pidFile, signal) {
  const command = `trap '' TERM; echo $$ > ${pidFile}; exec sleep 600`;
  return client.callTool({ name: 'test_run', arguments: { command, timeout: 600 } }, undefined,
    { signal, timeout: 700000 });
}

async function childOf(pidFile) {
  await until('the tool child', () => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').trim() !== '');
  return Number(fs.readFileSync(pidFile, 'utf8').trim());
}

test('ping is answered with an empty result and notifications are never answered', async () => {
  const f = folders();
  const { client, errors } = await connect(f, {});
  try {
    assert.deepEqual(await client.ping(), {});
    await client.sendRootsListChanged();
    await client.notification({ method: 'notifications/some_unknown_notice' });
    assert.deepEqual(await client.ping(), {});
    assert.deepEqual(errors, []);
  } finally {
    await client.close();
    fs.rmSync(f.dir, { recursive: true, force: true });
  }
});

test('a call cancelled while the policy is fetched leaves the engine policy in force', async () => {
  const f = folders();
  let release;
  const released = new Promise((r) => (release = r));
  const engine = await listen(async (req, res) => {
    if (req.url.startsWith('/api/authz/tools')) {
      await released;
      return json(res, 200, { tools: ['time_now'], denied: { file_write: 'denied by the engine' } });
    }
    if (req.url === '/api/tools') return json(res, 200, []);
    json(res, 404, { error: 'not found' });
  });
  const { client } = await connect(f, { TOVRANI_ENGINE_URL: engine.url, TOVRANI_MCP_APPROVAL: 'full' });
  try {
    const abort = new AbortController();
    const first = client.callTool({ name: 'file_write', arguments: { path: 'a.txt', content: 'x' } }, undefined,
      { signal: abort.signal });
    await until('the policy request', () => engine.seen.some((r) => r.url.startsWith('/api/authz/tools')));
    abort.abort();
    await assert.rejects(first);
    // Lines are read in order: once this is answered, the cancellation has been read.
    await assert.rejects(client.request({ method: 'tovrani/sync' }, EmptyResultSchema), /-32601/);
    release();
    const second = await client.callTool({ name: 'file_write', arguments: { path: 'a.txt', content: 'x' } });
    assert.equal(second.isError, true);
    assert.deepEqual(JSON.parse(second.content[0].text), { error: 'denied by the engine' });
    assert.ok(!fs.existsSync(path.join(f.project, 'a.txt')));
  } finally {
    release();
    await client.close();
    engine.server.close();
    fs.rmSync(f.dir, { recursive: true, force: true });
  }
});

test('a cancelled call leaves no tool child behind', async () => {
  const f = folders();
  const { client } = await connect(f, { TOVRANI_MCP_APPROVAL: 'full' });
  let pid = 0;
  try {
    const abort = new AbortController();
    const cancelled = stubbornCall(client, path.join(f.dir, 'one.pid'), abort.signal);
    pid = await childOf(path.join(f.dir, 'one.pid'));
    abort.abort();
    await assert.rejects(cancelled);
    await until('the cancelled call\'s child to end', () => !running(pid));
  } finally {
    try {
      if (pid) process.kill(pid, 'SIGKILL');
    } catch {}
    await client.close();
    fs.rmSync(f.dir, { recursive: true, force: true });
  }
});

// SIGTERM, SIGINT and SIGHUP are read as the end of the input; after SIGKILL the children's
// watchdog ends them.
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGKILL']) {
  test(`${signal} ends the server and its tool children with it`, async () => {
    const f = folders();
    const { client, transport } = await connect(f, { TOVRANI_MCP_APPROVAL: 'full' });
    let pid = 0;
    try {
      const cut = stubbornCall(client, path.join(f.dir, 'two.pid')).catch((e) => e);
      pid = await childOf(path.join(f.dir, 'two.pid'));
      const server = transport.pid;
      const closed = new Promise((r) => (client.onclose = r));
      process.kill(server, signal);
      await closed;
      await cut;
      await until('the server to end', () => !running(server));
      await until('the running call\'s child to end', () => !running(pid));
    } finally {
      try {
        if (pid) process.kill(pid, 'SIGKILL');
      } catch {}
      await client.close();
      fs.rmSync(f.dir, { recursive: true, force: true });
    }
  });
}

test('a stand-alone server gives the access code only to the engine its data folder records', async () => {
  const f = folders();
  const engine = await listen((req, res) => {
    if (req.url === '/api/tools') {
      return json(res, 200, [{ service: 'svc', name: 'search', description: 'finds', enabled: true, service_live: true }]);
    }
    json(res, 404, { error: 'not found' });
  });
  fs.writeFileSync(path.join(f.data, 'tovrani.json'), JSON.stringify({ api_token: 'zelvo_code-1' }));
  const record = path.join(f.data, 'engine_address.json');
  try {
    // No record: no engine is asked, so no outside tools.
    let c = await connect(f, {});
    let names = (await c.client.listTools()).tools.map((t) => t.name);
    await c.client.close();
    assert.ok(!names.some((n) => n.startsWith('ext__')), names.join(','));

    // A record of a process that is gone counts as none.
    fs.writeFileSync(record, JSON.stringify({ url: engine.url, pid: 0x3ffffff0 }));
    c = await connect(f, {});
    names = (await c.client.listTools()).tools.map((t) => t.name);
    await c.client.close();
    assert.ok(!names.includes('ext__svc__search'));
    assert.equal(engine.seen.length, 0);

    fs.writeFileSync(record, JSON.stringify({ url: engine.url, pid: process.pid }));
    c = await connect(f, {});
    names = (await c.client.listTools()).tools.map((t) => t.name);
    await c.client.close();
    assert.ok(names.includes('ext__svc__search'), names.join(','));
    const asked = engine.seen.filter((r) => r.url === '/api/tools');
    assert.ok(asked.length > 0);
    for (const r of asked) assert.equal(r.authorization, 'Bearer zelvo_code-1');
    assert.ok(!engine.seen.some((r) => r.url.startsWith('/api/authz/tools')), 'a stand-alone server keeps its offline policy');
  } finally {
    engine.server.close();
    fs.rmSync(f.dir, { recursive: true, force: true });
  }
});

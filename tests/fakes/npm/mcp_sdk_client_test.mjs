// The official MCP SDK client against the built `tovrani mcp`: it asks for its own newest
// protocol version, accepts the server's answer, lists the tools, calls time_now, sees
// isError for a switched-off tool and an error for an unknown one.
//
//   node mcp_sdk_client_test.mjs <path to tovrani>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

const exe = process.argv[2];
if (!exe) throw new Error('usage: node mcp_sdk_client_test.mjs <tovrani>');

// Two loopback ports held closed (bound, never listened on) by a child for the test's life: a
// connection to either is refused, and the kernel gives their numbers to nobody else meanwhile.
// Node cannot bind a TCP socket without listening, so a small Python helper holds them.
async function holdPorts(n) {
  const helper = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'hold_ports.py');
  const child = spawn('python3', [helper, String(n)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (b) => {
      out += b;
      if (out.includes('\n')) resolve(out.trim());
    });
    child.on('exit', (code) => reject(new Error('hold_ports.py exited ' + code)));
  });
  return { ports: line.split(' ').map(Number), release: () => child.stdin.end() };
}
const held = await holdPorts(2);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrani-mcp-sdk-'));
const data = path.join(dir, 'data');
const project = path.join(dir, 'project');
fs.mkdirSync(data);
fs.mkdirSync(project);
fs.writeFileSync(path.join(data, 'disabled_tools.json'), JSON.stringify({ disabled: ['file_write'] }));

const env = {};
for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('TOVRANI_')) env[k] = v;
Object.assign(env, {
  HOME: dir,
  TOVRANI_DATA_DIR: data,
  TOVRANI_MCP_ROOT: project,
  // Nobody listens on these: no engine or model server of this machine takes part.
  TOVRANI_ENGINE_URL: `http://127.0.0.1:${held.ports[0]}`,
  TOVRANI_MODEL_URL: `http://127.0.0.1:${held.ports[1]}`,
});

const transport = new StdioClientTransport({ command: exe, args: ['mcp'], env, stderr: 'ignore' });
const sent = [];
const client = new Client({ name: 'sdk-test', version: '1.0.0' });
try {
  const origSend = transport.send.bind(transport);
  transport.send = (msg) => {
    sent.push(msg);
    return origSend(msg);
  };
  await client.connect(transport);
  const init = sent.find((m) => m.method === 'initialize');
  assert.equal(init.params.protocolVersion, LATEST_PROTOCOL_VERSION);
  assert.deepEqual(client.getServerVersion(), { name: 'tovrani-engine', version: 'R4_beta_v0.0.8' });
  assert.match(client.getInstructions(), /^Tovrani Brelm provides/);

  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  assert.deepEqual(names.slice(0, 2), ['tovrani_models', 'tovrani_chat']);
  assert.deepEqual(names.slice(-2), ['agent_list', 'invoke_agent']);
  assert.ok(names.includes('time_now'));
  assert.ok(!names.includes('file_write'));
  assert.equal(tools.find((t) => t.name === 'invoke_agent').annotations.destructiveHint, true);

  const now = await client.callTool({ name: 'time_now', arguments: {} });
  assert.notEqual(now.isError, true);
  assert.equal(now.content[0].type, 'text');
  assert.ok(now.content[0].text.length > 0);

  const off = await client.callTool({ name: 'file_write', arguments: { path: 'a.txt', content: 'x' } });
  assert.equal(off.isError, true);
  assert.deepEqual(JSON.parse(off.content[0].text), { error: 'tool "file_write" is turned off on the Brelm page' });
  assert.ok(!fs.existsSync(path.join(project, 'a.txt')));

  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (err) => {
    assert.equal(err.code, -32602);
    assert.match(err.message, /unknown tool: no_such_tool/);
    return true;
  });
  console.log('mcp sdk client test passed');
} finally {
  await client.close();
  held.release();
  fs.rmSync(dir, { recursive: true, force: true });
}

// A stdio MCP server on the official SDK's low-level Server with one tool, "time_now", answering
// what the built-in clock tool answers (local date, time, weekday, zone, offset, UTC): the peer
// of the MCP server benchmark, the same call served by the SDK with nothing between the protocol
// and the handler (no schema layer, the zone read once).
//
//   node mcp_time_server.mjs
import os from 'node:os';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const two = (n) => String(n).padStart(2, '0');
const ZONE = Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
const HOST = os.hostname();

function timeNow() {
  const now = new Date(Math.floor(Date.now() / 1000) * 1000);
  const offset = -now.getTimezoneOffset() * 60;
  const date = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
  const time = `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`;
  const sign = offset < 0 ? '-' : '+';
  const abs = Math.abs(offset);
  return {
    ok: true,
    iso: `${date}T${time}${sign}${two(Math.floor(abs / 3600))}:${two(Math.floor((abs % 3600) / 60))}`,
    date,
    time,
    weekday: WEEKDAYS[now.getDay()],
    timezone: 'Local',
    timezone_abbrev: ZONE,
    utc_offset_s: offset,
    epoch: now.getTime() / 1000,
    utc: now.toISOString().replace('.000Z', 'Z'),
    timezone_source: 'host',
    host: HOST,
  };
}

const TOOLS = [{ name: 'time_now', description: 'The current date and time.', inputSchema: { type: 'object' } }];
const server = new Server({ name: 'sdk-time', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: TOOLS }));
server.setRequestHandler(CallToolRequestSchema, async (req) => {
  if (req.params.name !== 'time_now') {
    return { content: [{ type: 'text', text: `unknown tool ${req.params.name}` }], isError: true };
  }
  return { content: [{ type: 'text', text: JSON.stringify(timeNow()) }] };
});
await server.connect(new StdioServerTransport());

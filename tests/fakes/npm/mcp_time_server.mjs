// A stdio MCP server on the official SDK's McpServer with one tool, "time_now", answering what
// the built-in clock tool answers (local date, time, weekday, zone, offset, UTC): the floor of
// the MCP server benchmark, the same call served by the SDK.
//
//   node mcp_time_server.mjs
import os from 'node:os';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';

const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const two = (n) => String(n).padStart(2, '0');

function timeNow() {
  const now = new Date(Math.floor(Date.now() / 1000) * 1000);
  const offset = -now.getTimezoneOffset() * 60;
  const date = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
  const time = `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`;
  const sign = offset < 0 ? '-' : '+';
  const abs = Math.abs(offset);
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  return {
    ok: true,
    iso: `${date}T${time}${sign}${two(Math.floor(abs / 3600))}:${two(Math.floor((abs % 3600) / 60))}`,
    date,
    time,
    weekday: WEEKDAYS[now.getDay()],
    timezone: 'Local',
    timezone_abbrev: zone,
    utc_offset_s: offset,
    epoch: now.getTime() / 1000,
    utc: now.toISOString().replace('.000Z', 'Z'),
    timezone_source: 'host',
    host: os.hostname(),
  };
}

const server = new McpServer({ name: 'sdk-time', version: '1.0.0' });
server.registerTool('time_now', { description: 'The current date and time.' }, async () => ({
  content: [{ type: 'text', text: JSON.stringify(timeNow()) }],
}));
await server.connect(new StdioServerTransport());

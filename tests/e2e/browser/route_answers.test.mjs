// Every route answer the browser application declares (web/src/routes.ts) against a real serve:
// after a real turn in the page, each declared route is fetched and its JSON checked against the
// declared shape, so a view's type cannot drift from what the server sends.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { openChat, say, turnEnded } from './lib/app.mjs';
import { useStack } from './lib/harness.mjs';

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'web');

// The declarations, compiled by the bundler's own compiler as the application's unit tests are.
async function declaredRoutes() {
  const { build } = createRequire(path.join(WEB, 'package.json'))('esbuild');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrani-routes-'));
  try {
    const out = path.join(dir, 'routes.mjs');
    await build({ entryPoints: [path.join(WEB, 'src', 'routes.ts')], outfile: out, bundle: true, format: 'esm', platform: 'neutral', logLevel: 'warning' });
    return await import(pathToFileURL(out).href);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// A one-pixel PNG, for the media route.
const DOT = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');

// The project holds the files the routes that take a query ask about (ASKS).
const stack = useStack({
  fake: true,
  pair: true,
  prepare: ({ serve }) => {
    fs.writeFileSync(path.join(serve.project, 'notes.md'), 'The garden gate is painted blue.\n');
    fs.writeFileSync(path.join(serve.project, 'page.html'), '<p>garden</p>\n');
    fs.writeFileSync(path.join(serve.project, 'dot.png'), DOT);
  },
});

test('each declared route answers in its declared shape after a turn', async () => {
  const { ROUTES: routes, ASKS: asks } = await declaredRoutes();
  assert.ok(Object.keys(routes).length > 20, 'the declarations were read');
  await openChat(stack.page);
  await say(stack.page, 'hello');
  await turnEnded(stack.page);
  const problems = [];
  for (const [route, shape] of Object.entries(routes)) {
    const r = await stack.serve.request('GET', route + (asks[route] || ''));
    if (r.status !== 200) {
      problems.push(`${route}: HTTP ${r.status} ${r.text.slice(0, 200)}`);
      continue;
    }
    if (r.json === undefined) {
      problems.push(`${route}: not JSON`);
      continue;
    }
    problems.push(...shape.check(r.json, route));
  }
  assert.deepEqual(problems, []);
});

test('a shape reports what the server left out or sent in another type', async () => {
  // The check itself: a fault it must catch, from the same declarations.
  const { ROUTES: routes } = await declaredRoutes();
  const sessions = routes['/engine/api/sessions'];
  assert.deepEqual(sessions.check({ sessions: [{ id: 's' }] }, 'x'), []);
  assert.deepEqual(sessions.check({}, 'x'), ['x.sessions: missing']);
  assert.deepEqual(sessions.check({ sessions: [{ id: 7 }] }, 'x'), ['x.sessions[0].id: string expected, got number']);
});

// Settings → Runtimes → llama.cpp after a real turn, through the real engine: the GGUF model
// choice is kept in the browser, "Start server" has the engine start llama-server (the stand-in of
// tests/fakes, which speaks its HTTP API) for the chosen file and the card follows it to "ready",
// and "Stop server" has the engine stop it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, describe, it } from 'node:test';

import { waitFor } from '../lib/harness.mjs';
import { expectText, expectValue } from '../lib/expect.mjs';
import { SIZES, expectNoOverflow, id, noErrors, openView, sidebarPick, useTurnStack } from '../lib/views.mjs';

const STAND_IN = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'fakes', 'llama-server');

// A GGUF file of no tensors whose header names its architecture and trained window: enough for
// the engine to read its metadata and for llama-server to be started with it.
function gguf(arch, window) {
  const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n); return b; };
  const u64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(n)); return b; };
  const str = (s) => Buffer.concat([u64(Buffer.byteLength(s)), Buffer.from(s)]);
  const STRING = 8;
  const UINT32 = 4;
  const kv = [
    Buffer.concat([str('general.architecture'), u32(STRING), str(arch)]),
    Buffer.concat([str(`${arch}.context_length`), u32(UINT32), u32(window)]),
  ];
  return Buffer.concat([Buffer.from('GGUF'), u32(3), u64(0), u64(kv.length), ...kv]);
}

// The processes whose command line names `file`: the llama-servers started for it.
function serversFor(file) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(file)) out.push(Number(pid));
    } catch { /* gone meanwhile */ }
  }
  return out;
}

describe('llama.cpp runtime card', () => {
  let models;
  const stack = useTurnStack({
    prepare: ({ serve }) => {
      models = path.join(serve.home, 'models');
      fs.mkdirSync(models, { recursive: true });
      fs.writeFileSync(path.join(models, 'tiny.gguf'), gguf('llama', 2048));
      fs.writeFileSync(path.join(models, 'small.gguf'), gguf('qwen2', 4096));
      return serve.request('POST', '/api/runtime/llama-server', { body: { path: STAND_IN } });
    },
  });
  // A server the engine started and a failed case left running ends with the suite.
  after(() => {
    for (const name of ['tiny.gguf', 'small.gguf']) {
      for (const pid of serversFor(path.join(models, name))) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      }
    }
  });

  const engineState = async (serve, model) => {
    const states = (await serve.request('GET', '/engine/api/models/state')).json?.states;
    const list = Array.isArray(states) ? states : Object.entries(states || {}).map(([k, v]) => ({ model: k, ...v }));
    const s = list.find((x) => (x.model || x.name) === model);
    return s ? String(s.status || s.state || '') : '';
  };

  for (const size of SIZES) {
    it(`Start and Stop run llama-server through the engine for the chosen GGUF model (${size.name})`, async () => {
      const { page, serve } = stack;
      const file = path.join(models, 'small.gguf');
      await openView(page, serve, size, 'settings', 'view-settings');
      await sidebarPick(page, size, page.locator('.side-item', { hasText: 'Runtimes' }));
      await expectText(id(page, 'settings-llama-state'), new RegExp(`^${STAND_IN.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`), { trim: true });
      const pickModel = id(page, 'settings-llama-model');
      await pickModel.selectOption('gguf:small.gguf');
      await expectValue(pickModel, 'gguf:small.gguf');
      assert.equal(await page.evaluate(() => localStorage.getItem('tovrani.settings.gguf')), 'gguf:small.gguf');

      await id(page, 'settings-llama-start').click();
      await expectText(id(page, 'settings-llama-model-state'), 'ready', { trim: true, limit: 60000 });
      assert.equal(await engineState(serve, 'gguf:small.gguf'), 'ready');
      assert.equal(serversFor(file).length, 1, 'one llama-server runs for the chosen file');
      assert.deepEqual(serversFor(path.join(models, 'tiny.gguf')), [], 'none for the other file');

      await id(page, 'settings-llama-stop').click();
      await expectText(id(page, 'settings-llama-msg'), '✓ llama-server stopped');
      await waitFor(() => serversFor(file).length === 0, { what: 'the engine to stop llama-server' });
      await expectNoOverflow(page, `runtimes ${size.name}`);
    });
  }

  it('keeps the chosen model across a reload', async () => {
    const { page, serve } = stack;
    await openView(page, serve, SIZES[0], 'settings', 'view-settings');
    await page.locator('.side-item', { hasText: 'Runtimes' }).click();
    await expectValue(id(page, 'settings-llama-model'), 'gguf:small.gguf');
  });

  it('logged no console error', () => noErrors(stack.errors, 'in Settings'));
});

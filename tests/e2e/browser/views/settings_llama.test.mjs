// Settings → Runtimes → llama.cpp after a real turn: the GGUF model choice is kept in the
// browser, "Start server" asks the engine to load it and reads the model states again until it
// shows, and "Stop server" stops it through the engine's route.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { expectEventually, expectText, expectValue } from '../lib/expect.mjs';
import { routed } from '../lib/routed.mjs';
import { SIZES, expectNoOverflow, id, noErrors, openView, sidebarPick, useTurnStack } from '../lib/views.mjs';

describe('llama.cpp runtime card', () => {
  const stack = useTurnStack({
    prepare: ({ serve }) => {
      const models = path.join(serve.home, 'models');
      fs.mkdirSync(models, { recursive: true });
      for (const name of ['tiny.gguf', 'small.gguf']) fs.writeFileSync(path.join(models, name), Buffer.concat([Buffer.from('GGUF'), Buffer.alloc(64)]));
      const bin = path.join(serve.dir, 'llama-server');
      fs.writeFileSync(bin, '#!/bin/sh\nexit 1\n', { mode: 0o755 });
      return serve.request('POST', '/api/runtime/llama-server', { body: { path: bin } });
    },
  });

  for (const size of SIZES) {
    it(`Start and Stop act through the engine for the chosen GGUF model (${size.name})`, async () => {
      const { page, serve } = stack;
      const asked = [];
      let reads = 0;
      const unready = await routed(page, 'llama-server running', '**/engine/api/model/ready', (r) => {
        asked.push(r.request().postDataJSON());
        return r.fulfill({ json: { status: 'loading', model: 'gguf:small.gguf' } });
      });
      const unstate = await routed(page, 'llama-server running', '**/engine/api/models/state', (r) => {
        reads++;
        return r.fulfill({ json: { states: [{ model: 'gguf:small.gguf', status: reads < 2 ? 'loading' : 'ready' }] } });
      });
      try {
        await openView(page, serve, size, 'settings', 'view-settings');
        await sidebarPick(page, size, page.locator('.side-item', { hasText: 'Runtimes' }));
        const pickModel = id(page, 'settings-llama-model');
        await pickModel.selectOption('gguf:small.gguf');
        await expectValue(pickModel, 'gguf:small.gguf');
        assert.equal(await page.evaluate(() => localStorage.getItem('tovrani.settings.gguf')), 'gguf:small.gguf');
        await id(page, 'settings-llama-start').click();
        await expectText(id(page, 'settings-llama-msg'), 'Starting llama-server with gguf:small.gguf…');
        await expectText(id(page, 'settings-llama-model-state'), 'ready');
        assert.deepEqual(asked, [{ model: 'gguf:small.gguf' }]);
        await expectEventually(async () => reads, (n) => n >= 2, { what: 'the states read again' });
      } finally {
        await unready();
        await unstate();
      }
      // Stopping a model that is not running is the engine's own answer.
      await id(page, 'settings-llama-stop').click();
      await expectText(id(page, 'settings-llama-msg'), '✓ llama-server stopped');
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

// Each Settings section after a real turn shows what its routes answer: a card's text is compared
// with the route's own answer, read by the test from the same server.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { expectEqual, expectText, expectTextContains, expectValue } from '../lib/expect.mjs';
import { SIZES, id, noErrors, openView, sidebarPick, useTurnStack } from '../lib/views.mjs';

const squash = (t) => (t || '').replace(/\s+/g, ' ').trim();

describe('settings cards against their routes', () => {
  const stack = useTurnStack({
    // Models of three groups: the fake's Ollama model, a second one, and a saved cloud model.
    prepare: async ({ serve, fake }) => {
      await fake.script({
        models: [
          { name: 'm', parameter_size: '7B', capabilities: ['completion', 'tools'] },
          { name: 'second', parameter_size: '1B', capabilities: ['completion'] },
        ],
      });
      const add = await serve.request('POST', '/api/models/custom/add', { body: { id: 'gpt-x', provider: 'openai' } });
      assert.equal(add.status, 200);
    },
  });
  const open = async (section) => {
    const { page, serve } = stack;
    await openView(page, serve, SIZES[0], 'settings', 'view-settings');
    await sidebarPick(page, SIZES[0], page.locator('.side-item', { hasText: section }));
  };
  const route = async (p) => (await stack.serve.request('GET', p)).json;

  it('General: the project card shows /api/project', async () => {
    await open('General');
    const p = await route('/api/project');
    assert.ok(p.project_dir);
    await expectTextContains(id(stack.page, 'settings-project'), p.project_dir);
    await expectValue(id(stack.page, 'settings-project-path'), p.project_dir);
  });

  it('Model Handling: the Models card lists /api/models, and the pool card /api/runtime/agent-pool', async () => {
    await open('Model Handling');
    const names = (await route('/api/models')).models.map((m) => (typeof m === 'string' ? m : m.name));
    assert.ok(names.length >= 3, JSON.stringify(names));
    const shown = async () => (await id(stack.page, 'settings-models-group').allTextContents())
      .flatMap((g) => squash(g).replace(/^[^:]+: /, '').split(', '));
    await expectEqual(async () => (await shown()).sort(), [...names].sort(), { what: 'the model names of /api/models' });
    const pool = await route('/api/runtime/agent-pool');
    await expectTextContains(id(stack.page, 'settings-pool'), `now ${pool.effective}`);
    await expectValue(id(stack.page, 'settings-pool-n'), String(pool.local_models_in_flight ?? 0));
  });

  it('Model Handling: a summarizer that is not installed is named with how to pick another, in the card and when compacting', async () => {
    const { page, fake } = stack;
    const summarizer = (await route('/engine/api/compaction')).model;
    const names = (await route('/api/models')).models.map((m) => (typeof m === 'string' ? m : m.name));
    assert.ok(summarizer && !names.includes(summarizer), `the default summarizer ${summarizer} is not among ${names}`);
    // Ollama answers a chat for a model it does not have with 404.
    await fake.replies([{ match: { path: '/api/chat', model: summarizer }, status: 404, body: JSON.stringify({ error: `model '${summarizer}' not found` }) }]);
    await open('Model Handling');
    const missing = `The summarizer model ${summarizer} is not installed: pick one of your models as Summarizer and press Save, or add ${summarizer} from the model picker in Chat (“+ Add a model…”).`;
    await expectText(id(page, 'settings-cmp-missing'), missing, { squash: true });
    assert.deepEqual((await id(page, 'settings-compaction').locator('datalist option').evaluateAll((os) => os.map((o) => o.value))).sort(), [...names].sort());
    await id(page, 'settings-cmp-now').click();
    await expectTextContains(id(page, 'settings-compaction-msg'), ` — ${missing}`, { squash: true, limit: 60000 });
  });

  it('Runtimes: the llama.cpp card shows /api/runtime/llama-server', async () => {
    await open('Runtimes');
    const l = await route('/api/runtime/llama-server');
    await expectText(id(stack.page, 'settings-llama-state'), l.effective_path ? new RegExp('^' + l.effective_path.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')) : 'llama-server not found', { trim: true });
    const o = (await route('/engine/api/system/elevated')).ollama;
    await expectText(id(stack.page, 'settings-ollama-state'), o.installed ? /^Installed/ : /^(No system service|Not installed)/, { trim: true });
  });

  it('Network Access: the access log shows /api/access-log, milliseconds included, and Refresh reads it again', async () => {
    await open('Network Access');
    await id(stack.page, 'access-entry').first().waitFor();
    // A request made after the card was drawn shows once Refresh is pressed, as the route lists it.
    const probe = `/api/no-such-route-${Date.now()}`;
    assert.equal((await stack.serve.request('GET', probe)).status, 404);
    const entry = (await route('/api/access-log')).entries.find((e) => e.path === probe);
    assert.ok(entry && typeof entry.ms === 'number', JSON.stringify(entry));
    const row = id(stack.page, 'access-entry').filter({ hasText: probe });
    assert.equal(await row.count(), 0);
    await id(stack.page, 'settings-access-refresh').click();
    await expectText(row, `${entry.ts} ${entry.status} ${entry.ip} ${entry.method} ${entry.path} ${entry.ms} ms`, { squash: true });
  });

  it('logged no console error', () => noErrors(stack.errors, 'in Settings'));
});

// Every text and control readable in both themes: after a real turn, each view and section, the
// chat's states (a file change waiting for approval and its diff, a running turn's Stop, a failed
// turn, the "Delete chat" confirmation), Brain Logs rows of every level, the code graph's legend,
// the bell, the model settings and the Add Model dialog are measured from their computed colours,
// each at WCAG AA (4.5:1) or better.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { lowContrast, lowStrokeContrast } from '../lib/contrast.mjs';
import { expectEventually, expectVisible } from '../lib/expect.mjs';
import { openChat, say, sendLabel, turnEnded, ui } from '../lib/app.mjs';
import { waitFor } from '../lib/harness.mjs';
import { SIZES, id, noErrors, openView, quiet, useTurnStack } from '../lib/views.mjs';

// Brain-log rows of each level, as the engine writes them.
function brainRows(serve) {
  const script = `import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
for level in ("debug", "info", "warn", "error"):
    db.execute("INSERT INTO brain_log (ts, level, source, message, payload) VALUES (datetime('now'), ?, 'runtime', ?, '{\\"k\\": 1}')",
               (level, "a " + level + " row"))
db.commit()`;
  execFileSync('python3', ['-c', script, path.join(serve.dir, 'brain.db')]);
}

// Opens every fold of the page, so what it holds is measured too.
const unfold = (page) => page.evaluate(() => { for (const d of document.querySelectorAll('details')) d.open = true; });

async function expectReadable(page, what) {
  await unfold(page);
  // A frame for the folds to draw.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const low = await lowContrast(page);
  assert.deepEqual(low, [], `${what}: text under 4.5:1`);
}

// A flowchart's arrows and the arrowheads' paths.
const EDGES = '.mermaid-done svg .flowchart-link, .mermaid-done svg marker path';

async function expectDiagramReadable(page, what) {
  assert.deepEqual(await lowStrokeContrast(page, EDGES), [], `${what}: lines under 3:1`);
}

describe('contrast in both themes', () => {
  const stack = useTurnStack({
    prepare: ({ serve }) => {
      fs.writeFileSync(path.join(serve.project, 'lib.py'), 'def helper():\n    return 1\n\ndef caller():\n    return helper()\n');
      fs.writeFileSync(path.join(serve.project, 'app.ts'), 'export function main(): number {\n  return 1;\n}\n');
      brainRows(serve);
    },
  });

  const desktop = SIZES[0];
  const visit = async (hash, section) => openView(stack.page, stack.serve, desktop, hash, section);
  const sections = async () => (await stack.page.locator('[data-testid="sidebar"] .side-item').allTextContents()).map((t) => t.trim());

  for (const theme of ['dark', 'light']) {
    describe(`${theme} theme`, () => {
      it('is the theme the page draws', async () => {
        const { page, serve } = stack;
        await page.goto(serve.url + '/#chat');
        await page.evaluate((t) => localStorage.setItem('tovrani.theme', t), theme);
        await visit('chat', 'view-chat');
        assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), theme);
      });

      it('the chat with a file change waiting for approval, its diff, highlighted code and a diagram', async () => {
        const { page, fake } = stack;
        await visit('chat', 'view-chat');
        await openChat(page);
        await fake.replies([
          { events: [{ tool_call: { name: 'file_write', arguments: { path: `colours-${theme}.txt`, content: 'one\ntwo\n' } } }] },
          { events: [{ text: 'Written. Here is `code`, a [link](https://example.invalid/) and a table:\n\n| a | b |\n|---|---|\n| 1 | 2 |' }] },
        ]);
        await say(page, `write a file (${theme})`);
        await expectVisible(ui.permission(page));
        await expectReadable(page, 'the permission dialog');
        await id(page, 'permission-allow').click();
        await turnEnded(page);
        await expectEventually(() => page.locator('.diff .add').count(), (n) => n > 0, { what: 'the diff lines' });
        await expectReadable(page, 'the chat with a diff');
        // Highlighted code and a diagram, each drawn in this theme's colours.
        await fake.replies([{ events: [{ text: 'Here:\n\n```python\n# a comment\ndef helper(x):\n    return "text" + str(42)\n```\n\n'
          + '```mermaid\nflowchart LR\n  A[start] --> B[end]\n```' }] }]);
        await say(page, `code and a diagram (${theme})`);
        await turnEnded(page);
        await expectEventually(() => page.locator('.hljs-comment').count(), (n) => n > 0, { what: 'the highlighted code' });
        await expectEventually(() => page.locator('.mermaid-done svg').count(), (n) => n > 0, { what: 'the diagram' });
        await expectReadable(page, 'the chat with code and a diagram');
        await expectDiagramReadable(page, 'the diagram');
      });

      it('a diagram drawn before a theme switch, after it', async () => {
        const { page } = stack;
        await id(page, 'theme-toggle').click();
        // The switch draws the diagram again; the old drawing's lines are the other theme's.
        await expectEventually(() => lowStrokeContrast(page, EDGES), (low) => low.length === 0,
          { what: 'the diagram drawn again for the other theme' });
        await expectReadable(page, 'the code after a theme switch');
        await id(page, 'theme-toggle').click();
        await expectEventually(() => lowStrokeContrast(page, EDGES), (low) => low.length === 0,
          { what: 'the diagram drawn again for this theme' });
      });

      it('a running turn with its Stop button, and a failed turn', async () => {
        const { page, fake } = stack;
        await fake.replies([{ events: [{ text: 'working' }, { gate: `stop-${theme}` }, { text: ' done' }] }]);
        await say(page, 'take your time');
        await waitFor(async () => (await sendLabel(page)) === 'Stop', { what: 'the turn to run' });
        await expectReadable(page, 'a running turn');
        await fake.open(`stop-${theme}`);
        await turnEnded(page);
        await fake.replies([{ events: [{ error: 'the model broke' }] }]);
        await say(page, 'fail please');
        await turnEnded(page);
        await ui.steps(ui.assistantRows(page).last(), 'ERROR').first().waitFor();
        await expectReadable(page, 'a failed turn');
      });

      it('the "Delete chat" confirmation, the bell, the model settings and the Add Model dialog', async () => {
        const { page } = stack;
        await page.locator('[data-testid="session-item"].on [data-testid="session-delete"]').click();
        await expectVisible(id(page, 'confirm-dialog'));
        await expectReadable(page, 'the "Delete chat" confirmation');
        await id(page, 'confirm-dialog').getByRole('button', { name: 'Cancel' }).click();
        await id(page, 'bell').click();
        await expectVisible(id(page, 'bell-panel'));
        await expectReadable(page, 'the bell');
        await page.keyboard.press('Escape');
        await id(page, 'model-settings-open').click();
        await expectVisible(id(page, 'model-settings'));
        await expectReadable(page, 'the model settings');
        await page.mouse.click(5, 5);
        await id(page, 'model-picker').selectOption({ label: '+ Add a model…' });
        await expectVisible(id(page, 'add-model-dialog'));
        for (const tab of ['Cloud API', 'Ollama', 'Local GGUF']) {
          await id(page, 'add-model-dialog').getByRole('button', { name: tab, exact: true }).click();
          await expectReadable(page, `the Add Model dialog, ${tab}`);
        }
        await page.keyboard.press('Escape');
      });

      it('Zez Izi with its legend and graph', async () => {
        const { page, serve } = stack;
        await visit('zezizi', 'view-zezizi');
        await id(page, 'zez-build').click();
        await waitFor(async () => (await serve.request('GET', '/api/zez-izi/status')).json?.index_status === 'ready',
          { limit: 60000, what: 'the index' });
        await page.getByRole('button', { name: 'Refresh' }).click();
        await expectEventually(() => id(page, 'zez-legend').count(), (n) => n > 0, { what: 'the legend' });
        await expectReadable(page, 'Zez Izi');
      });

      for (const [hash, section] of [['viruri', 'view-viruri'], ['brelm', 'view-brelm'], ['agents', 'view-agents'],
        ['channels', 'view-channels'], ['traces', 'view-traces'], ['logs', 'view-logs'], ['settings', 'view-settings']]) {
        it(`${hash}, each section of its sidebar`, async () => {
          const { page } = stack;
          await visit(hash, section);
          if (hash === 'logs') await expectEventually(() => id(page, 'log-row').count(), (n) => n >= 4, { what: 'the log rows' });
          await expectReadable(page, hash);
          // By place, not by text: a folder of Viruri's tree changes its mark when it opens, and
          // choosing another root shows another tree, perhaps a shorter one.
          const items = page.locator('[data-testid="sidebar"] .side-item');
          for (let i = 0; i < await items.count(); i++) {
            const item = items.nth(i);
            const name = (await item.textContent()).trim();
            await item.click();
            // Each section's cards have read their routes: no card still waits.
            await expectEventually(() => page.locator('[data-testid$="-waiting"]').count(), (n) => n === 0, { what: `${name} loaded` });
            await quiet(page);
            await expectReadable(page, `${hash} → ${name}`);
          }
        });
      }
    });
  }

  it('logged no console error', () => noErrors(stack.errors, 'while measuring'));
});

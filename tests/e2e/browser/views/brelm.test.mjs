// Brelm against the real engine: a tool switched off is disabled in the engine's list, and a
// service switched off greys its tools; skills are added, edited, removed, imported from a folder
// and a zip path, and uploaded as a zip.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, describe, it } from 'node:test';

import { useStack, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';
import { expectAttribute, expectChecked, expectCount, expectEventually, expectText } from '../lib/expect.mjs';
import { routed } from '../lib/routed.mjs';

const STUB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'fakes', 'mcp', 'stub_server.py');

describe('brelm view', () => {
  const stack = useStack({ fake: true, pair: true });
  before(async () => {
    await ui.shell(stack.page).waitFor();
    await stack.page.click('[data-testid="nav-brelm"]');
  });

  const engineTools = async () => (await stack.serve.request('GET', '/engine/api/tools')).json || [];

  it('switching a tool off shows it disabled in the engine', async () => {
    const tools = stack.page.locator('[data-testid="brelm-tool"]');
    await waitFor(async () => (await tools.count()) > 0, { what: 'the tool list' });
    const name = await tools.first().getAttribute('data-tool');
    assert.equal((await engineTools()).find((t) => t.name === name).enabled, true);
    await tools.first().locator('[data-testid="brelm-tool-switch"]').uncheck();
    await waitFor(async () => (await engineTools()).find((t) => t.name === name).enabled === false, { what: 'the engine to disable it' });
    await waitFor(async () => (await tools.first().getAttribute('data-enabled')) === 'false', { what: 'the redraw' });
    await tools.first().locator('[data-testid="brelm-tool-switch"]').check();
    await waitFor(async () => (await engineTools()).find((t) => t.name === name).enabled === true, { what: 'the engine to enable it' });
    await expectAttribute(tools.first(), 'data-enabled', 'true', { what: 'the redraw' });
  });

  it('a service switched off greys its tools with the note', async () => {
    const svc = stack.page.locator('[data-testid="brelm-service"]').filter({ has: stack.page.locator('[data-testid="brelm-tool"]') }).first();
    const id = await svc.getAttribute('data-service');
    // A switch drawn before the last reload may still read "mixed", and unchecking it then does nothing.
    const group = stack.page.locator(`[data-testid="brelm-service"][data-service="${id}"] [data-testid="brelm-group-switch"]`);
    await expectChecked(group, true);
    await group.uncheck();
    const greyed = stack.page.locator(`[data-testid="brelm-service"][data-service="${id}"] [data-testid="brelm-greyed"]`);
    await greyed.waitFor();
    await expectText(greyed, '— these tools are not offered to any model', { trim: true });
    const mine = (await engineTools()).filter((t) => t.service === id);
    assert.ok(mine.length > 0 && mine.every((t) => !t.enabled));
    await group.check();
    await waitFor(async () => (await engineTools()).filter((t) => t.service === id).every((t) => t.enabled), { what: 'all back on' });
  });

  it('keeps the last list with the error when a refresh fails', async () => {
    const unroute = await routed(stack.page, 'engine failing or stopped', '**/engine/api/tools', (r) => r.fulfill({ status: 500, body: 'boom' }));
    await stack.page.locator('.side-item', { hasText: 'Native Tools' }).click();
    const line = stack.page.locator('[data-testid="brelm-error"]');
    await line.waitFor();
    await expectText(line, /showing the last known state/);
    await expectEventually(() => stack.page.locator('[data-testid="brelm-tool"]').count(), (n) => n > 0, { what: 'the last list kept' });
    await unroute();
  });

  it('a failed refresh stays shown when an earlier one is answered after it', async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    let calls = 0;
    const unroute = await routed(stack.page, 'earlier refresh answered late', '**/engine/api/tools', async (r) => {
      calls += 1;
      if (calls > 1) return r.fulfill({ status: 500, body: 'boom' });
      await held;
      return r.continue();
    });
    const native = stack.page.locator('.side-item', { hasText: 'Native Tools' });
    await native.click();
    await waitFor(async () => calls === 1, { what: 'the first refresh held' });
    await native.click();
    const line = stack.page.locator('[data-testid="brelm-error"]');
    await line.waitFor();
    const late = stack.page.waitForResponse((resp) => resp.url().endsWith('/engine/api/tools') && resp.status() === 200);
    release();
    await late;
    // The late answer's body read and its continuation run before two frames have passed.
    await stack.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await expectText(line, /showing the last known state/);
    await unroute();
  });

  it('lists MCP servers added by hand and removes them', async () => {
    await stack.page.locator('.side-item', { hasText: 'MCP Servers' }).click();
    await stack.page.fill('[data-testid="brelm-mcp-name"]', 'probe');
    await stack.page.fill('[data-testid="brelm-mcp-target"]', 'https://127.0.0.1:9/mcp');
    await stack.page.getByRole('button', { name: 'Add', exact: true }).last().click();
    const row = stack.page.locator('[data-testid="brelm-mcp"][data-name="probe"]');
    const note = stack.page.locator('[data-testid="brelm-note"]');
    await waitFor(async () => (await row.count()) > 0 || (await note.count()) > 0, { what: 'the added server' });
    assert.equal(await row.count(), 1, await note.count() ? await note.textContent() : '');
    await row.getByRole('button', { name: 'Remove' }).click();
    await stack.page.click('[data-testid="confirm-ok"]');
    await waitFor(async () => (await row.count()) === 0, { what: 'the removal' });
    const left = (await stack.serve.request('GET', '/engine/api/mcp/servers')).json?.servers || [];
    assert.ok(!left.some((s) => s.name === 'probe'));
  });

  it('"Add from JSON" of a command that is not installed shows the engine\'s refusal', async () => {
    await stack.page.locator('.side-item', { hasText: 'MCP Servers' }).click();
    const block = JSON.stringify({ mcpServers: { ghost: { command: 'tovrani-test-no-such-program', args: [] } } });
    await stack.page.fill('[data-testid="brelm-mcp-json"]', block);
    await stack.page.getByRole('button', { name: 'Add', exact: true }).first().click();
    const note = stack.page.locator('[data-testid="brelm-note"]');
    await note.waitFor();
    // The engine's own answer to the same import, which adds nothing either.
    const again = (await stack.serve.request('POST', '/engine/api/mcp/servers/import', { body: { json: block } })).json;
    assert.equal(again.ok, false);
    assert.equal(again.added, 0);
    await expectText(note, `ghost: ${again.results[0].error}`, { trim: true });
    assert.doesNotMatch(await note.textContent(), /Added/);
    await expectCount(stack.page.locator('[data-testid="brelm-mcp"][data-name="ghost"]'), 0);
  });

  it('a server added by hand shows what the engine runs, and only a running outside service has a stop button', async () => {
    await stack.page.locator('.side-item', { hasText: 'MCP Servers' }).click();
    await stack.page.fill('[data-testid="brelm-mcp-name"]', 'stub');
    await stack.page.fill('[data-testid="brelm-mcp-target"]', `python3 ${STUB}`);
    await stack.page.getByRole('button', { name: 'Add', exact: true }).last().click();
    const row = stack.page.locator('[data-testid="brelm-mcp"][data-name="stub"]');
    // Without a reload or a click, the card follows the engine from starting to running.
    await expectText(row.locator('h4'), /stub\s+stdio · running · 2 tools/, { squash: true, limit: 60000 });

    await stack.page.locator('.side-item', { hasText: 'Native Tools' }).click();
    const services = (await stack.serve.request('GET', '/engine/api/services')).json;
    assert.ok(services.some((sv) => sv.spec.kind === 'inproc' && sv.status === 'running'), 'an in-process service runs');
    for (const sv of services) {
      const card = stack.page.locator(`[data-testid="brelm-service"][data-service="${sv.spec.id}"]`);
      await card.waitFor();
      const stoppable = sv.status === 'running' && sv.spec.kind !== 'inproc';
      await expectCount(card.locator('[data-testid="brelm-service-stop"]'), stoppable ? 1 : 0, { what: `${sv.spec.id} (${sv.spec.kind}, ${sv.status})` });
    }
    const stub = stack.page.locator('[data-testid="brelm-service"][data-service="mcp-stub"]');
    await stub.locator('[data-testid="brelm-service-stop"]').click();
    await waitFor(async () => (await stack.serve.request('GET', '/engine/api/services')).json.find((sv) => sv.spec.id === 'mcp-stub')?.status === 'stopped',
      { what: 'the engine to stop the service' });
    await expectCount(stub.locator('[data-testid="brelm-service-stop"]'), 0);
  });

  const tid = (name) => stack.page.locator(`[data-testid="${name}"]`);
  const card = (name) => stack.page.locator(`[data-testid="brelm-skill"][data-name="${name}"]`);
  const engineSkill = async (name) => ((await stack.serve.request('GET', '/engine/api/skills')).json?.skills || []).find((x) => x.name === name);
  const note = () => tid('brelm-note').textContent();
  // A folder holding one skill folder with its SKILL.md.
  const skillDir = (where, name, description) => {
    fs.mkdirSync(path.join(where, name), { recursive: true });
    fs.writeFileSync(path.join(where, name, 'SKILL.md'), description
      ? `---\nname: ${name}\ndescription: ${description}\n---\n\nSteps for ${name}.\n` : `---\nname: ${name}\n---\n`);
    return where;
  };
  const zipOf = (folder, zip) => {
    execFileSync('python3', ['-c', `import os, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w") as z:
    for d, _, files in os.walk(src):
        for f in files:
            p = os.path.join(d, f)
            z.write(p, os.path.relpath(p, src))`, folder, zip]);
    return zip;
  };

  it('a skill is added, shown with the agents that carry it, edited and removed', async () => {
    await stack.page.locator('.side-item', { hasText: 'Skills' }).click();
    await tid('skill-add').click();
    await tid('skill-name').fill('tidy-commits');
    await tid('skill-description').fill('Keep commits small');
    await tid('skill-content').fill('Write one change per commit.');
    await tid('skill-save').click();
    await card('tidy-commits').waitFor();
    await expectText(card('tidy-commits').getByTestId('skill-description-text'), 'Keep commits small');
    await expectText(card('tidy-commits').getByTestId('skill-source'), 'global');
    const file = (await engineSkill('tidy-commits')).path;
    assert.match(fs.readFileSync(file, 'utf8'), /Write one change per commit\./);

    const made = await stack.serve.request('POST', '/engine/api/agents/create', { body: { name: 'helper', persona: 'helps', skills: ['tidy-commits'] } });
    assert.equal(made.status, 200, made.text);
    await stack.page.locator('.side-item', { hasText: 'Skills' }).click();
    await waitFor(async () => /carried by helper/.test(await card('tidy-commits').textContent()), { what: 'the carrying agent' });
    await expectText(card('tidy-commits'), /\d+ B/);

    await card('tidy-commits').getByTestId('skill-edit').click();
    await waitFor(async () => (await tid('skill-content').inputValue()) === 'Write one change per commit.', { what: 'the body in the form' });
    await tid('skill-description').fill('<i>Small</i> commits');
    await tid('skill-content').fill('Squash fixups first.');
    await tid('skill-save').click();
    await waitFor(async () => (await card('tidy-commits').getByTestId('skill-description-text').textContent()) === '<i>Small</i> commits', { what: 'the edit' });
    await expectCount(card('tidy-commits').locator('i'), 0);
    assert.match(fs.readFileSync(file, 'utf8'), /Squash fixups first\./);

    for (const name of ['tidy-commits']) {
      await card(name).getByTestId('skill-remove').click();
      await tid('confirm-ok').click();
      await waitFor(async () => (await card(name).count()) === 0, { what: 'the removal of ' + name });
      assert.equal(await engineSkill(name), undefined);
    }
    assert.ok(!fs.existsSync(file));
  });

  it('imports from a folder and a zip path, uploads a zip, and refuses a bad source', async () => {
    const work = fs.mkdtempSync(path.join(stack.serve.dir, 'skills-src-'));
    const folder = skillDir(skillDir(path.join(work, 'folder'), 'alpha', 'First of the pack'), 'quiet', '');
    const zip = zipOf(skillDir(path.join(work, 'zipped'), 'beta', 'From a zip'), path.join(work, 'beta.zip'));
    const upload = zipOf(skillDir(path.join(work, 'uploaded'), 'gamma', 'Uploaded'), path.join(work, 'gamma.zip'));
    fs.writeFileSync(path.join(work, 'notes.txt'), 'not a zip');
    await stack.page.locator('.side-item', { hasText: 'Skills' }).click();

    const importFrom = async (source) => {
      if (!(await tid('skill-import-source').count())) await tid('skill-import').click();
      await tid('skill-import-source').fill(source);
      await tid('skill-import-go').click();
    };
    await importFrom(folder);
    await card('alpha').waitFor();
    await expectText(tid('brelm-note'), 'Imported alpha, quiet.');
    await expectText(card('quiet').getByTestId('skill-description-text'), '(no description)');
    await importFrom(zip);
    await card('beta').waitFor();
    await expectText(card('beta').getByTestId('skill-description-text'), 'From a zip');
    await importFrom(folder);
    await waitFor(async () => /Nothing imported\. Skipped alpha: a skill with this name already exists/.test(await note()), { what: 'the skipped one' });

    const [chooser] = await Promise.all([stack.page.waitForEvent('filechooser'), stack.page.getByRole('button', { name: 'Upload .zip' }).click()]);
    await chooser.setFiles(upload);
    await card('gamma').waitFor();
    await expectText(tid('brelm-note'), 'Imported gamma.');
    // Again with "replace" ticked: the upload overwrites instead of skipping.
    if (!(await tid('skill-import-replace').count())) await tid('skill-import').click();
    await tid('skill-import-replace').check();
    const again = zipOf(skillDir(path.join(work, 'again'), 'gamma', 'Uploaded again'), path.join(work, 'gamma-again.zip'));
    await tid('skill-upload').setInputFiles(again);
    await waitFor(async () => (await card('gamma').getByTestId('skill-description-text').textContent()) === 'Uploaded again', { what: 'the replacing upload' });
    await expectText(tid('brelm-note'), 'Imported gamma.');

    await tid('skill-import-replace').uncheck();
    await tid('skill-upload').setInputFiles(path.join(work, 'notes.txt'));
    await waitFor(async () => /only \.zip uploads are accepted/.test(await note()), { what: 'the refused upload' });

    await importFrom(path.join(work, 'no-such-place'));
    await waitFor(async () => /is not a folder, a \.zip, a git URL or owner\/repo/.test(await note()), { what: 'the refused source' });
    await importFrom('-oops');
    await waitFor(async () => /refusing source/.test(await note()), { what: 'the refused option-like source' });
    for (const name of ['alpha', 'beta', 'gamma']) assert.ok(await engineSkill(name), name);
    fs.rmSync(work, { recursive: true, force: true });
  });

  it('keeps the skills on screen when the engine is down, and fits a phone', async () => {
    const unroute = await routed(stack.page, 'engine failing or stopped', '**/engine/api/skills', (r) => r.fulfill({ status: 502, contentType: 'application/json', body: '{"hint":"engine stopped for the test"}' }));
    try {
      await stack.page.locator('.side-item', { hasText: 'Skills' }).click();
      await waitFor(async () => /engine offline — engine stopped for the test/.test((await tid('brelm-error').textContent().catch(() => '')) || ''), { what: 'the offline line' });
      await card('alpha').waitFor();
    } finally {
      await unroute();
    }
    await stack.page.setViewportSize({ width: 390, height: 800 });
    try {
      await stack.page.locator('.side-item', { hasText: 'Skills' }).evaluate((b) => b.click());
      await card('alpha').waitFor();
      await stack.page.waitForFunction(() => document.documentElement.scrollWidth <= 390);
      for (const el of [tid('skill-add'), tid('skill-import'), card('alpha').getByTestId('skill-remove')]) {
        const box = await el.boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= 390, JSON.stringify(box));
      }
    } finally {
      await stack.page.setViewportSize({ width: 1280, height: 900 });
    }
  });
});

// Viruri against the real server: a project file opens in the editor, a save reaches the disk, a
// change on disk during an edit brings the 409 prompt, and an unedited file follows the disk;
// entries are renamed, deleted, created and downloaded; diagrams and images preview; the project
// search waits for typing to pause.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import { useStack, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';
import { expectAttribute, expectCount, expectEqual, expectEventually, expectText } from '../lib/expect.mjs';
import { routed } from '../lib/routed.mjs';

const id = (page, name) => page.locator(`[data-testid="${name}"]`);

describe('viruri view', () => {
  const stack = useStack({
    prepare: ({ serve }) => {
      fs.writeFileSync(path.join(serve.project, 'notes.py'), 'x = 1\n');
      fs.writeFileSync(path.join(serve.project, 'other.txt'), 'first\n');
      fs.writeFileSync(path.join(serve.project, 'draft.txt'), 'draft\n');
      fs.writeFileSync(path.join(serve.project, 'deep.txt'), 'alpha\nthe zanzibar <b>needle</b>\n');
      fs.writeFileSync(path.join(serve.project, 'page.html'), '<script>parent.document.title="pwned"</script><p>hi</p>');
      fs.writeFileSync(path.join(serve.project, 'doc.md'), '# Plan\n\n```mermaid\ngraph TD\n  Start --> Finish\n```\n');
      // A label that would run script if it were taken as markup.
      fs.writeFileSync(path.join(serve.project, 'flow.mmd'), 'graph LR\n  A["<img src=x onerror=alert(1)>"] --> B[Done]\n');
      fs.writeFileSync(path.join(serve.project, 'broken.mermaid'), 'this is not a diagram {{{\n');
      // A 1×1 PNG.
      fs.writeFileSync(path.join(serve.project, 'dot.png'), Buffer.from(
        'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64'));
      // 150 rows, one of them markup that must stay text.
      execFileSync('python3', ['-c', `import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL)")
c.executemany("INSERT INTO items (name) VALUES (?)", [("item %d" % i,) for i in range(1, 150)] + [("<b>bold</b>",)])
c.commit()`, path.join(serve.project, 'shop.db')]);
    },
    pair: true,
  });
  before(async () => {
    await ui.shell(stack.page).waitFor();
    await stack.page.click('[data-testid="nav-viruri"]');
  });

  const openFile = async (name) => {
    await stack.page.locator(`[data-testid="viruri-entry"][data-path="${name}"]`).click();
    const ed = stack.page.locator(`[data-testid="viruri-editor"] .cm-content`);
    await ed.waitFor();
    return ed;
  };
  const editorText = () => stack.page.locator('[data-testid="viruri-editor"] .cm-content').innerText();

  it('opens a file in the editor and saves an edit to disk', async () => {
    const ed = await openFile('notes.py');
    await expectEventually(editorText, (t) => /x = 1/.test(t), { what: 'the file in the editor' });
    await ed.click();
    await stack.page.keyboard.press('Control+End');
    await stack.page.keyboard.type('y = 2');
    await id(stack.page, 'viruri-save').click();
    await waitFor(async () => (await id(stack.page, 'viruri-msg').textContent()) === 'Saved.', { what: 'the save' });
    assert.equal(fs.readFileSync(path.join(stack.serve.project, 'notes.py'), 'utf8'), 'x = 1\ny = 2');
  });

  it('a change on disk during an edit brings the prompt; either answer is kept', async () => {
    const ed = await openFile('notes.py');
    await ed.click();
    await stack.page.keyboard.type('# mine ');
    const file = path.join(stack.serve.project, 'notes.py');
    const later = new Date(Date.now() + 5000);
    fs.writeFileSync(file, 'theirs\n');
    fs.utimesSync(file, later, later);
    await id(stack.page, 'viruri-save').click();
    const prompt = id(stack.page, 'viruri-conflict');
    await prompt.waitFor();
    await expectText(prompt, /file changed on disk — overwrite it, or load the disk version\?/);
    await id(stack.page, 'viruri-load-disk').click();
    await waitFor(async () => (await editorText()).trim() === 'theirs', { what: 'the disk version' });
    assert.equal(fs.readFileSync(file, 'utf8'), 'theirs\n');

    await ed.click();
    await stack.page.keyboard.type('mine ');
    const later2 = new Date(Date.now() + 10000);
    fs.writeFileSync(file, 'theirs again\n');
    fs.utimesSync(file, later2, later2);
    await id(stack.page, 'viruri-save').click();
    await prompt.waitFor();
    await id(stack.page, 'viruri-overwrite').click();
    await waitFor(async () => fs.readFileSync(file, 'utf8').includes('mine'), { what: 'the overwrite' });
  });

  it('reloads an unedited open file changed on disk', async () => {
    await openFile('other.txt');
    const file = path.join(stack.serve.project, 'other.txt');
    const later = new Date(Date.now() + 20000);
    fs.writeFileSync(file, 'second\n');
    fs.utimesSync(file, later, later);
    await waitFor(async () => (await editorText()).trim() === 'second', { limit: 12000, what: 'the reload within one stat period' });
  });

  it('previews HTML only in a sandboxed frame without same-origin', async () => {
    await stack.page.locator('[data-testid="viruri-entry"][data-path="page.html"]').click();
    await stack.page.getByRole('button', { name: 'Preview' }).click();
    const frame = stack.page.locator('iframe.preview');
    await frame.waitFor();
    await expectAttribute(frame, 'sandbox', '');
    // The page arrives through the preview route and is written into the frame, not loaded by it.
    await expectAttribute(frame, 'srcdoc', /./);
    assert.equal(await frame.getAttribute('src'), null);
    assert.notEqual(await stack.page.title(), 'pwned');
  });

  it('browses a database: 100 rows a page, the schema, and a read-only query', async () => {
    await stack.page.locator('[data-testid="viruri-entry"][data-path="shop.db"]').click();
    const rows = stack.page.locator('[data-testid="db-rows"] tr');
    await waitFor(async () => (await rows.count()) === 101, { what: 'the first page (header and 100 rows)' });
    await id(stack.page, 'db-next').click();
    await waitFor(async () => (await rows.count()) === 51, { what: 'the second page' });
    await expectCount(stack.page.locator('[data-testid="db-rows"] b'), 0);
    await expectEventually(() => rows.last().innerText(), (t) => t.includes('<b>bold</b>'), { what: 'the markup row as text' });
    await id(stack.page, 'db-mode-Schema').click();
    await expectEventually(() => id(stack.page, 'db-schema').innerText(),
      (s) => /id\s+INTEGER[\s\S]*PK/.test(s) && /name\s+TEXT\s+yes/.test(s), { what: 'the schema: id INTEGER PK, name TEXT yes' });
    await id(stack.page, 'db-mode-Query').click();
    await id(stack.page, 'db-sql').fill('SELECT count(*) AS n FROM items');
    await id(stack.page, 'db-run').click();
    await waitFor(async () => (await stack.page.locator('[data-testid="db-rows"] td').first().innerText().catch(() => '')) === '150', { what: 'the query result' });
    await id(stack.page, 'db-sql').fill('DELETE FROM items');
    await id(stack.page, 'db-run').click();
    await id(stack.page, 'db-msg').waitFor();
    const left = execFileSync('python3', ['-c', 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM items").fetchone()[0])',
      path.join(stack.serve.project, 'shop.db')]).toString().trim();
    assert.equal(left, '150');
  });

  const entry = (p) => stack.page.locator(`[data-testid="viruri-entry"][data-path="${p}"]`);
  const menuOf = (p) => stack.page.locator(`[data-testid="viruri-entry-menu"][data-path="${p}"]`);
  const tab = (p) => stack.page.locator(`[data-testid="viruri-tab"][data-path="${p}"]`);
  const exists = (p) => fs.existsSync(path.join(stack.serve.project, p));

  it('renames a file on disk with its open tab following, and deletes only after the confirmation', async () => {
    await openFile('draft.txt');
    await menuOf('draft.txt').click();
    await id(stack.page, 'viruri-rename').click();
    await id(stack.page, 'viruri-rename-to').fill('sub/final.txt');
    await id(stack.page, 'viruri-rename-to').press('Enter');
    await waitFor(() => exists('sub/final.txt') && !exists('draft.txt'), { what: 'the rename on disk' });
    await tab('sub/final.txt').waitFor();
    await expectCount(tab('draft.txt'), 0);
    assert.equal(fs.readFileSync(path.join(stack.serve.project, 'sub/final.txt'), 'utf8'), 'draft\n');

    // A folder renamed takes the tabs of its files along.
    await menuOf('sub').click();
    await id(stack.page, 'viruri-rename').click();
    await id(stack.page, 'viruri-rename-to').fill('kept');
    await id(stack.page, 'viruri-rename-ok').click();
    await waitFor(() => exists('kept/final.txt') && !exists('sub'), { what: 'the folder rename' });
    await tab('kept/final.txt').waitFor();

    await entry('kept').click();
    await menuOf('kept/final.txt').click();
    await id(stack.page, 'viruri-delete').click();
    await id(stack.page, 'confirm-dialog').getByRole('button', { name: 'Cancel' }).click();
    assert.ok(exists('kept/final.txt'), 'a cancelled delete leaves the file');
    await stack.page.locator('.side-item', { hasText: '..' }).click();
    await menuOf('kept').click();
    await id(stack.page, 'viruri-delete').click();
    await expectText(id(stack.page, 'confirm-dialog'), /Delete kept\?The folder and everything in it/);
    await id(stack.page, 'confirm-ok').click();
    await waitFor(() => !exists('kept'), { what: 'the delete on disk' });
    await waitFor(async () => (await tab('kept/final.txt').count()) === 0, { what: 'the closed tab' });
    await entry('notes.py').waitFor();
  });

  it('creates a file and a folder, and downloads a file as it is on disk', async () => {
    await id(stack.page, 'viruri-new-file').click();
    await id(stack.page, 'viruri-new-name').fill('made.txt');
    await id(stack.page, 'viruri-new-ok').click();
    await waitFor(() => exists('made.txt'), { what: 'the new file' });
    await tab('made.txt').waitFor();
    await id(stack.page, 'viruri-new-dir').click();
    await id(stack.page, 'viruri-new-name').fill('made-dir');
    await id(stack.page, 'viruri-new-name').press('Enter');
    await waitFor(() => exists('made-dir') && fs.statSync(path.join(stack.serve.project, 'made-dir')).isDirectory(), { what: 'the new folder' });
    await entry('made-dir').waitFor();

    await menuOf('other.txt').click();
    const [dl] = await Promise.all([stack.page.waitForEvent('download'), id(stack.page, 'viruri-download').click()]);
    assert.equal(dl.suggestedFilename(), 'other.txt');
    assert.equal(fs.readFileSync(await dl.path(), 'utf8'), fs.readFileSync(path.join(stack.serve.project, 'other.txt'), 'utf8'));
    await menuOf('other.txt').click();
  });

  it('a refused entry operation shows the server\'s answer and changes nothing', async () => {
    const unroute = await routed(stack.page, 'disk refusing a rename', '**/api/viruri/entry', (r) => (r.request().postDataJSON()?.op === 'rename'
      ? r.fulfill({ status: 500, contentType: 'text/plain', body: '<b>disk says no</b>' }) : r.continue()));
    try {
      await menuOf('made.txt').click();
      await id(stack.page, 'viruri-rename').click();
      await id(stack.page, 'viruri-rename-to').fill('elsewhere.txt');
      await id(stack.page, 'viruri-rename-ok').click();
      const msg = id(stack.page, 'viruri-tree-msg');
      await msg.waitFor();
      await expectText(msg, '<b>disk says no</b>');
      assert.ok(exists('made.txt') && !exists('elsewhere.txt'));
      await stack.page.getByRole('button', { name: 'Cancel' }).click();
    } finally {
      await unroute();
    }
  });

  it('draws a Markdown mermaid block and a .mmd file as SVG; a broken diagram shows its source', async () => {
    await entry('doc.md').click();
    await id(stack.page, 'viruri-preview-toggle').click();
    const mdDiagram = stack.page.locator('[data-testid="viruri-preview"] [data-testid="mermaid"].mermaid-done svg');
    await mdDiagram.waitFor({ timeout: 30000 });
    await expectText(mdDiagram, /Start[\s\S]*Finish/);

    await entry('flow.mmd').click();
    const diagram = stack.page.locator('[data-testid="viruri-preview"] [data-testid="mermaid"].mermaid-done svg');
    await diagram.waitFor({ timeout: 30000 });
    await expectText(diagram, /Done/);
    await expectCount(stack.page.locator('[data-testid="viruri-preview"] img, [data-testid="viruri-preview"] script'), 0);
    await id(stack.page, 'viruri-preview-toggle').click();
    await stack.page.locator('[data-testid="viruri-editor"] .cm-content').waitFor();
    await expectEventually(editorText, (t) => /graph LR/.test(t), { what: 'the diagram source in the editor' });

    await entry('broken.mermaid').click();
    const failed = stack.page.locator('[data-testid="viruri-preview"] [data-testid="mermaid"].mermaid-failed');
    await failed.waitFor({ timeout: 30000 });
    await expectText(failed, 'this is not a diagram {{{\n');
    await expectCount(stack.page.locator('body > [id^="dtovrani-mmd"], body > svg'), 0);
    assert.deepEqual(stack.browser.dialogs, []);
  });

  it('previews an image through the media route', async () => {
    await entry('dot.png').click();
    const img = id(stack.page, 'viruri-media');
    await img.waitFor();
    await expectAttribute(img, 'src', /^data:image\/png;base64,iVBOR/);
    await waitFor(() => img.evaluate((el) => el.complete && el.naturalWidth === 1), { what: 'the image to decode' });
  });

  it('open tabs come back after a reload', async () => {
    const before = await stack.page.locator('[data-testid="viruri-tab"]').evaluateAll((els) => els.map((e) => e.dataset.path));
    assert.ok(before.includes('notes.py') && before.includes('dot.png'));
    await stack.page.reload();
    await stack.page.click('[data-testid="nav-viruri"]');
    await waitFor(async () => (await stack.page.locator('[data-testid="viruri-tab"]').count()) === before.length, { what: 'the tabs back' });
    await expectEqual(() => stack.page.locator('[data-testid="viruri-tab"]').evaluateAll((els) => els.map((e) => e.dataset.path)), before,
      { what: `the tabs ${before.join(', ')} in order` });
    await expectAttribute(stack.page.locator('.tab.on'), 'data-path', /dot\.png/);
  });

  it('a file picked while the last visit\'s tabs come back stays in front', async () => {
    // The last tab's load (dot.png, through the media route) is held until another file is picked.
    let release;
    const gate = new Promise((r) => { release = r; });
    let held = false;
    const unroute = await routed(stack.page, 'tab restore held', '**/api/viruri/media?*', async (r) => {
      held = true;
      await gate;
      return r.continue();
    });
    try {
      await stack.page.reload();
      await stack.page.click('[data-testid="nav-viruri"]');
      await waitFor(() => held, { what: 'the restore asking for dot.png' });
      await entry('other.txt').click();
      await expectAttribute(stack.page.locator('.tab.on'), 'data-path', 'other.txt');
      // The restore has ended once the first check of the open files against the disk goes out.
      const checked = stack.page.waitForRequest((q) => q.url().endsWith('/api/viruri/entry') && q.postDataJSON()?.op === 'stat');
      release();
      await checked;
      await expectAttribute(stack.page.locator('.tab.on'), 'data-path', 'other.txt');
      await expectCount(stack.page.locator('[data-testid="viruri-tab"][data-path="dot.png"]'), 1);
    } finally {
      release();
      await unroute();
    }
  });

  it('at 390 px the tree actions stay on screen inside the drawer', async () => {
    await stack.page.setViewportSize({ width: 390, height: 800 });
    try {
      await stack.page.getByTestId('drawer-toggle').click();
      await waitFor(async () => (await stack.page.getByTestId('sidebar').boundingBox())?.x === 0, { what: 'the open drawer' });
      await menuOf('notes.py').click();
      for (const name of ['viruri-rename', 'viruri-delete', 'viruri-download']) {
        const box = await id(stack.page, name).boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `${name}: ${JSON.stringify(box)}`);
      }
      const more = await menuOf('notes.py').boundingBox();
      assert.ok(more.x + more.width <= 390, `menu button: ${JSON.stringify(more)}`);
      await menuOf('notes.py').click();
    } finally {
      await stack.page.setViewportSize({ width: 1280, height: 900 });
    }
  });

  it('searches the project once typing pauses and opens a hit', async () => {
    let searches = 0;
    const answers = [];
    const isSearch = (u) => new URL(u).pathname === '/api/viruri/search';
    const count = (r) => { if (isSearch(r.url())) searches++; };
    const answered = async (r) => {
      if (isSearch(r.url())) answers.push(`${r.status()} ${await r.text().catch((e) => e.message)}`);
    };
    stack.page.on('request', count);
    stack.page.on('response', answered);
    try {
      // Typed in one task, key by key: however loaded the machine, no pause falls between the
      // keys, so the one search is the debounce's doing and not the typing speed's.
      await id(stack.page, 'viruri-search').evaluate((el) => {
        for (let i = 1; i <= 'zanzibar'.length; i++) {
          el.value = 'zanzibar'.slice(0, i);
          el.dispatchEvent(new InputEvent('input', { bubbles: true, data: 'zanzibar'[i - 1], inputType: 'insertText' }));
        }
      });
      const hit = stack.page.locator('[data-testid="viruri-hit"][data-path="deep.txt"]');
      await hit.waitFor().catch(async (e) => {
        const msg = await id(stack.page, 'viruri-search-msg').allTextContents();
        assert.fail(`${e.message}\nsearches sent: ${searches}; answers: ${JSON.stringify(answers)}; message: ${JSON.stringify(msg)}`);
      });
      assert.equal(searches, 1, 'one search for the whole word');
      await expectText(hit, /deep\.txt:2\s+the zanzibar <b>needle<\/b>/);

      await hit.click();
      await tab('deep.txt').waitFor();
      await id(stack.page, 'viruri-search').fill('');
      await waitFor(async () => (await stack.page.locator('[data-testid="viruri-hit"]').count()) === 0, { what: 'the hits to clear' });
    } finally {
      stack.page.off('request', count);
      stack.page.off('response', answered);
    }
  });
});

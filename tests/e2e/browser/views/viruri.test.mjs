// Viruri against the real server: a project file opens in the editor, a save reaches the disk, a
// change on disk during an edit brings the 409 prompt, and an unedited file follows the disk.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Browser, Serve, pair, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';

const id = (page, name) => page.locator(`[data-testid="${name}"]`);

describe('viruri view', () => {
  let serve;
  let browser;
  let page;
  before(async () => {
    serve = await Serve.start();
    fs.writeFileSync(path.join(serve.project, 'notes.py'), 'x = 1\n');
    fs.writeFileSync(path.join(serve.project, 'other.txt'), 'first\n');
    fs.writeFileSync(path.join(serve.project, 'page.html'), '<script>parent.document.title="pwned"</script><p>hi</p>');
    // 150 rows, one of them markup that must stay text.
    execFileSync('python3', ['-c', `import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL)")
c.executemany("INSERT INTO items (name) VALUES (?)", [("item %d" % i,) for i in range(1, 150)] + [("<b>bold</b>",)])
c.commit()`, path.join(serve.project, 'shop.db')]);
    browser = await Browser.start();
    page = await pair(browser, serve);
    await ui.shell(page).waitFor();
    await page.click('[data-testid="nav-viruri"]');
  });
  after(async () => {
    await browser?.stop();
    await serve?.stop();
  });

  const openFile = async (name) => {
    await page.locator(`[data-testid="viruri-entry"][data-path="${name}"]`).click();
    const ed = page.locator(`[data-testid="viruri-editor"] .cm-content`);
    await ed.waitFor();
    return ed;
  };
  const editorText = () => page.locator('[data-testid="viruri-editor"] .cm-content').innerText();

  it('opens a file in the editor and saves an edit to disk', async () => {
    const ed = await openFile('notes.py');
    assert.match(await editorText(), /x = 1/);
    await ed.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('y = 2');
    await id(page, 'viruri-save').click();
    await waitFor(async () => (await id(page, 'viruri-msg').textContent()) === 'Saved.', { what: 'the save' });
    assert.equal(fs.readFileSync(path.join(serve.project, 'notes.py'), 'utf8'), 'x = 1\ny = 2');
  });

  it('a change on disk during an edit brings the prompt; either answer is kept', async () => {
    const ed = await openFile('notes.py');
    await ed.click();
    await page.keyboard.type('# mine ');
    const file = path.join(serve.project, 'notes.py');
    const later = new Date(Date.now() + 5000);
    fs.writeFileSync(file, 'theirs\n');
    fs.utimesSync(file, later, later);
    await id(page, 'viruri-save').click();
    const prompt = id(page, 'viruri-conflict');
    await prompt.waitFor();
    assert.match(await prompt.textContent(), /file changed on disk — overwrite it, or load the disk version\?/);
    await id(page, 'viruri-load-disk').click();
    await waitFor(async () => (await editorText()).trim() === 'theirs', { what: 'the disk version' });
    assert.equal(fs.readFileSync(file, 'utf8'), 'theirs\n');

    await ed.click();
    await page.keyboard.type('mine ');
    const later2 = new Date(Date.now() + 10000);
    fs.writeFileSync(file, 'theirs again\n');
    fs.utimesSync(file, later2, later2);
    await id(page, 'viruri-save').click();
    await prompt.waitFor();
    await id(page, 'viruri-overwrite').click();
    await waitFor(async () => fs.readFileSync(file, 'utf8').includes('mine'), { what: 'the overwrite' });
  });

  it('reloads an unedited open file changed on disk', async () => {
    await openFile('other.txt');
    const file = path.join(serve.project, 'other.txt');
    const later = new Date(Date.now() + 20000);
    fs.writeFileSync(file, 'second\n');
    fs.utimesSync(file, later, later);
    await waitFor(async () => (await editorText()).trim() === 'second', { limit: 12000, what: 'the reload within one stat period' });
  });

  it('previews HTML only in a sandboxed frame without same-origin', async () => {
    await page.locator('[data-testid="viruri-entry"][data-path="page.html"]').click();
    await page.getByRole('button', { name: 'Preview' }).click();
    const frame = page.locator('iframe.preview');
    await frame.waitFor();
    assert.equal(await frame.getAttribute('sandbox'), '');
    assert.match(await frame.getAttribute('src'), /^\/api\/viruri\/html-preview\?/);
    assert.notEqual(await page.title(), 'pwned');
  });

  it('browses a database: 100 rows a page, the schema, and a read-only query', async () => {
    await page.locator('[data-testid="viruri-entry"][data-path="shop.db"]').click();
    const rows = page.locator('[data-testid="db-rows"] tr');
    await waitFor(async () => (await rows.count()) === 101, { what: 'the first page (header and 100 rows)' });
    await id(page, 'db-next').click();
    await waitFor(async () => (await rows.count()) === 51, { what: 'the second page' });
    assert.equal(await page.locator('[data-testid="db-rows"] b').count(), 0);
    assert.ok((await rows.last().innerText()).includes('<b>bold</b>'));
    await id(page, 'db-mode-Schema').click();
    const schema = await id(page, 'db-schema').innerText();
    assert.match(schema, /id\s+INTEGER[\s\S]*PK/);
    assert.match(schema, /name\s+TEXT\s+yes/);
    await id(page, 'db-mode-Query').click();
    await id(page, 'db-sql').fill('SELECT count(*) AS n FROM items');
    await id(page, 'db-run').click();
    await waitFor(async () => (await page.locator('[data-testid="db-rows"] td').first().innerText().catch(() => '')) === '150', { what: 'the query result' });
    await id(page, 'db-sql').fill('DELETE FROM items');
    await id(page, 'db-run').click();
    await id(page, 'db-msg').waitFor();
    const left = execFileSync('python3', ['-c', 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM items").fetchone()[0])',
      path.join(serve.project, 'shop.db')]).toString().trim();
    assert.equal(left, '150');
  });
});

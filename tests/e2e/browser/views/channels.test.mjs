// Channels against the real server's channel routes: the account id slug, only typed credentials
// sent (and the untyped one left unset), the empty-name line, a Signal device link's QR code (the
// fake signal-cli of tests/fakes holding the link open), and no requests after leaving.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';

import { FakeChatApps, savesAtFake } from '../lib/chatapps.mjs';
import { useStack, waitFor } from '../lib/harness.mjs';
import { ui } from '../lib/app.mjs';
import { routed } from '../lib/routed.mjs';
import { expectAttribute, expectText } from '../lib/expect.mjs';

const id = (page, name) => page.locator(`[data-testid="${name}"]`);
const FAKE_SIGNAL = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'fakes', 'fake_signal_cli.py');

// The fake signal-cli's control socket: each process the engine starts connects here, reports its
// input lines and writes what it is told to.
async function signalControl() {
  const clients = [];
  const server = net.createServer((sock) => {
    const c = { sock, lines: [] };
    clients.push(c);
    let buf = '';
    sock.on('data', (d) => {
      buf += d;
      for (let i = buf.indexOf('\n'); i >= 0; i = buf.indexOf('\n')) {
        c.lines.push(JSON.parse(buf.slice(0, i)));
        buf = buf.slice(i + 1);
      }
    });
    sock.on('error', () => {});
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    addr: `127.0.0.1:${server.address().port}`,
    // The process that has been asked for `method`.
    askedFor: (method) => clients.find((c) => c.lines.some((l) => l.event === 'stdin' && l.line.includes(`"${method}"`))),
    close: () => { for (const c of clients) c.sock.destroy(); server.close(); },
  };
}

describe('channels view', () => {
  const saves = [];
  let reads = 0;
  let bin;
  let control;
  let chatApps;
  const stack = useStack({
    serve: async () => {
      // signal-cli on the search path is the fake, which leaves the device link waiting: the test
      // answers its start through the control socket when it chooses.
      bin = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrani-e2e-signal-bin-'));
      fs.writeFileSync(path.join(bin, 'signal-cli'), `#!/bin/sh\nexec python3 ${FAKE_SIGNAL} "$@"\n`, { mode: 0o755 });
      control = await signalControl();
      return { env: { PATH: bin + path.delimiter + process.env.PATH, FAKE_SIGNAL_HANG: 'startLink,finishLink',
        FAKE_SIGNAL_CONTROL: control.addr } };
    },
    // Slack is the loopback fake: the engine never dials the real host.
    prepare: async ({ browser }) => {
      chatApps = await FakeChatApps.start();
      await savesAtFake(browser.context, chatApps);
    },
    pair: true,
  });
  before(async () => {
    const { page } = stack;
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (!u.pathname.startsWith('/engine/api/channels')) return;
      reads++;
      if (u.pathname.endsWith('/save')) saves.push(r.postDataJSON());
    });
    await ui.shell(page).waitFor();
    await page.click('[data-testid="nav-channels"]');
    await page.locator('.side-item', { hasText: 'Slack' }).click();
    await id(page, 'channel-field-bot_token').waitFor();
  });
  after(async () => {
    await chatApps?.stop();
    control?.close();
    if (bin) fs.rmSync(bin, { recursive: true, force: true });
  });

  it('an empty name asks for one and sends nothing', async () => {
    await id(stack.page, 'channel-connect').click();
    await expectText(id(stack.page, 'channel-msg'), 'Give this connection a name first.');
    assert.equal(saves.length, 0);
  });

  it('"My Bot!" saves as my-bot with only the typed fields, once the required ones are typed', async () => {
    await id(stack.page, 'channel-name').fill('My Bot!');
    await id(stack.page, 'channel-field-bot_token').fill('xoxb-123');
    await id(stack.page, 'channel-connect').click();
    await waitFor(async () => /^Fill in App-level token/.test(await id(stack.page, 'channel-msg').textContent()), { what: 'the refusal' });
    assert.equal(saves.length, 0);
    await id(stack.page, 'channel-field-app_token').fill('xapp-123');
    await id(stack.page, 'channel-connect').click();
    await waitFor(() => saves.length === 1, { what: 'the save' });
    assert.equal(saves[0].account_id, 'my-bot');
    assert.deepEqual(saves[0].values, { app_token: 'xapp-123', bot_token: 'xoxb-123' });
    assert.equal(saves[0].retention_days, 30);
    const slack = async () => (await stack.serve.request('GET', '/engine/api/channels')).json.channels.find((c) => c.id === 'slack');
    await waitFor(async () => (await slack()).accounts.some((a) => a.account_id === 'my-bot'), { what: 'the saved account' });
    const creds = Object.fromEntries((await slack()).accounts.find((a) => a.account_id === 'my-bot').credentials.map((c) => [c.key, c.is_set]));
    assert.deepEqual(creds, { app_token: true, bot_token: true });
    // The account connected to the loopback fake with the typed tokens.
    await waitFor(async () => (await chatApps.events()).some((e) => e.type === 'http' && e.path === '/api/auth.test'
      && JSON.stringify(e.headers).includes('xoxb-123')), { what: 'the account at the fake Slack' });
    await stack.page.locator('[data-testid="channel-account"] h4', { hasText: 'my-bot' }).waitFor();
  });

  it('a Signal device link that comes up after the account reads "running" shows its QR code', async () => {
    const { page } = stack;
    const phone = (list) => list?.channels?.find((c) => c.id === 'signal')?.accounts?.find((a) => a.account_id === 'phone');
    await page.locator('.side-item', { hasText: 'Signal' }).click();
    await id(page, 'channel-name').fill('Phone');
    await id(page, 'channel-field-account').fill('+15550001');
    const saved = page.waitForResponse((r) => new URL(r.url()).pathname === '/engine/api/channels/save');
    await id(page, 'channel-connect').click();
    await saved;
    // The account reads "running" while its adapter prepares the link; the page has read that
    // state at least once after its first read following the save.
    let listings = 0;
    await page.waitForResponse(async (r) => {
      if (new URL(r.url()).pathname !== '/engine/api/channels' || r.request().method() !== 'GET') return false;
      return ++listings >= 2 && phone(await r.json().catch(() => null))?.status === 'running';
    });
    await waitFor(() => control.askedFor('startLink'), { what: 'signal-cli to be asked for a link' });
    control.askedFor('startLink').sock.write(JSON.stringify({ out: JSON.stringify({ jsonrpc: '2.0',
      result: { deviceLinkUri: 'sgnl://linkdevice?uuid=fake-link&pub_key=AAAA' }, id: 'startLink' }) }) + '\n');
    const qr = page.locator('[data-testid="channel-qr"] img');
    // A QR that did not come up fails with the account's state at the engine.
    await qr.waitFor({ timeout: 30000 }).catch(async (e) => {
      const acc = phone((await stack.serve.request('GET', '/engine/api/channels')).json);
      throw new Error(e.message + '\nthe engine lists the account as: ' + JSON.stringify({ ...acc, link_qr: acc?.link_qr && '…' }));
    });
    await expectAttribute(qr, 'src', /^data:image\/png;base64,/);
    await waitFor(() => qr.evaluate((el) => el.complete && el.naturalWidth === 320), { what: 'the QR image to decode' });
    const acc = (await stack.serve.request('GET', '/engine/api/channels')).json.channels.find((c) => c.id === 'signal').accounts.find((a) => a.account_id === 'phone');
    assert.equal(acc.status, 'linking');
    await expectAttribute(qr, 'src', acc.link_qr);

  });

  it('shows no QR for a link image that is not an inline image', async () => {
    // A routed answer: the engine only ever sends a data URI, so the refusal is checked here.
    const unroute = await routed(stack.page, 'device link image not inline', '**/engine/api/channels', async (r) => {
      const res = await r.fetch();
      const body = await res.json();
      for (const c of body.channels) for (const a of c.accounts) if (a.link_qr) a.link_qr = 'https://127.0.0.1:9/qr.png';
      await r.fulfill({ response: res, json: body });
    });
    try {
      await stack.page.locator('.side-item', { hasText: 'Slack' }).click();
      await stack.page.locator('.side-item', { hasText: 'Signal' }).click();
      await stack.page.locator('[data-testid="channel-account"] h4', { hasText: 'phone' }).waitFor();
      await waitFor(async () => (await stack.page.locator('[data-testid="channel-qr"]').count()) === 0, { what: 'the QR to go' });
    } finally {
      await unroute();
    }
  });

  it('makes no requests once left', async () => {
    await stack.page.click('[data-testid="nav-chat"]');
    const left = reads;
    await new Promise((r) => setTimeout(r, 5500));
    assert.ok(reads <= left + 1, `requests after leaving: ${reads - left}`);
  });
});

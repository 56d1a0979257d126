// The chat apps a view test saves an account for, kept on the machine: the fake Discord and Slack
// of tests/fakes on a loopback port, and every account the page saves pointed at it.
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { routed } from './routed.mjs';

const FAKE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'fakes', 'fake_chat_apps.py');
// The chat apps the fake speaks; a save for any other app that dials a host fails the test.
const FAKED = new Set(['slack', 'discord']);
const LOCAL = new Set(['signal']);

export class FakeChatApps {
  static async start() {
    const f = new FakeChatApps();
    f.proc = spawn('python3', [FAKE, '--port', '0', '--exit-on-stdin-eof'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const rl = readline.createInterface({ input: f.proc.stdout });
    const port = await new Promise((resolve, reject) => {
      rl.once('line', resolve);
      f.proc.once('exit', (c) => reject(new Error('fake chat apps exited: ' + c)));
    });
    rl.close();
    f.url = `http://127.0.0.1:${port.trim()}`;
    return f;
  }

  async events() {
    return (await fetch(this.url + '/_events')).json();
  }

  async stop() {
    if (this.proc.exitCode !== null) return;
    const done = new Promise((r) => this.proc.once('exit', r));
    this.proc.stdin.end();
    await done;
  }
}

// Every account save of the page (or context) names the fake as the app's address, so the engine
// connects to it and never to the app's real host. The page's own request is left as it was
// typed; only its way to the engine carries the address.
export function savesAtFake(target, fake) {
  return routed(target, 'chat apps at a loopback fake', '**/engine/api/channels/save', (route) => {
    const body = route.request().postDataJSON();
    if (LOCAL.has(body.channel)) return route.continue();
    if (!FAKED.has(body.channel)) throw new Error(`no loopback fake for ${body.channel}: the engine would dial its host`);
    body.values = { ...(body.values || {}), api_base: fake.url };
    return route.continue({ postData: JSON.stringify(body) });
  });
}

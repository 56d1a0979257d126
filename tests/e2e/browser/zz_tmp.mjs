import { FakeModel, Serve, waitFor } from './lib/harness.mjs';
const fake = await FakeModel.start();
const serve = await Serve.start({ fake });
try {
  const s = await serve.request('POST', '/engine/api/sessions/new', { body: { title: '' } });
  const sid = s.json.id;
  const fd = new FormData();
  fd.append('file', new Blob(['line one\n']), 'notes.txt'); fd.append('session_id', sid);
  const up = await (await fetch(serve.url + '/engine/api/attachments', { method: 'POST', body: fd, headers: { Authorization: 'Bearer zelvo_' + 'ab'.repeat(24) } })).json();
  console.log(JSON.stringify(up).slice(0, 200));
  const r = await serve.request('POST', '/engine/api/chat', { body: { message: 'summarise', session_id: sid, attachment_ids: [up.attachment.id] } });
  console.log(r.text);
  await new Promise((res) => setTimeout(res, 1500));
  const m = await serve.request('GET', `/engine/api/sessions/messages?id=${sid}&limit=50&defer_results=1`);
  console.log(JSON.stringify(m.json.activity_runs.map(a => ({u: a.user_message_id, ev: a.events.map(e => e.type + ':' + JSON.stringify(e.payload).slice(0,80))})), null, 1));
  console.log(JSON.stringify(m.json.messages.map(x => [x.id, x.role, x.content.slice(0, 30)])));
} finally { await serve.stop(); await fake.stop(); }

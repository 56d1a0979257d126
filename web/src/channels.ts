// Channels: a page per chat app with its accounts, credentials, pairing requests and groups.
import { html, render, nothing } from "lit-html";
import { engine, enginePost, errText } from "./api";
import type { View } from "./view";
import { box, field } from "./viewparts";

const REFRESH_EVERY = 5000;
const LINK_EVERY = 2000;
const LINK_POLLS = 90;

// A new account's id: the typed name in lower case, other runs made "-", none at either end.
export function accountSlug(name: string): string {
  return name.toLowerCase().replace(/[^a-z0-9-]+/g, "-").replace(/^-+|-+$/g, "");
}

const appId = (c: any) => String(c?.id || c?.channel || c?.name || "");
// The engine lists each credential as {key, label, secret, required, is_set}; values never come back.
const fieldsOf = (c: any): any[] => (Array.isArray(c?.credentials) ? c.credentials : []);
const listOf = (got: any, key: string): any[] => (Array.isArray(got) ? got : Array.isArray(got?.[key]) ? got[key] : []);

// A device link's QR code, drawn only from an inline image the engine made; anything else is
// not shown, so a stored address can never make the page load something.
const QR_IMAGE = /^data:image\/(png|gif|jpeg|webp);base64,[A-Za-z0-9+/]+=*$/;
const linkQR = (a: any) => {
  const src = String(a?.link_qr || "");
  return QR_IMAGE.test(src)
    ? html`<figure class="qr" data-testid="channel-qr"><img alt="Device link QR code" src=${src} />
        <figcaption class="muted">Scan it in Signal → Settings → Linked devices → Link new device.</figcaption></figure>`
    : nothing;
};

export function channelsView(): View {
  const v = box("view-channels");
  let gone = false;
  let apps: any[] = [];
  let app = "";
  let pairing: any[] = [];
  let groups: any[] = [];
  let err = "";
  let msg = "";
  let refreshTimer = 0;
  let linkTimer = 0;
  let lastSeen = "";

  const current = () => apps.find((a) => appId(a) === app);
  const waiting = (id: string) => pairing.filter((p) => p.channel === id && p.state === "pending").length;

  const draw = () => {
    if (gone) return;
    render(html`<h4>Connections</h4>
      <button class="side-item ${app ? "" : "on"}" @click=${() => pick("")}>← All connections</button>
      ${apps.map((a) => html`<button class="side-item ${appId(a) === app ? "on" : ""}" @click=${() => pick(appId(a))}>
        ${a.label || appId(a)}${waiting(appId(a)) ? html` <span class="badge">${waiting(appId(a))}</span>` : nothing}</button>`)}`, v.side);
    render(html`<h2>${app ? current()?.label || app : "Channels"}</h2>
      ${err ? html`<p class="err" data-testid="channels-error">${err}</p>` : nothing}
      ${app ? appPage() : html`<ul>${apps.map((a) => html`<li>${a.label || appId(a)} · ${listOf(a, "accounts").length} accounts</li>`)}</ul>`}`, v.el);
  };

  const appPage = () => {
    const c = current();
    return html`${listOf(c, "accounts").map((a) => html`<div class="card" data-testid="channel-account"><h4>${a.account_id || a.id}</h4>
        <p class="muted">${a.status || ""}${a.enabled === false ? " · disabled" : ""}</p>
        ${a.error ? html`<p class="err">${a.error}</p>` : nothing}
        ${linkQR(a)}
        <button @click=${() => save(String(a.account_id || a.id), false, {})}>Disconnect</button>
        <button @click=${() => remove(String(a.account_id || a.id))}>Remove</button></div>`)}
      <div class="card"><h4>New connection</h4>
        <input data-testid="channel-name" placeholder="name" />
        ${fieldsOf(c).map((f) => html`<label>${f.label || f.key} <input data-testid="channel-field-${f.key}" type=${f.secret ? "password" : "text"}
          placeholder=${f.is_set ? "(set — leave empty to keep)" : f.required ? "required" : ""} /></label>`)}
        <button data-testid="channel-connect" @click=${connect}>Connect</button>
        <span class="muted" data-testid="channel-msg">${msg}</span></div>
      <div class="card"><h4>Pairing</h4>
        <ul>${pairing.filter((p) => p.channel === app).map((p) => html`<li data-testid="channel-pairing">${p.user_name || p.user_id} · ${p.account_id} · ${p.state}
          ${p.state === "approved"
            ? html`<button @click=${() => act("/api/channels/pairing/revoke", { channel: app, account_id: p.account_id, user_id: p.user_id })}>Revoke</button>`
            : nothing}</li>`)}</ul>
        <input data-testid="channel-pair-code" placeholder="pairing code" />
        <button @click=${() => act("/api/channels/pairing/approve", { channel: app, code: field(v.el, "channel-pair-code").trim() })}>Approve</button></div>
      <div class="card"><h4>Groups</h4>
        <ul>${groups.map((g) => html`<li>${g.title || g.chat_id}${g.allowed ? " · allowed" : ""}
          <button @click=${() => act("/api/channels/groups/allow", { channel: app, account_id: g.account_id, chat_id: g.chat_id, allowed: !g.allowed })}>${g.allowed ? "Disallow" : "Allow"}</button>
          <button @click=${() => act("/api/channels/groups/forget", { channel: app, account_id: g.account_id, chat_id: g.chat_id })}>Forget</button></li>`)}</ul></div>`;
  };

  const load = async () => {
    try {
      apps = listOf(await engine("/api/channels"), "channels");
      err = "";
    } catch (e) {
      err = errText(e);
    }
    draw();
  };
  // The pairing requests and groups again; redrawn only when they changed and no code is being typed.
  const refresh = async () => {
    try {
      const [p, g]: any[] = await Promise.all([
        engine("/api/channels/pairing"),
        app ? engine(`/api/channels/groups?channel=${encodeURIComponent(app)}`) : Promise.resolve([]),
      ]);
      if (gone) return;
      const seen = JSON.stringify([p, g]);
      const typing = document.activeElement?.getAttribute("data-testid") === "channel-pair-code";
      if (seen !== lastSeen && !typing) {
        lastSeen = seen;
        // Pending, expired and approved senders arrive as three lists; one list with their state is drawn.
        pairing = ["pending", "approved", "expired"].flatMap((k) => listOf(p, k));
        groups = listOf(g, "groups");
        draw();
      }
    } catch {
      /* the next refresh tries again */
    }
    if (!gone) refreshTimer = window.setTimeout(refresh, REFRESH_EVERY);
  };
  const pick = (id: string) => {
    app = id;
    msg = "";
    lastSeen = "";
    draw();
  };
  const act = async (path: string, body: unknown) => {
    try {
      await enginePost(path, body);
      msg = "";
    } catch (e) {
      msg = errText(e);
    }
    lastSeen = "";
    await load();
  };
  const remove = (account: string) => act("/api/channels/remove", { channel: app, account_id: account });

  // Follows an account that is starting or linking until it settles, for a bounded number of polls.
  const followLink = (account: string, left = LINK_POLLS) => {
    window.clearTimeout(linkTimer);
    if (gone || left <= 0) return;
    linkTimer = window.setTimeout(async () => {
      await load();
      const a = listOf(current(), "accounts").find((x) => (x.account_id || x.id) === account);
      if (/starting|linking/.test(String(a?.status || ""))) followLink(account, left - 1);
    }, LINK_EVERY);
  };
  const save = async (account: string, enabled: boolean, values: Record<string, string>) => {
    try {
      // A save replaces the account's options, so the stored ones go back with it.
      const c = current();
      const acc = listOf(c, "accounts").find((x) => x.account_id === account);
      const opts = account === c?.account_id ? c : {};
      await enginePost("/api/channels/save", {
        channel: app, account_id: account, enabled, values, observe: !!acc?.observe, retention_days: acc?.retention_days ?? 30,
        mode: String(opts.mode || ""), assistant_trigger: String(opts.assistant_trigger || ""),
        history_limit: Number(opts.history_limit) || 0, dm_history_limit: Number(opts.dm_history_limit) || 0,
        history_window: String(opts.history_window || ""), default_tools: String(opts.default_tools || ""),
        default_think: String(opts.default_think || ""), default_delegate: String(opts.default_delegate || ""),
      });
      msg = "";
      followLink(account);
    } catch (e) {
      msg = errText(e).trim() || "Save failed";
    }
    await load();
  };
  const connect = () => {
    const account = accountSlug(field(v.el, "channel-name"));
    if (!account) {
      msg = "Give this connection a name first.";
      return draw();
    }
    // Only what was typed is sent; an empty field keeps whatever is stored.
    const values: Record<string, string> = {};
    for (const f of fieldsOf(current())) {
      const typed = field(v.el, `channel-field-${f.key}`);
      if (typed) values[f.key] = typed;
    }
    void save(account, true, values);
  };

  void load();
  void refresh();
  v.dispose = () => {
    gone = true;
    window.clearTimeout(refreshTimer);
    window.clearTimeout(linkTimer);
  };
  return v;
}

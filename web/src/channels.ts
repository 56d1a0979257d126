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
const accId = (a: any) => String(a?.account_id || a?.id || "");
// The listing always adds a "default" account to fill in; an account counts once it is on or
// holds a credential.
const inUse = (a: any) => a?.enabled === true || fieldsOf(a).some((f) => f.is_set);
const usedAccounts = (c: any) => listOf(c, "accounts").filter(inUse);
const countLine = (c: any) => {
  const n = usedAccounts(c).length;
  return n ? `${n} account${n === 1 ? "" : "s"}` : "not connected";
};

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
      ${app ? appPage() : html`<ul class="channel-list">${apps.map((a) => html`<li data-testid="channel-app"><b>${a.label || appId(a)}</b> · <span data-testid="channel-count">${countLine(a)}</span>
        ${a.blurb ? html`<br /><span class="muted">${a.blurb}</span>` : nothing}</li>`)}</ul>`}`, v.el);
  };

  const setupSteps = (c: any) => {
    const steps: any[] = Array.isArray(c?.setup) ? c.setup : [];
    const ready = c?.readiness;
    return html`${c?.blurb ? html`<p class="muted" data-testid="channel-blurb">${c.blurb}</p>` : nothing}
      ${ready && ready.ready === false ? html`<p class="warn" data-testid="channel-readiness">${ready.detail || "Not ready on this computer."}${ready.fix ? " " + ready.fix : ""}</p>` : nothing}
      ${steps.length
        ? html`<div class="card" data-testid="channel-setup"><h4>Setup</h4><ol>${steps.map((st) => html`<li data-testid="channel-setup-step"><b>${st.title}</b>
            ${st.detail ? html`<br /><span>${st.detail}</span>` : nothing}
            ${st.link && /^https:\/\//.test(String(st.link)) ? html`<br /><a href=${st.link} target="_blank" rel="noopener noreferrer">${st.link}</a>` : nothing}
            ${st.copy ? html`<pre>${st.copy}</pre>` : nothing}</li>`)}</ol>
            ${c.docs_url && /^https:\/\//.test(String(c.docs_url)) ? html`<a href=${c.docs_url} target="_blank" rel="noopener noreferrer">Documentation</a>` : nothing}</div>`
        : nothing}`;
  };
  // The credential fields of an account (prefix "" for the new one), each telling whether a value is stored.
  const credFields = (c: any, a: any, prefix: string) => fieldsOf(a || c).map((f) => html`<label>${f.label || f.key}${f.required ? " *" : ""}
      <input data-testid="channel-field-${prefix}${f.key}" type=${f.secret ? "password" : "text"} autocomplete="off"
        placeholder=${f.is_set ? "(set — leave empty to keep)" : f.required ? "required" : "optional"} />
      ${f.help ? html`<span class="muted">${f.help}</span>` : nothing}</label>`);
  const accountCard = (c: any, a: any) => {
    const id = accId(a);
    const on = a.enabled === true;
    const linking = !!a.link_qr || /link/.test(String(a.status || ""));
    return html`<div class="card" data-testid="channel-account" data-account=${id}><h4>${id}</h4>
        <p class="muted" data-testid="channel-account-status">${String(a.status || "").replace(/_/g, " ")}${on ? "" : " · off"}${a.configured === false ? " · a required field is empty" : ""}</p>
        ${a.error ? html`<p class="err">${a.error}</p>` : nothing}
        ${linkQR(a)}
        ${credFields(c, a, id + "-")}
        <button data-testid="channel-account-save" @click=${() => saveAccount(a)}>${on ? "Save & reconnect" : "Connect"}</button>
        ${linking ? html`<button data-testid="channel-account-regenerate" @click=${() => save(id, true, {})}>Regenerate code</button>` : nothing}
        ${on ? html`<button @click=${() => save(id, false, {})}>Disconnect</button>` : nothing}
        <button @click=${() => remove(id)}>Remove</button></div>`;
  };
  const appPage = () => {
    const c = current();
    return html`${setupSteps(c)}
      ${usedAccounts(c).map((a) => accountCard(c, a))}
      <div class="card"><h4>New connection</h4>
        <label>Name <input data-testid="channel-name" placeholder="e.g. My Bot" /></label>
        ${credFields(c, null, "")}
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
        <label>Chat id <input data-testid="channel-group-id" placeholder="a group's chat id" /></label>
        ${usedAccounts(current()).length > 1
          ? html`<select data-testid="channel-group-account">${usedAccounts(current()).map((a) => html`<option value=${accId(a)}>${accId(a)}</option>`)}</select>`
          : nothing}
        <button data-testid="channel-group-allow" @click=${allowById}>Allow by id</button>
        <ul>${groups.map((g) => html`<li data-testid="channel-group">${g.title || g.chat_id}${g.allowed ? " · allowed" : ""}
          <button data-testid="channel-group-toggle" @click=${() => act("/api/channels/groups/allow", { channel: app, account_id: g.account_id, chat_id: g.chat_id, allowed: !g.allowed })}>${g.allowed ? "Disallow" : "Allow"}</button>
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
  // The pairing requests, groups and accounts' states again; redrawn only when they changed and no
  // code is being typed. The states are read too because an account reports "running" before its
  // adapter has begun: a Signal device link can come up after the poll that follows a save has stopped.
  const refresh = async () => {
    try {
      // Groups are kept per account: each account in use is asked (the default one when none is).
      const accounts = app ? usedAccounts(current()).map(accId) : [];
      if (app && !accounts.length) accounts.push("default");
      const [p, list, ...gs]: any[] = await Promise.all([
        engine("/api/channels/pairing"),
        engine("/api/channels"),
        ...accounts.map((a) => engine(`/api/channels/groups?channel=${encodeURIComponent(app)}&account_id=${encodeURIComponent(a)}`)),
      ]);
      const g = gs.flatMap((x) => listOf(x, "groups"));
      if (gone) return;
      const seen = JSON.stringify([p, g, list]);
      const typing = document.activeElement?.getAttribute("data-testid") === "channel-pair-code";
      if (seen !== lastSeen && !typing) {
        lastSeen = seen;
        // Pending, expired and approved senders arrive as three lists; one list with their state is drawn.
        pairing = ["pending", "approved", "expired"].flatMap((k) => listOf(p, k));
        groups = listOf(g, "groups");
        apps = listOf(list, "channels");
        err = "";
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
    window.clearTimeout(refreshTimer);
    void refresh();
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
  // Only what was typed is sent; an empty field keeps whatever is stored. A required field with
  // nothing stored and nothing typed stops the save: the account could never start.
  const typedValues = (fields: any[], prefix: string): { values: Record<string, string>; missing: string[] } => {
    const values: Record<string, string> = {};
    const missing: string[] = [];
    for (const f of fields) {
      const typed = field(v.el, `channel-field-${prefix}${f.key}`).trim();
      if (typed) values[f.key] = typed;
      else if (f.required && !f.is_set) missing.push(String(f.label || f.key));
    }
    return { values, missing };
  };
  const connect = () => {
    const account = accountSlug(field(v.el, "channel-name"));
    if (!account) {
      msg = "Give this connection a name first.";
      return draw();
    }
    const existing = listOf(current(), "accounts").find((a) => accId(a) === account);
    const { values, missing } = typedValues(fieldsOf(existing || current()), "");
    if (missing.length) {
      msg = `Fill in ${missing.join(", ")} first.`;
      return draw();
    }
    void save(account, true, values);
  };
  const saveAccount = (a: any) => {
    const id = accId(a);
    const { values, missing } = typedValues(fieldsOf(a), id + "-");
    if (missing.length) {
      msg = `Fill in ${missing.join(", ")} for ${id} first.`;
      return draw();
    }
    void save(id, true, values);
  };
  const allowById = () => {
    const chat = field(v.el, "channel-group-id").trim();
    if (!chat) {
      msg = "Type the group's chat id first.";
      return draw();
    }
    const used = usedAccounts(current());
    const account = used.length > 1 ? field(v.el, "channel-group-account") : used.length ? accId(used[0]) : "default";
    void act("/api/channels/groups/allow", { channel: app, account_id: account, chat_id: chat, allowed: true });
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

// A chat app's page: its setup steps, its accounts with their credentials, a new connection,
// pairing requests and groups.
import { html, nothing } from "lit-html";
import { field } from "../viewparts";
import type { ChannelActions } from "./actions";
import { accId, fieldsOf, linkQR, usedAccounts, type Account, type ChannelsCtx, type ChatApp } from "./state";

export function appPage(x: ChannelsCtx & ChannelActions) {
  const { st } = x;
  const setupSteps = (c: ChatApp | undefined) => {
    const steps = c?.setup ?? [];
    const ready = c?.readiness;
    return html`${c?.blurb ? html`<p class="muted" data-testid="channel-blurb">${c.blurb}</p>` : nothing}
      ${ready && ready.ready === false ? html`<p class="warn" data-testid="channel-readiness">${ready.detail || "Not ready on this computer."}${ready.fix ? " " + ready.fix : ""}</p>` : nothing}
      ${steps.length
        ? html`<div class="card" data-testid="channel-setup"><h4>Setup</h4><ol>${steps.map((step) => html`<li data-testid="channel-setup-step"><b>${step.title}</b>
            ${step.detail ? html`<br /><span>${step.detail}</span>` : nothing}
            ${step.link && /^https:\/\//.test(String(step.link)) ? html`<br /><a href=${step.link} target="_blank" rel="noopener noreferrer">${step.link}</a>` : nothing}
            ${step.copy ? html`<pre>${step.copy}</pre>` : nothing}</li>`)}</ol>
            ${c?.docs_url && /^https:\/\//.test(String(c.docs_url)) ? html`<a href=${c.docs_url} target="_blank" rel="noopener noreferrer">Documentation</a>` : nothing}</div>`
        : nothing}`;
  };
  // The credential fields of an account (prefix "" for the new one), each telling whether a value is stored.
  const credFields = (c: ChatApp | undefined, a: Account | null, prefix: string) => fieldsOf(a || c).map((f) => html`<label>${f.label || f.key}${f.required ? " *" : ""}
      <input data-testid="channel-field-${prefix}${f.key}" type=${f.secret ? "password" : "text"} autocomplete="off"
        placeholder=${f.is_set ? "(set — leave empty to keep)" : f.required ? "required" : "optional"} />
      ${f.help ? html`<span class="muted">${f.help}</span>` : nothing}</label>`);
  const accountCard = (c: ChatApp | undefined, a: Account) => {
    const id = accId(a);
    const on = a.enabled === true;
    const linking = !!a.link_qr || /link/.test(String(a.status || ""));
    return html`<div class="card" data-testid="channel-account" data-account=${id}><h4>${id}</h4>
        <p class="muted" data-testid="channel-account-status">${String(a.status || "").replace(/_/g, " ")}${on ? "" : " · off"}${a.configured === false ? " · a required field is empty" : ""}</p>
        ${a.error ? html`<p class="err">${a.error}</p>` : nothing}
        ${linkQR(a)}
        ${credFields(c, a, id + "-")}
        <button data-testid="channel-account-save" @click=${() => x.saveAccount(a)}>${on ? "Save & reconnect" : "Connect"}</button>
        ${linking ? html`<button data-testid="channel-account-regenerate" @click=${() => x.save(id, true, {})}>Regenerate code</button>` : nothing}
        ${on ? html`<button @click=${() => x.save(id, false, {})}>Disconnect</button>` : nothing}
        <button @click=${() => x.remove(id)}>Remove</button></div>`;
  };
  {
    const c = x.current();
    return html`${setupSteps(c)}
      ${usedAccounts(c).map((a) => accountCard(c, a))}
      <div class="card"><h4>New connection</h4>
        <label>Name <input data-testid="channel-name" placeholder="e.g. My Bot" /></label>
        ${credFields(c, null, "")}
        <button data-testid="channel-connect" @click=${x.connect}>Connect</button>
        <span class="muted" data-testid="channel-msg">${st.msg}</span></div>
      <div class="card"><h4>Pairing</h4>
        <ul>${st.pairing.filter((p) => p.channel === st.app).map((p) => html`<li data-testid="channel-pairing">${p.user_name || p.user_id} · ${p.account_id} · ${p.state}
          ${p.state === "approved"
            ? html`<button @click=${() => x.act("/api/channels/pairing/revoke", { channel: st.app, account_id: p.account_id, user_id: p.user_id })}>Revoke</button>`
            : nothing}</li>`)}</ul>
        <input data-testid="channel-pair-code" placeholder="pairing code" />
        <button @click=${() => x.act("/api/channels/pairing/approve", { channel: st.app, code: field(x.v.el, "channel-pair-code").trim() })}>Approve</button></div>
      <div class="card"><h4>Groups</h4>
        <label>Chat id <input data-testid="channel-group-id" placeholder="a group's chat id" /></label>
        ${usedAccounts(x.current()).length > 1
          ? html`<select data-testid="channel-group-account">${usedAccounts(x.current()).map((a) => html`<option value=${accId(a)}>${accId(a)}</option>`)}</select>`
          : nothing}
        <button data-testid="channel-group-allow" @click=${x.allowById}>Allow by id</button>
        <ul>${st.groups.map((g) => html`<li data-testid="channel-group">${g.title || g.chat_id}${g.allowed ? " · allowed" : ""}
          <button data-testid="channel-group-toggle" @click=${() => x.act("/api/channels/groups/allow", { channel: st.app, account_id: g.account_id, chat_id: g.chat_id, allowed: !g.allowed })}>${g.allowed ? "Disallow" : "Allow"}</button>
          <button @click=${() => x.act("/api/channels/groups/forget", { channel: st.app, account_id: g.account_id, chat_id: g.chat_id })}>Forget</button></li>`)}</ul></div>`;
  };

}

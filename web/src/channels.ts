// Channels: a page per chat app with its accounts, credentials, pairing requests and groups; the
// page and its actions live in channels/, over one state object.
import { html, render, nothing } from "lit-html";
import { channelActions, type ChannelActions } from "./channels/actions";
import { appPage } from "./channels/page";
import { appId, countLine, type ChannelsCtx, type ChannelsState } from "./channels/state";
import type { View } from "./view";
import { box } from "./viewparts";
import { addSheet } from "./sheet";
import rules from "./channels.css?inline";

export { accountSlug } from "./channels/state";

addSheet(rules);

// Fills the view's box, made before this module loaded.
export function channelsView(v: View = box("view-channels")): View {
  const st: ChannelsState = {
    gone: false, apps: [], app: "", pairing: [], groups: [], err: "", msg: "", refreshTimer: 0, linkTimer: 0, lastSeen: "",
  };

  const current = () => st.apps.find((a) => appId(a) === st.app);
  const waiting = (id: string) => st.pairing.filter((p) => p.channel === id && p.state === "pending").length;

  const draw = () => {
    if (st.gone) return;
    render(html`<h4>Connections</h4>
      <button class="side-item ${st.app ? "" : "on"}" @click=${() => pick("")}>← All connections</button>
      ${st.apps.map((a) => html`<button class="side-item ${appId(a) === st.app ? "on" : ""}" @click=${() => pick(appId(a))}>
        ${a.label || appId(a)}${waiting(appId(a)) ? html` <span class="badge">${waiting(appId(a))}</span>` : nothing}</button>`)}`, v.side);
    render(html`<h2>${st.app ? current()?.label || st.app : "Channels"}</h2>
      ${st.err ? html`<p class="err" data-testid="channels-error">${st.err}</p>` : nothing}
      ${st.app ? appPage(x) : html`<ul class="channel-list">${st.apps.map((a) => html`<li data-testid="channel-app"><b>${a.label || appId(a)}</b> · <span data-testid="channel-count">${countLine(a)}</span>
        ${a.blurb ? html`<br /><span class="muted">${a.blurb}</span>` : nothing}</li>`)}</ul>`}`, v.el);
  };

  const x = { v, st, draw: () => draw(), current } as ChannelsCtx & ChannelActions;
  Object.assign(x, channelActions(x));
  const pick = (id: string) => {
    st.app = id;
    st.msg = "";
    st.lastSeen = "";
    draw();
  };

  void x.load();
  void x.refresh();
  v.dispose = () => {
    st.gone = true;
    window.clearTimeout(st.refreshTimer);
    window.clearTimeout(st.linkTimer);
  };
  return v;
}

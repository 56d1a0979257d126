// What the Channels view asks the engine: the apps, the pairing requests and groups (refreshed
// while the view is open), and the saves, removals, approvals and group changes.
import { engine, enginePost, errText } from "../api";
import { field } from "../viewparts";
import type { Answer } from "../routes";
import { LINK_EVERY, LINK_POLLS, REFRESH_EVERY, accId, accountSlug, fieldsOf, usedAccounts, type Account, type ChannelsCtx, type ChatApp, type Credential } from "./state";

export interface ChannelActions {
  load(): Promise<void>;
  refresh(): Promise<void>;
  act(path: string, body: unknown): Promise<void>;
  remove(account: string): Promise<void>;
  save(account: string, enabled: boolean, values: Record<string, string>): Promise<void>;
  connect(): void;
  saveAccount(a: Account): void;
  allowById(): void;
}

export function channelActions(x: ChannelsCtx): ChannelActions {
  const { st } = x;
  const load = async () => {
    try {
      st.apps = (await engine<Answer<"/engine/api/channels">>("/api/channels"))?.channels ?? [];
      st.err = "";
    } catch (e) {
      st.err = errText(e);
    }
    x.draw();
  };
  // The pairing requests, groups and accounts' states again; redrawn only when they changed and no
  // code is being typed. The states are read too because an account reports "running" before its
  // adapter has begun: a Signal device link can come up after the poll that follows a save has stopped.
  const refresh = async () => {
    try {
      // Groups are kept per account: each account in use is asked (the default one when none is).
      const accounts = st.app ? usedAccounts(x.current()).map(accId) : [];
      if (st.app && !accounts.length) accounts.push("default");
      const [p, list, gs] = await Promise.all([
        engine<Answer<"/engine/api/channels/pairing">>("/api/channels/pairing"),
        engine<Answer<"/engine/api/channels">>("/api/channels"),
        Promise.all(accounts.map((a) => engine<Answer<"/engine/api/channels/groups">>(`/api/channels/groups?channel=${encodeURIComponent(st.app)}&account_id=${encodeURIComponent(a)}`))),
      ]);
      const g = gs.flatMap((x) => x?.groups ?? []);
      if (st.gone) return;
      const seen = JSON.stringify([p, g, list]);
      const typing = document.activeElement?.getAttribute("data-testid") === "channel-pair-code";
      if (seen !== st.lastSeen && !typing) {
        st.lastSeen = seen;
        // Pending, expired and approved senders arrive as three lists; one list with their state is drawn.
        st.pairing = (["pending", "approved", "expired"] as const).flatMap((k) => p?.[k] ?? []);
        st.groups = g;
        st.apps = list?.channels ?? [];
        st.err = "";
        x.draw();
      }
    } catch {
      /* the next refresh tries again */
    }
    if (!st.gone) st.refreshTimer = window.setTimeout(refresh, REFRESH_EVERY);
  };
  const act = async (path: string, body: unknown) => {
    try {
      await enginePost(path, body);
      st.msg = "";
    } catch (e) {
      st.msg = errText(e);
    }
    st.lastSeen = "";
    await load();
    window.clearTimeout(st.refreshTimer);
    void refresh();
  };
  const remove = (account: string) => act("/api/channels/remove", { channel: st.app, account_id: account });

  // Follows an account that is starting or linking until it settles, for a bounded number of polls.
  const followLink = (account: string, left = LINK_POLLS) => {
    window.clearTimeout(st.linkTimer);
    if (st.gone || left <= 0) return;
    st.linkTimer = window.setTimeout(async () => {
      await load();
      const a = (x.current()?.accounts ?? []).find((x) => (x.account_id || x.id) === account);
      if (/starting|linking/.test(String(a?.status || ""))) followLink(account, left - 1);
    }, LINK_EVERY);
  };
  const save = async (account: string, enabled: boolean, values: Record<string, string>) => {
    try {
      // A save replaces the account's options, so the stored ones go back with it.
      const c = x.current();
      const acc = (c?.accounts ?? []).find((x) => x.account_id === account);
      const opts: Partial<ChatApp> = c && account === c.account_id ? c : {};
      await enginePost("/api/channels/save", {
        channel: st.app, account_id: account, enabled, values, observe: !!acc?.observe, retention_days: acc?.retention_days ?? 30,
        mode: String(opts.mode || ""), assistant_trigger: String(opts.assistant_trigger || ""),
        history_limit: Number(opts.history_limit) || 0, dm_history_limit: Number(opts.dm_history_limit) || 0,
        history_window: String(opts.history_window || ""), default_tools: String(opts.default_tools || ""),
        default_think: String(opts.default_think || ""), default_delegate: String(opts.default_delegate || ""),
      });
      st.msg = "";
      followLink(account);
    } catch (e) {
      st.msg = errText(e).trim() || "Save failed";
    }
    await load();
  };
  // Only what was typed is sent; an empty field keeps whatever is stored. A required field with
  // nothing stored and nothing typed stops the save: the account could never start.
  const typedValues = (fields: Credential[], prefix: string): { values: Record<string, string>; missing: string[] } => {
    const values: Record<string, string> = {};
    const missing: string[] = [];
    for (const f of fields) {
      const typed = field(x.v.el, `channel-field-${prefix}${f.key}`).trim();
      if (typed) values[f.key] = typed;
      else if (f.required && !f.is_set) missing.push(String(f.label || f.key));
    }
    return { values, missing };
  };
  const connect = () => {
    const account = accountSlug(field(x.v.el, "channel-name"));
    if (!account) {
      st.msg = "Give this connection a name first.";
      return x.draw();
    }
    const existing = (x.current()?.accounts ?? []).find((a) => accId(a) === account);
    const { values, missing } = typedValues(fieldsOf(existing || x.current()), "");
    if (missing.length) {
      st.msg = `Fill in ${missing.join(", ")} first.`;
      return x.draw();
    }
    void save(account, true, values);
  };
  const saveAccount = (a: Account) => {
    const id = accId(a);
    const { values, missing } = typedValues(fieldsOf(a), id + "-");
    if (missing.length) {
      st.msg = `Fill in ${missing.join(", ")} for ${id} first.`;
      return x.draw();
    }
    void save(id, true, values);
  };
  const allowById = () => {
    const chat = field(x.v.el, "channel-group-id").trim();
    if (!chat) {
      st.msg = "Type the group's chat id first.";
      return x.draw();
    }
    const used = usedAccounts(x.current());
    const account = used.length > 1 ? field(x.v.el, "channel-group-account") : used.length ? accId(used[0]) : "default";
    void act("/api/channels/groups/allow", { channel: st.app, account_id: account, chat_id: chat, allowed: true });
  };

  return { load, refresh, act, remove, save, connect, saveAccount, allowById };
}

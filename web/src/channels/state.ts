// The Channels view's one state object, what the engine lists of each chat app, and the context
// the page and its actions share.
import { html, nothing } from "lit-html";
import type { Answer } from "../routes";
import type { View } from "../view";

export type ChatApp = Answer<"/engine/api/channels">["channels"][number];
export type Account = NonNullable<ChatApp["accounts"]>[number];
export type Credential = NonNullable<ChatApp["credentials"]>[number];
export type Pairing = Answer<"/engine/api/channels/pairing">["pending"][number];
export type Group = Answer<"/engine/api/channels/groups">["groups"][number];

export const REFRESH_EVERY = 5000;
export const LINK_EVERY = 2000;
export const LINK_POLLS = 90;

// A new account's id: the typed name in lower case, other runs made "-", none at either end.
export function accountSlug(name: string): string {
  return name.toLowerCase().replace(/[^a-z0-9-]+/g, "-").replace(/^-+|-+$/g, "");
}

export const appId = (c: ChatApp) => String(c.id || "");
// The engine lists each credential as {key, label, secret, required, is_set}; values never come back.
export const fieldsOf = (c: { credentials?: Credential[] } | undefined): Credential[] => c?.credentials ?? [];
export const accId = (a: Account | undefined) => String(a?.account_id || a?.id || "");
// The listing always adds a "default" account to fill in; an account counts once it is on or
// holds a credential.
export const inUse = (a: Account) => a.enabled === true || fieldsOf(a).some((f) => f.is_set);
export const usedAccounts = (c: ChatApp | undefined) => (c?.accounts ?? []).filter(inUse);
export const countLine = (c: ChatApp) => {
  const n = usedAccounts(c).length;
  return n ? `${n} account${n === 1 ? "" : "s"}` : "not connected";
};

// A device link's QR code, drawn only from an inline image the engine made; anything else is
// not shown, so a stored address can never make the page load something.
export const QR_IMAGE = /^data:image\/(png|gif|jpeg|webp);base64,[A-Za-z0-9+/]+=*$/;
export const linkQR = (a: Account) => {
  const src = String(a?.link_qr || "");
  return QR_IMAGE.test(src)
    ? html`<figure class="qr" data-testid="channel-qr"><img alt="Device link QR code" src=${src} />
        <figcaption class="muted">Scan it in Signal → Settings → Linked devices → Link new device.</figcaption></figure>`
    : nothing;
};


export interface ChannelsState {
  gone: boolean;
  apps: ChatApp[];
  app: string;
  pairing: Pairing[];
  groups: Group[];
  err: string;
  msg: string;
  refreshTimer: number;
  linkTimer: number;
  lastSeen: string;
}

export interface ChannelsCtx {
  v: View;
  st: ChannelsState;
  draw(): void;
  // The chat app whose page is open.
  current(): ChatApp | undefined;
}

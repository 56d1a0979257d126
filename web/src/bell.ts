// The notification bell: unread count, the inbox panel, one item opened in full.
import { html, render, nothing } from "lit-html";
import { engine, enginePost, errText } from "./api";
import type { Answer, Changed } from "./routes";
import { EngineSocket, RULES } from "./socket";
import { bellIcon } from "./icons";
import { renderMarkdown } from "./markdown";

function ago(sec: number): string {
  if (!sec) return "";
  const d = Date.now() / 1000 - sec;
  if (d < 60) return "just now";
  if (d < 3600) return Math.floor(d / 60) + "m ago";
  if (d < 86400) return Math.floor(d / 3600) + "h ago";
  return new Date(sec * 1000).toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

type Notification = Answer<"/engine/api/notifications">["items"][number];

export function mountBell(host: HTMLElement, openAgent: (agent: string) => void, openChannels: () => void): void {
  let items: Notification[] = [];
  let unread = 0;
  let open = false;
  let err = "";
  let item: Notification | null = null;
  const panel = document.createElement("div");
  panel.className = "bell-panel card";
  panel.setAttribute("data-testid", "bell-panel");
  panel.hidden = true;
  document.body.appendChild(panel);

  const reload = async () => {
    try {
      // Closed, the bell needs only the unread count; the open panel lists everything.
      const r = await engine<Answer<"/engine/api/notifications">>(open ? "/api/notifications" : "/api/notifications?unread=1");
      const got = r.items || [];
      if (open) items = got;
      unread = typeof r.unread === "number" ? r.unread : got.filter((i) => !i.read).length;
      err = "";
    } catch (e) {
      err = errText(e);
    }
    draw();
  };
  const openItem = async (i: Notification) => {
    try {
      const r = await engine<Changed<"/engine/api/notifications/get">>("/api/notifications/get?id=" + encodeURIComponent(i.id));
      item = r.item || (r as Notification);
      await enginePost("/api/notifications/read", { id: i.id });
    } catch (e) {
      item = { ...i, body: errText(e), status: "error" };
    }
    draw();
    void reload();
  };
  const draw = () => {
    render(
      html`<button class="bell" data-testid="bell" title="Notifications" aria-label="Notifications" @click=${() => {
        open = !open;
        item = null;
        draw();
        if (open) void reload();
      }}>${bellIcon}${unread ? html`<span class="count" data-testid="bell-count">${unread > 99 ? "99+" : unread}</span>` : nothing}</button>`,
      host,
    );
    panel.hidden = !open;
    if (!open) return;
    render(
      html`<div class="row"><h4>Notifications</h4><span class="spacer"></span>
          <button @click=${async () => {
            try {
              await enginePost("/api/notifications/read-all", {});
            } catch (e) {
              err = errText(e);
            }
            void reload();
          }}>Mark all read</button></div>
        ${err ? html`<p class="err">${err}</p>` : nothing}
        ${item
          ? html`<div class="note-item">
              <button @click=${() => ((item = null), draw())}>←</button> <b>${item.title}</b>
              <div class="note-body md"></div>
              ${item.kind === "channel" || item.kind === "channels"
                ? html`<button @click=${() => ((open = false), draw(), openChannels())}>Open Channels</button>`
                : item.agent
                  ? html`<button @click=${() => ((open = false), draw(), openAgent(String(item?.agent)))}>Open chat with ${item.agent}</button>`
                  : nothing}
            </div>`
          : items.length
            ? items.map(
                (i) => html`<button class="note-row ${i.read ? "" : "unread"}" data-testid="bell-item" @click=${() => openItem(i)}>
                  <b>${i.title}</b> <span class="muted">${ago(Number(i.created_at))}</span>
                  <div class="muted small">${i.preview || ""}</div>
                </button>`,
              )
            : html`<p class="muted">Nothing yet.</p>`}`,
      panel,
    );
    const body = panel.querySelector<HTMLElement>(".note-body");
    if (body && item) {
      if (item.status === "error") {
        const pre = document.createElement("pre");
        pre.textContent = String(item.body || "");
        body.replaceChildren(pre);
      } else renderMarkdown(body, String(item.body || ""));
    }
  };
  // The panel closes as other pop-overs do: on Escape, and on a press anywhere but the panel
  // and the bell itself (the bell toggles it on its own).
  const close = () => {
    if (!open) return;
    open = false;
    item = null;
    draw();
  };
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || !open || e.defaultPrevented) return;
    e.preventDefault();
    close();
  });
  document.addEventListener("pointerdown", (e) => {
    const t = e.target as Node | null;
    if (t && !panel.contains(t) && !host.contains(t)) close();
  });
  draw();
  void reload();
  // The bell reads replayed frames too, and does not reconnect.
  let pendingReload = 0;
  new EngineSocket(RULES.bell, {
    event: () => {
      // A replayed history arrives in a burst: one reload for the lot.
      window.clearTimeout(pendingReload);
      pendingReload = window.setTimeout(() => void reload(), 250);
    },
  });
}

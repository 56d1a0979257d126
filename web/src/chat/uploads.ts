// Attachments: each file or pasted image uploads at once on its own; the tray shows each one
// uploading, ready or failed (with retry), and a send waits for the uploads under way.
import { html, render, nothing } from "lit-html";
import { webFetch } from "../api";
import type { ChatCtx, Upload, UploadsPart } from "./state";

export function mountUploads(ctx: ChatCtx): UploadsPart {
  const { st, el } = ctx;
  let key = 0;

  const draw = () => {
    render(
      html`${st.uploads.map(
        (u) => html`<span class="tray-item ${u.state}" data-testid="tray-item" data-state=${u.state}>
          ${u.name} · ${u.state}
          ${u.state === "failed" ? html`<button data-testid="tray-retry" @click=${() => start(u)}>retry</button>` : nothing}
          <button title="Remove" aria-label="Remove" @click=${() => {
            st.uploads = st.uploads.filter((x) => x !== u);
            draw();
          }}>×</button>
        </span>`,
      )}`,
      el.tray,
    );
  };

  const start = (u: Upload) => {
    u.state = "uploading";
    draw();
    u.done = (async () => {
      try {
        // A file attached while a session is being opened or made belongs to that session.
        await ctx.log.opened();
        if (!st.session) await ctx.log.newSession();
        const fd = new FormData();
        fd.append("file", u.file, u.name);
        fd.append("session_id", st.session);
        const res = await webFetch("/engine/api/attachments", { method: "POST", body: fd });
        if (!res.ok) throw new Error("HTTP " + res.status);
        const j = await res.json();
        const id = j?.attachment?.id;
        if (typeof id !== "string" || !id) throw new Error("no id");
        u.id = id;
        u.state = "ready";
      } catch {
        u.state = "failed";
      }
      draw();
    })();
  };

  const add = (files: File[]) => {
    for (const f of files) {
      const u: Upload = { key: ++key, file: f, name: f.name, state: "uploading" };
      st.uploads.push(u);
      start(u);
    }
  };

  const waitAll = async () => {
    while (st.uploads.some((u) => u.state === "uploading")) await Promise.all(st.uploads.map((u) => u.done));
  };

  el.attach.onclick = () => el.fileInput.click();
  el.fileInput.addEventListener("change", () => {
    add([...(el.fileInput.files || [])]);
    el.fileInput.value = "";
  });
  el.ta.addEventListener("paste", (e) => {
    const items = [...(e.clipboardData?.items || [])].filter((i) => i.kind === "file" && i.type.startsWith("image/"));
    if (!items.length) return;
    e.preventDefault();
    const stamp = new Date().toISOString().replace(/[:T]/g, "-").replace(/\..*$/, "");
    add(
      items.map((i) => {
        const f = i.getAsFile()!;
        const ext = (f.type.split("/")[1] || "png").replace("jpeg", "jpg");
        return new File([f], `pasted-${stamp}.${ext}`, { type: f.type });
      }),
    );
  });

  return { draw, waitAll };
}

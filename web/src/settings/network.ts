// The Network Access section's own cards: the engine connection with its GPU, and the network
// and cluster settings (mode, device lock, links to other computers, sharing and grants).
import { html, nothing, render } from "lit-html";
import { live } from "lit-html/directives/live.js";
import { getJSON, webFetch } from "../api";
import { confirmDialog } from "../confirm";
import type { Answer, Changed, Changes } from "../routes";
import type { SettingsCtx } from "./state";


// The reply's JSON, or a failure carrying the server's hint, error or text.
async function reply<T>(res: Response): Promise<T> {
  const text = (await res.text()).trim();
  if (!res.ok) {
    let m = text;
    try {
      const j = JSON.parse(text);
      m = String(j.hint || j.error || text);
    } catch {
      /* a plain-text error */
    }
    throw new Error(m || "HTTP " + res.status);
  }
  return (text ? JSON.parse(text) : {}) as T;
}

function send(path: string, method: string, body?: unknown): Promise<Response> {
  return webFetch(path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

// Asks for this device's access code; null when cancelled. The typed code leaves the page with
// the dialog.
function askCode(what: string): Promise<string | null> {
  return new Promise((resolve) => {
    const host = document.createElement("div");
    host.className = "overlay";
    const done = (ok: boolean) => {
      const input = host.querySelector<HTMLInputElement>("input");
      const code = ok && input ? input.value.trim() : "";
      host.remove();
      resolve(ok && code ? code : null);
    };
    render(
      html`<div class="card dialog" role="dialog" aria-modal="true" data-testid="settings-code-dialog"
        @keydown=${(e: KeyboardEvent) => (e.key === "Escape" ? done(false) : e.key === "Enter" ? done(true) : undefined)}>
        <h3>Enter this device's access code to ${what}</h3>
        <input data-testid="settings-code-input" type="password" autocomplete="off" placeholder="zelvo_…" />
        <div class="row end"><button @click=${() => done(false)}>Cancel</button>
        <button class="primary" data-testid="settings-code-ok" @click=${() => done(true)}>Continue</button></div>
      </div>`,
      host,
    );
    document.body.appendChild(host);
    host.querySelector<HTMLInputElement>("input")?.focus();
  });
}

// A node change that the server may answer 403 until the access code is given again: the code
// is asked for and the request repeated once with it. Null when the person cancelled.
async function withCode<P extends keyof Changes>(what: string, path: P, body: Record<string, unknown>, alive: () => boolean): Promise<Changed<P> | null> {
  let res = await send(path, "POST", body);
  if (res.status === 403) {
    const j = await res.json().catch(() => ({}));
    if (j?.error !== "step_up_required") throw new Error(String(j?.hint || j?.error || "HTTP 403"));
    // A refusal that arrives after the view was left asks nothing.
    const code = alive() ? await askCode(what) : null;
    if (code === null) return null;
    res = await send(path, "POST", { ...body, access_code: code });
  }
  return reply<Changed<P>>(res);
}

export function networkCards(x: SettingsCtx) {
  const { card, run, load, draw, msg } = x;
  const share = sharingParts(x);
  // Network Access: edits stay a draft until "Save changes" is confirmed; "Discard" drops them.
  let draft: { mode: string; lock: boolean; devices: string } | null = null;
  const netNow = () => {
    const n = x.got("network");
    return draft || { mode: String(n.network_mode || "localhost"), lock: !!n.tailscale_device_lock, devices: (n.allowed_devices ?? []).join("\n") };
  };
  const edit = (patch: Partial<NonNullable<typeof draft>>) => {
    draft = { ...netNow(), ...patch };
    draw();
  };
  const devicesOf = (text: string) => text.split("\n").map((s) => s.trim()).filter(Boolean);
  const saveNetwork = async () => {
    if (!(await confirmDialog("Save network access changes?", "A change of mode takes effect when Tovrani restarts.", "Save changes"))) return;
    const saving = draft;
    const d = netNow();
    await run("network", async () => {
      // The mode goes out only when it changed: the server asks for a restart whenever it is sent.
      const was = String(card("network").data?.network_mode || "");
      const body = { ...(d.mode !== was ? { network_mode: d.mode } : {}), tailscale_device_lock: d.lock, allowed_devices: devicesOf(d.devices) };
      const r = await reply<Changed<"/api/network">>(await send("/api/network", "POST", body));
      // An edit made while the save was on its way is a newer draft, kept.
      if (draft === saving) draft = null;
      card("network").msg = r?.restart_required ? "Saved — restart Tovrani to use the new mode." : "Saved.";
      card("network").data = await getJSON("/api/network");
    });
  };
  const discard = () => {
    draft = null;
    card("network").msg = "";
    void load("network");
  };

  const peersPart = () => {
    const p = card("peers").data;
    if (!p) return msg("peers");
    if (!p.available) return html`<p class="muted small" data-testid="settings-peers">The tailnet is not available on this computer.</p>`;
    const list = devicesOf(netNow().devices);
    const bare = (e: string) => e.replace(/^(login|device):/, "").toLowerCase();
    type Peer = NonNullable<Answer<"/api/node/peers">["peers"]>[number];
    const allowed = (d: Peer) => list.some((e) => bare(e) === String(d.identity || "").toLowerCase());
    const toggle = (d: Peer, on: boolean) => {
      const rest = list.filter((e) => bare(e) !== String(d.identity || "").toLowerCase());
      edit({ devices: (on ? [...rest, String(d.identity)] : rest).join("\n") });
    };
    return html`<ul class="small" data-testid="settings-peers">${(p.peers ?? []).map((d) => html`<li data-testid="settings-peer">
      <label class="switch"><input type="checkbox" data-testid="settings-peer-allow" .checked=${live(!!d.self || allowed(d))} ?disabled=${!!d.self}
        @change=${(e: Event) => toggle(d, (e.target as HTMLInputElement).checked)} />
        ${d.hostname || d.dns_name || d.identity || "?"} <span class="muted">${d.os || ""} · ${d.online ? "online" : "offline"}${d.self ? " · this computer" : ""}${d.is_caller ? " · this browser" : ""}</span></label></li>`)}</ul>`;
  };

  const networkCard = () => {
    const n = card("network").data;
    const d = netNow();
    return html`<div class="card" data-testid="settings-network"><h4>Network Access</h4>
      ${n
        ? html`<label>Mode <select data-testid="settings-net-mode" @change=${(e: Event) => edit({ mode: (e.target as HTMLSelectElement).value })}>
              <option value="localhost" ?selected=${d.mode === "localhost"}>Local only</option>
              <option value="tailscale" ?selected=${d.mode === "tailscale"} ?disabled=${!n.tailscale_installed && d.mode !== "tailscale"}>Remote + local — Tailscale</option>
            </select></label>
            <p class="muted small">${n.tailscale_installed ? `Tailscale ${n.tailscale_ip || "(no address)"}` : "Tailscale is not installed."}</p>
            <label class="switch"><input data-testid="settings-net-lock" type="checkbox" .checked=${d.lock}
              @change=${(e: Event) => edit({ lock: (e.target as HTMLInputElement).checked })} /> Only allowed tailnet devices may connect</label>
            <label>Allowed devices, one per line <textarea data-testid="settings-net-devices" rows="3" style="display:block;width:100%;box-sizing:border-box" .value=${d.devices}
              @input=${(e: Event) => edit({ devices: (e.target as HTMLTextAreaElement).value })}></textarea></label>
            ${peersPart()}
            <div class="row"><button class="primary" data-testid="settings-net-save" ?disabled=${!draft || card("network").busy} @click=${saveNetwork}>Save changes</button>
              <button data-testid="settings-net-discard" ?disabled=${!draft} @click=${discard}>Discard</button></div>`
        : nothing}
      ${msg("network")}
      <h4>Share models between your computers</h4>
      ${share.linksHalf()}${share.shareHalf()}</div>`;
  };

  const dispose = () => {
    draft = null;
    share.dispose();
  };
  return { connectionCard: () => connectionCard(x), networkCard, dispose };
}

// Connection: the engine as the web server reaches it, and the GPU local models run on.
function connectionCard(x: SettingsCtx) {
  const { card, run, msg } = x;
  const e = card("engine").data;
  const services = card("services").data ?? [];
  const gpu = card("webstate").data?.gpu || card("gpufix").data?.gpu;
  const fix = card("gpufix").data;
  const fixGPU = () =>
    run("gpufix", async () => {
      // 409 carries the same report as 200, for a fix that did not succeed.
      const r = await webFetch("/api/setup/gpu-access/fix", { method: "POST" });
      card("gpufix").data = r.status === 409 ? ((await r.json()) as Changed<"/api/setup/gpu-access/fix">) : await reply<Changed<"/api/setup/gpu-access/fix">>(r);
      card("gpufix").msg = "";
    });
  return html`<div class="card" data-testid="settings-connection"><h4>Connection</h4>
    ${e
      ? html`<p data-testid="settings-engine-state">Engine ${e.version || ""} · ${e.running ?? 0} of ${e.services ?? 0} services running ·
          ${e.tools ?? 0} tools · store ${e.store?.state || "?"}${e.store?.error ? html` <span class="err">${e.store.error}</span>` : nothing}</p>`
      : nothing}
    ${msg("engine")}
    ${services.length
      ? html`<ul class="small">${services.map((s) => html`<li>${s?.spec?.id || "?"} — ${s?.status || "?"}${s?.error ? html` <span class="err">${s.error}</span>` : nothing}</li>`)}</ul>`
      : nothing}
    ${msg("services")}
    <p data-testid="settings-gpu">GPU: ${gpu ? `${gpu.vendor || "?"}${gpu.name ? " · " + gpu.name : ""} · -ngl ${gpu.gpuLayers ?? 0}` : "unknown"}</p>
    ${msg("webstate")}
    <button data-testid="settings-gpu-fix" @click=${fixGPU} ?disabled=${card("gpufix").busy}>Fix GPU access</button>
    ${fix
      ? html`<p data-testid="settings-gpu-fix-result">${fix.ok ? "✓ " : html`<span class="err">✗ </span>`}${fix.method === "none" ? "nothing to repair on this system" : fix.method || ""}
          ${fix.command ? html`<code>${fix.command}</code>` : nothing}${fix.error ? html` <span class="err">${fix.error}</span>` : nothing}
          ${fix.problem ? ` — driver ${fix.problem.driver || "?"}, device ${fix.problem.node || "?"}, group ${fix.problem.group || "?"}, user ${fix.problem.user || "?"}` : ""}
          ${fix.next_step ? html`<br /><span class="muted">${fix.next_step}</span>` : nothing}</p>`
      : nothing}
    ${msg("gpufix")}</div>`;
}

// Sharing between computers: the links to computers this one borrows from, and this one's own
// sharing with its grants.
function sharingParts(x: SettingsCtx) {
  const { card, run, draw, msg } = x;
  const setSharing = (patch: Record<string, unknown>, what: string) =>
    run("node", async () => {
      const r = await withCode(what, "/api/node/config", patch, x.alive);
      card("node").msg = r === null ? "Not changed." : "";
      if (r !== null) card("node").data = r;
    });

  const linksHalf = () => {
    const links = card("links").data?.links ?? [];
    const add = () =>
      run("links", async () => {
        const host = x.el.querySelector<HTMLInputElement>('[data-testid="settings-link-host"]');
        const token = x.el.querySelector<HTMLInputElement>('[data-testid="settings-link-token"]');
        const body = { host: host?.value.trim() || "", token: token?.value.trim() || "" };
        // The connection token leaves the page with this request.
        if (token) token.value = "";
        const r = await reply<Changed<"/api/node/links">>(await send("/api/node/links", "POST", body));
        if (host) host.value = "";
        card("links").msg = r?.link?.reachable ? `Linked ${r.link.host}.` : `Linked ${r?.link?.host || body.host} — not reachable now${r?.link?.error ? ": " + r.link.error : ""}.`;
        card("links").data = await getJSON("/api/node/links");
      });
    const forget = async (host: string) => {
      if (!(await confirmDialog(`Forget ${host}?`, "Its models leave your model list; its owner's token is deleted here.", "Forget"))) return;
      await run("links", async () => {
        await reply<unknown>(await send("/api/node/links?host=" + encodeURIComponent(host), "DELETE"));
        card("links").msg = `Forgot ${host}.`;
        card("links").data = await getJSON("/api/node/links");
      });
    };
    return html`<h5>Computers you can borrow models from</h5>
      ${links.length
        ? html`<ul data-testid="settings-links">${links.map((l) => html`<li data-testid="settings-link">${l.name || l.host} <span class="muted">${l.host}</span>
            · ${l.reachable ? `${l.model_count ?? 0} models` : html`<span class="warn">unreachable</span>`}
            <button data-testid="settings-link-forget" @click=${() => forget(String(l.host))}>Forget</button></li>`)}</ul>`
        : html`<p class="muted">No computers linked yet.</p>`}
      <div class="row"><input data-testid="settings-link-host" placeholder="tailnet address or name" />
        <input data-testid="settings-link-token" type="password" autocomplete="off" placeholder="mulp_…" />
        <button data-testid="settings-link-add" @click=${add} ?disabled=${card("links").busy}>Add</button></div>
      ${msg("links")}`;
  };

  // A grant's secret is shown by the one draw after it was issued, then dropped from memory:
  // "Copy" reads it back from the page, and the next draw removes it.
  let fresh: { id: string; secret: string } | null = null;
  const grantsPart = () => {
    const grants = card("grants").data?.grants ?? [];
    const shown = fresh;
    fresh = null;
    const issue = () =>
      run("grants", async () => {
        const val = (id: string) => x.el.querySelector<HTMLInputElement>(`[data-testid="${id}"]`)?.value.trim() || "";
        const models = val("settings-grant-models").split(",").map((s) => s.trim()).filter(Boolean);
        const body = { label: val("settings-grant-label"), tier: val("settings-grant-tier") || "infer", ttl_hours: Number(val("settings-grant-ttl")) || 0, models };
        const r = await withCode("issue a cluster token", "/api/node/grants", body, x.alive);
        if (r === null) {
          card("grants").msg = "No token issued.";
          return;
        }
        card("grants").data = await getJSON("/api/node/grants");
        card("grants").msg = "";
        fresh = { id: String(r.id || ""), secret: String(r.secret || "") };
      });
    const revoke = (id: string) =>
      run("grants", async () => {
        await reply<unknown>(await send("/api/node/grants?id=" + encodeURIComponent(id), "DELETE"));
        card("grants").data = await getJSON("/api/node/grants");
        card("grants").msg = "Revoked.";
      });
    const copy = async () => {
      const t = x.el.querySelector('[data-testid="settings-grant-secret"]')?.textContent || "";
      try {
        await navigator.clipboard.writeText(t);
        card("grants").msg = "Copied.";
      } catch {
        card("grants").msg = "Copy failed — select the token and copy it by hand.";
      }
      // The message redraw also takes the token off the page.
      draw();
    };
    return html`<h5>Access grants</h5>
      ${grants.length
        ? html`<ul data-testid="settings-grants">${grants.map((g) => html`<li data-testid="settings-grant">${g.label || g.id} · ${g.tier} · ${g.status}
            · ${g.permanent ? "no expiry" : "until " + new Date(Number(g.expires_at) * 1000).toLocaleString()}
            ${(g.models ?? []).length ? html` · <span class="muted">${(g.models ?? []).join(", ")}</span>` : nothing} · used ${g.use_count ?? 0}×
            ${g.status === "active" ? html`<button data-testid="settings-grant-revoke" @click=${() => revoke(String(g.id))}>Revoke</button>` : nothing}</li>`)}</ul>`
        : html`<p class="muted">No tokens issued.</p>`}
      ${shown
        ? html`<div data-testid="settings-grant-once"><p class="warn">Copy this token now — it is not shown again.</p>
            <code class="code" data-testid="settings-grant-secret">${shown.secret}</code>
            <button data-testid="settings-grant-copy" @click=${copy}>Copy</button></div>`
        : nothing}
      <div class="row"><input data-testid="settings-grant-label" placeholder="label" />
        <select data-testid="settings-grant-tier">${["infer", "observe", "admin"].map((t) => html`<option value=${t}>${t}</option>`)}</select>
        <select data-testid="settings-grant-ttl">${[["24", "1 day"], ["168", "7 days"], ["720", "30 days"], ["0", "no expiry"]].map(
          ([h, l]) => html`<option value=${h}>${l}</option>`)}</select>
        <input data-testid="settings-grant-models" placeholder="models (optional, comma-separated)" />
        <button data-testid="settings-grant-issue" @click=${issue} ?disabled=${card("grants").busy}>Issue a token</button></div>
      ${msg("grants")}`;
  };

  const shareHalf = () => {
    const s = x.got("node");
    const mode = String(s.mode || "custom");
    return html`<h5>Let other computers use this one</h5>
      <label class="switch"><input data-testid="settings-share" type="checkbox" .checked=${live(!!s.enabled)} ?disabled=${card("node").busy}
        @change=${(e: Event) => {
          const on = (e.target as HTMLInputElement).checked;
          void setSharing({ enabled: on }, "let other computers use this one's models");
        }} /> Let other computers use this one's models</label>
      <label class="choice"><input type="radio" name="node-mode" data-testid="settings-node-tailnet" .checked=${live(mode === "tailnet")}
        @change=${() => setSharing({ mode: "tailnet" }, "change who may use this one's models")} /> My Tailnet — every device of the tailnet</label>
      <label class="choice"><input type="radio" name="node-mode" data-testid="settings-node-custom" .checked=${live(mode === "custom")}
        @change=${() => setSharing({ mode: "custom" }, "change who may use this one's models")} /> Custom — only the allowed devices above</label>
      ${s.enabled && !s.reachable
        ? html`<p class="warn" data-testid="settings-loopback-warning">This device listens on its loopback address only, so no other computer can reach it. Choose Tailscale above and restart Tovrani.</p>`
        : nothing}
      ${(s.verified_peers ?? []).length
        ? html`<p class="small">Verified: ${(s.verified_peers ?? []).map((p) => `${p.identity} (${p.ip})`).join(", ")}</p>`
        : nothing}
      ${msg("node")}${grantsPart()}`;
  };

  // The tailnet's devices, each switchable onto the draft's allowed list; this device is always on.
  return { linksHalf, shareHalf, dispose: () => (fresh = null) };
}

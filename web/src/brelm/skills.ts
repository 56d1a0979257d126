// Brelm's Skills: the list, the form that adds or edits a global skill, and imports.
import { html, nothing } from "lit-html";
import { engine, enginePost, errText } from "../api";
import { confirmDialog } from "../confirm";
import type { Changed } from "../routes";
import { field } from "../viewparts";
import type { BrelmCtx } from "./state";

export function skillsPart(c: BrelmCtx) {
  const { st } = c;
  // Skills. The form adds a global skill or edits one; imports take a folder, a zip, a git
  // address or owner/repo typed as the engine's machine sees it, or an uploaded zip.

  const removeSkill = async (name: string) => {
    if (await confirmDialog(`Remove the skill ${name}?`, "Its folder is deleted from the skills folder.", "Remove")) {
      void c.act("skill:" + name, "/api/skills/delete", { name }, "Removed " + name + ".");
    }
  };
  const editSkill = async (name: string) => {
    try {
      const got = await engine<Changed<"/engine/api/skills?name=">>(`/api/skills?name=${encodeURIComponent(name)}`);
      st.form = { name: String(got?.name || name), description: String(got?.description || ""), content: String(got?.body || ""), edit: true };
      st.note = "";
    } catch (e) {
      st.note = errText(e);
    }
    c.draw();
  };
  const saveSkill = async () => {
    if (!st.form) return;
    const body = {
      name: st.form.edit ? st.form.name : field(c.v.el, "skill-name").trim(),
      description: field(c.v.el, "skill-description"),
      content: field(c.v.el, "skill-content"),
      edit: st.form.edit,
    };
    try {
      await enginePost("/api/skills", body);
      st.note = (st.form.edit ? "Saved " : "Added ") + body.name + ".";
      st.form = null;
    } catch (e) {
      st.note = errText(e);
    }
    await c.load();
  };
  // What an import did: the skills installed and the ones skipped with their reason.
  const imported = (r: Changed<"/engine/api/skills/import">) => {
    const got = Array.isArray(r?.installed) ? r.installed.map((s) => String(s.name)) : [];
    const skipped = Array.isArray(r?.skipped) ? r.skipped.map((s) => `${s.name}: ${s.reason}`) : [];
    return [got.length ? "Imported " + got.join(", ") + "." : "Nothing imported.", ...skipped.map((s: string) => "Skipped " + s)].join(" ");
  };
  const replacing = () => (c.v.el.querySelector("[data-testid=skill-import-replace]") as HTMLInputElement | null)?.checked || false;
  const importFrom = async () => {
    const source = field(c.v.el, "skill-import-source").trim();
    if (!source) return ((st.note = "Give a folder, a .zip, a git address or owner/repo."), c.draw());
    const replace = replacing();
    try {
      st.note = imported(await enginePost("/api/skills/import", { source, replace }));
      st.importing = false;
    } catch (e) {
      st.note = errText(e);
    }
    await c.load();
  };
  const upload = async (e: Event) => {
    const input = e.target as HTMLInputElement;
    const file = input.files?.[0];
    input.value = "";
    if (!file) return;
    const fd = new FormData();
    fd.append("file", file, file.name);
    if (replacing()) fd.append("replace", "yes");
    try {
      st.note = imported(await engine("/api/skills/import", { method: "POST", body: fd }));
    } catch (x) {
      st.note = errText(x);
    }
    await c.load();
  };
  const size = (n: unknown) => (typeof n !== "number" ? "" : n < 1024 ? n + " B" : (n / 1024).toFixed(1) + " kB");
  const skillForm = () => (st.form
    ? html`<div class="card" data-testid="skill-form"><h4>${st.form.edit ? "Edit " + st.form.name : "New skill"}</h4>
        ${st.form.edit ? nothing : html`<input data-testid="skill-name" placeholder="name (letters, digits, _ or -)" />`}
        <input data-testid="skill-description" placeholder="description — when to use it" .value=${st.form.description} />
        <textarea data-testid="skill-content" rows="10" placeholder="instructions" .value=${st.form.content}></textarea>
        <div class="row"><button class="primary" data-testid="skill-save" @click=${saveSkill}>Save</button>
          <button @click=${() => ((st.form = null), c.draw())}>Cancel</button></div></div>`
    : nothing);
  const skillList = () => html`<div class="row">
      <button data-testid="skill-add" @click=${() => ((st.form = { name: "", description: "", content: "", edit: false }), c.draw())}>+ Add skill</button>
      <button data-testid="skill-import" @click=${() => ((st.importing = !st.importing), c.draw())}>Import…</button>
      <button @click=${() => c.v.el.querySelector<HTMLInputElement>("[data-testid=skill-upload]")?.click()}>Upload .zip</button>
      <input type="file" accept=".zip,application/zip" hidden data-testid="skill-upload" @change=${upload} />
    </div>
    ${st.importing
      ? html`<div class="card" data-testid="skill-import-form"><h4>Import skills</h4>
          <input data-testid="skill-import-source" placeholder="folder, .zip, git address or owner/repo" />
          <label><input type="checkbox" data-testid="skill-import-replace" /> replace skills of the same name</label>
          <div class="row"><button class="primary" data-testid="skill-import-go" @click=${importFrom}>Import</button>
            <button @click=${() => ((st.importing = false), c.draw())}>Cancel</button></div></div>`
      : nothing}
    ${skillForm()}
    ${st.skills.length ? nothing : html`<p class="muted">No skills yet.</p>`}
    ${st.skills.map((s) => html`<div class="card" data-testid="brelm-skill" data-name=${String(s.name || "")}>
      <h4>${s.name} <span class="badge" data-testid="skill-source">${s.source || ""}</span></h4>
      <p data-testid="skill-description-text">${s.description || "(no description)"}</p>
      <p class="muted">${[size(s.size), Array.isArray(s.agents) && s.agents.length ? "carried by " + s.agents.join(", ") : ""].filter(Boolean).join(" · ")}</p>
      ${s.editable
        ? html`<div class="row"><button data-testid="skill-edit" @click=${() => editSkill(String(s.name))}>Edit</button>
            <button data-testid="skill-remove" @click=${() => removeSkill(String(s.name))}>Remove</button></div>`
        : nothing}</div>`)}`;

  return skillList;
}

// Viruri's one state object and the context its parts share: the tree (entries, operations and
// search) and the open files (tabs, editor, previews, saves) read and write the state and call
// each other through the context.
import type { TemplateResult } from "lit-html";
import { getItem, webFetch } from "../api";
import type { View } from "../view";
import type { Editor } from "../lazy/editor";
import type { DbState } from "../dbview";
import type { Answer, Changed } from "../routes";

export const STAT_EVERY = 5000;
export const SEARCH_WAIT = 350;
export const TABS_KEY = "tovrani.viruri.openTabs";
export const MEDIA = /\.(png|jpe?g|gif|webp|bmp|ico|svg|avif)$/i;
export const HTML_FILE = /\.html?$/i;
export const MARKDOWN = /\.(md|markdown)$/i;
export const DIAGRAM = /\.(mmd|mermaid)$/i;
export const DATABASE = /\.db$/i;

export type Kind = "text" | "media" | "db";

export interface Tab {
  root: string;
  path: string;
  kind: Kind;
  mtime: string;
  dirty: boolean;
  conflict: boolean;
  host: HTMLDivElement;
  pv: HTMLDivElement;
  editor?: Editor;
  preview: boolean;
  media?: string;
  db?: DbState;
  // An HTML page's preview: the page the server returns, shown in a frame that runs no script.
  html?: string;
  msg: string;
}

export const q = (root: string, path: string) => `root=${encodeURIComponent(root)}&path=${encodeURIComponent(path)}`;
export const kindOf = (path: string): Kind => (MEDIA.test(path) ? "media" : DATABASE.test(path) ? "db" : "text");
export const keyOf = (t: { root: string; path: string }) => t.root + ":" + t.path;
export const baseName = (p: string) => p.split("/").pop() || p;
// A path equal to `p` or inside it.
export const within = (path: string, p: string) => path === p || path.startsWith(p + "/");

export async function postJSONText(path: string, body: unknown): Promise<Changed<"/api/viruri/entry">> {
  const res = await webFetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(text.trim() || "HTTP " + res.status);
  return (text ? JSON.parse(text) : {}) as Changed<"/api/viruri/entry">;
}

export function storedTabs(): { tabs: { root: string; path: string; kind: string }[]; activeKey: string } {
  try {
    const got = JSON.parse(getItem(TABS_KEY) || "{}");
    const tabs = Array.isArray(got?.tabs) ? got.tabs.filter((t: { root?: unknown; path?: unknown }) => typeof t?.root === "string" && typeof t?.path === "string") : [];
    return { tabs, activeKey: String(got?.activeKey || "") };
  } catch {
    return { tabs: [], activeKey: "" };
  }
}

export const previewLabel = (t: Tab) => (DIAGRAM.test(t.path) ? (t.preview ? "Source" : "Diagram") : HTML_FILE.test(t.path) ? (t.preview ? "Source" : "Preview") : t.preview ? "Edit" : "Preview");
export const previewable = (t: Tab) => t.kind === "text" && (MARKDOWN.test(t.path) || DIAGRAM.test(t.path) || HTML_FILE.test(t.path));
export const drawnPreview = (t: Tab) => t.preview && (MARKDOWN.test(t.path) || DIAGRAM.test(t.path));

export type Entry = Answer<"/api/viruri/list">["entries"][number];
export type Hit = Answer<"/api/viruri/search">["hits"][number];

export interface ViruriState {
  gone: boolean;
  roots: Answer<"/api/viruri/roots">["roots"];
  root: string;
  dir: string;
  entries: Entry[];
  err: string;
  treeMsg: string;
  menu: string;
  renaming: boolean;
  creating: "" | "create_file" | "create_dir";
  tabs: Tab[];
  active: Tab | null;
  statTimer: number;
  statLast: string;
  searchTimer: number;
  searchSeq: number;
  hits: Hit[];
  searchMsg: string;
}

export interface TreePart {
  list(path: string): Promise<void>;
  side(): TemplateResult;
}
export interface FilesPart {
  open(root: string, path: string): Promise<void>;
  close(t: Tab): void;
  tabBody(t: Tab): TemplateResult;
  statCheck(): Promise<void>;
  restore(): Promise<void>;
}
export interface ViruriCtx {
  v: View;
  st: ViruriState;
  draw(): void;
  persist(): void;
  tree: TreePart;
  files: FilesPart;
}

import type { Answer } from "./routes";

// Model jobs as the web server lists them: "running", then "done" or "error".
export type ModelJob = Answer<"/api/models/jobs">["jobs"][number];

export function jobFailed(j: ModelJob | undefined): boolean {
  return !!j && (j.status === "error" || j.status === "failed");
}

// The progress fraction (0..1, -1 when unknown) as a percentage, or "" when unknown.
export function jobPercent(progress: unknown): string {
  const p = Number(progress);
  if (!Number.isFinite(p) || p < 0) return "";
  return Math.round(Math.min(p, 1) * 100) + "%";
}

// Unit tests of the application's pure modules: each module is bundled as it is written (esbuild,
// the bundler's own compiler) into a folder, then `node --test` runs the tests against it.
//   node web/test/run.mjs <output folder>
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, "..", "..", "build", "web-units"));
const UNITS = ["filter", "socket", "early", "frames", "modelnames", "mdrender", "mdstream", "jobs", "vaulet/logic", "viruri/rounds"];

fs.rmSync(out, { recursive: true, force: true });
await build({
  // A unit in a folder is named by its path with "_" for "/" (vaulet/logic is vaulet_logic).
  entryPoints: Object.fromEntries(UNITS.map((u) => [u.replace("/", "_"), path.join(here, "..", "src", u + ".ts")])),
  outdir: out,
  bundle: true,
  format: "esm",
  platform: "neutral",
  mainFields: ["module", "main"],
  outExtension: { ".js": ".mjs" },
  logLevel: "warning",
});
const tests = fs.readdirSync(here).filter((f) => f.endsWith(".test.mjs")).map((f) => path.join(here, f));
const r = spawnSync(process.execPath, ["--test", "--test-reporter=spec", ...tests], {
  stdio: "inherit",
  env: { ...process.env, TOVRANI_WEB_UNITS: out },
});
process.exit(r.status ?? 1);

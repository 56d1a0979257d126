// The bundled module of one unit, by name.
import path from "node:path";
import { pathToFileURL } from "node:url";

export function unit(name) {
  const dir = process.env.TOVRANI_WEB_UNITS;
  if (!dir) throw new Error("run through web/test/run.mjs");
  return import(pathToFileURL(path.join(dir, name + ".mjs")).href);
}

import { transform } from "esbuild";
import { defineConfig, type Plugin } from "vite";
import { APP_PLACEHOLDER, FRAME_HTML } from "./src/frame";

// The shell's frame goes into the page itself, so it paints before any script has run.
const shellFrame = (): Plugin => ({
  name: "tovrani-shell-frame",
  transformIndexHtml(page) {
    if (!page.includes(APP_PLACEHOLDER)) throw new Error("index.html lost its app element");
    return page.replace(APP_PLACEHOLDER, `<div id="app">${FRAME_HTML}</div>`);
  },
});

// The entry imports the shell only dynamically, so the browser would learn of it after the entry
// has loaded and run: announce it, and the chunks it imports, in the page itself.
const preloadShell = (): Plugin => ({
  name: "tovrani-preload-shell",
  apply: "build",
  transformIndexHtml: {
    order: "post",
    handler(_page, ctx) {
      const chunks = Object.values(ctx.bundle ?? {}).filter((c) => c.type === "chunk");
      const shell = chunks.find((c) => c.type === "chunk" && c.moduleIds.some((id) => id.endsWith("/src/shell.ts")));
      if (!shell || shell.type !== "chunk") throw new Error("the build has no shell chunk to preload");
      const entries = new Set(chunks.filter((c) => c.type === "chunk" && c.isEntry).map((c) => c.fileName));
      return [shell.fileName, ...shell.imports.filter((f) => !entries.has(f))].map((file) => ({
        tag: "link",
        attrs: { rel: "modulepreload", crossorigin: true, href: "/" + file },
        injectTo: "head" as const,
      }));
    },
  },
});

// The bundler minifies the stylesheets of chunks but leaves the one inside the page as written:
// minified too, the page is smaller and its first style pass reads less.
const minifyPageStyle = (): Plugin => ({
  name: "tovrani-minify-page-style",
  apply: "build",
  transformIndexHtml: {
    order: "post",
    async handler(page) {
      const styles = [...page.matchAll(/<style>([\s\S]*?)<\/style>/g)];
      if (styles.length !== 1) throw new Error("the page should hold its stylesheet in one style element");
      const { code } = await transform(styles[0][1], { loader: "css", minify: true });
      return page.replace(styles[0][0], () => `<style>${code.trim()}</style>`);
    },
  },
});

// The program embeds whatever lands in outDir; CMake passes a folder in the build tree.
export default defineConfig({
  base: "/",
  plugins: [shellFrame(), preloadShell(), minifyPageStyle()],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    target: "es2022",
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
    modulePreload: { polyfill: false },
  },
});

import { build, transform } from "esbuild";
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

// The page's own script (src/preopen.ts), bundled apart and put into the page's head: it runs as
// the page is read, before the entry has arrived, and opens the chat's socket.
const pageScript = (): Plugin => ({
  name: "tovrani-page-script",
  transformIndexHtml: {
    order: "post",
    async handler() {
      const out = await build({
        entryPoints: [decodeURIComponent(new URL("./src/preopen.ts", import.meta.url).pathname)],
        bundle: true,
        format: "iife",
        minify: true,
        target: "es2022",
        write: false,
        logLevel: "warning",
      });
      const code = out.outputFiles[0].text.trim();
      if (code.includes("</")) throw new Error("the page script would end its element early");
      return [{ tag: "script", children: code, injectTo: "head" as const }];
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
  plugins: [shellFrame(), pageScript(), minifyPageStyle()],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    target: "es2022",
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
    modulePreload: { polyfill: false },
  },
});

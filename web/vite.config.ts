import { defineConfig } from "vite";

// The program embeds whatever lands in outDir; CMake passes a folder in the build tree.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    target: "es2022",
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
    modulePreload: { polyfill: false },
  },
});

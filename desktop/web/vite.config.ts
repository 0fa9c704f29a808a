// Build of the web interface: two pages (the application and the not-found page) into dist/, which the
// program's asset table is generated from. Tests run in a simulated DOM.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

export default defineConfig({
  // Served from the root of the application's own origin.
  base: "/",
  // The page loads nothing from the network, so assets keep their built form and names.
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "static",
    // Scripts must be files the shell can hash; nothing is inlined into the pages.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: "es2022",
    rollupOptions: {
      input: {
        index: fileURLToPath(new URL("index.html", import.meta.url)),
        notFound: fileURLToPath(new URL("404.html", import.meta.url)),
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    setupFiles: ["src/test/setup.ts"],
    // Pages render in a simulated DOM; on a loaded machine that alone can take seconds.
    testTimeout: 30000,
  },
});

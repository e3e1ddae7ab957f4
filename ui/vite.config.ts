import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    // The page runs in the desktop shell's WebKitGTK (2.50) and is tested in
    // Debian's Chromium; both know light-dark(), view transitions and
    // @starting-style, which older targets would rewrite or drop.
    target: ["chrome123", "safari18"],
    cssTarget: ["chrome123", "safari18"],
    // Every font file is shipped as its own asset (the shell serves them by path),
    // so nothing is inlined into the style sheet.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        // The page's one style sheet is named after the page, like its script.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    projects: [
      {
        extends: true,
        test: { name: "unit", include: ["tests/unit/**/*.test.ts"], environment: "node" },
      },
      {
        extends: true,
        test: {
          name: "browser",
          include: ["tests/browser/**/*.test.ts"],
          environment: "node",
          testTimeout: 60_000,
          hookTimeout: 60_000,
          // A page that waits for its first answers is slower on a loaded
          // machine than expect.poll's default second.
          expect: { poll: { timeout: 10_000 } },
        },
      },
    ],
  },
});

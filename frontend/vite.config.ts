import { defineConfig } from "vitest/config";

// The HTTP API serves the built files from backend/src/api/static; its
// /assets route serves the bundle, so the asset folder keeps that name.
export default defineConfig({
  base: "/",
  build: {
    outDir: "../backend/src/api/static",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
    chunkSizeWarningLimit: 300,
  },
  server: {
    port: 5173,
    strictPort: true,
    proxy: {
      "/api": { target: "http://127.0.0.1:8321", changeOrigin: false },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
    setupFiles: ["src/test_setup.ts"],
  },
});

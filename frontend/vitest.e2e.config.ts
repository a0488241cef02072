import { defineConfig } from "vitest/config";

// Browser tests: each spec file starts its own server and Chromium, so files run one
// after another (the machine has two cores) and their steps get generous time limits.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.spec.ts"],
    fileParallelism: false,
    testTimeout: 180_000,
    hookTimeout: 120_000,
  },
});

import { defineConfig } from "vitest/config";

// Browser tests: each test file starts its own server and Chromium, so files run one
// after another (the machine has two cores) and their steps get generous time limits.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    fileParallelism: false,
    testTimeout: 180_000,
    hookTimeout: 120_000,
  },
});

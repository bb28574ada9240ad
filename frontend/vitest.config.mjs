import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["test/**/*.test.js"],
    environment: "node",
    // One worker thread: the suites are small and CI may have two cores.
    pool: "threads",
    poolOptions: { threads: { singleThread: true } },
  },
});

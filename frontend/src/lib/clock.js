// The page's clock: timers, a monotonic time in milliseconds and a sleep. The
// logic modules take a clock so their waits run on a fake one in tests.

export const systemClock = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id),
  now: () => globalThis.performance.now(),
  sleep: (ms) => new Promise((resolve) => globalThis.setTimeout(resolve, ms)),
};

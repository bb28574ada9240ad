// A program for the page's logic tests: every request waits until the test
// answers it, so a test decides the order in which answers arrive.

export function heldApi() {
  const calls = [];
  const api = (path, body, options) =>
    new Promise((resolve) => {
      calls.push({ path, body, options, answer: resolve });
    });
  // Answers the oldest unanswered call to `path` (a promise tick later, so
  // that the code under test reaches its next step).
  async function answer(path, reply) {
    const call = calls.find((c) => c.path === path && !c.done);
    if (!call) throw new Error(`no call to ${path} is waiting; calls: ${calls.map((c) => c.path).join(", ")}`);
    call.done = true;
    call.answer(reply);
    await flush();
    return call;
  }
  const pending = () => calls.filter((c) => !c.done).map((c) => c.path);
  return { api, calls, answer, pending };
}

export async function flush() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

// The page's one-network-action lock, as the status core gives it.
export function actionLock() {
  let held = false;
  return {
    begin: () => {
      if (held) return null;
      held = true;
      return async () => {
        held = false;
      };
    },
    held: () => held,
  };
}

// A clock whose time moves only when the code under test sleeps (or the test
// says so); timers fire as time passes them.
export function fakeClock() {
  let now = 0;
  let timers = [];
  let nextId = 0;
  const clock = {
    now: () => now,
    setTimeout(fn, ms) {
      const id = ++nextId;
      timers.push({ id, at: now + ms, fn });
      return id;
    },
    clearTimeout(id) {
      timers = timers.filter((x) => x.id !== id);
    },
    async sleep(ms) {
      await clock.advance(ms);
    },
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        timers.sort((a, b) => a.at - b.at);
        const next = timers[0];
        if (!next || next.at > end) break;
        timers.shift();
        now = next.at;
        next.fn();
        await flush();
      }
      now = end;
    },
    pendingTimers: () => timers.length,
  };
  return clock;
}

// A periodic read that never overlaps itself: asked while a read waits, it
// queues one more (at most one) that runs right after; an answer is applied
// only while no newer read began and nobody invalidated the reads under way.

// read() gives the reply; apply(reply) applies it.
export function createSingleFlight(read, apply) {
  let inFlight = false;
  let queued = false;
  let seq = 0;

  async function run() {
    if (inFlight) {
      queued = true;
      return;
    }
    inFlight = true;
    try {
      do {
        queued = false;
        const mine = ++seq;
        const reply = await read();
        if (mine === seq) apply(reply);
      } while (queued);
    } finally {
      inFlight = false;
    }
  }

  return {
    run,
    // Makes every read under way be ignored when it answers.
    invalidate: () => {
      seq += 1;
    },
  };
}

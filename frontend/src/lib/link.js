// Whether the page still has a program to talk to. The transport tells the
// watch what became of every attempt:
//   - answered: the program replied (with any status but 403);
//   - refused: it replied 403, i.e. it does not take this page's credential
//     (none, a stale one, a used code) or this page at all;
//   - silent: no reply (the connection failed or the attempt timed out).
//
// The state is "ok", "refused" (final: the same credential is refused again)
// or "lost": no attempt has been answered for LOST_AFTER_MS, over at least
// LOST_AFTER_SILENCES attempts in a row, which tells a program that has quit
// (or hangs) from a brief hiccup. An attempt that began before the last answer
// counts for nothing: it says nothing about the program since. A late answer,
// or `recheck` of the transport, turns "lost" back into "ok".

import { systemClock } from "./clock.js";

export const LOST_AFTER_MS = 15000;
export const LOST_AFTER_SILENCES = 3;

export function createLinkWatch({ clock = systemClock, lostAfterMs = LOST_AFTER_MS, lostAfterSilences = LOST_AFTER_SILENCES } = {}) {
  let state = "ok";
  // Raised by every answer; an attempt remembers the value it began under.
  let epoch = 0;
  let silenceSince = null;
  let silences = 0;
  const listeners = new Set();

  function set(next) {
    if (state === next) return;
    state = next;
    for (const listener of [...listeners]) listener(next);
  }

  return {
    state: () => state,
    // listener(state) on every change; returns the function that ends it.
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    // What an attempt beginning now remembers.
    begin: () => ({ epoch, at: clock.now() }),
    answered() {
      epoch += 1;
      silenceSince = null;
      silences = 0;
      if (state === "lost") set("ok");
    },
    refused() {
      set("refused");
    },
    silent(attempt) {
      if (state !== "ok" || attempt.epoch !== epoch) return;
      if (silenceSince === null || attempt.at < silenceSince) silenceSince = attempt.at;
      silences += 1;
      if (silences >= lostAfterSilences && clock.now() - silenceSince >= lostAfterMs) set("lost");
    },
  };
}

// The switch of a mode that the status reports (Smart PC: `tun`, device
// sharing: `share`). A click sends the wanted state and shows it at once with
// a spinner; the switch then waits for a status that reports the wanted state,
// at most PENDING_LIMIT after the reply, and then shows what the status last
// said. So a lost reply never leaves the switch showing a state the program
// never reached, nor flipping back before the status caught up.

import { systemClock } from "./clock.js";
import { isObject, isOk, isTransportError } from "./transport.js";

export const PENDING_LIMIT = 12_000;

// deps:
//   api, clock, beginNetworkAction, push(msg, kind), getT()
//   path                  "/api/pc_tun" or "/api/tun"
//   okText(t, running)    the notice of a successful switch, or ""
//   onRunning(running)    after a successful switch (optional)
//   onReply(reply)        sees every reply first; answering true ends the
//                         toggle there (the sharing screen's Npcap case)
//   onChange(view)        view: { shown (true, false or null: unknown),
//                         busy (a request runs), pending (waiting) }
export function createModeToggle(deps) {
  const { api, clock = systemClock, beginNetworkAction, push, getT, path, okText, onRunning = () => {}, onReply, onChange } = deps;
  let shown = null;
  let lastStatus = null;
  let busy = false;
  let pending = null; // { id, wanted }
  let nextId = 0;
  let timer = null;

  function publish() {
    onChange({ shown, busy, pending: pending !== null });
  }

  function clearTimer() {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  }

  function endPending() {
    clearTimer();
    pending = null;
    shown = lastStatus;
    publish();
  }

  // Every status the page applies: the mode's value in it, when a boolean.
  function observe(value) {
    if (typeof value !== "boolean") return;
    lastStatus = value;
    if (pending) {
      // While the request runs, its reply decides; afterwards a status that
      // reports the wanted state ends the wait.
      if (!busy && value === pending.wanted) endPending();
      return;
    }
    shown = value;
    publish();
  }

  // Switches to `forced`, or to the opposite of what is shown.
  async function toggle(forced) {
    if (busy || pending || shown === null) return;
    const wanted = typeof forced === "boolean" ? forced : !shown;
    if (wanted === shown) return;
    const finish = beginNetworkAction();
    if (!finish) {
      push(getT().state_busy, "info");
      return;
    }
    const id = ++nextId;
    pending = { id, wanted };
    busy = true;
    shown = wanted;
    publish();
    let reply;
    try {
      reply = await api(path, { on: wanted });
    } catch (error) {
      await finish();
      busy = false;
      endPending();
      throw error;
    }
    if (onReply && pending?.id === id) {
      const handled = onReply(reply);
      if (handled) {
        pending = null;
        shown = lastStatus;
        busy = false;
        publish();
        await finish();
        if (typeof handled === "function") await handled();
        return;
      }
    }
    await finish();
    busy = false;
    if (pending?.id !== id) {
      publish();
      return;
    }
    const t = getT();
    if (isOk(reply) && typeof reply.running === "boolean") {
      pending = { id, wanted: reply.running };
      shown = reply.running;
      if (lastStatus === reply.running) pending = null;
      const text = okText(t, reply.running);
      if (text) push(text, "ok");
      if (typeof reply.warning === "string" && reply.warning !== "") push(reply.warning, "info");
      onRunning(reply.running);
    } else if (isTransportError(reply)) {
      push(t.state_verifying, "info");
    } else {
      pending = null;
      shown = isObject(reply) && typeof reply.running === "boolean" ? reply.running : lastStatus;
      if (isObject(reply) && typeof reply.msg === "string" && reply.msg !== "") push(reply.msg, "err");
      publish();
      return;
    }
    if (pending) {
      clearTimer();
      timer = clock.setTimeout(() => {
        timer = null;
        if (pending?.id === id) endPending();
      }, PENDING_LIMIT);
    }
    publish();
  }

  return { observe, toggle, dispose: clearTimer, view: () => ({ shown, busy, pending: pending !== null }) };
}

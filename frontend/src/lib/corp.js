// The corporate screen's logic: the snapshots it polls, its actions, and the
// wait for the wanted VPN state after a connect or a disconnect.
//
// Edits stay on the page until saved (the dirty flag keeps polls from
// replacing them). A save sends the fields the user edited laid over a fresh
// read of the stored settings, so that what the program keeps by itself
// (the detected lists and the time of the last discovery, which a discovery
// may have rewritten meanwhile) is never put back to an older copy.

import { systemClock } from "./clock.js";
import { apiTransportError, isObject, isOk, isTransportError, replyMessage } from "./transport.js";
import { addHost, addSubnet } from "./corp_input.js";
import { createSingleFlight } from "./single_flight.js";

export const CORP_POLL_FAST = 1500;
export const CORP_POLL_SLOW = 4000;
export const RECONCILE_STEP = 900;
export const RECONCILE_TRANSIENT_LIMIT = 15_000;
export const RECONCILE_LIMIT = 90_000;
export const RECONCILE_READ_TIMEOUT = 15_000;
export const CORP_ACTION_TIMEOUT = 120_000;
export const CORP_APPLY_SAVE_TIMEOUT = 45_000;
export const RECONNECT_MODES = ["off", "transition", "keepalive"];

function operationActive(reply) {
  return isObject(reply) && isObject(reply.operation) && reply.operation.active === true;
}

function settledAt(reply, wanted) {
  return isObject(reply) && reply.vpn_status === wanted && !operationActive(reply);
}

// Waits for the VPN to reach `wanted` ("connected" or "disconnected") after
// an action answered `first`. A reply that already shows it is a success; one
// that is neither transient (`reconcile`) nor uncertain (no answer, busy, an
// operation still active) stands as it is. Otherwise /api/corp is read every
// 900 ms, for up to 15 s (transient) or 90 s: a read with the wanted state and
// no active operation is a success; outside the transient case, a settled
// state other than "unknown" is a failure with the operation's message.
// deps: api, clock (now, sleep), apply(snapshot), t.
export async function reconcileAction(wanted, first, { api, clock = systemClock, apply, t }) {
  if (settledAt(first, wanted)) return { ...first, ok: true };
  const transient = isObject(first) && first.reconcile === true;
  const uncertain = !isObject(first) || isTransportError(first) || first.code === "busy" || operationActive(first);
  if (!transient && !uncertain) return first;
  const successMsg = wanted === "connected" ? t.corp_connected : t.corp_disconnected;
  const limit = transient ? RECONCILE_TRANSIENT_LIMIT : RECONCILE_LIMIT;
  const start = clock.now();
  let last = null;
  while (clock.now() - start < limit) {
    await clock.sleep(RECONCILE_STEP);
    const reply = await api("/api/corp", undefined, { timeoutMs: RECONCILE_READ_TIMEOUT });
    if (!isObject(reply) || isTransportError(reply)) continue;
    apply(reply);
    last = reply;
    if (settledAt(reply, wanted)) return { ...reply, ok: true, msg: successMsg };
    if (!transient && !operationActive(reply) && reply.vpn_status !== "unknown") {
      const op = isObject(reply.operation) && typeof reply.operation.message === "string" ? reply.operation.message : "";
      const msg = op || (isObject(first) && typeof first.msg === "string" && first.msg) || t.t_err;
      return { ...reply, ok: false, code: undefined, msg };
    }
  }
  if (settledAt(last, wanted)) return { ...last, ok: true, msg: successMsg };
  return isObject(first) ? first : apiTransportError();
}

function clampInt(value, low, high, fallback) {
  const n = Number(value);
  if (!Number.isFinite(n) || n === 0) return fallback;
  return Math.min(high, Math.max(low, Math.round(n)));
}

// The reconnect policy as it is saved.
export function normalizeReconnect(corp) {
  return {
    reconnect_mode: RECONNECT_MODES.includes(corp.reconnect_mode) ? corp.reconnect_mode : "transition",
    reconnect_attempts: clampInt(corp.reconnect_attempts, 1, 10, 3),
    reconnect_delay_seconds: clampInt(corp.reconnect_delay_seconds, 2, 60, 3),
  };
}

// A typed number field: clamped, and the low end when it is not a number.
export function typedNumber(text, low, high) {
  const n = Number.parseInt(text, 10);
  if (!Number.isFinite(n)) return low;
  return Math.min(high, Math.max(low, n));
}

// The number fields of the reconnect policy with their bounds. While typed a
// field holds its text as it stands, so that a value can be typed digit by
// digit; it is clamped when the field is left or the settings are saved.
export const RECONNECT_NUMBER_FIELDS = Object.freeze({
  reconnect_attempts: [1, 10],
  reconnect_delay_seconds: [2, 60],
});

// `corp` with every number field that still holds typed text clamped.
export function committedNumbers(corp) {
  const out = { ...corp };
  for (const [key, [low, high]] of Object.entries(RECONNECT_NUMBER_FIELDS)) {
    if (typeof out[key] === "string") out[key] = typedNumber(out[key], low, high);
  }
  return out;
}

// What a number field shows: its typed text, else the stored number, else
// the default.
export function shownNumber(value, fallback) {
  return typeof value === "string" ? value : value || fallback;
}

// The profiles the selector offers: Windows' list, with the stored name in
// front when Windows does not list it (a profile removed meanwhile, or a list
// not read yet), so that it stays selectable.
export function vpnChoices(list, storedName) {
  const names = Array.isArray(list) ? list.filter((n) => typeof n === "string") : [];
  const stored = typeof storedName === "string" ? storedName.trim() : "";
  return stored !== "" && !names.includes(stored) ? [stored, ...names] : names;
}

// The profiles the screen's selector offers for its state: Windows' list and
// the name the program has stored, never the name being typed, so that with
// no VPN listed the text box stays a text box while a name is typed into it.
export function shownVpnChoices(state) {
  return vpnChoices(state.vpn_list, state.stored_vpn_name);
}

function storedName(corp) {
  return isObject(corp) && typeof corp.vpn_name === "string" ? corp.vpn_name : "";
}

export function vpnConfigured(corp) {
  return isObject(corp) && typeof corp.vpn_name === "string" && corp.vpn_name.trim() !== "";
}

// Keys of the corporate settings the user edits on this screen.
const EDITABLE = new Set([
  "vpn_name", "enabled", "user", "pass", "auto_connect", "reconnect_mode", "reconnect_attempts",
  "reconnect_delay_seconds", "auto_discovery_disabled", "subnets", "hosts",
]);

// deps:
//   api, clock, beginNetworkAction, push(msg, kind), getT()
//   initialCorp, initialConnected    from the root's state
//   onCorp(corp)      the settings a snapshot brought (the root keeps them)
//   onChange(state)   every change of the screen's state
export function createCorpController(deps) {
  const { api, clock = systemClock, beginNetworkAction, push, getT, onCorp = () => {}, onChange = () => {} } = deps;
  const state = {
    corp: { ...(isObject(deps.initialCorp) ? deps.initialCorp : {}), pass: "" },
    // The name as the program stores it (the last snapshot's), whatever is typed.
    stored_vpn_name: storedName(deps.initialCorp),
    vpn_list: [],
    vpn_status: deps.initialConnected === true ? "connected" : "unknown",
    operation: { active: false, phase: "idle" },
    action: "",
    dirty: false,
  };
  let edited = new Set();
  let disposed = false;
  let pollTimer = null;
  let shown = false;

  function publish() {
    if (!disposed) onChange({ ...state });
  }

  function busy() {
    return state.action !== "" || state.operation.active === true;
  }

  // A snapshot of /api/corp or of a finished action.
  function applySnapshot(reply, fromAction) {
    if (!isObject(reply) || isTransportError(reply)) return;
    // A reply that carries no snapshot (a save refused on the page) changes
    // nothing, and the edits stay unsaved.
    if (!isObject(reply.corp) && typeof reply.vpn_status !== "string" && !isObject(reply.operation)) return;
    if (Array.isArray(reply.vpn_list)) state.vpn_list = reply.vpn_list.filter((n) => typeof n === "string");
    if (typeof reply.vpn_status === "string") state.vpn_status = reply.vpn_status;
    if (isObject(reply.operation)) state.operation = reply.operation;
    if (isObject(reply.corp)) state.stored_vpn_name = storedName(reply.corp);
    if (isObject(reply.corp) && (fromAction || !state.dirty)) {
      state.corp = { ...reply.corp, pass: "" };
      onCorp(reply.corp);
    }
    if (fromAction) {
      state.dirty = false;
      edited = new Set();
    }
    publish();
  }

  const reads = createSingleFlight(() => api("/api/corp"), (reply) => {
    if (!disposed) applySnapshot(reply, false);
  });
  const read = reads.run;

  function schedule() {
    if (pollTimer !== null) clock.clearTimeout(pollTimer);
    pollTimer = null;
    if (!shown || disposed) return;
    pollTimer = clock.setTimeout(async () => {
      pollTimer = null;
      await read();
      schedule();
    }, busy() ? CORP_POLL_FAST : CORP_POLL_SLOW);
  }

  // The tab was shown or hidden: reads at once and then periodically while shown.
  function setShown(value) {
    shown = value;
    if (shown) read().then(schedule);
    else schedule();
  }

  // A typed change of the settings (ignored while busy).
  function change(patch) {
    if (busy()) return;
    const next = { ...state.corp, ...patch };
    if ("vpn_name" in patch) {
      // The name is kept as typed ("Work VPN" needs its blank); it is trimmed
      // when it is saved.
      const configured = vpnConfigured(next);
      next.enabled = configured;
      if (!configured) next.auto_connect = false;
      edited.add("enabled");
      edited.add("auto_connect");
    }
    for (const key of Object.keys(patch)) if (EDITABLE.has(key)) edited.add(key);
    state.corp = next;
    state.dirty = true;
    publish();
  }

  // The record a save posts: a fresh read of the stored settings with the
  // user's edits and `patch` laid over it; null when the read fails, because
  // a save from an older copy could undo what the program wrote meanwhile.
  async function saveBody(patch) {
    const fresh = await api("/api/corp");
    if (!isObject(fresh) || !isObject(fresh.corp)) return null;
    const record = { ...fresh.corp };
    delete record.pass;
    const corp = committedNumbers(state.corp);
    for (const key of edited) if (key in corp) record[key] = corp[key];
    Object.assign(record, patch);
    if (typeof record.vpn_name === "string") record.vpn_name = record.vpn_name.trim();
    if (typeof state.corp.pass === "string" && state.corp.pass !== "" && !("pass" in patch)) record.pass = state.corp.pass;
    else delete record.pass;
    return record;
  }

  async function postSave(patch, timeoutMs) {
    const record = await saveBody(patch);
    if (record === null) return { ok: false, msg: getT().state_stale };
    return api("/api/corp_save", { corp: record }, timeoutMs ? { timeoutMs } : {});
  }

  function showResult(reply, successText, withRouting) {
    const t = getT();
    if (isOk(reply)) {
      push(successText || (typeof reply.msg === "string" && reply.msg) || t.t_saved, "ok");
      if (withRouting && reply.routing_ok === false) {
        push((typeof reply.msg === "string" && reply.msg) || t.corp_route_warning, "info");
      }
      if (typeof reply.warning === "string" && reply.warning !== "") push(reply.warning, "info");
    } else if (isTransportError(reply)) {
      push(t.state_verifying, "info");
    } else {
      push(replyMessage(reply, t), "err");
    }
  }

  // Runs one action of `kind`: the page's lock, reads under way ignored, the
  // reply applied as a finished action's snapshot.
  async function run(kind, work, successText, withRouting = false) {
    if (state.action !== "") return;
    const finish = beginNetworkAction();
    if (!finish) {
      push(getT().state_busy, "info");
      return;
    }
    reads.invalidate();
    state.action = kind;
    publish();
    schedule();
    let reply;
    try {
      reply = await work();
    } catch {
      reply = apiTransportError();
    } finally {
      await finish();
    }
    if (disposed) return;
    applySnapshot(reply, true);
    state.action = "";
    publish();
    schedule();
    showResult(reply, successText, withRouting);
  }

  const configured = () => vpnConfigured(state.corp);

  // A changed subnet or host list is saved at once.
  function saveList(key, list) {
    edited.add(key);
    state.corp = { ...state.corp, [key]: list };
    saveNow("save", { [key]: list }, getT().corp_added_apply);
  }

  function takeEntry(key, result, refusals) {
    if (busy()) return false;
    if (result.kind !== "ok") {
      const [text, kind] = refusals[result.kind];
      push(text, kind);
      return false;
    }
    saveList(key, result.list);
    return true;
  }

  function removeEntry(key, index) {
    if (!busy()) saveList(key, (state.corp[key] || []).filter((_, i) => i !== index));
  }
  const saveNow = (kind, patch, successText) => run(kind, () => postSave(patch), successText);

  return {
    state: () => ({ ...state }),
    isBusy: busy,
    setShown,
    read,
    change,
    applySnapshot,
    dispose() {
      disposed = true;
      if (pollTimer !== null) clock.clearTimeout(pollTimer);
    },
    adoptRootCorp(corp) {
      if (!isObject(corp) || state.dirty || busy()) return;
      state.corp = { ...corp, pass: "" };
      state.stored_vpn_name = storedName(corp);
      publish();
    },

    connect: () => run("connect", async () => {
      const saved = await postSave({ enabled: configured() }, CORP_ACTION_TIMEOUT);
      if (!isOk(saved)) return saved;
      const reply = await api("/api/corp_connect", {}, { timeoutMs: CORP_ACTION_TIMEOUT });
      return reconcileAction("connected", reply, { api, clock, apply: (r) => applySnapshot(r, false), t: getT() });
    }, getT().corp_connected, true),

    disconnect: () => run("disconnect", async () => {
      const reply = await api("/api/corp_disconnect", {}, { timeoutMs: CORP_ACTION_TIMEOUT });
      return reconcileAction("disconnected", reply, { api, clock, apply: (r) => applySnapshot(r, false), t: getT() });
    }, getT().corp_disconnected),

    chooseProfile(name) {
      if (busy()) return undefined;
      const vpn = typeof name === "string" ? name.trim() : "";
      const patch = { vpn_name: vpn, enabled: vpn !== "", auto_connect: vpn !== "" && state.corp.auto_connect === true };
      state.corp = { ...state.corp, ...patch };
      return saveNow("profile", patch, getT().t_saved);
    },

    save: () => saveNow("save", { enabled: configured() }, getT().t_saved),

    flip(key) {
      if (busy() || (key !== "auto_connect" && key !== "auto_discovery_disabled")) return undefined;
      const patch = { [key]: state.corp[key] !== true };
      state.corp = { ...state.corp, ...patch };
      return saveNow(key, patch, getT().t_saved);
    },

    // A number field typed (its text kept as it stands) and left (clamped).
    typeNumber(key, text) {
      if (key in RECONNECT_NUMBER_FIELDS) change({ [key]: String(text) });
    },
    commitNumber(key) {
      if (typeof state.corp[key] === "string") change({ [key]: committedNumbers(state.corp)[key] });
    },

    saveReconnect() {
      if (busy()) return undefined;
      const patch = normalizeReconnect(committedNumbers(state.corp));
      state.corp = { ...state.corp, ...patch };
      return saveNow("reconnect", patch, getT().t_saved);
    },

    applyRoutes: () => run("routes", async () => {
      const saved = await postSave({}, CORP_APPLY_SAVE_TIMEOUT);
      if (!isOk(saved)) return saved;
      return api("/api/corp_apply", {});
    }, getT().t_applied, true),

    discover: () => run("discover", () => api("/api/corp_discover", {}), getT().corp_auto_updated, true),

    // Adds a typed subnet or host; true when it was taken (the input empties).
    addSubnet(typed) {
      const t = getT();
      return takeEntry("subnets", addSubnet(state.corp.subnets, typed),
        { bad: [t.corp_subnet_bad, "err"], wide: [t.corp_subnet_wide, "err"], dup: [t.corp_subnet_dup, "info"] });
    },
    addHost(domain, ip) {
      const t = getT();
      return takeEntry("hosts", addHost(state.corp.hosts, domain, ip),
        { bad: [t.corp_res_bad, "err"], dup: [t.corp_res_dup, "info"] });
    },
    removeSubnet: (index) => removeEntry("subnets", index),
    removeHost: (index) => removeEntry("hosts", index),
  };
}

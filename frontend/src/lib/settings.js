// The application switches (settings and routing screens), failover with its
// reserve pool, and the update install progress.

import { systemClock } from "./clock.js";
import { fill } from "./i18n.js";
import { isObject, isOk, isTransportError, replyMessage } from "./transport.js";

export const POOL_MAX = 12;
export const FAILOVER_READ_INTERVAL = 10_000;
export const UPDATE_POLL_INTERVAL = 400;
export const FAILOVER_DEFAULTS = Object.freeze({ enabled: false, failure_threshold: 3, cooldown_seconds: 300, probe_candidates: 3 });
export const THRESHOLD_CHOICES = [2, 3, 4, 5, 6, 8, 10];
export const COOLDOWN_CHOICES = [60, 180, 300, 600, 900, 1800, 3600];
export const CANDIDATE_CHOICES = [1, 2, 3, 4, 5];

// Flips one application switch: the whole settings object goes to the
// program, built from a fresh read of the stored settings so that a copy
// that missed another screen's change never undoes it; without that read
// nothing is sent. Shown at once; the network action lock is held throughout.
// deps: api, beginNetworkAction, push, t, shown (the settings shown now),
// show(settings), setBusy(bool), onTransport(previous) (what a save without
// an answer does after its notice; default: keep what is shown).
// Returns true when the request was sent.
export async function saveSwitch(key, deps) {
  const { api, beginNetworkAction, push, t, shown, show, setBusy = () => {}, onTransport } = deps;
  const finish = beginNetworkAction();
  if (!finish) {
    push(t.state_busy, "info");
    return false;
  }
  const previous = shown;
  const wanted = !(shown[key] === true);
  show({ ...shown, [key]: wanted });
  setBusy(true);
  let sent = false;
  try {
    const fresh = await api("/api/settings");
    if (!isObject(fresh) || !isObject(fresh.settings)) {
      show(previous);
      push(t.state_stale, "err");
      return false;
    }
    const settings = { ...fresh.settings, [key]: wanted };
    show(settings);
    sent = true;
    const reply = await api("/api/settings", { settings });
    if (isOk(reply)) {
      if (typeof reply.warning === "string" && reply.warning !== "") push(reply.warning, "info");
    } else if (isTransportError(reply)) {
      push(t.state_verifying, "info");
      if (onTransport) await onTransport(fresh.settings);
    } else {
      show(fresh.settings);
      push(replyMessage(reply, t), "err");
    }
    return sent;
  } finally {
    await finish();
    setBusy(false);
  }
}

// The pool as it may be saved: whole indexes of the profile list, each once,
// at most the first 12.
export function cleanPool(pool, count) {
  const out = [];
  if (!Array.isArray(pool)) return out;
  for (const index of pool) {
    if (!Number.isInteger(index) || index < 0 || index >= count || out.includes(index)) continue;
    out.push(index);
    if (out.length === POOL_MAX) break;
  }
  return out;
}

// The draft with `index` added or removed; adding stops at 12.
export function togglePoolEntry(draft, index) {
  if (draft.includes(index)) return draft.filter((i) => i !== index);
  if (draft.length >= POOL_MAX) return draft;
  return draft.concat([index]);
}

// The failover state label: "" while disabled; running, paused until a time
// (local hours and minutes), or ready.
export function failoverStateLabel(settings, runtime, nowSec, t) {
  if (!isObject(settings) || settings.enabled !== true) return "";
  const r = isObject(runtime) ? runtime : {};
  if (r.failover_running === true) return t.fail_status_running;
  const until = Number(r.failover_cooldown_until);
  if (Number.isFinite(until) && until > nowSec) {
    const time = new Date(until * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
    return fill(t.fail_status_cooldown, { time });
  }
  return t.fail_status_ready;
}

// The note about the last switch.
export function failoverLastNote(runtime, t) {
  const r = isObject(runtime) ? runtime : {};
  if (!r.last_failover_at) return t.fail_never;
  const name = (v) => (typeof v === "string" && v !== "" ? v : "—");
  return fill(t.fail_last, { from: name(r.last_failover_from), to: name(r.last_failover_to) });
}

// Saves the failover settings with the pool. Refused while another save runs
// (the caller's flag); with failover on and fewer than two usable entries it
// sends nothing and asks for the pool dialog. Returns
//   { sent: false, needPool: cleaned } or { sent: true, ok, settings, pool, runtime }.
// deps: api, push, t, count (profiles), quiet (a selector: no success notice).
export async function saveFailover(settings, pool, { api, push, t, count, quiet = false }) {
  const cleaned = cleanPool(pool, count);
  if (settings.enabled === true && cleaned.length < 2) {
    push(t.fail_pool_need, "err");
    return { sent: false, needPool: cleaned };
  }
  const reply = await api("/api/failover", { settings, pool: cleaned });
  if (!isOk(reply)) {
    if (isTransportError(reply)) push(t.state_verifying, "info");
    else push(replyMessage(reply, t), "err");
    return { sent: true, ok: false };
  }
  if (!quiet) push(t.fail_saved, "ok");
  return {
    sent: true,
    ok: true,
    settings: isObject(reply.settings) ? reply.settings : settings,
    pool: Array.isArray(reply.pool) ? reply.pool : cleaned,
    runtime: isObject(reply.runtime) ? reply.runtime : {},
  };
}

// What the install button shows for one progress reply: { percent, text,
// tone, stop, failed }, or null for no answer (the bar keeps what it shows).
// `text` is the label as a dictionary key and its values, so that it is
// shown in the language chosen at the time (`installLabel`).
export function progressView(reply) {
  if (!isObject(reply) || isTransportError(reply)) return null;
  switch (reply.phase) {
    case "error": {
      const error = typeof reply.error === "string" && reply.error !== "" ? reply.error : null;
      return { percent: 100, tone: "red", stop: true, failed: true, text: ["upd_error", { v: error }] };
    }
    case "launching":
      return { percent: 100, tone: "accent", stop: false, failed: false, text: ["upd_launching", {}] };
    case "done":
      return { percent: 100, tone: "accent", stop: true, failed: false, text: ["upd_done", {}] };
    default: {
      const percent = Number.isFinite(reply.percent) ? Math.min(100, Math.max(0, reply.percent)) : 0;
      return { percent, tone: "accent", stop: false, failed: false, text: ["upd_loading", { n: percent }] };
    }
  }
}

// The install button's label in the language of `t`: a progress view's text,
// or the button's own label before an install.
export function installLabel(view, t) {
  if (!isObject(view)) return t.upd_install;
  const [key, values] = view.text;
  // An error without the program's text says only that it failed.
  if (key === "upd_error" && values.v === null) return fill(t.upd_error, { v: t.upd_failed });
  return fill(t[key], values);
}

// What an update check's reply shows: the notice, and the update line of the
// about section. A check that failed says why (the program's text, as it
// comes) instead of claiming that the latest version is installed.
export function updateCheckView(reply, t) {
  if (reply.available === true) {
    const v = typeof reply.latest === "string" ? reply.latest : "";
    return { notice: [fill(t.upd_found, { v }), "ok"], line: fill(t.about_upd_yes, { v }), tone: "amber" };
  }
  if (typeof reply.error === "string" && reply.error !== "") {
    return { notice: [reply.error, "err"], line: reply.error, tone: "red" };
  }
  return { notice: [t.upd_none, "ok"], line: t.about_upd_no, tone: "green" };
}

export const INSTALL_START_VIEW = Object.freeze({ percent: 0, tone: "accent", stop: false, failed: false, text: ["upd_preparing", {}] });

// Starts the install and polls its progress 400 ms after each answer, so
// that polls never overlap however slowly they are answered; a poll without
// an answer changes nothing. onView(view) sees each view; onEnd(view) the
// last one. Returns a stop function.
export function runInstall({ api, clock = systemClock, onView, onEnd = () => {} }) {
  let stopped = false;
  let timer = null;
  onView(INSTALL_START_VIEW);

  async function poll() {
    timer = null;
    const view = progressView(await api("/api/update_progress", {}));
    if (stopped) return;
    if (view) onView(view);
    if (view?.stop) {
      stopped = true;
      onEnd(view);
      return;
    }
    timer = clock.setTimeout(poll, UPDATE_POLL_INTERVAL);
  }

  api("/api/update_install", {}).then(() => {
    if (!stopped) timer = clock.setTimeout(poll, UPDATE_POLL_INTERVAL);
  });
  return () => {
    stopped = true;
    if (timer !== null) clock.clearTimeout(timer);
  };
}

// What the sharing screen shows from the status and from /api/share_info.

import { fill } from "./i18n.js";
import { isObject, isOk, replyMessage } from "./transport.js";

function text(v) {
  return typeof v === "string" && v !== "" ? v : "—";
}

function texts(v) {
  return Array.isArray(v) ? v.filter((x) => typeof x === "string" && x !== "") : [];
}

// The line under the switch while sharing is shown on: { text, tone }, or
// null for a state without one.
export function shareStateLine(status, t) {
  switch (status.share_state) {
    case "active": return { text: t.share_active, tone: "green" };
    case "starting": return { text: t.share_starting, tone: "" };
    case "waiting_lan": return { text: t.share_waiting_lan, tone: "amber" };
    case "paused": return { text: t.share_paused, tone: "" };
    case "error": return {
      text: typeof status.share_error === "string" && status.share_error !== "" ? status.share_error : t.share_failed,
      tone: "red",
    };
    default: return null;
  }
}

// The set-up steps with the device values filled in ("—" where unknown).
export function shareSteps(info, t) {
  const i = isObject(info) ? info : {};
  return fill(t.share_steps, {
    ip: text(i.gateway_ip), device_ip: text(i.device_ip), mask: text(i.mask), dns: text(i.dns), network: text(i.network),
  });
}

// The diagnostics lines, each { key, text, tone }.
export function shareDiagnostics(info, t) {
  if (!isObject(info)) return [];
  const lines = [];
  const devices = texts(info.devices);
  const gateway = typeof info.gateway_ip === "string" ? info.gateway_ip : "";
  const forwarded = texts(info.forwarded).filter((a) => a !== gateway);
  const active = info.state === "active";
  if (typeof info.adapter === "string" && info.adapter !== "") {
    lines.push({ key: "adapter", text: fill(t.share_diag_adapter, { adapter: info.adapter }), tone: "" });
  }
  if (active && devices.length === 0) lines.push({ key: "wait", text: t.share_diag_wait, tone: "" });
  if (devices.length > 0) {
    lines.push({ key: "seen", text: fill(t.share_diag_seen, { devices: devices.join(", ") }), tone: "" });
  }
  if (forwarded.length > 0) {
    lines.push({ key: "forwarded", text: fill(t.share_diag_forwarded, { f: forwarded.join(", ") }), tone: "green" });
  }
  if (active && devices.length > 0 && forwarded.length === 0) {
    lines.push({ key: "gateway_miss", text: fill(t.share_diag_gateway_miss, { ip: text(gateway) }), tone: "amber" });
  }
  return lines;
}

export const NPCAP_REQUIRED = "npcap_required";

// The sharing switch's answer to "npcap_required": ask in the window's own
// confirmation box; when the user agrees, install the driver and switch on
// again. For the mode switch's onReply. deps: api, confirm(text), push,
// getT(), switchOn() (the switch forced on).
export function npcapRetry({ api, confirm, push, getT, switchOn }) {
  return (reply) => {
    if (!isObject(reply) || reply.msg !== NPCAP_REQUIRED) return false;
    return async () => {
      if (!confirm(getT().npcap_ask)) return;
      push(getT().npcap_installing, "ok");
      const installed = await api("/api/npcap_install", {});
      if (isOk(installed)) {
        push(getT().npcap_done, "ok");
        await switchOn();
      } else {
        push(replyMessage(installed, getT()), "err");
      }
    };
  };
}

// The servers screen's logic: the order, filter and collapsing of the list,
// the fronted note, the subscription banner, byte amounts and the import
// size check.

import { fill } from "./i18n.js";
import { isObject, isTransportError } from "./transport.js";
import { serverLabel } from "./labels.js";

export const COLLAPSED_ROWS = 3;
export const FILTER_MIN_PROFILES = 3;
export const FRONTED_MIN_PROFILES = 8;
export const SUB_WARN_DAYS = 7;
export const SUB_BAR_RED_PERCENT = 90;
// The program reads at most this many bytes of a request body; a longer one
// arrives as an empty request.
export const REQUEST_BODY_LIMIT = 2 * 1024 * 1024;

function wholeAtLeastZero(v) {
  return Number.isInteger(v) && v >= 0;
}

function lower(v) {
  return typeof v === "string" ? v.toLowerCase() : "";
}

// The latency a row sorts by: a fresh probe's, else the stored one, else null.
export function rowLatency(profile, probe) {
  if (probe && Number.isInteger(probe.ms)) return probe.ms;
  if (isObject(profile) && Number.isInteger(profile.rtt_ms)) return profile.rtt_ms;
  return null;
}

// The rows to show, in order, as { profile, index }: those whose label or
// address contains the filter (lower case); the active one first; then known
// latencies ascending, a known one before an unknown one, then by label.
// With a `basis` (sortBasis) taken for this very list, the latencies are
// those of the basis, so that fresh probes leave the rows where they stand.
export function orderedRows(servers, active, probes, filterText = "", basis = null) {
  const needle = filterText.toLowerCase();
  const fixed = basis !== null && basis.signature === rowsSignature(servers, active);
  const latency = (row) => (fixed ? basis.latency[row.index] : rowLatency(row.profile, probes[row.index]));
  const rows = servers
    .map((profile, index) => ({ profile, index }))
    .filter(({ profile }) =>
      needle === "" || serverLabel(profile).toLowerCase().includes(needle) || lower(profile?.address).includes(needle));
  rows.sort((a, b) => {
    if (a.index === active) return -1;
    if (b.index === active) return 1;
    const la = latency(a);
    const lb = latency(b);
    if (la !== null && lb !== null && la !== lb) return la - lb;
    if (la !== null && lb === null) return -1;
    if (la === null && lb !== null) return 1;
    return serverLabel(a.profile).localeCompare(serverLabel(b.profile));
  });
  return rows;
}

// What identifies a list for its order: the active index and every row.
export function rowsSignature(servers, active) {
  return [String(active), ...servers.map(rowKey)].join("\n");
}

// The latencies the list is sorted by until it is sorted again: taken when
// the list itself changes (read anew after a switch, an import or a delete)
// or when the user asks, never when a single probe answers, so that a row
// does not move from under the pointer while servers are checked one by one.
export function sortBasis(servers, active, probes) {
  return {
    signature: rowsSignature(servers, active),
    latency: servers.map((profile, index) => rowLatency(profile, probes[index])),
  };
}

// The basis to keep for the list as it is now: `basis` while it was taken
// for this list, else a fresh one.
export function keptBasis(basis, servers, active, probes) {
  return basis !== null && basis.signature === rowsSignature(servers, active) ? basis : sortBasis(servers, active, probes);
}

// Whether sorting by the latencies known now would change the order shown.
export function orderIsStale(servers, active, probes, basis) {
  const shown = orderedRows(servers, active, probes, "", basis).map((r) => r.index);
  const fresh = orderedRows(servers, active, probes).map((r) => r.index);
  return shown.some((index, i) => index !== fresh[i]);
}

// Which rows are shown and which toggle line goes with them: without a
// filter a long list shows its first rows and "show all", or all of them and
// "show less" at the top.
export function collapseRows(rows, { filtered, expanded }) {
  if (filtered || rows.length <= COLLAPSED_ROWS) return { rows, hidden: 0, showLess: false };
  if (expanded) return { rows, hidden: 0, showLess: true };
  return { rows: rows.slice(0, COLLAPSED_ROWS), hidden: rows.length - COLLAPSED_ROWS, showLess: false };
}

// The fronted note: at least 8 profiles, and one address (lower case) shared
// by at least half of them.
export function showFrontedNote(servers) {
  if (servers.length < FRONTED_MIN_PROFILES) return false;
  const counts = new Map();
  for (const profile of servers) {
    const address = lower(profile?.address);
    counts.set(address, (counts.get(address) || 0) + 1);
  }
  return [...counts.values()].some((n) => n * 2 >= servers.length);
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// "0", or the amount in the largest unit up to TB that keeps it at least 1,
// with one decimal below 10: "1.5KB", "12MB".
export function fmtBytes(bytes) {
  let v = Number(bytes);
  if (!Number.isFinite(v) || v <= 0) return "0";
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  return (v < 10 ? v.toFixed(1) : v.toFixed(0)) + UNITS[unit];
}

function num(v) {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

// A date as the page's language writes it ("7 января 2027 г.", "7 January
// 2027"), whatever the browser's own locale.
export function formatDate(date, t) {
  return new Intl.DateTimeFormat(t.date_locale, { day: "numeric", month: "long", year: "numeric" }).format(date);
}

// What the subscription banner shows, at `nowSec` (Unix seconds):
//   title; expired; days (whole days left, null without an expiry) and the
//   days' tone ("amber" below 7, else "green"); expiry (the date in the
//   page's language, "" when not shown);
//   usage ("used/total" or the unlimited text); percent (null without a
//   total) and the bar's tone ("red" above 90 %, else "accent").
export function subBanner(sub, nowSec, t) {
  const expire = num(sub.expire);
  const expired = expire > 0 && expire < nowSec;
  let days = null;
  let daysText = "—";
  let daysTone = "";
  if (expired) {
    daysText = t.sub_expired;
    daysTone = "red";
  } else if (expire > 0) {
    days = Math.floor((expire - nowSec) / 86400);
    daysText = `${days} ${t.sub_days}`;
    daysTone = days < SUB_WARN_DAYS ? "amber" : "green";
  }
  const used = num(sub.upload) + num(sub.download);
  const total = num(sub.total);
  const usage = total === 0 ? t.sub_unlimited : `${fmtBytes(used)}/${fmtBytes(total)}`;
  const percent = total > 0 ? Math.min(100, (used / total) * 100) : null;
  return {
    title: typeof sub.title === "string" && sub.title !== "" ? sub.title : t.sub_title,
    expired,
    days,
    daysText,
    daysTone,
    expiry: !expired && expire > 0 ? formatDate(new Date(expire * 1000), t) : "",
    usage,
    percent,
    barTone: percent !== null && percent > SUB_BAR_RED_PERCENT ? "red" : "accent",
  };
}

// Bytes of a text once encoded as UTF-8.
export function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

// The import request for `text`, or an error text when the program could not
// read it whole: a body over its limit arrives as an empty request, and the
// user would see only a bare failure.
export function importRequest(text, t) {
  const body = { text };
  const size = utf8Length(JSON.stringify(body));
  if (size > REQUEST_BODY_LIMIT) {
    return { error: fill(t.imp_too_big, { n: (size / (1024 * 1024)).toFixed(1) }) };
  }
  return { body };
}

// The notice of an import that added profiles: "Added: 3 · 2 already there".
export function importNotice(reply, t) {
  let text = `${t.t_added} ${reply.added}`;
  if (Number.isInteger(reply.skipped) && reply.skipped > 0) text += ` · ${reply.skipped} ${t.t_dup}`;
  return text;
}

// The failure text of an import that added nothing: its first message.
export function importFailure(reply, t) {
  if (isObject(reply) && Array.isArray(reply.errors) && typeof reply.errors[0] === "string" && reply.errors[0] !== "") {
    return reply.errors[0];
  }
  return t.t_err;
}

// A probe entry from a reply or an event carrying a whole `ping` of at least
// 0, else null.
export function probeOk(ping, exitIp) {
  if (!wholeAtLeastZero(ping)) return null;
  return { state: "ok", ms: ping, exit_ip: typeof exitIp === "string" ? exitIp : "" };
}

// The probe entries that the profile list's stored latencies give, laid over
// the current ones.
export function probesFromList(servers, probes) {
  const next = { ...probes };
  servers.forEach((profile, index) => {
    if (isObject(profile) && wholeAtLeastZero(profile.rtt_ms)) {
      next[index] = { state: "ok", ms: profile.rtt_ms, exit_ip: typeof profile.exit_ip === "string" ? profile.exit_ip : "" };
    }
  });
  return next;
}

// The badge of a row's protocol: none for vless, "SS" for shadowsocks, else
// the protocol in capitals.
export function protocolBadge(protocol) {
  const p = typeof protocol === "string" && protocol !== "" ? protocol.toLowerCase() : "vless";
  if (p === "vless") return "";
  if (p === "shadowsocks") return "SS";
  return p.toUpperCase();
}

// A row's identity: protocol, address, port and name.
export function rowKey(profile) {
  const p = isObject(profile) ? profile : {};
  return [p.protocol || "vless", p.address, p.port, p.name].join("|");
}

// The one notice of the probes started by hand, for a probe of `label` that
// failed with `reply`: { label, kind, msg, key }, the failure text being the
// program's `msg` or, without one, the dictionary's `key`. A later failure
// replaces it, so that checking servers one by one never stacks notices.
export function probeFailure(label, reply) {
  if (isTransportError(reply)) return { label, kind: "info", msg: "", key: "state_verifying" };
  const msg = isObject(reply) && typeof reply.msg === "string" ? reply.msg : "";
  return { label, kind: "err", msg, key: msg === "" ? "t_err" : "" };
}

// The notice's text in the language of `t`, naming its server.
export function probeFailureText(notice, t) {
  return fill(t.ping_fail, { v: notice.label, f: notice.msg || t[notice.key] });
}

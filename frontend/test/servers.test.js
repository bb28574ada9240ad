import { describe, expect, it } from "vitest";
import { I18N, fill } from "../src/lib/i18n.js";
import {
  REQUEST_BODY_LIMIT, collapseRows, fmtBytes, importNotice, importRequest, keptBasis, orderIsStale, orderedRows,
  probeFailure, probeFailureText, probesFromList, showFrontedNote, sortBasis, subBanner,
} from "../src/lib/servers.js";

const t = I18N.en;
const p = (name, extra = {}) => ({ name, address: name.toLowerCase() + ".example", port: 443, ...extra });
const names = (rows) => rows.map((r) => r.profile.name);

describe("server order", () => {
  it.each([
    ["the active profile first, whatever its latency", [p("A", { rtt_ms: 900 }), p("B", { rtt_ms: 10 })], 0, {}, ["A", "B"]],
    ["a fresh 120 ms probe before a stored 200 ms", [p("Stored", { rtt_ms: 200 }), p("Fresh"), p("Live")], 2,
      { 1: { state: "ok", ms: 120 } }, ["Live", "Fresh", "Stored"]],
    ["a known latency before an unknown one", [p("Unknown"), p("Known", { rtt_ms: 999 })], -1, {}, ["Known", "Unknown"]],
    ["equal or unknown latencies by label", [p("Charlie"), p("alpha"), p("Bravo", { rtt_ms: 5 }), p("Delta", { rtt_ms: 5 })], -1,
      {}, ["Bravo", "Delta", "alpha", "Charlie"]],
    ["a probe still waiting falls back to the stored latency", [p("A", { rtt_ms: 300 }), p("B", { rtt_ms: 100 })], -1,
      { 1: { state: "wait" } }, ["B", "A"]],
  ])("%s", (_, servers, active, probes, want) => {
    expect(names(orderedRows(servers, active, probes))).toEqual(want);
  });

  it("keeps the rows where they stand when a probe answers, until the list changes or a sort is asked for", () => {
    const servers = [p("Live"), p("Slow", { rtt_ms: 300 }), p("Fast", { rtt_ms: 100 }), p("New")];
    const basis = sortBasis(servers, 0, {});
    expect(names(orderedRows(servers, 0, {}, "", basis))).toEqual(["Live", "Fast", "Slow", "New"]);
    // "New" answers 5 ms, and the list read again brings its stored latency.
    const probes = { 3: { state: "ok", ms: 5 } };
    const reread = servers.map((s, i) => (i === 3 ? { ...s, rtt_ms: 5 } : s));
    const kept = keptBasis(basis, reread, 0, probes);
    expect(kept).toBe(basis);
    expect(names(orderedRows(reread, 0, probes, "", kept))).toEqual(["Live", "Fast", "Slow", "New"]);
    expect(orderIsStale(reread, 0, probes, kept)).toBe(true);
    // Asked for: the fresh latencies.
    const sorted = sortBasis(reread, 0, probes);
    expect(names(orderedRows(reread, 0, probes, "", sorted))).toEqual(["Live", "New", "Fast", "Slow"]);
    expect(orderIsStale(reread, 0, probes, sorted)).toBe(false);
    // Another active profile is another list.
    expect(names(orderedRows(reread, 1, probes, "", keptBasis(basis, reread, 1, probes)))).toEqual(["Slow", "New", "Fast", "Live"]);
  });

  it("filters by label or address in lower case", () => {
    const servers = [p("🇩🇪 DE | Frankfurt"), p("Paris", { address: "FR1.Example" }), p("Oslo")];
    expect(names(orderedRows(servers, -1, {}, "frank"))).toEqual(["🇩🇪 DE | Frankfurt"]);
    expect(names(orderedRows(servers, -1, {}, "fr1"))).toEqual(["Paris"]);
  });

  it("collapses a long unfiltered list to three rows", () => {
    const rows = [1, 2, 3, 4, 5].map((n) => ({ profile: p("S" + n), index: n }));
    expect(collapseRows(rows, { filtered: false, expanded: false })).toMatchObject({ hidden: 2, showLess: false });
    expect(collapseRows(rows, { filtered: false, expanded: false }).rows).toHaveLength(3);
    expect(collapseRows(rows, { filtered: false, expanded: true })).toMatchObject({ hidden: 0, showLess: true });
    expect(collapseRows(rows, { filtered: true, expanded: false })).toMatchObject({ hidden: 0, showLess: false });
    expect(collapseRows(rows.slice(0, 3), { filtered: false, expanded: false })).toMatchObject({ hidden: 0, showLess: false });
  });

  it("keeps fresh probes and takes stored latencies from the list", () => {
    const next = probesFromList([p("A", { rtt_ms: 80, exit_ip: "198.51.100.1" }), p("B"), p("C", { rtt_ms: -1 })],
      { 1: { state: "ok", ms: 50 }, 2: { state: "fail" } });
    expect(next).toEqual({ 0: { state: "ok", ms: 80, exit_ip: "198.51.100.1" }, 1: { state: "ok", ms: 50 }, 2: { state: "fail" } });
  });
});

describe("fronted note", () => {
  const shared = (n) => Array.from({ length: n }, (_, i) => p("Shared" + i, { address: i % 2 ? "CDN.example" : "cdn.example" }));
  it.each([
    ["10 profiles, 5 on one address", [...shared(5), ...[1, 2, 3, 4, 5].map((i) => p("Own" + i))], true],
    ["10 profiles, 4 on one address", [...shared(4), ...[1, 2, 3, 4, 5, 6].map((i) => p("Own" + i))], false],
    ["7 profiles all on one address", shared(7), false],
    ["8 profiles all on one address, letter case aside", shared(8), true],
  ])("%s", (_, servers, want) => {
    expect(showFrontedNote(servers)).toBe(want);
  });
});

describe("subscription banner", () => {
  const now = 1_800_000_000;
  const day = 86400;
  it.each([
    ["expired", { expire: now - 1, total: 0 }, { expired: true, daysText: t.sub_expired, daysTone: "red", expiry: "" }],
    ["under 7 days", { expire: now + 6 * day + 100, total: 0 }, { days: 6, daysText: `6 ${t.sub_days}`, daysTone: "amber" }],
    ["7 days and more", { expire: now + 30 * day, total: 0 }, { days: 30, daysTone: "green" }],
    ["no expiry, unlimited", { total: 0 }, { days: null, daysText: "—", usage: t.sub_unlimited, percent: null }],
    ["over 90 % used", { upload: 420 * 2 ** 20, download: 520 * 2 ** 20, total: 2 ** 30 },
      { usage: "940MB/1.0GB", barTone: "red" }],
    ["90 % is not over it", { upload: 0, download: 90, total: 100 }, { percent: 90, barTone: "accent" }],
    ["more than the total caps the bar", { upload: 300, download: 0, total: 100 }, { percent: 100, barTone: "red" }],
  ])("%s", (_, sub, want) => {
    expect(subBanner({ url: "https://sub.example", ...sub }, now, t)).toMatchObject(want);
  });

  // Noon UTC: the same date in every time zone the tests may run in.
  it.each([
    ["ru", "7 января 2027 г."],
    ["en", "7 January 2027"],
  ])("writes the expiry in the page's language (%s), whatever the browser's", (lang, want) => {
    const expire = Date.UTC(2027, 0, 7, 12) / 1000;
    expect(subBanner({ expire, total: 0 }, expire - 86400, I18N[lang]).expiry).toBe(want);
  });

  it("names the subscription by its title, else the heading text", () => {
    expect(subBanner({ title: "Мой VPN" }, 0, t).title).toBe("Мой VPN");
    expect(subBanner({}, 0, t).title).toBe(t.sub_title);
  });

  it.each([[0, "0"], [512, "512B"], [1536, "1.5KB"], [10 * 1024, "10KB"], [5.25 * 2 ** 30, "5.3GB"], [3 * 2 ** 50, "3072TB"]])(
    "writes %d bytes as %s", (bytes, text) => {
      expect(fmtBytes(bytes)).toBe(text);
    });
});

describe("the notice of a failed check", () => {
  it.each([
    ["the program's text", { ok: false, msg: "через профиль не прошёл HTTPS-запрос", ping: -1 }, "err",
      "Проверка «Loop 2»: через профиль не прошёл HTTPS-запрос", "Check of “Loop 2”: через профиль не прошёл HTTPS-запрос"],
    ["no text", { ok: false, ping: -1 }, "err", "Проверка «Loop 2»: Ошибка", "Check of “Loop 2”: Error"],
    ["no answer", { ok: false, transport_error: true, msg: "Нет ответа" }, "info",
      `Проверка «Loop 2»: ${I18N.ru.state_verifying}`, `Check of “Loop 2”: ${I18N.en.state_verifying}`],
  ])("names its server: %s", (_, reply, kind, ru, en) => {
    const notice = probeFailure("Loop 2", reply);
    expect(notice.kind).toBe(kind);
    expect([probeFailureText(notice, I18N.ru), probeFailureText(notice, I18N.en)]).toEqual([ru, en]);
  });
});

describe("import", () => {
  it("tells added and duplicate profiles apart in one notice", () => {
    expect(importNotice({ added: 3, skipped: 2, errors: [] }, I18N.ru)).toBe("Добавлено: 3 · 2 уже были");
    expect(importNotice({ added: 1, skipped: 0 }, t)).toBe("Added: 1");
  });

  it("refuses a text the program could not read whole, and says why", () => {
    const fits = "x".repeat(REQUEST_BODY_LIMIT - '{"text":""}'.length);
    expect(importRequest(fits, t)).toEqual({ body: { text: fits } });
    // Two bytes each in UTF-8: the limit is in bytes, not characters.
    const cyrillic = "ж".repeat(REQUEST_BODY_LIMIT / 2);
    const refused = importRequest(cyrillic, t);
    expect(refused.body).toBeUndefined();
    expect(refused.error).toBe(fill(t.imp_too_big, { n: "2.0" }));
  });
});

import { describe, expect, it } from "vitest";
import { I18N } from "../src/lib/i18n.js";
import { createListSaver } from "../src/lib/list_saver.js";
import { addDomainRule, addProcessRule, changeDomainRoute, normalizeDomain } from "../src/lib/rules.js";
import { actionLock, heldApi } from "./fake_program.js";

const t = I18N.en;

describe("domain rules", () => {
  it.each([
    ["example.com", "example.com"],
    ["  https://Example.COM/path?q=1 ", "example.com"],
    ["HTTP://Mail.Example.com", "mail.example.com"],
    ["HtTpS://a.example/", "a.example"],
    ["   ", ""],
    ["https://", ""],
  ])("%j is stored as %j", (typed, want) => {
    expect(normalizeDomain(typed)).toBe(want);
  });

  it("keeps one rule per domain, whatever case it was typed in", () => {
    const rules = [{ domain: "Example.com", route: "home" }, { domain: "other.example", route: "bypass" }];
    expect(addDomainRule(rules, "https://EXAMPLE.com/x", "corp")).toEqual([
      { domain: "other.example", route: "bypass" },
      { domain: "example.com", route: "corp" },
    ]);
    expect(addDomainRule(rules, " / ", "home")).toBeNull();
  });

  it("drops a rule's address when it leaves the corporate route", () => {
    const rules = [{ domain: "wiki.corp", route: "corp", ip: "10.0.0.5" }];
    expect(changeDomainRoute(rules, 0, "home")).toEqual([{ domain: "wiki.corp", route: "home" }]);
    expect(changeDomainRoute(rules, 0, "corp")).toEqual(rules);
  });

  it("replaces a process rule of the same trimmed name", () => {
    expect(addProcessRule([{ process: "chrome.exe", route: "home" }], " chrome.exe ", "block"))
      .toEqual([{ process: "chrome.exe", route: "block" }]);
    expect(addProcessRule([], "  ", "block")).toBeNull();
  });
});

// A list on the screen with its saver over a held program.
function screenList(options = {}) {
  const program = heldApi();
  const lock = actionLock();
  const notices = [];
  let shown = [];
  const saver = createListSaver({
    api: program.api,
    beginNetworkAction: lock.begin,
    push: (m, k) => notices.push([m, k]),
    getT: () => t,
    path: "/api/custom_routes",
    read: (r) => (Array.isArray(r?.routes) ? r.routes : null),
    saved: (r, sent) => (Array.isArray(r?.routes) ? r.routes : sent),
    body: (routes) => ({ routes }),
    get: () => shown,
    set: (l) => (shown = l),
    successText: (tt) => tt.t_applied,
    ...options,
  });
  return { program, lock, notices, saver, shown: () => shown };
}

const A = [{ domain: "a.example", route: "home" }];
const B = [{ domain: "b.example", route: "bypass" }];

describe("a list saved as a whole", () => {
  it("never lets the late answer of an older read replace a newer save", async () => {
    const s = screenList();
    const read = s.saver.load();
    const save = s.saver.save(B);
    expect(s.shown()).toEqual(B);
    await s.program.answer("/api/custom_routes", { routes: A }); // the read, answered late
    expect(s.shown()).toEqual(B);
    await s.program.answer("/api/custom_routes", { ok: true, routes: B });
    await Promise.all([read, save]);
    expect(s.shown()).toEqual(B);
    expect(s.notices).toEqual([[t.t_applied, "ok"]]);
  });

  it("ignores a second save while the first runs, and any save while another network action runs", async () => {
    const s = screenList();
    const first = s.saver.save(A);
    expect(await s.saver.save(B)).toBe(false);
    await s.program.answer("/api/custom_routes", { ok: true });
    await first;
    expect(s.program.calls.map((c) => c.body)).toEqual([{ routes: A }]);
    expect(s.lock.held()).toBe(false);

    const other = s.lock.begin();
    expect(await s.saver.save(B)).toBe(false);
    expect(s.notices.at(-1)).toEqual([t.state_busy, "info"]);
    await other();
  });

  it.each([
    ["reread", "no answer", { ok: false, transport_error: true }, { routes: A }, [[t.state_verifying, "info"]], A],
    ["reread", "no answer, and the read finds no list", { ok: false, transport_error: true }, { transport_error: true },
      [[t.state_verifying, "info"]], "previous"],
    ["reread", "a refusal", { ok: false, msg: "не удалось применить правила: x" }, { routes: A },
      [["не удалось применить правила: x", "err"]], A],
    ["restore", "a refusal", { ok: false, msg: "плохое правило", routes: A }, null, [["плохое правило", "err"]], "previous"],
  ])("after a failed save (%s) on %s shows what the program holds", async (onFailure, _, reply, reread, notices, want) => {
    const s = screenList({ onFailure });
    const before = [{ domain: "before.example", route: "home" }];
    s.saver.save(before);
    await s.program.answer("/api/custom_routes", { ok: true });
    const save = s.saver.save(B);
    await s.program.answer("/api/custom_routes", reply);
    if (reread) await s.program.answer("/api/custom_routes", reread);
    await save;
    expect(s.notices.slice(1)).toEqual(notices);
    expect(s.shown()).toEqual(want === "previous" ? before : want);
    expect(s.program.pending()).toEqual([]);
  });
});

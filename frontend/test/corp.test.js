import { describe, expect, it } from "vitest";
import { I18N } from "../src/lib/i18n.js";
import {
  createCorpController, normalizeReconnect, reconcileAction, shownVpnChoices, typedNumber, vpnChoices,
} from "../src/lib/corp.js";
import { actionLock, fakeClock, flush, heldApi } from "./fake_program.js";

const t = I18N.en;
const idle = { active: false, phase: "ready" };
const running = { active: true, phase: "connecting", message: "Подключаю корпоративный VPN" };
const snap = (vpn_status, operation = idle, extra = {}) => ({ vpn_status, operation, vpn_list: ["Work VPN"], ...extra });

// Each read takes 100 ms on the fake clock; `reads` answers them in turn (the
// last one repeats).
async function reconcile(wanted, first, reads) {
  const clock = fakeClock();
  const at = [];
  const api = async (path) => {
    at.push(clock.now());
    await clock.advance(100);
    return reads.length > 1 ? reads.shift() : reads[0];
  };
  const applied = [];
  const result = await reconcileAction(wanted, first, { api, clock, apply: (r) => applied.push(r), t });
  return { result, at, applied, ended: clock.now() };
}

describe("waiting for the wanted VPN state", () => {
  it.each([
    ["a reply that already shows it is a success", "connected", { ok: false, ...snap("connected") }, [snap("x")],
      { ok: true, reads: 0 }],
    ["a settled failure stands as it is", "connected", { ok: false, msg: "ошибка 691", ...snap("disconnected") },
      [snap("connected")], { ok: false, msg: "ошибка 691", reads: 0 }],
    ["transient: success as soon as a read shows it", "connected", { ok: false, reconcile: true, msg: "ошибка 720", ...snap("disconnected") },
      [snap("disconnected"), snap("disconnected"), snap("connected")], { ok: true, msg: t.corp_connected, reads: 3 }],
    ["transient: settled reads do not end it, 15 s do", "connected", { ok: false, reconcile: true, msg: "ошибка 720", ...snap("disconnected") },
      [snap("disconnected")], { ok: false, msg: "ошибка 720", reads: 15 }],
    ["busy: a settled other state is a failure with the operation's text", "disconnected", { ok: false, code: "busy", msg: "Предыдущее действие", ...snap("connected", running) },
      [snap("connected", running), snap("connected", { active: false, phase: "error", message: "VPN всё ещё подключён" })],
      { ok: false, msg: "VPN всё ещё подключён", reads: 2 }],
    ["busy: an unknown state keeps it reading up to 90 s", "disconnected", { ok: false, code: "busy", ...snap("connected", running) },
      [snap("unknown")], { ok: false, code: "busy", reads: 90 }],
    ["no answer: the first settled read decides", "connected", { ok: false, transport_error: true },
      [{ transport_error: true }, snap("connected", running), snap("connected")], { ok: true, msg: t.corp_connected, reads: 3 }],
  ])("%s", async (_, wanted, first, reads, want) => {
    const { result, at, ended } = await reconcile(wanted, first, reads);
    const { reads: count, ...keys } = want;
    expect(result).toMatchObject(keys);
    expect(at).toHaveLength(count);
    // 900 ms between the end of one read and the start of the next.
    at.forEach((time, i) => expect(time).toBe(900 + i * 1000));
    if (count > 0) expect(ended).toBeLessThanOrEqual((keys.code === "busy" ? 90_000 : 15_000) + 1000);
  });

  it("applies every snapshot it reads", async () => {
    const { applied } = await reconcile("connected", { ok: false, reconcile: true }, [snap("disconnected"), snap("connected")]);
    expect(applied.map((r) => r.vpn_status)).toEqual(["disconnected", "connected"]);
  });
});

describe("reconnect policy", () => {
  it.each([
    [{}, { reconnect_mode: "transition", reconnect_attempts: 3, reconnect_delay_seconds: 3 }],
    [{ reconnect_mode: "keepalive", reconnect_attempts: 50, reconnect_delay_seconds: 1 },
      { reconnect_mode: "keepalive", reconnect_attempts: 10, reconnect_delay_seconds: 2 }],
    [{ reconnect_mode: "always", reconnect_attempts: "4", reconnect_delay_seconds: 75 },
      { reconnect_mode: "transition", reconnect_attempts: 4, reconnect_delay_seconds: 60 }],
  ])("%j is saved as %j", (corp, want) => {
    expect(normalizeReconnect(corp)).toEqual(want);
  });

  it("clamps typed numbers, an invalid one to the low end", () => {
    expect([typedNumber("0", 1, 10), typedNumber("12", 1, 10), typedNumber("x", 2, 60), typedNumber("7", 2, 60)])
      .toEqual([1, 10, 2, 7]);
  });

  it("keeps a number field as typed, and clamps it when the field is left or the settings are saved", async () => {
    const s = corpScreen({ ...STORED, reconnect_mode: "keepalive", reconnect_attempts: 3, reconnect_delay_seconds: 3 });
    // "3" deleted, then "5" typed; "30" typed over the pause digit by digit.
    for (const typed of ["", "5"]) s.ctl.typeNumber("reconnect_attempts", typed);
    for (const typed of ["", "3", "30"]) s.ctl.typeNumber("reconnect_delay_seconds", typed);
    expect(s.ctl.state().corp).toMatchObject({ reconnect_attempts: "5", reconnect_delay_seconds: "30" });
    s.ctl.commitNumber("reconnect_attempts");
    expect(s.ctl.state().corp.reconnect_attempts).toBe(5);
    s.ctl.typeNumber("reconnect_attempts", "x");
    s.ctl.commitNumber("reconnect_attempts");
    expect(s.ctl.state().corp.reconnect_attempts).toBe(1);

    // Saved while the pause is still being typed: it goes clamped.
    s.ctl.typeNumber("reconnect_delay_seconds", "75");
    const save = s.ctl.saveReconnect();
    await s.program.answer("/api/corp", { corp: STORED });
    const posted = await s.program.answer("/api/corp_save", { ok: true, corp: STORED, ...snap("disconnected") });
    await save;
    expect(posted.body.corp).toMatchObject({ reconnect_mode: "keepalive", reconnect_attempts: 1, reconnect_delay_seconds: 60 });

    // Any other save sends a field still being typed as its clamped number.
    s.ctl.typeNumber("reconnect_attempts", "12");
    const other = s.ctl.save();
    await s.program.answer("/api/corp", { corp: STORED });
    const sent = await s.program.answer("/api/corp_save", { ok: true, corp: STORED, ...snap("disconnected") });
    await other;
    expect(sent.body.corp.reconnect_attempts).toBe(10);
  });
});

describe("the VPN profile selector", () => {
  it.each([
    ["Windows' list", ["Work VPN", "Home"], "Home", ["Work VPN", "Home"]],
    ["the stored name in front when Windows does not list it", ["Home"], " Work VPN ", ["Work VPN", "Home"]],
    ["the stored name alone when Windows lists none", [], "Work VPN", ["Work VPN"]],
    ["nothing when there is neither", [], "", []],
    ["texts only", ["Home", 7, null], "", ["Home"]],
  ])("offers %s", (_, list, stored, want) => {
    expect(vpnChoices(list, stored)).toEqual(want);
  });
});

describe("the VPN name typed while Windows lists no VPN", () => {
  // Each step: what is typed (or a save), and the selector's choices after it;
  // none means the text box stays.
  it.each([
    ["nothing stored", "", [["W", []], ["Wo", []], ["Work VPN", []]]],
    ["a stored name stays offered, never the one typed", "Home", [["Homer", ["Home"]], ["H", ["Home"]]]],
  ])("%s", (_, stored, steps) => {
    const s = corpScreen({ ...STORED, vpn_name: stored });
    s.ctl.applySnapshot({ corp: { ...STORED, vpn_name: stored }, ...snap("unknown", idle, { vpn_list: [] }) }, false);
    for (const [typed, choices] of steps) {
      s.ctl.change({ vpn_name: typed });
      expect(shownVpnChoices(s.ctl.state()), typed).toEqual(choices);
    }
  });

  it("offers the name once the program has stored it", async () => {
    const s = corpScreen({ ...STORED, vpn_name: "" });
    s.ctl.change({ vpn_name: "Work VPN" });
    const save = s.ctl.save();
    await s.program.answer("/api/corp", { corp: { ...STORED, vpn_name: "" } });
    await s.program.answer("/api/corp_save", { ok: true, corp: STORED, ...snap("disconnected", idle, { vpn_list: [] }) });
    await save;
    expect(shownVpnChoices(s.ctl.state())).toEqual(["Work VPN"]);
  });
});

const STORED = {
  enabled: true, vpn_name: "Work VPN", user: "ivan", subnets: ["10.0.0.0/8"], hosts: [],
  detected_subnets: ["172.16.0.0/12"], detected_dns: ["10.0.0.53"], detected_suffixes: ["corp.example"], discovered_at: 1700000000,
};

function corpScreen(initialCorp = STORED) {
  const program = heldApi();
  const clock = fakeClock();
  const lock = actionLock();
  const notices = [];
  const ctl = createCorpController({
    api: program.api, clock, beginNetworkAction: lock.begin, push: (m, k) => notices.push([m, k]), getT: () => t,
    initialCorp,
  });
  return { program, clock, lock, notices, ctl };
}

describe("corporate settings on the page", () => {
  it("keeps a typed name as typed and trims it when it is saved", async () => {
    const s = corpScreen({ ...STORED, vpn_name: "" });
    for (const typed of ["W", "Work", "Work ", "Work V", "Work VPN "]) s.ctl.change({ vpn_name: typed });
    expect(s.ctl.state().corp).toMatchObject({ vpn_name: "Work VPN ", enabled: true });
    const save = s.ctl.save();
    await s.program.answer("/api/corp", { corp: { ...STORED, vpn_name: "" } });
    const posted = await s.program.answer("/api/corp_save", { ok: true, corp: STORED, ...snap("disconnected") });
    await save;
    expect(posted.body.corp).toMatchObject({ vpn_name: "Work VPN", enabled: true });
    expect(s.notices).toEqual([[t.t_saved, "ok"]]);
  });

  it("saves the user's edits over a fresh read, so a discovery made meanwhile is kept", async () => {
    const s = corpScreen();
    s.ctl.change({ user: "petrov" });
    const save = s.ctl.save();
    const discovered = { ...STORED, detected_subnets: ["192.168.50.0/24"], detected_dns: ["192.168.50.1"], discovered_at: 1800000000 };
    await s.program.answer("/api/corp", { corp: discovered, ...snap("connected") });
    const posted = await s.program.answer("/api/corp_save", { ok: true, corp: { ...discovered, user: "petrov" } });
    await save;
    expect(posted.body.corp).toEqual({ ...discovered, user: "petrov", enabled: true });
    expect(posted.body.corp).not.toHaveProperty("pass");
  });

  it("sends nothing when the fresh read fails", async () => {
    const s = corpScreen();
    s.ctl.change({ user: "petrov" });
    const save = s.ctl.save();
    await s.program.answer("/api/corp", { transport_error: true });
    await save;
    expect(s.program.calls.map((c) => c.path)).toEqual(["/api/corp"]);
    expect(s.notices).toEqual([[t.state_stale, "err"]]);
    expect(s.lock.held()).toBe(false);
    expect(s.ctl.state()).toMatchObject({ dirty: true, corp: { user: "petrov" } });
  });

  it("sends a typed password once, and never one it did not get", async () => {
    const s = corpScreen();
    s.ctl.change({ pass: "s3cret'pw" });
    const save = s.ctl.save();
    await s.program.answer("/api/corp", { corp: STORED });
    const first = await s.program.answer("/api/corp_save", { ok: true, corp: STORED, ...snap("disconnected") });
    await save;
    expect(first.body.corp.pass).toBe("s3cret'pw");
    expect(s.ctl.state().corp.pass).toBe("");
    const again = s.ctl.save();
    await s.program.answer("/api/corp", { corp: STORED });
    const second = await s.program.answer("/api/corp_save", { ok: true, corp: STORED });
    await again;
    expect(second.body.corp).not.toHaveProperty("pass");
  });

  it("keeps typed edits across polls, and takes the program's settings once nothing is edited", async () => {
    const s = corpScreen();
    s.ctl.setShown(true);
    await s.program.answer("/api/corp", { corp: STORED, ...snap("disconnected") });
    s.ctl.change({ user: "pe" });
    await s.clock.advance(4000);
    await s.program.answer("/api/corp", { corp: { ...STORED, user: "ivan" }, ...snap("connected") });
    expect(s.ctl.state()).toMatchObject({ vpn_status: "connected", dirty: true, corp: { user: "pe" } });
    s.ctl.setShown(false);
    await s.clock.advance(10_000);
    expect(s.program.pending()).toEqual([]);

    const fresh = corpScreen();
    fresh.ctl.setShown(true);
    await fresh.program.answer("/api/corp", { corp: { ...STORED, user: "new" }, ...snap("disconnected") });
    expect(fresh.ctl.state().corp.user).toBe("new");
    fresh.ctl.setShown(false);
  });

  it("polls every 1.5 s while an operation runs, else every 4 s, never two reads at once", async () => {
    const s = corpScreen();
    s.ctl.setShown(true);
    await s.program.answer("/api/corp", snap("disconnected", running));
    await s.clock.advance(1500);
    expect(s.program.pending()).toEqual(["/api/corp"]);
    await s.clock.advance(10_000); // the read is still waiting: no second one
    expect(s.program.pending()).toEqual(["/api/corp"]);
    await s.program.answer("/api/corp", snap("disconnected"));
    await s.clock.advance(3999);
    expect(s.program.pending()).toEqual([]);
    await s.clock.advance(1);
    expect(s.program.pending()).toEqual(["/api/corp"]);
    s.ctl.setShown(false);
  });

  it("ignores a read that was under way when an action began", async () => {
    const s = corpScreen();
    s.ctl.setShown(true);
    const connect = s.ctl.connect();
    await flush();
    // The poll's read and the connect's fresh read both wait; the poll's
    // answer (older state) must not be applied.
    await s.program.answer("/api/corp", { corp: { ...STORED, user: "stale" }, ...snap("connected") });
    expect(s.ctl.state().vpn_status).toBe("unknown");
    await s.program.answer("/api/corp", { corp: STORED });
    await s.program.answer("/api/corp_save", { ok: true, corp: STORED, ...snap("disconnected") });
    await s.program.answer("/api/corp_connect", { ok: true, routing_ok: false, msg: "подключено · корпоративный канал не готов", ...snap("connected") });
    await connect;
    expect(s.notices).toEqual([[t.corp_connected, "ok"], ["подключено · корпоративный канал не готов", "info"]]);
    s.ctl.setShown(false);
  });

  it.each([
    ["172.20.1.2/16", "ok", ["10.0.0.0/8", "172.20.0.0/16"], [t.corp_added_apply, "ok"]],
    ["0.0.0.0/0", "none", null, [t.corp_subnet_wide, "err"]],
    ["010.0.0.1", "none", null, [t.corp_subnet_bad, "err"]],
    ["10.9.9.9/8", "none", null, [t.corp_subnet_dup, "info"]],
  ])("adding the subnet %s", async (typed, outcome, saved, notice) => {
    const s = corpScreen();
    const taken = s.ctl.addSubnet(typed);
    expect(taken).toBe(outcome === "ok");
    if (outcome === "ok") {
      await s.program.answer("/api/corp", { corp: STORED });
      const posted = await s.program.answer("/api/corp_save", { ok: true, corp: STORED });
      expect(posted.body.corp.subnets).toEqual(saved);
    }
    await flush();
    expect(s.notices).toEqual([notice]);
  });
});

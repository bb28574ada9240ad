import { describe, expect, it } from "vitest";
import { I18N } from "../src/lib/i18n.js";
import { PENDING_LIMIT, createModeToggle } from "../src/lib/mode_toggle.js";
import { npcapRetry } from "../src/lib/share.js";
import { actionLock, fakeClock, flush, heldApi } from "./fake_program.js";

const t = I18N.en;

function smartPc(extra = {}) {
  const program = heldApi();
  const clock = fakeClock();
  const lock = actionLock();
  const notices = [];
  const views = [];
  const toggle = createModeToggle({
    api: program.api,
    clock,
    beginNetworkAction: lock.begin,
    push: (m, k) => notices.push([m, k]),
    getT: () => t,
    path: "/api/pc_tun",
    okText: (tt, running) => (running ? tt.pctun_on_ok : tt.pctun_off_ok),
    onChange: (v) => views.push(v),
    ...extra,
  });
  const view = () => views.at(-1);
  return { program, clock, lock, notices, toggle, view };
}

describe("a mode switch that the status confirms", () => {
  it("keeps the spinner after a lost reply until the status reports the mode, at most 12 s", async () => {
    const s = smartPc();
    s.toggle.observe(false);
    const done = s.toggle.toggle();
    expect(s.view()).toEqual({ shown: true, busy: true, pending: true });
    expect(s.program.calls[0]).toMatchObject({ path: "/api/pc_tun", body: { on: true } });
    await s.program.answer("/api/pc_tun", { ok: false, transport_error: true });
    await done;
    expect(s.notices).toEqual([[t.state_verifying, "info"]]);
    expect(s.lock.held()).toBe(false);

    s.toggle.observe(false); // a status from before the switch: still waiting
    await s.clock.advance(5000);
    expect(s.view()).toEqual({ shown: true, busy: false, pending: true });
    s.toggle.observe(true);
    expect(s.view()).toEqual({ shown: true, busy: false, pending: false });
    expect(s.clock.pendingTimers()).toBe(0);
  });

  it("gives up waiting 12 s after the reply and shows what the status last said", async () => {
    const s = smartPc();
    s.toggle.observe(false);
    const done = s.toggle.toggle();
    await s.program.answer("/api/pc_tun", { ok: false, transport_error: true });
    await done;
    await s.clock.advance(PENDING_LIMIT - 1);
    expect(s.view().pending).toBe(true);
    await s.clock.advance(1);
    expect(s.view()).toEqual({ shown: false, busy: false, pending: false });
  });

  it("shows the program's answer and its notice", async () => {
    const s = smartPc();
    s.toggle.observe(false);
    const done = s.toggle.toggle();
    await s.program.answer("/api/pc_tun", { ok: true, running: true, warning: "корпоративный канал требует проверки" });
    await done;
    expect(s.notices).toEqual([[t.pctun_on_ok, "ok"], ["корпоративный канал требует проверки", "info"]]);
    expect(s.view()).toEqual({ shown: true, busy: false, pending: true });
    s.toggle.observe(true);
    expect(s.view().pending).toBe(false);
  });

  it("drops the wait on a refusal and shows the mode in force", async () => {
    const s = smartPc();
    s.toggle.observe(false);
    const done = s.toggle.toggle();
    await s.program.answer("/api/pc_tun", { ok: false, running: false, msg: "нет активного сервера" });
    await done;
    expect(s.view()).toEqual({ shown: false, busy: false, pending: false });
    expect(s.notices).toEqual([["нет активного сервера", "err"]]);
  });

  it("does nothing while the state is unknown or another network action runs", async () => {
    const s = smartPc();
    await s.toggle.toggle();
    expect(s.program.calls).toEqual([]);
    s.toggle.observe(true);
    const other = s.lock.begin();
    await s.toggle.toggle();
    expect(s.program.calls).toEqual([]);
    expect(s.notices).toEqual([[t.state_busy, "info"]]);
    await other();
  });
});

describe("sharing without the capture driver", () => {
  function sharing(agree) {
    const asked = [];
    let toggle = null;
    const s = smartPc({
      path: "/api/tun",
      okText: (tt, running) => (running ? tt.tun_on_ok : ""),
      onReply: (reply) => onReply(reply),
    });
    toggle = s.toggle;
    const onReply = npcapRetry({
      api: s.program.api,
      confirm: (text) => asked.push(text) && agree,
      push: (m, k) => s.notices.push([m, k]),
      getT: () => t,
      switchOn: () => toggle.toggle(true),
    });
    return { ...s, asked };
  }

  it("asks, installs, and switches on again by itself", async () => {
    const s = sharing(true);
    s.toggle.observe(false);
    const done = s.toggle.toggle();
    await s.program.answer("/api/tun", { ok: false, running: false, msg: "npcap_required" });
    expect(s.lock.held()).toBe(false);
    expect(s.view()).toEqual({ shown: false, busy: false, pending: false });
    await s.program.answer("/api/npcap_install", { ok: true, msg: "Npcap установлен" });
    await s.program.answer("/api/tun", { ok: true, running: true });
    await done;
    expect(s.asked).toEqual([t.npcap_ask]);
    expect(s.program.calls.map((c) => [c.path, c.body])).toEqual([
      ["/api/tun", { on: true }], ["/api/npcap_install", {}], ["/api/tun", { on: true }],
    ]);
    expect(s.notices).toEqual([[t.npcap_installing, "ok"], [t.npcap_done, "ok"], [t.tun_on_ok, "ok"]]);
    expect(s.notices.flat()).not.toContain("npcap_required");
  });

  it("installs nothing when the user declines", async () => {
    const s = sharing(false);
    s.toggle.observe(false);
    const done = s.toggle.toggle();
    await s.program.answer("/api/tun", { ok: false, running: false, msg: "npcap_required" });
    await done;
    await flush();
    expect(s.program.calls.map((c) => c.path)).toEqual(["/api/tun"]);
    expect(s.view()).toEqual({ shown: false, busy: false, pending: false });
  });
});

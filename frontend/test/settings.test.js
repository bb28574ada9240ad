import { describe, expect, it } from "vitest";
import { I18N } from "../src/lib/i18n.js";
import {
  INSTALL_START_VIEW, POOL_MAX, UPDATE_POLL_INTERVAL, cleanPool, failoverLastNote, failoverStateLabel, installLabel,
  progressView, runInstall, saveFailover, saveSwitch, togglePoolEntry, updateCheckView,
} from "../src/lib/settings.js";
import { actionLock, fakeClock, flush, heldApi } from "./fake_program.js";

const t = I18N.en;

describe("reserve pool", () => {
  it.each([
    ["whole numbers only", [0, 1.5, "2", 2, null], 5, [0, 2]],
    ["within the profile list", [-1, 0, 4, 5, 9], 5, [0, 4]],
    ["no repeats, first one kept", [3, 1, 3, 1, 0], 5, [3, 1, 0]],
    ["at most the first 12", [...Array(20).keys()].reverse(), 20, [19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8]],
    ["not a list", "0,1", 5, []],
  ])("%s", (_, pool, count, want) => {
    expect(cleanPool(pool, count)).toEqual(want);
  });

  it("refuses a thirteenth entry in the dialog, and removes an entry on a second click", () => {
    const twelve = [...Array(POOL_MAX).keys()];
    expect(togglePoolEntry(twelve, 12)).toBe(twelve);
    expect(togglePoolEntry(twelve, 5)).toHaveLength(11);
    expect(togglePoolEntry([1], 2)).toEqual([1, 2]);
  });

  it("asks for the pool instead of saving failover on with fewer than two entries", async () => {
    const program = heldApi();
    const notices = [];
    const result = await saveFailover({ enabled: true }, [0, 0, 7], { api: program.api, push: (m, k) => notices.push([m, k]), t, count: 3 });
    expect(result).toEqual({ sent: false, needPool: [0] });
    expect(program.calls).toEqual([]);
    expect(notices).toEqual([[t.fail_pool_need, "err"]]);

    const saving = saveFailover({ enabled: true, failure_threshold: 4 }, [2, 0, 2], { api: program.api, push: (m, k) => notices.push([m, k]), t, count: 3 });
    const call = await program.answer("/api/failover", { ok: true, settings: { enabled: true, failure_threshold: 4 }, pool: [2, 0] });
    expect(call.body).toEqual({ settings: { enabled: true, failure_threshold: 4 }, pool: [2, 0] });
    expect(await saving).toMatchObject({ sent: true, ok: true, pool: [2, 0], runtime: {} });
    expect(notices.at(-1)).toEqual([t.fail_saved, "ok"]);
  });

  it.each([
    [{ enabled: false }, { failover_running: true }, ""],
    [{ enabled: true }, { failover_running: true }, t.fail_status_running],
    [{ enabled: true }, { failover_cooldown_until: 999 }, t.fail_status_ready],
  ])("labels failover %j with %j as %j", (settings, runtime, want) => {
    expect(failoverStateLabel(settings, runtime, 1000, t)).toBe(want);
  });

  it("labels a cooldown with its local end time and the last switch with its names", () => {
    expect(failoverStateLabel({ enabled: true }, { failover_cooldown_until: 5000 }, 1000, t)).toMatch(/^Paused until \d\d:\d\d/);
    expect(failoverLastNote({ last_failover_at: 1, last_failover_from: "NL", last_failover_to: "" }, t)).toBe("Last switch: NL → —");
    expect(failoverLastNote({}, t)).toBe(t.fail_never);
  });
});

describe("an update check", () => {
  const failed = "не удалось проверить обновления: сервер обновлений ответил HTTP 503";
  it.each([
    ["an update", { available: true, latest: "0.4.0" }, ["Version 0.4.0 found", "ok"], "version 0.4.0 is available", "amber"],
    ["no newer version", { available: false, latest: "0.3.0" }, [t.upd_none, "ok"], t.about_upd_no, "green"],
    ["a failed check says why", { available: false, latest: "0.3.0", error: failed }, [failed, "err"], failed, "red"],
  ])("%s", (_, reply, notice, line, tone) => {
    expect(updateCheckView(reply, t)).toEqual({ notice, line, tone });
  });
});

describe("update progress", () => {
  it.each([
    ["error", { phase: "error", error: "подпись не сходится", percent: 30 }, { percent: 100, tone: "red", stop: true },
      "Ошибка: подпись не сходится", "Error: подпись не сходится"],
    ["error without a text", { phase: "error" }, { stop: true, failed: true }, "Ошибка: не удалось", "Error: failed"],
    ["launching", { phase: "launching", percent: 100 }, { percent: 100, stop: false }, "Запуск установщика…",
      "Starting the installer…"],
    ["done", { phase: "done" }, { percent: 100, stop: true, failed: false }, "Готово, перезапуск…", "Done, restarting…"],
    ["42 %", { phase: "downloading", percent: 42, active: true }, { percent: 42, stop: false }, "Загрузка… 42%",
      "Downloading… 42%"],
    ["no percent yet", { phase: "", active: true }, { percent: 0 }, "Загрузка… 0%", "Downloading… 0%"],
  ])("%s", (_, reply, want, ru, en) => {
    const view = progressView(reply);
    expect(view).toMatchObject(want);
    expect([installLabel(view, I18N.ru), installLabel(view, I18N.en)]).toEqual([ru, en]);
  });

  it("labels the button before an install in the page's language", () => {
    expect([installLabel(null, I18N.ru), installLabel(null, I18N.en)]).toEqual(["Скачать и установить", "Download and install"]);
    expect(installLabel(INSTALL_START_VIEW, I18N.en)).toBe("Preparing…");
  });

  it("leaves the bar as it is when a poll gets no answer", () => {
    expect(progressView({ ok: false, transport_error: true, msg: "x" })).toBeNull();
    expect(progressView({ transport_error: true })).toBeNull();
  });

  it("keeps one poll in flight, 400 ms after each answer, until done", async () => {
    const program = heldApi();
    const clock = fakeClock();
    const views = [];
    let ended = null;
    runInstall({ api: program.api, clock, onView: (v) => views.push(installLabel(v, I18N.ru)), onEnd: (v) => (ended = v) });
    expect(views).toEqual(["Подготовка…"]);
    await program.answer("/api/update_install", { ok: true });
    await clock.advance(UPDATE_POLL_INTERVAL);
    expect(program.pending()).toEqual(["/api/update_progress"]);
    await clock.advance(5000); // a slow answer: no second poll meanwhile
    expect(program.pending()).toEqual(["/api/update_progress"]);
    await program.answer("/api/update_progress", { phase: "downloading", percent: 42 });
    await clock.advance(UPDATE_POLL_INTERVAL);
    await program.answer("/api/update_progress", { ok: false, transport_error: true });
    await clock.advance(UPDATE_POLL_INTERVAL);
    await program.answer("/api/update_progress", { phase: "launching", percent: 100 });
    await clock.advance(UPDATE_POLL_INTERVAL);
    await program.answer("/api/update_progress", { phase: "done", percent: 100 });
    await clock.advance(10 * UPDATE_POLL_INTERVAL);
    expect(views).toEqual(["Подготовка…", "Загрузка… 42%", "Запуск установщика…", "Готово, перезапуск…"]);
    expect(ended).toMatchObject({ stop: true, failed: false });
    expect(program.pending()).toEqual([]);
    expect(program.calls.filter((c) => c.path === "/api/update_progress")).toHaveLength(4);
  });
});

describe("an application switch", () => {
  function screen(shown) {
    const program = heldApi();
    const lock = actionLock();
    const notices = [];
    const views = [shown];
    const deps = {
      api: program.api, beginNetworkAction: lock.begin, push: (m, k) => notices.push([m, k]), t,
      shown, show: (s) => views.push(s),
    };
    return { program, lock, notices, views, deps };
  }

  it("is saved over a fresh read, so another screen's change made meanwhile stays", async () => {
    // This screen's copy missed the routing screen's block_ads switch.
    const s = screen({ autostart_app: false, autoshare_devices: true, block_ads: false, use_managed_list: true });
    const saving = saveSwitch("autoshare_devices", s.deps);
    expect(s.views.at(-1).autoshare_devices).toBe(false);
    await s.program.answer("/api/settings", { settings: { autostart_app: false, autoshare_devices: true, block_ads: true, use_managed_list: true } });
    const post = await s.program.answer("/api/settings", { ok: true });
    await saving;
    expect(post.body).toEqual({ settings: { autostart_app: false, autoshare_devices: false, block_ads: true, use_managed_list: true } });
    expect(s.views.at(-1)).toEqual(post.body.settings);
    expect(s.lock.held()).toBe(false);
  });

  it("sends nothing when the fresh read fails, and shows the switch as it was", async () => {
    const s = screen({ block_ads: false });
    const saving = saveSwitch("block_ads", s.deps);
    await s.program.answer("/api/settings", { transport_error: true });
    expect(await saving).toBe(false);
    expect(s.program.calls).toHaveLength(1);
    expect(s.views.at(-1)).toEqual({ block_ads: false });
    expect(s.notices).toEqual([[t.state_stale, "err"]]);
  });

  it("keeps the switch as shown after no answer, and restores it after a refusal", async () => {
    const lost = screen({ autoshare_devices: true });
    const a = saveSwitch("autoshare_devices", lost.deps);
    await lost.program.answer("/api/settings", { settings: { autoshare_devices: true } });
    await lost.program.answer("/api/settings", { ok: false, transport_error: true });
    await a;
    expect(lost.views.at(-1)).toEqual({ autoshare_devices: false });
    expect(lost.notices).toEqual([[t.state_verifying, "info"]]);

    const refused = screen({ autostart_app: false });
    const b = saveSwitch("autostart_app", refused.deps);
    await refused.program.answer("/api/settings", { settings: { autostart_app: false } });
    await refused.program.answer("/api/settings", { ok: false, msg: "не удалось обновить автозапуск Windows: нет прав" });
    await b;
    await flush();
    expect(refused.views.at(-1)).toEqual({ autostart_app: false });
    expect(refused.notices).toEqual([["не удалось обновить автозапуск Windows: нет прав", "err"]]);
  });
});

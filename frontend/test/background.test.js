import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { probeOrder, startLatencyCycle } from "../src/lib/latency.js";
import { decideOnboarding } from "../src/lib/onboarding.js";
import { shareMapNode } from "../src/lib/share_map.js";
import { I18N } from "../src/lib/i18n.js";

describe("real-latency cycle", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    [3, 1, [1, 0, 2]],
    [3, -1, [0, 1, 2]],
    [3, 7, [0, 1, 2]],
    [0, 0, []],
  ])("orders %d profiles with active %d", (count, active, want) => {
    expect(probeOrder(count, active)).toEqual(want);
  });

  it("starts 20 s after the page, active first, waits out network actions, repeats an hour after it ended", async () => {
    const start = Date.now();
    const calls = [];
    let locked = false;
    const api = async (path, body, options) => {
      calls.push({ path, body, options, at: Date.now() - start });
      if (path === "/api/servers") return { servers: [{}, {}, {}], active: 2 };
      if (body.index === 0) return { ok: false, msg: "нет ответа", ping: -1 };
      return { ok: true, ping: 40 + body.index, exit_ip: body.index === 1 ? "198.51.100.7" : undefined };
    };
    const probes = [];
    const loads = [];
    const stop = startLatencyCycle({
      api,
      isNetworkActionRunning: () => locked,
      onProbe: (p) => probes.push(p),
      loadServers: async () => loads.push(Date.now() - start),
    });
    await vi.advanceTimersByTimeAsync(19_999);
    expect(calls).toEqual([]);
    locked = true;
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((c) => c.path)).toEqual(["/api/servers"]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(calls).toHaveLength(1);
    locked = false;
    await vi.advanceTimersByTimeAsync(2_000);
    const pings = calls.filter((c) => c.path === "/api/ping_real");
    expect(pings.map((c) => c.body.index)).toEqual([2, 0, 1]);
    expect(pings[0].at).toBe(21_500);
    expect(pings[0].options).toEqual({ timeoutMs: 45_000 });
    expect(probes).toEqual([
      { index: 2, ping: 42, exit_ip: "" },
      { index: 1, ping: 41, exit_ip: "198.51.100.7" },
    ]);
    expect(loads).toHaveLength(1);
    const ended = loads[0];
    await vi.advanceTimersByTimeAsync(ended + 60 * 60_000 - 1 - (Date.now() - start));
    expect(calls.filter((c) => c.path === "/api/servers")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.filter((c) => c.path === "/api/servers").at(-1).at).toBe(ended + 60 * 60_000);
    stop();
    await vi.advanceTimersByTimeAsync(3 * 60 * 60_000);
    expect(calls.filter((c) => c.path === "/api/servers")).toHaveLength(2);
  });
});

describe("introduction decision", () => {
  function program(serversReply) {
    const calls = [];
    const api = async (path, body) => {
      calls.push([path, body]);
      return path === "/api/servers" ? serversReply : { ok: true };
    };
    return { api, calls };
  }

  it("shows it on a first start without profiles and records it at once", async () => {
    const p = program({ servers: [], active: -1 });
    expect(await decideOnboarding(p.api, { onboarding_done: false })).toBe(true);
    expect(p.calls).toEqual([["/api/servers", undefined], ["/api/onboarding_done", {}]]);
  });

  it("records it but does not show it to a user who has profiles", async () => {
    const p = program({ servers: [{ name: "a" }], active: 0 });
    expect(await decideOnboarding(p.api, { onboarding_done: false })).toBe(false);
    expect(p.calls.map((c) => c[0])).toEqual(["/api/servers", "/api/onboarding_done"]);
  });

  it.each([
    ["no answer", { transport_error: true }],
    ["a reply without a list", { active: -1 }],
  ])("decides nothing when the profiles cannot be read: %s", async (_, reply) => {
    const p = program(reply);
    expect(await decideOnboarding(p.api, { onboarding_done: false })).toBe(false);
    expect(p.calls.map((c) => c[0])).toEqual(["/api/servers"]);
  });

  it("asks nothing once it was done", async () => {
    const p = program({ servers: [] });
    expect(await decideOnboarding(p.api, { onboarding_done: true })).toBe(false);
    expect(p.calls).toEqual([]);
  });
});

describe("sharing node of the routing map", () => {
  const t = I18N.en;
  it.each([
    [{ share_state: "active" }, "on", t.share_map_active, t.share_active, true],
    [{ share_state: "waiting_lan" }, "paused", t.share_map_waiting_lan, t.share_waiting_lan, false],
    [{ share_state: "paused" }, "paused", t.share_map_paused, t.share_paused, false],
    [{ share_state: "starting" }, "paused", t.share_map_starting, t.share_starting, false],
    [{ share_state: "error", share_error: "Npcap не найден" }, "error", t.share_map_error, "Npcap не найден", false],
    [{ share_state: "error" }, "error", t.share_map_error, t.share_failed, false],
    [{ share_state: "inactive", share_active: true }, "off", t.share_map_off, t.share_inactive, true],
    [{ share: true }, "paused", t.share_map_starting, t.share_starting, false],
    [{ share: false }, "off", t.share_map_off, t.share_inactive, false],
    [{ share_state: "strange" }, "off", t.share_map_off, t.share_inactive, false],
  ])("%j", (status, look, label, tooltip, active) => {
    expect(shareMapNode(status, t)).toMatchObject({ look, label, tooltip, active });
  });
});

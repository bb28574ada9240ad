import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createConnectFlow } from "../src/lib/connect.js";
import { createStatusCore } from "../src/lib/status.js";
import { I18N } from "../src/lib/i18n.js";
import { systemClock } from "../src/lib/clock.js";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// A page with a fake program: `answers` maps a path to a function giving the
// reply (or a list of replies, one per call); every call is recorded with
// its time on the fake clock.
function page(initialStatus, answers) {
  const calls = [];
  const start = Date.now();
  let status = initialStatus;
  const api = async (path, body) => {
    calls.push({ path, body, at: Date.now() - start });
    const answer = answers[path];
    if (Array.isArray(answer)) return answer.length > 1 ? answer.shift() : answer[0];
    return typeof answer === "function" ? answer(body) : answer ?? { transport_error: true };
  };
  const core = createStatusCore({ api, onStatus: (s) => (status = s), onActive: () => {} });
  const notices = [];
  const busy = [];
  const flow = createConnectFlow({
    api,
    clock: systemClock,
    getStatus: () => status,
    patchStatus: (keys) => (status = { ...status, ...keys }),
    beginNetworkAction: core.beginNetworkAction,
    loadStatus: () => core.loadStatus(false),
    loadServers: () => api("/api/servers"),
    push: (m, k) => notices.push([m, k]),
    getT: () => I18N.en,
    setBusy: (b) => busy.push([b, Date.now() - start]),
  });
  return { flow, core, calls, notices, busy, status: () => status };
}

const OFF = { service: "inactive", sys_proxy: false, tun: false };
const SERVICE_ONLY = { service: "active", sys_proxy: false, tun: false };
const ON = { service: "active", sys_proxy: true, tun: false };
const servers = { servers: [], active: 0 };

async function run(p) {
  const done = p.flow.onToggle();
  await vi.runAllTimersAsync();
  await done;
}

describe("connect flow", () => {
  it("repairs a running core without a route through /api/sys_proxy", async () => {
    const p = page(SERVICE_ONLY, { "/api/sys_proxy": { ok: true, service: "active", sys_proxy: true }, "/api/status": ON, "/api/servers": servers });
    await run(p);
    const changes = p.calls.filter((c) => c.body !== undefined);
    expect(changes).toEqual([{ path: "/api/sys_proxy", body: { on: true }, at: 0 }]);
    expect(p.busy.at(-1)).toEqual([false, 0]);
  });

  it("switches on through /api/toggle and is released after four reads anyway", async () => {
    const p = page(OFF, {
      "/api/toggle": { ok: true, service: "active", sys_proxy: false, warning: "QUIC не заблокирован" },
      "/api/status": [{ ...OFF, tag: "stale" }],
      "/api/servers": servers,
    });
    await run(p);
    expect(p.calls[0]).toMatchObject({ path: "/api/toggle", body: { on: true } });
    expect(p.notices).toEqual([["QUIC не заблокирован", "info"]]);
    // Neither the reply nor any read showed the route: four reads 750 ms
    // apart after the one at the action's end, then the button is free.
    expect(p.calls.filter((c) => c.path === "/api/status")).toHaveLength(5);
    expect(p.busy.at(-1)).toEqual([false, 3000]);
  });

  it("keeps the button busy until the third read shows the route, about 2.25 s", async () => {
    const p = page(OFF, {
      "/api/toggle": { ok: true, service: "active", sys_proxy: false },
      "/api/status": [OFF, OFF, OFF, ON],
      "/api/servers": servers,
    });
    await run(p);
    const reads = p.calls.filter((c) => c.path === "/api/status").map((c) => c.at);
    expect(reads).toEqual([0, 750, 1500, 2250]);
    expect(p.busy).toEqual([[true, 0], [false, 2250]]);
  });

  it("releases at once when the reply already shows an active route", async () => {
    const p = page(OFF, { "/api/toggle": { ok: true, service: "active", sys_proxy: true }, "/api/status": OFF, "/api/servers": servers });
    await run(p);
    expect(p.busy).toEqual([[true, 0], [false, 0]]);
  });

  it("switches off and reads the status 600 ms later", async () => {
    const p = page(ON, { "/api/toggle": { ok: true, service: "inactive", sys_proxy: false }, "/api/status": OFF, "/api/servers": servers });
    await run(p);
    expect(p.calls[0]).toMatchObject({ path: "/api/toggle", body: { on: false } });
    expect(p.calls.filter((c) => c.path === "/api/status").map((c) => c.at)).toEqual([0, 600]);
    expect(p.busy.at(-1)).toEqual([false, 600]);
  });

  it("shows a failure's text and leaves the status as the program reported it", async () => {
    const p = page(OFF, { "/api/toggle": { ok: false, msg: "не удалось запустить ядро: нет файла", service: "inactive", sys_proxy: false }, "/api/status": OFF, "/api/servers": servers });
    await run(p);
    expect(p.notices).toEqual([["не удалось запустить ядро: нет файла", "err"]]);
    expect(p.busy.at(-1)).toEqual([false, 0]);
    expect(p.status()).toEqual(OFF);
  });

  it("after no answer says it checks the real state and reads it 1200 ms later", async () => {
    const p = page(OFF, { "/api/toggle": { ok: false, transport_error: true, msg: "x" }, "/api/status": ON, "/api/servers": servers });
    await run(p);
    expect(p.notices).toEqual([[I18N.en.state_verifying, "info"]]);
    expect(p.calls.filter((c) => c.path === "/api/status").map((c) => c.at)).toEqual([0, 1200]);
    expect(p.busy.at(-1)).toEqual([false, 1200]);
    expect(p.status()).toEqual(ON);
  });

  it("sends nothing while another network action runs", async () => {
    const p = page(OFF, { "/api/toggle": { ok: true }, "/api/status": OFF, "/api/servers": servers });
    const other = p.core.beginNetworkAction();
    await run(p);
    expect(p.calls).toEqual([]);
    expect(p.notices).toEqual([[I18N.en.state_busy, "info"]]);
    await other();
    await run(p);
    expect(p.calls[1]).toMatchObject({ path: "/api/toggle" });
  });

  it("ignores a second press while the first runs", async () => {
    const p = page(OFF, { "/api/toggle": { ok: true, service: "active", sys_proxy: true }, "/api/status": ON, "/api/servers": servers });
    const first = p.flow.onToggle();
    await p.flow.onToggle();
    await vi.runAllTimersAsync();
    await first;
    expect(p.calls.filter((c) => c.path === "/api/toggle")).toHaveLength(1);
    expect(p.notices).toEqual([]);
  });
});

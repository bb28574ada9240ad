import { describe, expect, it } from "vitest";
import { createStatusCore, routeIsActive, serviceIsActive } from "../src/lib/status.js";

// An api whose /api/status answers wait until the test releases them, in any
// order.
function heldStatusApi() {
  const pending = [];
  const api = (path) =>
    new Promise((resolve) => {
      pending.push({ path, resolve });
    });
  return { api, pending };
}

function core(api, hidden = false) {
  const applied = [];
  const actives = [];
  const c = createStatusCore({ api, isHidden: () => hidden, onStatus: (s) => applied.push(s), onActive: (a) => actives.push(a) });
  return { c, applied, actives };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("status sequencing", () => {
  it("drops a poll answered during an action and applies the read at its end", async () => {
    const { api, pending } = heldStatusApi();
    const { c, applied } = core(api);
    const poll = c.pollStatus();
    const finish = c.beginNetworkAction();
    expect(finish).toBeTypeOf("function");

    pending[0].resolve({ service: "inactive", sys_proxy: false });
    await poll;
    expect(applied).toEqual([]);

    const ended = finish();
    await flush();
    expect(pending).toHaveLength(2);
    pending[1].resolve({ service: "active", sys_proxy: true, active: 2 });
    await ended;
    expect(applied).toEqual([{ service: "active", sys_proxy: true, active: 2 }]);
  });

  it("drops a poll started during an action even when it answers after it", async () => {
    const { api, pending } = heldStatusApi();
    const { c, applied } = core(api);
    const finish = c.beginNetworkAction();
    const poll = c.pollStatus();
    const ended = finish();
    await flush();
    pending[1].resolve({ service: "active", tag: "end" });
    await ended;
    pending[0].resolve({ service: "inactive", tag: "poll" });
    await poll;
    expect(applied.map((s) => s.tag)).toEqual(["end"]);
  });

  it("admits one network action at a time and frees the lock when the final read fails", async () => {
    const { c } = core(async () => {
      throw new Error("the page's own fault");
    });
    const first = c.beginNetworkAction();
    expect(c.beginNetworkAction()).toBeNull();
    expect(c.isNetworkActionRunning()).toBe(true);
    await expect(first()).rejects.toThrow();
    expect(c.isNetworkActionRunning()).toBe(false);
    const second = c.beginNetworkAction();
    expect(second).toBeTypeOf("function");
  });

  it("finishes each transition once and reads only when the last one ends", async () => {
    const reads = [];
    const { c } = core(async (path) => {
      reads.push(path);
      return { service: "inactive" };
    });
    const a = c.beginStateTransition();
    const b = c.beginStateTransition();
    await a();
    await a();
    expect(reads).toEqual([]);
    await b();
    expect(reads).toEqual(["/api/status"]);
  });

  it.each([
    ["a transport error", { transport_error: true }],
    ["a list", [1]],
    ["no service text", { service: 1, active: 3 }],
  ])("does not apply %s", async (_, reply) => {
    const { c, applied, actives } = core(async () => reply);
    expect(await c.loadStatus()).toEqual(reply);
    expect(applied).toEqual([]);
    expect(actives).toEqual([]);
  });

  it("takes the active index only when it is a whole number of at least 0", async () => {
    const answers = [{ service: "active", active: 1 }, { service: "active", active: -1 }, { service: "active", active: 1.5 }, { service: "active" }];
    const { c, applied, actives } = core(async () => answers.shift());
    for (let i = 0; i < 4; i++) await c.loadStatus();
    expect(applied).toHaveLength(4);
    expect(actives).toEqual([1]);
  });

  it("polls nothing while hidden unless forced, and never two at once", async () => {
    const { api, pending } = heldStatusApi();
    const hidden = core(api, true);
    expect(await hidden.c.pollStatus()).toBeUndefined();
    expect(pending).toHaveLength(0);
    const forced = hidden.c.pollStatus(true);
    expect(await hidden.c.pollStatus(true)).toBeUndefined();
    expect(pending).toHaveLength(1);
    pending[0].resolve({ service: "inactive" });
    await forced;
    expect(hidden.applied).toHaveLength(1);
  });
});

describe("route state", () => {
  it.each([
    [{ service: "active", sys_proxy: true, tun: false }, true, true],
    [{ service: "active", sys_proxy: false, tun: true }, true, true],
    [{ service: "active", sys_proxy: false, tun: false }, true, false],
    [{ service: "inactive", sys_proxy: true, tun: true }, false, false],
    [{ service: "active", sys_proxy: "true" }, true, false],
    [null, false, false],
  ])("%j", (status, service, route) => {
    expect(serviceIsActive(status)).toBe(service);
    expect(routeIsActive(status)).toBe(route);
  });
});

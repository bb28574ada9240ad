import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { API_MUTATION_TIMEOUT, API_READ_TIMEOUT, TRANSPORT_ERROR_MSG, createTransport, reportReply } from "../src/lib/transport.js";
import { I18N } from "../src/lib/i18n.js";
import { fakeFetch, jsonResponse, textResponse } from "./fake_fetch.js";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// Runs `promise` to its end on the fake clock and tells how long it took.
async function timed(promise) {
  const start = Date.now();
  let result;
  let done = false;
  promise.then((r) => {
    result = r;
    done = true;
  });
  await vi.advanceTimersByTimeAsync(0);
  for (let i = 0; i < 100 && !done && vi.getTimerCount() > 0; i++) await vi.advanceTimersToNextTimerAsync();
  expect(done).toBe(true);
  return { result, elapsed: Date.now() - start };
}

describe("api", () => {
  it("sends POST with a JSON body exactly when a body is given", async () => {
    const { fetch, calls } = fakeFetch(() => jsonResponse({ ok: true }));
    const { api } = createTransport({ fetch });
    await api("/api/status");
    await api("/api/onboarding_done", {});
    await api("/api/toggle", { on: false });
    expect(calls.map((c) => [c.path, c.method, c.body])).toEqual([
      ["/api/status", "GET", undefined],
      ["/api/onboarding_done", "POST", {}],
      ["/api/toggle", "POST", { on: false }],
    ]);
    for (const c of calls) {
      expect(c.init.headers["Content-Type"]).toBe("application/json");
      expect(c.init.cache).toBe("no-store");
    }
  });

  it.each([
    ["a read", undefined, {}, API_READ_TIMEOUT],
    ["a change", { on: true }, {}, API_MUTATION_TIMEOUT],
    ["a read with its own time-out", undefined, { timeoutMs: 2000 }, 2000],
    ["a change with its own time-out", {}, { timeoutMs: 120000 }, 120000],
  ])("aborts %s after its time-out", async (_, body, options, limit) => {
    const { fetch, calls } = fakeFetch(() => "hang");
    const { api } = createTransport({ fetch });
    const pending = api("/api/x", body, options);
    await vi.advanceTimersByTimeAsync(limit - 1);
    expect(calls[0].aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls[0].aborted).toBe(true);
    pending.catch(() => {});
    await vi.runAllTimersAsync();
    await pending;
  });

  it("tries a failed read once more 350 ms later and returns that answer", async () => {
    const { fetch, calls } = fakeFetch((_, n) => (n === 1 ? "hang" : jsonResponse({ service: "active" })));
    const { api } = createTransport({ fetch });
    const { result, elapsed } = await timed(api("/api/status"));
    expect(result).toEqual({ service: "active" });
    expect(calls).toHaveLength(2);
    expect(elapsed).toBe(API_READ_TIMEOUT + 350);
  });

  it("answers transport_error alone when both read attempts fail", async () => {
    const { fetch, calls } = fakeFetch(() => jsonResponse({}, 503));
    const { api } = createTransport({ fetch });
    const { result } = await timed(api("/api/servers"));
    expect(result).toEqual({ transport_error: true });
    expect(calls).toHaveLength(2);
  });

  it.each([
    ["a time-out", () => "hang"],
    ["a status outside 200-299", () => jsonResponse({ ok: true }, 500)],
    ["a reply that is not JSON", () => textResponse("<html>oops</html>")],
    ["a network failure", () => Promise.reject(new TypeError("Failed to fetch"))],
  ])("never repeats a change: %s yields the transport error", async (_, answer) => {
    const { fetch, calls } = fakeFetch(answer);
    const { api } = createTransport({ fetch });
    const { result } = await timed(api("/api/toggle", { on: true }));
    expect(result).toEqual({ ok: false, transport_error: true, msg: TRANSPORT_ERROR_MSG });
    expect(calls).toHaveLength(1);
  });

  it("counts a read answered with something that is not JSON as no answer", async () => {
    const { fetch, calls } = fakeFetch(() => textResponse("not json"));
    const { api } = createTransport({ fetch });
    const { result } = await timed(api("/api/status"));
    expect(result).toEqual({ transport_error: true });
    expect(calls).toHaveLength(2);
  });
});

describe("reportReply", () => {
  const t = I18N.en;
  it.each([
    ["success", { ok: true }, true, []],
    ["success with a warning", { ok: true, warning: "прокси не включён" }, true, [["прокси не включён", "info"]]],
    ["no answer", { ok: false, transport_error: true, msg: TRANSPORT_ERROR_MSG }, false, [[t.state_verifying, "info"]]],
    ["failure with its text", { ok: false, msg: "не удалось: нет сервера" }, false, [["не удалось: нет сервера", "err"]]],
    ["failure without a text", { ok: false }, false, [[t.t_err, "err"]]],
    ["ok that is not exactly true", { ok: "true" }, false, [[t.t_err, "err"]]],
    ["not an object", [1, 2], false, [[t.t_err, "err"]]],
  ])("%s", (_, reply, succeeded, notices) => {
    const shown = [];
    expect(reportReply(reply, (m, k) => shown.push([m, k]), t)).toBe(succeeded);
    expect(shown).toEqual(notices);
  });
});

describe("a refusal of the page (403)", () => {
  it("is not tried again, and no request is sent after it", async () => {
    const { fetch, calls } = fakeFetch(() => textResponse("forbidden: no valid token\n", 403));
    const { api } = createTransport({ fetch, token: "stale" });
    const { result } = await timed(api("/api/status"));
    expect(result).toEqual({ transport_error: true });
    expect(calls).toHaveLength(1);
    await timed(api("/api/servers"));
    await timed(api("/api/toggle", { on: true }));
    expect(calls.map((c) => c.path)).toEqual(["/api/status"]);
  });
});

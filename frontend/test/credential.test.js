import { describe, expect, it } from "vitest";
import {
  CODE_EXCHANGE_PATH,
  CODE_HEADER,
  TOKEN_HEADER,
  TOKEN_STORAGE_KEY,
  takeCredential,
  takeCredentialOrTrade,
} from "../src/lib/credential.js";
import { createTransport } from "../src/lib/transport.js";
import { fakeFetch, jsonResponse, textResponse } from "./fake_fetch.js";

// A tab: its address, its history and its session storage.
function tab(href, stored = {}) {
  const url = new URL(href);
  const location = { hash: url.hash, pathname: url.pathname, search: url.search };
  const replaced = [];
  const history = { state: null, replaceState: (_, __, to) => replaced.push(to) };
  const items = new Map(Object.entries(stored));
  const storage = { getItem: (k) => (items.has(k) ? items.get(k) : null), setItem: (k, v) => items.set(k, v) };
  return { location, history, storage, replaced, items };
}

describe("takeCredential", () => {
  it("takes the token from the address once, cleans the address and keeps it for a reload", () => {
    const opened = tab("http://127.0.0.1:4000/?lang=en#token=abc123");
    expect(takeCredential(opened)).toBe("abc123");
    expect(opened.replaced).toEqual(["/?lang=en"]);
    expect(opened.items.get(TOKEN_STORAGE_KEY)).toBe("abc123");

    const reloaded = tab("http://127.0.0.1:4000/?lang=en", Object.fromEntries(opened.items));
    expect(takeCredential(reloaded)).toBe("abc123");
    expect(reloaded.replaced).toEqual([]);
  });

  it.each([
    ["no token anywhere", "http://127.0.0.1:4000/", {}],
    ["the token in the query, where no request may carry it", "http://127.0.0.1:4000/?token=abc", {}],
    ["an empty fragment value", "http://127.0.0.1:4000/#token=", {}],
  ])("answers no credential for %s", (_, href, stored) => {
    const t = tab(href, stored);
    expect(takeCredential(t)).toBe("");
    expect(t.replaced).toEqual([]);
  });

  it("keeps the token in memory when storage is refused", () => {
    const t = tab("http://127.0.0.1:4000/#token=abc");
    t.storage.setItem = () => {
      throw new Error("SecurityError");
    };
    expect(takeCredential(t)).toBe("abc");
    expect(takeCredential({ ...tab("http://127.0.0.1:4000/"), storage: null })).toBe("");
  });
});

describe("the transport's credential", () => {
  it("sends the token in its header on every read and change, and no header without one", async () => {
    const { fetch, calls } = fakeFetch(() => jsonResponse({ ok: true }));
    await createTransport({ fetch, token: "abc" }).api("/api/status");
    await createTransport({ fetch, token: "abc" }).api("/api/toggle", { on: true });
    await createTransport({ fetch }).api("/api/status");
    expect(calls.map((c) => c.init.headers[TOKEN_HEADER])).toEqual(["abc", "abc", undefined]);
  });
});

describe("takeCredentialOrTrade", () => {
  it("trades the address's one-time code once for the token, which every request carries and a reload keeps", async () => {
    const opened = tab("http://127.0.0.1:4000/?lang=en#code=c0de");
    const { fetch, calls } = fakeFetch((call) =>
      call.path === CODE_EXCHANGE_PATH ? jsonResponse({ token: "abc" }) : jsonResponse({ ok: true }),
    );
    const token = takeCredentialOrTrade({ ...opened, fetch });
    // The address is cleaned before the program has answered.
    expect(opened.replaced).toEqual(["/?lang=en"]);
    const { api } = createTransport({ fetch, token });
    await Promise.all([api("/api/status"), api("/api/toggle", { on: true })]);
    expect(calls.map((c) => [c.path, c.method, c.init.headers[CODE_HEADER], c.init.headers[TOKEN_HEADER]])).toEqual([
      [CODE_EXCHANGE_PATH, "POST", "c0de", undefined],
      ["/api/status", "GET", undefined, "abc"],
      ["/api/toggle", "POST", undefined, "abc"],
    ]);
    expect(opened.items.get(TOKEN_STORAGE_KEY)).toBe("abc");

    const reloaded = tab("http://127.0.0.1:4000/?lang=en", Object.fromEntries(opened.items));
    expect(takeCredentialOrTrade({ ...reloaded, fetch })).toBe("abc");
    expect(calls).toHaveLength(3);
  });

  it.each([
    ["a refused (used) code", () => textResponse("forbidden: no valid one-time code\n", 403)],
    ["no answer", () => Promise.reject(new TypeError("Failed to fetch"))],
    ["an answer without a token", () => jsonResponse({ token: "" })],
  ])("leaves the tab's own token, else none, after %s", async (_, answer) => {
    for (const [stored, expected] of [
      [{}, ""],
      [{ [TOKEN_STORAGE_KEY]: "kept" }, "kept"],
    ]) {
      const t = tab("http://127.0.0.1:4000/#code=used", stored);
      const { fetch } = fakeFetch(answer);
      await expect(takeCredentialOrTrade({ ...t, fetch })).resolves.toBe(expected);
      expect(t.replaced).toEqual(["/"]);
    }
  });
});

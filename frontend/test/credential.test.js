import { describe, expect, it } from "vitest";
import { TOKEN_HEADER, TOKEN_STORAGE_KEY, takeCredential } from "../src/lib/credential.js";
import { createTransport } from "../src/lib/transport.js";
import { fakeFetch, jsonResponse } from "./fake_fetch.js";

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

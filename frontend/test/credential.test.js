import { describe, expect, it } from "vitest";
import {
  CODE_EXCHANGE_PATH,
  CODE_HEADER,
  TOKEN_HEADER,
  TOKEN_STORAGE_KEY,
  forgetStoredCredential,
  takeCredential,
  takeCredentialOrTrade,
} from "../src/lib/credential.js";
import { createTransport } from "../src/lib/transport.js";
import { fakeFetch, jsonResponse, textResponse } from "./fake_fetch.js";

// A tab: its address, its history and a session storage that records every
// write (the credential must never be written: a browser may keep session
// storage on disk with its profile).
function tab(href, stored = {}) {
  const url = new URL(href);
  const location = { hash: url.hash, pathname: url.pathname, search: url.search };
  const replaced = [];
  const history = { state: null, replaceState: (_, __, to) => replaced.push(to) };
  const items = new Map(Object.entries(stored));
  const writes = [];
  const storage = {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => {
      writes.push([k, v]);
      items.set(k, v);
    },
    removeItem: (k) => items.delete(k),
  };
  return { location, history, storage, replaced, items, writes };
}

describe("takeCredential", () => {
  it("takes the token from the address once, cleans the address and writes it nowhere: a reload has none", () => {
    const opened = tab("http://127.0.0.1:4000/?lang=en#token=abc123");
    expect(takeCredential(opened)).toBe("abc123");
    expect(opened.replaced).toEqual(["/?lang=en"]);
    expect(opened.writes).toEqual([]);
    expect(opened.items.size).toBe(0);

    const reloaded = tab("http://127.0.0.1:4000/?lang=en", Object.fromEntries(opened.items));
    expect(takeCredential(reloaded)).toBe("");
    expect(reloaded.replaced).toEqual([]);
  });

  it("does not take a token an earlier page left in session storage, and removes it", () => {
    const old = tab("http://127.0.0.1:4000/", { [TOKEN_STORAGE_KEY]: "left-behind", other: "x" });
    forgetStoredCredential(old.storage);
    expect(takeCredential(old)).toBe("");
    expect([...old.items.keys()]).toEqual(["other"]);
    // Storage the browser refuses, or none, holds nothing to remove.
    expect(() => forgetStoredCredential(null)).not.toThrow();
    expect(() =>
      forgetStoredCredential({
        removeItem: () => {
          throw new Error("SecurityError");
        },
      }),
    ).not.toThrow();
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
  it("trades the address's one-time code once for the token, which every request carries and nothing stores", async () => {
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
    expect(opened.writes).toEqual([]);

    // A reload has neither the code nor the token, and trades nothing.
    const reloaded = tab("http://127.0.0.1:4000/?lang=en", Object.fromEntries(opened.items));
    expect(takeCredentialOrTrade({ ...reloaded, fetch })).toBe("");
    expect(calls).toHaveLength(3);
  });

  it.each([
    ["a refused (used) code", () => textResponse("forbidden: no valid one-time code\n", 403)],
    ["no answer", () => Promise.reject(new TypeError("Failed to fetch"))],
    ["an answer without a token", () => jsonResponse({ token: "" })],
  ])("gives no token after %s, also where an earlier page left one", async (_, answer) => {
    for (const stored of [{}, { [TOKEN_STORAGE_KEY]: "kept" }]) {
      const t = tab("http://127.0.0.1:4000/#code=used", stored);
      const { fetch } = fakeFetch(answer);
      await expect(takeCredentialOrTrade({ ...t, fetch })).resolves.toBe("");
      expect(t.replaced).toEqual(["/"]);
    }
  });
});

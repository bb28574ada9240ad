// Whether the page still has a program: a refusal (403) of its credential,
// and a program that has stopped answering, told apart from a brief hiccup.

import { describe, expect, it } from "vitest";
import { LOST_AFTER_MS, createLinkWatch } from "../src/lib/link.js";
import { TRANSPORT_ERROR_MSG, createTransport } from "../src/lib/transport.js";
import { fakeFetch, jsonResponse, textResponse } from "./fake_fetch.js";
import { fakeClock, flush } from "./fake_program.js";

const gone = () => Promise.reject(new TypeError("Failed to fetch"));

function transportOver(handler) {
  const clock = fakeClock();
  const { fetch, calls } = fakeFetch(handler);
  const link = createLinkWatch({ clock });
  const transport = createTransport({ fetch, clock, link, token: "stale" });
  const states = [];
  link.subscribe((s) => states.push(s));
  return { ...transport, clock, calls, states };
}

describe("a refused credential", () => {
  it("turns the link to refused at the first 403, without trying the read again, and sends nothing after", async () => {
    const t = transportOver(() => textResponse("forbidden: no valid token\n", 403));
    expect(await t.api("/api/status")).toEqual({ transport_error: true });
    expect(t.calls).toHaveLength(1);
    expect(t.link.state()).toBe("refused");
    expect(t.states).toEqual(["refused"]);

    expect(await t.api("/api/servers")).toEqual({ transport_error: true });
    expect(await t.api("/api/toggle", { on: true })).toEqual({ ok: false, transport_error: true, msg: TRANSPORT_ERROR_MSG });
    expect(await t.recheck()).toBe("refused");
    expect(t.calls.map((c) => c.path)).toEqual(["/api/status"]);
  });

  it("is refused as well when the 403 answers a change", async () => {
    const t = transportOver(() => textResponse("forbidden\n", 403));
    expect(await t.api("/api/import", { text: "x" })).toEqual({ ok: false, transport_error: true, msg: TRANSPORT_ERROR_MSG });
    expect(t.link.state()).toBe("refused");
  });

  it.each([404, 500, 503])("counts another failed status (%i) as an answer: the program is there", async (status) => {
    const t = transportOver(() => jsonResponse({}, status));
    for (let i = 0; i < 5; i++) {
      await t.api("/api/status");
      await t.clock.advance(5000);
    }
    expect(t.link.state()).toBe("ok");
    expect(t.calls).toHaveLength(10);
  });
});

describe("a program that has stopped answering", () => {
  // A status poll every 5 s, as the root's.
  async function poll(t, seconds) {
    for (let at = 0; at < seconds; at += 5) {
      await t.api("/api/status");
      await t.clock.advance(5000);
    }
  }

  it("turns the link to lost after 15 s without any answer, and then sends nothing", async () => {
    const t = transportOver(gone);
    await poll(t, 15);
    expect(t.link.state()).toBe("ok");
    await t.api("/api/status");
    expect(t.link.state()).toBe("lost");
    expect(t.states).toEqual(["lost"]);
    const sent = t.calls.length;
    await poll(t, 60);
    expect(await t.api("/api/toggle", { on: false })).toEqual({ ok: false, transport_error: true, msg: TRANSPORT_ERROR_MSG });
    expect(t.calls).toHaveLength(sent);
  });

  it("counts attempts that time out as no answer", async () => {
    const t = transportOver(() => "hang");
    // Each read: 9 s, 350 ms, 9 s.
    const first = t.api("/api/status");
    await flush();
    await t.clock.advance(18350);
    expect(await first).toEqual({ transport_error: true });
    expect(t.link.state()).toBe("ok");
    const second = t.api("/api/status");
    await flush();
    await t.clock.advance(9000);
    expect(t.link.state()).toBe("lost");
    // The read in hand ends without its second attempt.
    expect(await second).toEqual({ transport_error: true });
    expect(t.calls).toHaveLength(3);
  });

  it("comes back when asked again and the program answers", async () => {
    let up = false;
    const t = transportOver(() => (up ? jsonResponse({ service: "inactive" }) : gone()));
    await poll(t, 20);
    expect(t.link.state()).toBe("lost");
    expect(await t.recheck()).toBe("lost");
    up = true;
    expect(await t.recheck()).toBe("ok");
    expect(await t.api("/api/status")).toEqual({ service: "inactive" });
    expect(t.states).toEqual(["lost", "ok"]);
  });

  it.each([
    ["no answer for 10 s, then an answer", [[10, gone], [5, "up"], [10, gone]]],
    ["a burst of failed requests within a second", [[1, "burst"], [5, "up"]]],
    ["a long silence of only two attempts", [[LOST_AFTER_MS / 1000 + 5, "two"]]],
  ])("stays ok through a hiccup: %s", async (_, plan) => {
    let mode = "up";
    const t = transportOver(() => (mode === "up" ? jsonResponse({ service: "inactive" }) : gone()));
    for (const [seconds, what] of plan) {
      if (what === "burst") {
        mode = "down";
        await Promise.all(Array.from({ length: 8 }, () => t.api("/api/servers")));
        await t.clock.advance(seconds * 1000);
      } else if (what === "two") {
        mode = "down";
        await t.api("/api/status");
        await t.clock.advance(seconds * 1000);
        mode = "up";
      } else if (what === "up") {
        mode = "up";
        await poll(t, seconds);
      } else {
        mode = "down";
        await poll(t, seconds);
      }
    }
    expect(t.link.state()).toBe("ok");
  });

  it("takes no account of an attempt that began before the last answer", () => {
    const clock = fakeClock();
    const link = createLinkWatch({ clock });
    const early = link.begin();
    clock.advance(1000);
    link.answered();
    clock.advance(LOST_AFTER_MS + 1000);
    for (let i = 0; i < 5; i++) link.silent(early);
    expect(link.state()).toBe("ok");
  });
});

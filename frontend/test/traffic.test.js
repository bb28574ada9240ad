import { describe, expect, it } from "vitest";
import {
  appendHistory, chartPoints, fmtTrafficNumber, makeTrafficScale, monotoneSegments, niceTrafficCeiling, trafficSpeeds,
} from "../src/lib/traffic.js";
import { createTrafficPoller } from "../src/lib/traffic_poll.js";

const reply = (server, direct, corp) => ({
  ready: true,
  ...(server !== undefined ? { server: { uplink: server[0], downlink: server[1] } } : {}),
  ...(direct !== undefined ? { direct: { uplink: direct[0], downlink: direct[1] } } : {}),
  ...(corp !== undefined ? { corp: { uplink: corp[0], downlink: corp[1] } } : {}),
});

describe("trafficSpeeds", () => {
  it("divides the increase by the elapsed seconds", () => {
    const last = { time: 1000, reply: reply([100, 200], [0, 0]) };
    expect(trafficSpeeds(last, reply([400, 900], [50, 50]), 3000)).toEqual({ server: 500, direct: 50, corp: 0 });
  });

  it("divides a sample taken 100 ms after the last by 0.25 s", () => {
    const last = { time: 5000, reply: reply([0, 0], [0, 0]) };
    expect(trafficSpeeds(last, reply([0, 1000], [0, 0]), 5100).server).toBe(4000);
  });

  it("counts a channel that newly appears as no increase", () => {
    const last = { time: 0, reply: reply([10, 10], [10, 10]) };
    const speeds = trafficSpeeds(last, reply([10, 10], [10, 10], [5e9, 7e9]), 3000);
    expect(speeds).toEqual({ server: 0, direct: 0, corp: 0 });
    const next = trafficSpeeds({ time: 3000, reply: reply([10, 10], [10, 10], [5e9, 7e9]) }, reply([10, 10], [10, 10], [5e9 + 3000, 7e9]), 6000);
    expect(next.corp).toBe(1000);
  });

  it("takes a counter that went back (a core restart) or is not a count as no increase", () => {
    const last = { time: 0, reply: reply([5000, 5000], [100, 100]) };
    const speeds = trafficSpeeds(last, { server: { uplink: 10, downlink: "x" }, direct: { uplink: -5, downlink: Infinity } }, 1000);
    expect(speeds).toEqual({ server: 0, direct: 0, corp: 0 });
  });

  it.each([
    ["no last sample", null, 1000],
    ["no time passed", { time: 1000, reply: reply([0, 0], [0, 0]) }, 1000],
    ["a last sample without channels", { time: 0, reply: { ready: true, uplink: 0, downlink: 0 } }, 1000],
  ])("tells nothing with %s", (_, last, now) => {
    expect(trafficSpeeds(last, reply([1, 1], [1, 1]), now)).toBeNull();
  });

  it("keeps the last 40 history points", () => {
    let history = [];
    for (let i = 0; i < 45; i++) history = appendHistory(history, { server: i, direct: 0, corp: 0 });
    expect(history).toHaveLength(40);
    expect(history[0].server).toBe(5);
    expect(history[39].server).toBe(44);
  });
});

describe("scale and numbers", () => {
  it.each([
    [{ server: 1.5e6, direct: 0, corp: 0 }, [], "MB/s", 2],
    [{ server: 0, direct: 0, corp: 0 }, [], "B/s", 1],
    [{ server: 900, direct: 1023, corp: 0 }, [], "B/s", 2000],
    [{ server: 1024, direct: 0, corp: 0 }, [], "KB/s", 1],
    [{ server: 0, direct: 0, corp: 0 }, [{ server: 0, direct: 3 * 1024 ** 3, corp: 0 }], "GB/s", 5],
    [{ server: NaN, direct: -5, corp: Infinity }, [{ server: 5000 }], "KB/s", 5],
  ])("%j with %j -> %s, top %d", (speeds, history, unit, top) => {
    const scale = makeTrafficScale(speeds, history);
    expect(scale.unit).toBe(unit);
    expect(scale.top).toBeCloseTo(top, 10);
    expect(scale.topBps).toBeCloseTo(top * scale.divisor, 3);
  });

  it.each([
    [0.7, 1], [1, 1], [1.01, 2], [2.3, 2.5], [2.6, 5], [7, 10], [13, 20], [240, 250], [0, 0.001], [0.0042, 0.005],
  ])("niceTrafficCeiling(%d) = %d", (v, want) => {
    expect(niceTrafficCeiling(v)).toBeCloseTo(want, 10);
  });

  it.each([
    [0, "0"], [-3, "0"], [NaN, "0"], [Infinity, "0"], [123.4, "123"], [100, "100"], [12.34, "12.3"], [2, "2"],
    [1.5, "1.5"], [0.5, "0.5"], [0.123, "0.12"], [0.01, "0.01"], [0.0042, "0.004"], [0.0004, "0"],
  ])("fmtTrafficNumber(%d) = %s", (v, want) => {
    expect(fmtTrafficNumber(v)).toBe(want);
  });
});

function bezier(s, u) {
  const a = (1 - u) ** 3, b = 3 * (1 - u) ** 2 * u, c = 3 * (1 - u) * u * u, d = u ** 3;
  return { x: a * s.from.x + b * s.c1.x + c * s.c2.x + d * s.to.x, y: a * s.from.y + b * s.c1.y + c * s.c2.y + d * s.to.y };
}

describe("chart curve", () => {
  it.each([
    ["a spike", [0, 0, 100, 0, 0, 0]],
    ["a step", [0, 0, 0, 100, 100, 100]],
    ["a steep rise", [0, 1, 2, 100, 101, 102]],
    ["a zigzag", [0, 100, 0, 100, 0, 100]],
    ["noise", [3, 90, 12, 12, 55, 54, 80, 0, 1, 99]],
  ])("never overshoots its points: %s", (_, values) => {
    const history = values.map((v) => ({ server: v, direct: 0, corp: 0 }));
    const points = chartPoints(history, "server", 100);
    for (const segment of monotoneSegments(points)) {
      const lo = Math.min(segment.from.y, segment.to.y) - 1e-9;
      const hi = Math.max(segment.from.y, segment.to.y) + 1e-9;
      for (let u = 0; u <= 1; u += 0.02) {
        const p = bezier(segment, u);
        expect(p.y).toBeGreaterThanOrEqual(lo);
        expect(p.y).toBeLessThanOrEqual(hi);
        expect(p.x).toBeGreaterThanOrEqual(segment.from.x - 1e-9);
        expect(p.x).toBeLessThanOrEqual(segment.to.x + 1e-9);
      }
    }
  });

  it("spreads the points over the plot area, clamped to its height", () => {
    const points = chartPoints([{ server: 0 }, { server: 50 }, { server: 500 }], "server", 100);
    expect(points).toEqual([
      { x: 42, y: 37 },
      { x: 219, y: 19.5 },
      { x: 396, y: 2 },
    ]);
    expect(chartPoints([], "server", 100)).toEqual([{ x: 396, y: 37 }]);
    expect(chartPoints([{ server: 10 }], "server", 100)).toEqual([{ x: 396, y: 33.5 }]);
  });
});

describe("traffic poll", () => {
  // A poller over a script of replies and a clock the test moves.
  function poller(replies, active = () => true) {
    let now = 0;
    const kept = [];
    const speeds = [];
    const p = createTrafficPoller({
      api: async () => replies.shift(),
      clock: { now: () => now },
      isActive: active,
      onReply: (r) => kept.push(r),
      onSpeeds: (s) => speeds.push(s),
    });
    return { p, kept, speeds, at: (ms) => (now = ms) };
  }

  it("restarts the calculation after a reply that is not ready, keeping the shown speeds", async () => {
    const t = poller([reply([0, 0], [0, 0]), reply([3000, 0], [0, 0]), { ready: false, uplink: 0, downlink: 0 }, reply([10, 0], [0, 0]), reply([3010, 0], [0, 0])]);
    for (const ms of [0, 3000, 6000, 9000, 12000]) {
      t.at(ms);
      await t.p.poll();
    }
    expect(t.speeds).toEqual([{ server: 1000, direct: 0, corp: 0 }, { server: 1000, direct: 0, corp: 0 }]);
    expect(t.kept).toHaveLength(5);
  });

  it("ignores no answer and forgets the sample while inactive", async () => {
    let active = true;
    const t = poller([reply([0, 0], [0, 0]), { transport_error: true }, reply([5e9, 0], [0, 0]), reply([5e9 + 3000, 0], [0, 0])], () => active);
    t.at(0);
    await t.p.poll();
    t.at(3000);
    await t.p.poll();
    active = false;
    await t.p.poll();
    active = true;
    t.at(60000);
    await t.p.poll();
    t.at(63000);
    await t.p.poll();
    // The pause between 0 and 60 s is never turned into a speed.
    expect(t.speeds).toEqual([{ server: 1000, direct: 0, corp: 0 }]);
    expect(t.kept).toHaveLength(3);
  });

  it("never has two reads under way", async () => {
    let release;
    let calls = 0;
    const p = createTrafficPoller({
      api: () => {
        calls += 1;
        return new Promise((r) => (release = r));
      },
      clock: { now: () => 0 },
      isActive: () => true,
      onReply: () => {},
      onSpeeds: () => {},
    });
    const first = p.poll();
    await p.poll();
    expect(calls).toBe(1);
    release(reply([0, 0], [0, 0]));
    await first;
  });
});

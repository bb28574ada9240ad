import { describe, expect, it } from "vitest";
import { I18N } from "../src/lib/i18n.js";
import { shareDiagnostics, shareStateLine, shareSteps } from "../src/lib/share.js";
import { createSingleFlight } from "../src/lib/single_flight.js";
import { heldApi } from "./fake_program.js";

const t = I18N.en;

describe("a read that never overlaps itself", () => {
  it("queues at most one more read while one waits, and applies only the newest", async () => {
    const program = heldApi();
    const applied = [];
    const reads = createSingleFlight(() => program.api("/api/share_info"), (r) => applied.push(r.n));
    const first = reads.run();
    reads.run();
    reads.run();
    expect(program.pending()).toEqual(["/api/share_info"]);
    await program.answer("/api/share_info", { n: 1 });
    expect(program.pending()).toEqual(["/api/share_info"]);
    reads.invalidate();
    await program.answer("/api/share_info", { n: 2 });
    await first;
    expect(applied).toEqual([1]);
    expect(program.calls).toHaveLength(2);
  });
});

describe("sharing information", () => {
  const info = {
    state: "active", gateway_ip: "192.168.1.10", device_ip: "192.168.1.200", mask: "255.255.255.0", dns: "1.1.1.1",
    network: "192.168.1.0/24", adapter: "Ethernet", devices: [], forwarded: [],
  };

  it("fills every placeholder of the set-up steps, with a dash where a value is missing", () => {
    const text = shareSteps({ ...info, dns: "" }, t);
    expect(text).toContain("192.168.1.200");
    expect(text).toContain("255.255.255.0");
    expect(text).toContain("gateway 192.168.1.10");
    expect(text).toContain("DNS —");
    expect(text).not.toMatch(/\{[a-z_]+\}/);
  });

  it.each([
    ["waiting for the first device", {}, ["adapter", "wait"]],
    ["devices seen but none forwarded: the gateway hint", { devices: ["192.168.1.50"], forwarded: ["192.168.1.10"] },
      ["adapter", "seen", "gateway_miss"]],
    ["devices forwarded", { devices: ["192.168.1.50", "192.168.1.51"], forwarded: ["192.168.1.10", "192.168.1.50"] },
      ["adapter", "seen", "forwarded"]],
    ["not active: no waiting line", { state: "starting", adapter: "" }, []],
  ])("%s", (_, patch, keys) => {
    const lines = shareDiagnostics({ ...info, ...patch }, t);
    expect(lines.map((l) => l.key)).toEqual(keys);
    for (const line of lines) expect(line.text).not.toMatch(/\{[a-z_]+\}/);
  });

  it("names the forwarded devices without the gateway itself", () => {
    const lines = shareDiagnostics({ ...info, devices: ["192.168.1.50"], forwarded: ["192.168.1.10", "192.168.1.50"] }, t);
    expect(lines.find((l) => l.key === "forwarded").text).toBe("Traffic comes from: 192.168.1.50");
  });

  it("shows the program's own failure text for the error state", () => {
    expect(shareStateLine({ share_state: "error", share_error: "npcap не найден" }, t)).toEqual({ text: "npcap не найден", tone: "red" });
    expect(shareStateLine({ share_state: "error" }, t).text).toBe(t.share_failed);
    expect(shareStateLine({ share_state: "inactive" }, t)).toBeNull();
  });
});

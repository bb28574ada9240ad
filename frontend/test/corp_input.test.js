import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { addHost, addSubnet } from "../src/lib/corp_input.js";

// The same table runs against the program's corporate validation (a C++ test
// reads this file), so the page never accepts what the program refuses.
const table = JSON.parse(readFileSync(join(import.meta.dirname, "corp_input_cases.json"), "utf8"));

// A domain token of the table ("NAME253.") stands for its long name.
function domainOf(raw) {
  const dot = raw.endsWith(".") ? "." : "";
  const bare = dot ? raw.slice(0, -1) : raw;
  return Object.prototype.hasOwnProperty.call(table.names, bare) ? table.names[bare] + dot : raw;
}

describe("corporate subnets, as the program's validation reads them", () => {
  it.each(table.subnets.map((c) => [c.input, c]))("%j", (_, c) => {
    const result = addSubnet(c.listed || [], c.input);
    if (["bad", "wide", "dup"].includes(c.expect)) {
      expect(result.kind).toBe(c.expect);
    } else {
      expect(result).toMatchObject({ kind: "ok", subnet: c.expect });
      expect(result.list).toEqual([...(c.listed || []), c.expect]);
    }
  });
});

describe("corporate hosts, as the program's validation reads them", () => {
  it.each(table.hosts.map((c) => [`${c.domain} ${c.ip}`, c]))("%s", (_, c) => {
    const domain = domainOf(c.domain);
    const result = addHost(c.listed || [], domain, c.ip);
    if (c.expect === "bad" || c.expect === "dup") {
      expect(result.kind).toBe(c.expect);
      return;
    }
    const want = c.expect === "ok"
      ? { domain: domain.trim().toLowerCase().replace(/\.$/, ""), ip: c.ip.trim() }
      : c.expect;
    expect(result).toMatchObject({ kind: "ok", entry: want });
  });
});

// The corporate screen's checks of typed subnets and hosts. They follow the
// program's own corporate validation: what they accept the program stores
// unchanged, and what the program refuses they refuse (a shared table of
// cases runs against both). They are stricter in one way: only dotted IPv4
// is accepted, not the IPv4-mapped IPv6 forms the program also reads.

const OCTET = /^(?:0|[1-9][0-9]{0,2})$/;
const PREFIX = /^(?:[0-9]|[1-9][0-9])$/;
const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
export const MAX_HOST_NAME = 253;

// The four octets of a dotted IPv4 address, or null: exactly four parts, each
// "0" or one to three digits without a leading zero, at most 255.
export function parseIPv4(text) {
  if (typeof text !== "string") return null;
  const parts = text.split(".");
  if (parts.length !== 4) return null;
  const octets = [];
  for (const part of parts) {
    if (!OCTET.test(part)) return null;
    const n = Number(part);
    if (n > 255) return null;
    octets.push(n);
  }
  return octets;
}

// { kind: "ok", subnet } with the canonical network ("10.0.0.0/8" for
// "10.1.2.3/8", "/32" added to a bare address), or { kind: "bad" } or
// { kind: "wide" } (prefix 0, which would send everything into the VPN).
export function normalizeSubnet(typed) {
  const text = typeof typed === "string" ? typed.replace(/\\/g, "/").trim() : "";
  const pieces = text.split("/");
  if (pieces.length > 2) return { kind: "bad" };
  const octets = parseIPv4(pieces[0]);
  if (!octets) return { kind: "bad" };
  let bits = 32;
  if (pieces.length === 2) {
    if (!PREFIX.test(pieces[1])) return { kind: "bad" };
    bits = Number(pieces[1]);
    if (bits > 32) return { kind: "bad" };
  }
  if (bits === 0) return { kind: "wide" };
  const address = ((octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3]) >>> 0;
  const mask = bits === 32 ? 0xffffffff : (~(0xffffffff >>> bits)) >>> 0;
  const network = (address & mask) >>> 0;
  const dotted = [network >>> 24, (network >>> 16) & 255, (network >>> 8) & 255, network & 255].join(".");
  return { kind: "ok", subnet: `${dotted}/${bits}` };
}

// The outcome of adding `typed` to `listed`: "ok" with the new list, or
// "bad", "wide", "dup" (already listed, compared in canonical form).
export function addSubnet(listed, typed) {
  const result = normalizeSubnet(typed);
  if (result.kind !== "ok") return result;
  const current = Array.isArray(listed) ? listed : [];
  const known = current.map((s) => normalizeSubnet(s)).filter((r) => r.kind === "ok").map((r) => r.subnet);
  if (known.includes(result.subnet)) return { kind: "dup" };
  return { kind: "ok", subnet: result.subnet, list: current.concat([result.subnet]) };
}

// The host name as stored: trimmed, lower case, one trailing dot removed;
// null unless it is 1 to 253 characters of dot-separated labels of letters,
// digits and inner hyphens, 1 to 63 characters each.
export function normalizeHostName(typed) {
  if (typeof typed !== "string") return null;
  let name = typed.trim().toLowerCase();
  if (name.endsWith(".")) name = name.slice(0, -1);
  if (name.length < 1 || name.length > MAX_HOST_NAME) return null;
  return name.split(".").every((label) => LABEL.test(label)) ? name : null;
}

function hostKey(entry) {
  return normalizeHostName(entry?.domain) ?? (typeof entry?.domain === "string" ? entry.domain.trim().toLowerCase() : "");
}

// The outcome of adding a host: "ok" with the entry and the new list, "bad"
// (name or address unusable) or "dup" (the name is listed already).
export function addHost(listed, typedDomain, typedIp) {
  const domain = normalizeHostName(typedDomain);
  const ip = typeof typedIp === "string" ? typedIp.trim() : "";
  const octets = parseIPv4(ip);
  if (domain === null || !octets) return { kind: "bad" };
  const current = Array.isArray(listed) ? listed : [];
  if (current.some((entry) => hostKey(entry) === domain)) return { kind: "dup" };
  const entry = { domain, ip: octets.join(".") };
  return { kind: "ok", entry, list: current.concat([entry]) };
}

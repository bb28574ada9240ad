// The rules screen's list edits: domain rules and per-application rules.

export const DOMAIN_ROUTES = [
  { value: "home", label: "rules_home", tone: "green" },
  { value: "bypass", label: "rules_bypass", tone: "accent" },
  { value: "corp", label: "rules_corp", tone: "amber" },
];

export const PROCESS_ROUTES = [
  { value: "bypass", label: "rules_bypass", tone: "accent" },
  { value: "home", label: "rules_home", tone: "green" },
  { value: "corp", label: "rules_corp", tone: "amber" },
  { value: "block", label: "papp_block", tone: "red" },
];

const SCHEME = /^https?:\/\//i;

// The host a typed domain stands for: trimmed, without an "http://" or
// "https://" in any letter case, without everything from the first "/", in
// lower case, so that one domain is always one rule. "" when nothing is left.
export function normalizeDomain(typed) {
  if (typeof typed !== "string") return "";
  let host = typed.trim().replace(SCHEME, "");
  const slash = host.indexOf("/");
  if (slash >= 0) host = host.slice(0, slash);
  return host.trim().toLowerCase();
}

function sameDomain(rule, domain) {
  return typeof rule?.domain === "string" && rule.domain.toLowerCase() === domain;
}

// The list with a rule for the typed domain at its end (replacing any rule
// for the same domain), or null when the input names no domain.
export function addDomainRule(rules, typed, route) {
  const domain = normalizeDomain(typed);
  if (domain === "") return null;
  return rules.filter((r) => !sameDomain(r, domain)).concat([{ domain, route }]);
}

// The rule at `index` with another route; the address stays only with "corp".
export function changeDomainRoute(rules, index, route) {
  return rules.map((rule, i) => {
    if (i !== index) return rule;
    const next = { domain: rule.domain, route };
    if (route === "corp" && typeof rule.ip === "string" && rule.ip !== "") next.ip = rule.ip;
    return next;
  });
}

export function removeAt(list, index) {
  return list.filter((_, i) => i !== index);
}

// The list with the trimmed process name at its end (replacing any rule for
// it), or null for a blank name.
export function addProcessRule(rules, typed, route) {
  const process = typeof typed === "string" ? typed.trim() : "";
  if (process === "") return null;
  return rules.filter((r) => r?.process !== process).concat([{ process, route }]);
}

export function changeProcessRoute(rules, process, route) {
  return rules.map((r) => (r.process === process ? { process: r.process, route } : r));
}

export function removeProcess(rules, process) {
  return rules.filter((r) => r.process !== process);
}

// A route list's tone for a value (the selector's colour).
export function routeTone(choices, value) {
  return (choices.find((c) => c.value === value) || choices[0]).tone;
}

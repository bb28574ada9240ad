// Display helpers for profiles and flags.

// The flag image code for `cc`: two lower-case Latin letters after trimming,
// else "" (the globe is shown). Only such a code ever becomes part of an
// image address.
export function flagCode(cc) {
  if (typeof cc !== "string") return "";
  const code = cc.trim().toLowerCase();
  return /^[a-z]{2}$/.test(code) ? code : "";
}

const LEADING_FLAG = /^[\u{1F1E6}-\u{1F1FF}]{2}\s*/u;
const LEADING_CODE = /^(?:\[[A-Z]{2}\]|[A-Z]{2})(?:\s*[-–—|·:]\s*|\s+)/u;

// A profile name without a leading flag emoji and a leading two-letter code
// ("US", "[US]") followed by a blank or a separator; the whole trimmed name
// when nothing would be left.
export function stripFlag(name) {
  if (typeof name !== "string") return "";
  const whole = name.trim();
  const rest = whole.replace(LEADING_FLAG, "").replace(LEADING_CODE, "").trim();
  return rest === "" ? whole : rest;
}

function text(value) {
  return typeof value === "string" ? value.trim() : "";
}

// What the page calls a profile: its display name, else its stripped name,
// else its address.
export function serverLabel(profile) {
  if (profile === null || typeof profile !== "object") return "";
  return text(profile.display_name) || text(stripFlag(profile.name)) || text(profile.address);
}

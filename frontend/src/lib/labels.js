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

// A country's name in `lang` ("ru" or "en"), else its code.
export function countryName(countries, cc, lang) {
  const row = Array.isArray(countries) ? countries.find((c) => c.cc === cc) : undefined;
  return row && typeof row[lang] === "string" && row[lang] !== "" ? row[lang] : cc;
}

// The country picker's list: the countries whose code or name in `lang`
// contains the search text (both in lower case), ordered by that name as the
// language orders it.
export function pickerCountries(countries, search, lang) {
  const list = Array.isArray(countries) ? countries : [];
  const needle = typeof search === "string" ? search.trim().toLowerCase() : "";
  const nameOf = (c) => (typeof c[lang] === "string" && c[lang] !== "" ? c[lang] : String(c.cc));
  const found = needle === "" ? list : list.filter((c) =>
    String(c.cc).toLowerCase().includes(needle) || nameOf(c).toLowerCase().includes(needle));
  const collator = new Intl.Collator(lang, { sensitivity: "base" });
  return [...found].sort((a, b) => collator.compare(nameOf(a), nameOf(b)));
}

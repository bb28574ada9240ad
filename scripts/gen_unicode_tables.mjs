#!/usr/bin/env node
// Generates the Unicode tables of src/common/unicode_data.h from the Unicode
// character database as Debian's unicode-data package installs it
// (/usr/share/unicode), so that both platforms carry the same tables:
//
//   node gen_unicode_tables.mjs --ucd /usr/share/unicode --out unicode_tables.cpp \
//        [--ages unicode_ages.cpp]
//
// The product tables: general categories, White_Space, the simple lower, upper
// and folding mappings, canonical combining classes, canonical decompositions
// and compositions with the NFC quick check, bidi classes, joining types, the
// host-name validity class of every code point and the host-name mapping with
// its status. The optional second file (for the tests) holds the version in
// which each code point was assigned.
//
// Every table is sorted and binary-searched; most are "range starts": one
// uint32_t per run of equal values, (first code point << 8) | value.

import fs from 'node:fs';
import path from 'node:path';

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const ucd = opt('--ucd') ?? '/usr/share/unicode';
const out = opt('--out');
const agesOut = opt('--ages');
if (!out) {
  console.error('usage: gen_unicode_tables.mjs --ucd DIR --out FILE.cpp [--ages FILE.cpp]');
  process.exit(2);
}

const N = 0x110000;
const hex = (s) => parseInt(s, 16);

// The data lines of a file: fields split at ';', trimmed, comments dropped.
function lines(name) {
  const file = path.join(ucd, name);
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    console.error(`gen_unicode_tables: cannot read ${file} (Debian package unicode-data)`);
    process.exit(1);
  }
  const rows = [];
  for (const line of text.split('\n')) {
    const body = line.split('#')[0].trim();
    if (body) rows.push(body.split(';').map((f) => f.trim()));
  }
  return { rows, text };
}

function range(field) {
  const [a, b] = field.split('..');
  return [hex(a), hex(b ?? a)];
}

function forRange(field, f) {
  const [a, b] = range(field);
  for (let cp = a; cp <= b; ++cp) f(cp);
}

// A binary property from a file of "range ; Name" lines.
function binary(name, property) {
  const set = new Uint8Array(N);
  for (const [r, p] of lines(name).rows) if (p === property) forRange(r, (cp) => (set[cp] = 1));
  return set;
}

// ---- UnicodeData.txt ---------------------------------------------------------
const CATEGORIES = ['Lu', 'Ll', 'Lt', 'Lm', 'Lo', 'Mn', 'Mc', 'Me', 'Nd', 'Nl', 'No', 'Pc', 'Pd',
  'Ps', 'Pe', 'Pi', 'Pf', 'Po', 'Sm', 'Sc', 'Sk', 'So', 'Zs', 'Zl', 'Zp', 'Cc', 'Cf', 'Cs', 'Co',
  'Cn'];
const CN = CATEGORIES.indexOf('Cn');
const gc = new Uint8Array(N).fill(CN);
const ccc = new Uint8Array(N);
const decomposition = new Map(); // cp -> {compat, cps}
const upper = new Map();
const lower = new Map();
{
  let first = -1;
  for (const f of lines('UnicodeData.txt').rows) {
    const cp = hex(f[0]);
    const cat = CATEGORIES.indexOf(f[2]);
    if (cat < 0) throw new Error(`unknown category ${f[2]}`);
    if (f[1].endsWith(', First>')) {
      first = cp;
      continue;
    }
    const from = f[1].endsWith(', Last>') ? first : cp;
    for (let c = from; c <= cp; ++c) {
      gc[c] = cat;
      ccc[c] = Number(f[3]);
    }
    if (f[5]) {
      const compat = f[5].startsWith('<');
      const cps = f[5].replace(/^<[^>]*>\s*/, '').split(/\s+/).map(hex);
      decomposition.set(cp, { compat, cps });
    }
    if (f[12]) upper.set(cp, hex(f[12]));
    if (f[13]) lower.set(cp, hex(f[13]));
  }
}

const whiteSpace = binary('PropList.txt', 'White_Space');
const noncharacter = binary('PropList.txt', 'Noncharacter_Code_Point');
const bidiControl = binary('PropList.txt', 'Bidi_Control');
const joinControl = binary('PropList.txt', 'Join_Control');
const defaultIgnorable = binary('DerivedCoreProperties.txt', 'Default_Ignorable_Code_Point');

const fold = new Map();
for (const [code, status, mapping] of lines('CaseFolding.txt').rows) {
  if (status === 'C' || status === 'S') fold.set(hex(code), hex(mapping));
}

// ---- normalisation -----------------------------------------------------------
const norm = lines('DerivedNormalizationProps.txt');
const versionMatch = /DerivedNormalizationProps-(\d+\.\d+\.\d+)\.txt/.exec(norm.text);
if (!versionMatch) throw new Error('no version in DerivedNormalizationProps.txt');
const version = versionMatch[1];
const compositionExcluded = new Uint8Array(N);
const nfcQuickCheck = new Uint8Array(N); // 0 yes, 1 no, 2 maybe
const changesWhenNfkcCasefolded = new Uint8Array(N);
const nfkcCasefold = new Map(); // cp -> array (absent: the code point itself)
for (const f of norm.rows) {
  if (f[1] === 'Full_Composition_Exclusion') forRange(f[0], (cp) => (compositionExcluded[cp] = 1));
  else if (f[1] === 'NFC_QC') forRange(f[0], (cp) => (nfcQuickCheck[cp] = f[2] === 'N' ? 1 : 2));
  else if (f[1] === 'CWKCF') forRange(f[0], (cp) => (changesWhenNfkcCasefolded[cp] = 1));
  else if (f[1] === 'NFKC_CF') {
    const value = f[2] ? f[2].split(/\s+/).map(hex) : [];
    forRange(f[0], (cp) => nfkcCasefold.set(cp, value));
  }
}

const S_BASE = 0xac00, L_BASE = 0x1100, V_BASE = 0x1161, T_BASE = 0x11a7;
const L_COUNT = 19, V_COUNT = 21, T_COUNT = 28, N_COUNT = V_COUNT * T_COUNT;
const S_COUNT = L_COUNT * N_COUNT;

// The full canonical decomposition of one code point (Hangul by arithmetic).
function nfdOf(cp, outList) {
  if (cp >= S_BASE && cp < S_BASE + S_COUNT) {
    const s = cp - S_BASE;
    outList.push(L_BASE + Math.floor(s / N_COUNT), V_BASE + Math.floor((s % N_COUNT) / T_COUNT));
    if (s % T_COUNT) outList.push(T_BASE + (s % T_COUNT));
    return outList;
  }
  const d = decomposition.get(cp);
  if (!d || d.compat) {
    outList.push(cp);
    return outList;
  }
  for (const c of d.cps) nfdOf(c, outList);
  return outList;
}

function nfd(cps) {
  const o = [];
  for (const c of cps) nfdOf(c, o);
  // Canonical ordering: a stable sort of each run of non-starters.
  for (let i = 0; i < o.length; ++i) {
    if (!ccc[o[i]]) continue;
    let j = i;
    while (j < o.length && ccc[o[j]]) ++j;
    const run = o.slice(i, j).map((c, k) => [c, k]);
    run.sort((a, b) => ccc[a[0]] - ccc[b[0]] || a[1] - b[1]);
    for (let k = i; k < j; ++k) o[k] = run[k - i][0];
    i = j;
  }
  return o;
}

// ---- validity of code points in host names -----------------------------------
const blocks = new Map();
for (const [r, name] of lines('Blocks.txt').rows) blocks.set(name, range(r));
const inBlock = (cp, name) => {
  const r = blocks.get(name);
  if (!r) throw new Error(`no block ${name}`);
  return cp >= r[0] && cp <= r[1];
};
const hangulType = new Uint8Array(N); // 1: L, V or T (conjoining jamo)
for (const [r, t] of lines('HangulSyllableType.txt').rows) {
  if (t === 'L' || t === 'V' || t === 'T') forRange(r, (cp) => (hangulType[cp] = 1));
}

const PVALID = 0, CONTEXTJ = 1, CONTEXTO = 2, DISALLOWED = 3, UNASSIGNED = 4;
const validityExceptions = new Map();
for (const cp of [0xdf, 0x3c2, 0x6fd, 0x6fe, 0xf0b, 0x3007]) validityExceptions.set(cp, PVALID);
for (const cp of [0xb7, 0x375, 0x5f3, 0x5f4, 0x30fb]) validityExceptions.set(cp, CONTEXTO);
for (let cp = 0x660; cp <= 0x669; ++cp) validityExceptions.set(cp, CONTEXTO);
for (let cp = 0x6f0; cp <= 0x6f9; ++cp) validityExceptions.set(cp, CONTEXTO);
for (const cp of [0x640, 0x7fa, 0x302e, 0x302f, 0x3031, 0x3032, 0x3033, 0x3034, 0x3035, 0x303b]) {
  validityExceptions.set(cp, DISALLOWED);
}
const letterDigit = new Set(['Ll', 'Lu', 'Lo', 'Nd', 'Lm', 'Mn', 'Mc'].map((c) => CATEGORIES.indexOf(c)));
const validity = new Uint8Array(N);
for (let cp = 0; cp < N; ++cp) {
  let v;
  if (validityExceptions.has(cp)) v = validityExceptions.get(cp);
  else if (gc[cp] === CN && !noncharacter[cp]) v = UNASSIGNED;
  else if ((cp >= 0x61 && cp <= 0x7a) || (cp >= 0x30 && cp <= 0x39) || cp === 0x2d) v = PVALID;
  else if (joinControl[cp]) v = CONTEXTJ;
  // Code points that normalisation with case folding changes: for a single code
  // point that is what Changes_When_NFKC_Casefolded says, ignorables aside,
  // which the next step refuses anyway.
  else if (changesWhenNfkcCasefolded[cp]) v = DISALLOWED;
  else if (defaultIgnorable[cp] || whiteSpace[cp] || noncharacter[cp]) v = DISALLOWED;
  else if (inBlock(cp, 'Combining Diacritical Marks for Symbols') || inBlock(cp, 'Musical Symbols') ||
           inBlock(cp, 'Ancient Greek Musical Notation')) v = DISALLOWED;
  else if (hangulType[cp]) v = DISALLOWED;
  else if (letterDigit.has(gc[cp])) v = PVALID;
  else v = DISALLOWED;
  validity[cp] = v;
}

// ---- the host-name mapping and its status ------------------------------------
const VALID = 0, IGNORED = 1, MAPPED = 2, DEVIATION = 3, REFUSED = 4, STD3_VALID = 5, STD3_MAPPED = 6;
const labelSeparators = new Set([0x2e, 0xff0e, 0x3002, 0xff61]);
const deviations = new Set([0x200c, 0x200d, 0xdf, 0x3c2]);
// Characters that the first generation of internationalised names refused or
// mapped differently and that stay refused: case pairs added since, corrected
// ideograph decompositions, fillers and inherent vowels, replacement
// characters, and format characters it refused that folding would drop.
const excluded = new Set([0x4c0, 0x2132, 0x2183, 0x2f868, 0x2f874, 0x2f91f, 0x2f95f, 0x2f9bf,
  0x3164, 0xffa0, 0x115f, 0x1160, 0x17b4, 0x17b5, 0x1806, 0xfffc, 0xfffd, 0x180e, 0x200e, 0x200f,
  0xe0001]);
const addRange = (set, a, b) => {
  for (let cp = a; cp <= b; ++cp) set.add(cp);
};
addRange(excluded, 0x10a0, 0x10c5);
addRange(excluded, 0x202a, 0x202e);
addRange(excluded, 0x2061, 0x2063);
addRange(excluded, 0x206a, 0x206f);
addRange(excluded, 0x1d173, 0x1d17a);
addRange(excluded, 0xe0020, 0xe007f);

const baseMapping = (cp) => {
  if (cp === 0xff0e || cp === 0x3002 || cp === 0xff61) return [0x2e];
  if (bidiControl[cp]) return [cp];
  return nfkcCasefold.get(cp) ?? [cp];
};
const refusedCategories = new Set(['Cc', 'Cf', 'Cn', 'Co', 'Cs', 'Zl', 'Zp', 'Zs'].map((c) => CATEGORIES.indexOf(c)));
function baseValid(cp, std3) {
  if (cp < 0x80) {
    if (!std3) return cp !== 0x2e;
    return (cp >= 0x61 && cp <= 0x7a) || (cp >= 0x41 && cp <= 0x5a) || (cp >= 0x30 && cp <= 0x39) || cp === 0x2d;
  }
  return !changesWhenNfkcCasefolded[cp] && !refusedCategories.has(gc[cp]) &&
         !inBlock(cp, 'Ideographic Description Characters');
}

function mappingTable(std3) {
  const status = new Uint8Array(N);
  const mapping = new Map();
  for (let cp = 0; cp < N; ++cp) {
    const base = baseMapping(cp);
    let s;
    if (deviations.has(cp)) s = DEVIATION;
    else if (excluded.has(cp)) s = REFUSED;
    else if (!labelSeparators.has(cp) && !base.every((c) => baseValid(c, std3))) s = REFUSED;
    else if (gc[cp] === CN) s = REFUSED;
    else if (base.length === 0) s = IGNORED;
    else if (base.length === 1 && base[0] === cp) s = VALID;
    else s = MAPPED;
    status[cp] = s;
    if (s === MAPPED || s === DEVIATION) mapping.set(cp, base);
  }
  // A valid character, or a mapping, whose canonical decomposition holds a
  // character that is not valid is refused too, until nothing changes.
  for (;;) {
    const refuse = [];
    for (let cp = 0; cp < N; ++cp) {
      const s = status[cp];
      let target;
      if (s === VALID) target = [cp];
      else if (s === MAPPED || s === DEVIATION) target = mapping.get(cp);
      else continue;
      if (!nfd(target).every((c) => status[c] === VALID)) refuse.push(cp);
    }
    if (!refuse.length) break;
    for (const cp of refuse) {
      status[cp] = REFUSED;
      mapping.delete(cp);
    }
  }
  return { status, mapping };
}

const strict = mappingTable(true);
const lenient = mappingTable(false);
const idnaStatus = new Uint8Array(N);
const idnaMapping = new Map();
for (let cp = 0; cp < N; ++cp) {
  const s = strict.status[cp], l = lenient.status[cp];
  let st;
  if (s === l) st = s;
  else if (s === REFUSED && l === VALID) st = STD3_VALID;
  else if (s === REFUSED && l === MAPPED) st = STD3_MAPPED;
  else throw new Error(`unexpected statuses ${s}/${l} at ${cp.toString(16)}`);
  idnaStatus[cp] = st;
  if (st === MAPPED || st === STD3_MAPPED) idnaMapping.set(cp, strict.mapping.get(cp) ?? lenient.mapping.get(cp));
}

// ---- bidi classes and joining types ------------------------------------------
const BIDI = ['L', 'R', 'AL', 'EN', 'ES', 'ET', 'AN', 'CS', 'NSM', 'BN', 'B', 'S', 'WS', 'ON', 'LRE',
  'LRO', 'RLE', 'RLO', 'PDF', 'LRI', 'RLI', 'FSI', 'PDI'];
const BIDI_LONG = { Left_To_Right: 'L', Right_To_Left: 'R', Arabic_Letter: 'AL',
  European_Terminator: 'ET', Boundary_Neutral: 'BN' };
const bidi = new Uint8Array(N);
{
  const { rows, text } = lines('extracted/DerivedBidiClass.txt');
  for (const m of text.matchAll(/^# @missing: ([0-9A-F.]+); (\w+)/gm)) {
    const v = BIDI.indexOf(BIDI_LONG[m[2]] ?? m[2]);
    if (v < 0) throw new Error(`unknown bidi default ${m[2]}`);
    forRange(m[1], (cp) => (bidi[cp] = v));
  }
  for (const [r, v] of rows) {
    const i = BIDI.indexOf(v);
    if (i < 0) throw new Error(`unknown bidi class ${v}`);
    forRange(r, (cp) => (bidi[cp] = i));
  }
}
const JOINING = ['U', 'C', 'D', 'L', 'R', 'T'];
const joining = new Uint8Array(N);
for (const [r, v] of lines('extracted/DerivedJoiningType.txt').rows) {
  const i = JOINING.indexOf(v);
  if (i < 0) throw new Error(`unknown joining type ${v}`);
  forRange(r, (cp) => (joining[cp] = i));
}

// ---- output ------------------------------------------------------------------
function rangeStarts(values) {
  const o = [];
  for (let cp = 0; cp < N; ++cp) {
    if (cp === 0 || values[cp] !== values[cp - 1]) o.push(((cp << 8) | values[cp]) >>> 0);
  }
  return o;
}

function caseRuns(map) {
  const runs = [];
  for (const cp of [...map.keys()].sort((a, b) => a - b)) {
    const delta = map.get(cp) - cp;
    if (delta === 0) continue;
    const last = runs[runs.length - 1];
    if (last && last.delta === delta) {
      if (last.first === last.last && (cp === last.last + 1 || cp === last.last + 2)) {
        last.stride = cp - last.last;
        last.last = cp;
        continue;
      }
      if (cp === last.last + last.stride) {
        last.last = cp;
        continue;
      }
    }
    runs.push({ first: cp, last: cp, delta, stride: 1 });
  }
  return runs;
}

const chunks = (items, perLine) => {
  const o = [];
  for (let i = 0; i < items.length; i += perLine) o.push('    ' + items.slice(i, i + perLine).join(', ') + ',');
  return o.join('\n');
};
const h = (v) => '0x' + v.toString(16).toUpperCase();

function emitRangeStarts(name, values) {
  const t = rangeStarts(values);
  return `const uint32_t ${name}[] = {\n${chunks(t.map(h), 8)}\n};\nconst size_t ${name}Size = ${t.length};\n`;
}
function emitCase(name, map) {
  const runs = caseRuns(map);
  return `const CaseRun ${name}[] = {\n${chunks(runs.map((r) => `{${h(r.first)}, ${h(r.last)}, ${r.delta}, ${r.stride}}`), 4)}\n};\n` +
         `const size_t ${name}Size = ${runs.length};\n`;
}

// Canonical decompositions (full), compositions.
const decompositions = [];
const decompositionPool = [];
for (const cp of [...decomposition.keys()].sort((a, b) => a - b)) {
  if (decomposition.get(cp).compat) continue;
  const full = nfdOf(cp, []);
  decompositions.push(`{${h(cp)}, ${decompositionPool.length}, ${full.length}}`);
  decompositionPool.push(...full.map(h));
}
const compositions = [];
for (const [cp, d] of decomposition) {
  if (d.compat || d.cps.length !== 2 || compositionExcluded[cp]) continue;
  compositions.push([d.cps[0], d.cps[1], cp]);
}
compositions.sort((a, b) => a[0] - b[0] || a[1] - b[1]);

// The mapping: runs of equal status; mapped runs share one offset (every code
// point to the same text) or one delta (every code point to one code point).
const idnaRuns = [];
const idnaPool = [];
const poolIndex = new Map();
for (let cp = 0; cp < N; ++cp) {
  const st = idnaStatus[cp];
  const m = idnaMapping.get(cp);
  const mapped = st === MAPPED || st === STD3_MAPPED;
  const delta = mapped && m.length === 1 ? m[0] - cp : null;
  const key = mapped && delta === null ? m.join(' ') : null;
  const last = idnaRuns[idnaRuns.length - 1];
  if (last && last.status === st && last.delta === delta && last.key === key) continue;
  idnaRuns.push({ first: cp, status: st, delta, key, m });
}
const idnaEntries = idnaRuns.map((r) => {
  let data = 0;
  if (r.delta !== null) {
    data = (0x80000000 | (r.delta & 0x7fffffff)) >>> 0;
  } else if (r.key !== null) {
    if (!poolIndex.has(r.key)) {
      poolIndex.set(r.key, idnaPool.length);
      idnaPool.push(...r.m);
    }
    if (r.m.length > 31) throw new Error('mapping too long');
    data = ((poolIndex.get(r.key) << 5) | r.m.length) >>> 0;
  }
  return `{${h(((r.first << 3) | r.status) >>> 0)}, ${h(data)}}`;
});

const whiteRanges = [];
for (let cp = 0; cp < N; ++cp) {
  if (!whiteSpace[cp]) continue;
  let end = cp;
  while (end + 1 < N && whiteSpace[end + 1]) ++end;
  whiteRanges.push(`{${h(cp)}, ${h(end)}}`);
  cp = end;
}

// Direct tables below U+0800 (Latin, Greek, Cyrillic, Armenian, Hebrew,
// Arabic), where most text is, so that it needs no search.
const SMALL = 0x800;
const smallDeltas = (map) => {
  const o = [];
  for (let cp = 0; cp < SMALL; ++cp) {
    const d = map.has(cp) ? map.get(cp) - cp : 0;
    o.push(d);
  }
  return o;
};
const smallCategories = Array.from(gc.subarray(0, SMALL));

const generated = `// Generated by scripts/gen_unicode_tables.mjs from the Unicode character
// database ${version} (${ucd}). Do not edit.

#include <cstddef>
#include <cstdint>

#include "common/unicode_data.h"

namespace velmora::unicode::detail {

const char kTablesVersion[] = "${version}";

${emitRangeStarts('kCategories', gc)}
const uint8_t kSmallCategories[${SMALL}] = {\n${chunks(smallCategories, 32)}\n};
const int32_t kSmallLower[${SMALL}] = {\n${chunks(smallDeltas(lower), 16)}\n};
const int32_t kSmallUpper[${SMALL}] = {\n${chunks(smallDeltas(upper), 16)}\n};
const int32_t kSmallFold[${SMALL}] = {\n${chunks(smallDeltas(fold), 16)}\n};
const CodePointRange kWhiteSpace[] = {\n${chunks(whiteRanges, 4)}\n};
const size_t kWhiteSpaceSize = ${whiteRanges.length};

${emitCase('kLowerRuns', lower)}
${emitCase('kUpperRuns', upper)}
${emitCase('kFoldRuns', fold)}
${emitRangeStarts('kCombiningClasses', ccc)}
${emitRangeStarts('kNfcQuickCheck', nfcQuickCheck)}
const Decomposition kDecompositions[] = {\n${chunks(decompositions, 4)}\n};
const size_t kDecompositionsSize = ${decompositions.length};
const char32_t kDecompositionPool[] = {\n${chunks(decompositionPool, 8)}\n};

const Composition kCompositions[] = {\n${chunks(compositions.map((c) => `{${h(c[0])}, ${h(c[1])}, ${h(c[2])}}`), 4)}\n};
const size_t kCompositionsSize = ${compositions.length};

${emitRangeStarts('kBidiClasses', bidi)}
${emitRangeStarts('kJoiningTypes', joining)}
${emitRangeStarts('kHostValidity', validity)}
const IdnaRun kIdnaRuns[] = {\n${chunks(idnaEntries, 4)}\n};
const size_t kIdnaRunsSize = ${idnaEntries.length};
const char32_t kIdnaPool[] = {\n${chunks(idnaPool.map(h), 8)}\n};

}  // namespace velmora::unicode::detail
`;
fs.mkdirSync(path.dirname(out), { recursive: true });
fs.writeFileSync(out, generated);

if (agesOut) {
  const versions = [];
  const age = new Uint8Array(N); // 0: unassigned, else index + 1 into versions
  for (const [r, v] of lines('DerivedAge.txt').rows) {
    let i = versions.indexOf(v);
    if (i < 0) i = versions.push(v) - 1;
    forRange(r, (cp) => (age[cp] = i + 1));
  }
  const encoded = versions.map((v) => {
    const [major, minor] = v.split('.').map(Number);
    return (major << 8) | minor;
  });
  const starts = rangeStarts(age);
  fs.mkdirSync(path.dirname(agesOut), { recursive: true });
  fs.writeFileSync(agesOut, `// Generated by scripts/gen_unicode_tables.mjs from DerivedAge.txt ${version}. Do not edit.

#include <cstddef>
#include <cstdint>

#include "common/unicode_test_util.h"

namespace velmora::unicode::testing {
namespace {

// (major << 8) | minor of each version, in the order of the table's values - 1.
const uint16_t kVersions[] = {${encoded.map(h).join(', ')}};
const uint32_t kAges[] = {\n${chunks(starts.map(h), 8)}\n};

}  // namespace

uint16_t AgeOf(char32_t cp) {
  if (cp > 0x10FFFF) return 0;
  size_t lo = 0, hi = ${starts.length};
  const uint32_t key = static_cast<uint32_t>(cp) << 8 | 0xFF;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kAges[mid] <= key) lo = mid + 1; else hi = mid;
  }
  const uint32_t index = kAges[lo - 1] & 0xFF;
  return index == 0 ? 0 : kVersions[index - 1];
}

}  // namespace velmora::unicode::testing
`);
}

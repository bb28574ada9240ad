#include "common/idna.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/unicode_data.h"

namespace velmora::idna {
namespace {

using unicode::BidiClass;
using unicode::HostValidity;
using unicode::JoiningType;
using unicode::MappingStatus;

// Limits of the name as looked up: 63 bytes a label, 253 bytes a name (254 with
// its final dot), and the mapped name below 255 code points and 256 bytes.
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;
// Room for the punycode part of an "xn--" label.
constexpr size_t kMaxPunycode = kMaxLabel - 4;

// ---- punycode ---------------------------------------------------------------------
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 0x80;

uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  for (; delta > ((kBase - kTMin) * kTMax) / 2; k += kBase) delta /= kBase - kTMin;
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

uint32_t threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

// The code points a punycode text stands for, at most 63 of them; nothing when
// the text is not punycode. Letters, digits, hyphens and underscores may stand
// before the last hyphen, which may be neither the first nor the last
// character; a digit that is not a letter or digit counts as zero, which the
// check that the label encodes back to itself then refuses.
std::optional<std::u32string> decodePunycode(std::u32string_view in) {
  if (in.empty()) return std::nullopt;
  size_t b = 0;
  for (size_t j = 0; j < in.size(); ++j) {
    const char32_t c = in[j];
    const bool basic = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                       (c >= U'0' && c <= U'9') || c == U'-' || c == U'_';
    if (!basic) return std::nullopt;
    if (c == U'-') b = j;
  }
  std::u32string out;
  if (in[b] == U'-') {
    if (b == 0 || b == in.size() - 1 || b >= kMaxLabel) return std::nullopt;
    out.assign(in.substr(0, b));
    ++b;
  }
  const auto digitOf = [](char32_t c) -> uint32_t {
    if (c >= U'a' && c <= U'z') return c - U'a';
    if (c >= U'A' && c <= U'Z') return c - U'A';
    if (c >= U'0' && c <= U'9') return c - U'0' + 26;
    return 0;
  };
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (size_t at = b; at < in.size();) {
    const uint32_t oldi = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (at >= in.size()) return std::nullopt;
      const uint32_t digit = digitOf(in[at++]);
      if (digit > (UINT32_MAX - i) / w) return std::nullopt;
      i += digit * w;
      const uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > UINT32_MAX / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto count = static_cast<uint32_t>(out.size() + 1);
    bias = adapt(i - oldi, count, oldi == 0);
    if (i / count > UINT32_MAX - n) return std::nullopt;
    n += i / count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    i %= count;
    if (out.size() >= kMaxLabel) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

char encodeDigit(uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// The punycode form of a label, at most 59 characters; nothing when it would be
// longer.
std::optional<std::string> encodePunycode(std::u32string_view in) {
  std::string out;
  for (const char32_t c : in) {
    if (c >= 0x80) continue;
    // Room for this character and the hyphen after the basic ones.
    if (kMaxPunycode - out.size() < 2) return std::nullopt;
    out += static_cast<char>(c);
  }
  const auto basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  if (basic > 0) out += '-';
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < in.size()) {
    uint32_t m = UINT32_MAX;
    for (const char32_t c : in) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (UINT32_MAX - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : in) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        if (out.size() >= kMaxPunycode) return std::nullopt;
        const uint32_t t = threshold(k, bias);
        if (q < t) break;
        out += encodeDigit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += encodeDigit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// ---- label checks -----------------------------------------------------------------
const char kBadCharacter[] = "host name holds a character not allowed in host names";

bool startsWithAce(std::u32string_view label) {
  return label.size() >= 4 && label.substr(0, 4) == U"xn--";
}

bool keptByMapping(char32_t cp) {
  switch (unicode::HostMapping(cp, nullptr)) {
    case MappingStatus::kValid:
    case MappingStatus::kDeviation:
    case MappingStatus::kDisallowedStd3Valid:
    case MappingStatus::kDisallowedStd3Mapped:
      return true;
    default:
      return false;
  }
}

// The form of a label: normalised, no hyphens in the third and fourth places,
// no combining mark first, and, when `ends` says so, no hyphen at either end.
const char* formFault(std::u32string_view label, bool ends) {
  if (!unicode::IsNFC(label)) return "host name label is not in normalised form";
  if (label.size() >= 4 && label[2] == U'-' && label[3] == U'-') {
    return "host name label has hyphens in the third and fourth places";
  }
  if (ends && !label.empty() && (label.front() == U'-' || label.back() == U'-')) {
    return "host name label starts or ends with a hyphen";
  }
  if (!label.empty() && unicode::IsMark(unicode::CategoryOf(label.front()))) {
    return "host name label starts with a combining mark";
  }
  return nullptr;
}

// No full stop inside, only characters that mapping keeps.
const char* keptFault(std::u32string_view label) {
  for (const char32_t cp : label) {
    if (cp == U'.' || !keptByMapping(cp)) return kBadCharacter;
  }
  return nullptr;
}

// What every label must meet once mapped (a punycode label once decoded).
const char* mappedLabelFault(std::u32string_view label) {
  if (const char* fault = formFault(label, true)) return fault;
  return keptFault(label);
}

// A zero width non-joiner stands after a virama or between a character that
// joins to the right and one that joins to the left (transparent ones between
// them aside); a zero width joiner only after a virama.
bool joinerInContext(std::u32string_view label, size_t pos) {
  constexpr uint8_t kVirama = 9;
  if (pos > 0 && unicode::CombiningClass(label[pos - 1]) == kVirama) return true;
  if (label[pos] != 0x200C || pos == 0 || pos == label.size() - 1) return false;
  for (size_t i = pos; i-- > 0;) {
    const JoiningType jt = unicode::JoiningTypeOf(label[i]);
    if (jt == JoiningType::kL || jt == JoiningType::kD) break;
    if (i == 0 || jt != JoiningType::kT) return false;
  }
  for (size_t i = pos + 1; i < label.size(); ++i) {
    const JoiningType jt = unicode::JoiningTypeOf(label[i]);
    if (jt == JoiningType::kR || jt == JoiningType::kD) break;
    if (i == label.size() - 1 || jt != JoiningType::kT) return false;
  }
  return true;
}

// A label with a right-to-left character or an Arabic digit starts with a
// strong character, holds only the classes that go with its direction and ends
// with one of its direction, a digit or a mark.
bool bidiOk(std::u32string_view label) {
  bool rtl = false;
  for (const char32_t cp : label) {
    const BidiClass bc = unicode::BidiClassOf(cp);
    if (bc == BidiClass::kR || bc == BidiClass::kAL || bc == BidiClass::kAN) rtl = true;
  }
  if (!rtl) return true;
  const BidiClass first = unicode::BidiClassOf(label.front());
  const bool ltr = first == BidiClass::kL;
  if (!ltr && first != BidiClass::kR && first != BidiClass::kAL) return false;
  bool endOk = true;
  for (size_t i = 1; i < label.size(); ++i) {
    const BidiClass bc = unicode::BidiClassOf(label[i]);
    const bool strong = ltr ? (bc == BidiClass::kL || bc == BidiClass::kEN || bc == BidiClass::kNSM)
                            : (bc == BidiClass::kR || bc == BidiClass::kAL || bc == BidiClass::kEN ||
                               bc == BidiClass::kAN || bc == BidiClass::kNSM);
    if (strong) {
      endOk = true;
    } else if (bc == BidiClass::kES || bc == BidiClass::kCS || bc == BidiClass::kET ||
               bc == BidiClass::kON || bc == BidiClass::kBN) {
      endOk = false;
    } else {
      return false;
    }
  }
  return endOk;
}

// What a label that is not plain ASCII must meet besides: every character
// valid in host names (or, outside letters and digits, one that only the ASCII
// host-name rules refuse, which the final check refuses in turn), joiners in
// their context, assigned, and the direction rules. The context rules of the
// other characters that have one (middle dot, Greek and Hebrew punctuation,
// Arabic-Indic digits, katakana middle dot) are not applied, as lookups have
// never applied them here.
const char* unicodeLabelFault(std::u32string_view label) {
  if (const char* fault = formFault(label, false)) return fault;
  for (size_t i = 0; i < label.size(); ++i) {
    const char32_t cp = label[i];
    switch (unicode::HostValidityOf(cp)) {
      case HostValidity::kDisallowed: {
        const MappingStatus st = unicode::HostMapping(cp, nullptr);
        if (st != MappingStatus::kDisallowedStd3Valid && st != MappingStatus::kDisallowedStd3Mapped) {
          return kBadCharacter;
        }
        break;
      }
      case HostValidity::kContextJ:
        if (!joinerInContext(label, i)) return "host name label has a joiner out of its context";
        break;
      case HostValidity::kUnassigned:
        return "host name holds an unassigned character";
      default:
        break;
    }
  }
  if (!bidiOk(label)) return "host name label mixes directions in a way not allowed";
  return keptFault(label);
}

bool allAscii(std::u32string_view label) {
  for (const char32_t cp : label) {
    if (cp >= 0x80) return false;
  }
  return true;
}

size_t utf8Size(std::u32string_view s) {
  size_t n = 0;
  for (const char32_t cp : s) n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  return n;
}

// After mapping and punycode only letters, digits, hyphens and dots may remain:
// an underscore, a space or a colon would otherwise turn one host into another.
bool onlyStd3Characters(std::string_view ascii) {
  for (const char c : ascii) {
    if (!text::IsAsciiAlnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

Result<std::string> ToASCII(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) {
    return Fail("idna: host name holds a NUL character");
  }
  // Map: case folding, compatibility forms, dots of other scripts.
  std::u32string mapped;
  mapped.reserve(host.size());
  for (size_t i = 0; i < host.size();) {
    const text::Rune r = text::DecodeRune(host, i);
    if (r.cp == text::kRuneError && r.size == 1) return Fail("idna: host name is not valid UTF-8");
    i += r.size;
    if (r.cp < 0x80) {
      // ASCII maps to itself but for the capitals.
      mapped += r.cp >= U'A' && r.cp <= U'Z' ? r.cp + 0x20 : r.cp;
      continue;
    }
    switch (unicode::HostMapping(r.cp, &mapped)) {
      case MappingStatus::kDisallowed:
        return Fail(std::string("idna: ") + kBadCharacter);
      case MappingStatus::kValid:
      case MappingStatus::kDeviation:
      case MappingStatus::kDisallowedStd3Valid:
        mapped += r.cp;
        break;
      default:  // ignored, or the mapping appended
        break;
    }
  }
  if (mapped.size() >= kMaxName) return Fail("idna: host name too long");
  const std::u32string name = unicode::ToNFC(mapped);
  if (utf8Size(name) > kMaxName) return Fail("idna: host name too long");

  std::vector<std::u32string_view> labels;
  for (size_t start = 0;;) {
    const size_t dot = name.find(U'.', start);
    labels.push_back(std::u32string_view(name).substr(start, dot - start));
    if (dot == std::u32string::npos) break;
    start = dot + 1;
  }
  for (const std::u32string_view label : labels) {
    const char* fault = nullptr;
    if (startsWithAce(label)) {
      const auto decoded = decodePunycode(label.substr(4));
      if (!decoded) return Fail("idna: host name label is not valid punycode");
      fault = mappedLabelFault(*decoded);
    } else {
      fault = mappedLabelFault(label);
    }
    if (fault) return Fail(std::string("idna: ") + fault);
  }

  std::string ascii;
  for (size_t k = 0; k < labels.size(); ++k) {
    const std::u32string_view label = labels[k];
    std::string piece;
    if (!allAscii(label)) {
      if (const char* fault = unicodeLabelFault(label)) return Fail(std::string("idna: ") + fault);
      const auto encoded = encodePunycode(label);
      if (!encoded) return Fail("idna: host name label too long");
      piece = "xn--" + *encoded;
    } else if (startsWithAce(label)) {
      // A punycode label must stand for a valid label and be its one spelling.
      const auto decoded = decodePunycode(label.substr(4));
      if (!decoded) return Fail("idna: host name label is not valid punycode");
      if (const char* fault = unicodeLabelFault(*decoded)) {
        return Fail(std::string("idna: ") + fault);
      }
      const auto encoded = encodePunycode(*decoded);
      if (!encoded) return Fail("idna: host name label too long");
      piece = "xn--" + *encoded;
      if (piece.size() != label.size() ||
          !std::equal(piece.begin(), piece.end(), label.begin(),
                      [](char a, char32_t b) { return static_cast<char32_t>(a) == b; })) {
        return Fail("idna: host name label is not the canonical punycode of its text");
      }
    } else {
      if (label.size() > kMaxLabel) return Fail("idna: host name label too long");
      for (const char32_t cp : label) piece += static_cast<char>(cp);
    }
    const bool last = k + 1 == labels.size();
    if (ascii.size() + piece.size() > kMaxName - (piece.empty() && last ? 1 : 2)) {
      return Fail("idna: host name too long");
    }
    ascii += piece;
    if (!last) ascii += '.';
  }
  if (!onlyStd3Characters(ascii)) {
    return Fail("idna: host name holds a character not allowed in host names");
  }
  return ascii;
}

}  // namespace velmora::idna

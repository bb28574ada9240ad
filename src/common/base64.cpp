#include "common/base64.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velmora::base64 {
namespace {

constexpr std::string_view kStandardChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kNotInAlphabet = 0xFF;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap makeDecodeMap(std::string_view alphabet) {
  DecodeMap map{};
  for (auto& v : map) v = kNotInAlphabet;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    map[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return map;
}

constexpr DecodeMap kStandardMap = makeDecodeMap(kStandardChars);
constexpr DecodeMap kUrlSafeMap = makeDecodeMap(kUrlSafeChars);

std::unexpected<Error> illegalAt(size_t offset) {
  return Fail("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(char c) {
  return c == '\r' || c == '\n';
}

// Writes the bytes that `n` (2 to 4) sextets carry. Bits left over in the last
// sextet are ignored, as the usual lenient decoders do.
void flush(std::string& out, const uint8_t* v, int n) {
  const uint32_t bits = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                        static_cast<uint32_t>(n > 2 ? v[2] : 0) << 6 |
                        static_cast<uint32_t>(n > 3 ? v[3] : 0);
  out += static_cast<char>(bits >> 16);
  if (n > 2) out += static_cast<char>((bits >> 8) & 0xFF);
  if (n > 3) out += static_cast<char>(bits & 0xFF);
}

}  // namespace

std::string Encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  const std::string_view table = alphabet == Alphabet::kStandard ? kStandardChars : kUrlSafeChars;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t bits = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += table[bits >> 18];
    out += table[(bits >> 12) & 0x3F];
    out += table[(bits >> 6) & 0x3F];
    out += table[bits & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t bits = at(i) << 16;
  if (rest == 2) bits |= at(i + 1) << 8;
  out += table[bits >> 18];
  out += table[(bits >> 12) & 0x3F];
  if (rest == 2) out += table[(bits >> 6) & 0x3F];
  if (padding == Padding::kWith) out.append(rest == 2 ? "=" : "==");
  return out;
}

Result<std::string> Decode(std::string_view text, Alphabet alphabet, Padding padding) {
  const DecodeMap& map = alphabet == Alphabet::kStandard ? kStandardMap : kUrlSafeMap;
  const bool padded = padding == Padding::kWith;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint8_t quantum[4];
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isLineBreak(c)) continue;
    if (padded && c == '=') {
      // Padding may only complete a quantum that holds two or three sextets, and
      // nothing but line breaks may follow it.
      if (n < 2) return illegalAt(i);
      size_t j = i + 1;
      if (n == 2) {
        while (j < text.size() && isLineBreak(text[j])) ++j;
        if (j == text.size() || text[j] != '=') return illegalAt(j);
        ++j;
      }
      while (j < text.size() && isLineBreak(text[j])) ++j;
      if (j != text.size()) return illegalAt(j);
      flush(out, quantum, n);
      return out;
    }
    const uint8_t v = map[static_cast<uint8_t>(c)];
    if (v == kNotInAlphabet) return illegalAt(i);
    quantum[n++] = v;
    if (n == 4) {
      flush(out, quantum, 4);
      n = 0;
    }
  }
  if (n == 0) return out;
  // A lone sextet carries no whole byte; padded text must end on a full quantum.
  if (n == 1 || padded) return illegalAt(text.size());
  flush(out, quantum, n);
  return out;
}

Result<std::string> DecodeAnyForm(std::string_view text) {
  static constexpr std::pair<Alphabet, Padding> kForms[] = {
      {Alphabet::kStandard, Padding::kWith},
      {Alphabet::kStandard, Padding::kWithout},
      {Alphabet::kUrlSafe, Padding::kWith},
      {Alphabet::kUrlSafe, Padding::kWithout},
  };
  // A character outside both alphabets fails every form; only the last one,
  // whose error is the answer, is worth trying.
  const bool foreign = std::any_of(text.begin(), text.end(),
                                   [](char c) { return !InAnyAlphabet(c) && !isLineBreak(c); });
  if (foreign) return Decode(text, Alphabet::kUrlSafe, Padding::kWithout);
  Result<std::string> last = Fail("empty");
  for (const auto& [alphabet, padding] : kForms) {
    last = Decode(text, alphabet, padding);
    if (last) return last;
  }
  return last;
}

}  // namespace velmora::base64

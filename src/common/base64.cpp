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

// Writes at `out` the bytes that `n` (2 to 4) sextets carry and returns how
// many. Bits left over in the last sextet are ignored, as the usual lenient
// decoders do.
size_t flush(char* out, const uint8_t* v, int n) {
  const uint32_t bits = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                        static_cast<uint32_t>(n > 2 ? v[2] : 0) << 6 |
                        static_cast<uint32_t>(n > 3 ? v[3] : 0);
  out[0] = static_cast<char>(bits >> 16);
  if (n > 2) out[1] = static_cast<char>((bits >> 8) & 0xFF);
  if (n > 3) out[2] = static_cast<char>(bits & 0xFF);
  return static_cast<size_t>(n - 1);
}

}  // namespace

std::string Encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  const char* table = (alphabet == Alphabet::kStandard ? kStandardChars : kUrlSafeChars).data();
  const size_t whole = bytes.size() / 3;
  const size_t rest = bytes.size() % 3;
  const size_t tail = rest == 0 ? 0 : padding == Padding::kWith ? 4 : rest + 1;
  // Sized once and written in place: secrets and blobs are encoded by the
  // ten thousand, and appending a character at a time costs several times the
  // encoding itself.
  std::string out(whole * 4 + tail, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t q = 0; q < whole; ++q, in += 3, o += 4) {
    const uint32_t bits = static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 |
                          static_cast<uint32_t>(in[2]);
    o[0] = table[bits >> 18];
    o[1] = table[(bits >> 12) & 0x3F];
    o[2] = table[(bits >> 6) & 0x3F];
    o[3] = table[bits & 0x3F];
  }
  if (rest == 0) return out;
  uint32_t bits = static_cast<uint32_t>(in[0]) << 16;
  if (rest == 2) bits |= static_cast<uint32_t>(in[1]) << 8;
  *o++ = table[bits >> 18];
  *o++ = table[(bits >> 12) & 0x3F];
  if (rest == 2) *o++ = table[(bits >> 6) & 0x3F];
  if (padding == Padding::kWith) {
    *o++ = '=';
    if (rest == 1) *o = '=';
  }
  return out;
}

Result<std::string> Decode(std::string_view text, Alphabet alphabet, Padding padding) {
  const DecodeMap& map = alphabet == Alphabet::kStandard ? kStandardMap : kUrlSafeMap;
  const bool padded = padding == Padding::kWith;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  const auto done = [&] {
    out.resize(static_cast<size_t>(o - out.data()));
    return std::move(out);
  };
  uint8_t quantum[4];
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Between quanta, runs of four alphabet characters (the bulk of any text)
    // are decoded four at a time; anything else goes one character at a time.
    if (n == 0) {
      for (; i + 4 <= text.size(); i += 4, o += 3) {
        const uint32_t a = map[in[i]], b = map[in[i + 1]], c = map[in[i + 2]], d = map[in[i + 3]];
        if (((a | b | c | d) & 0x80) != 0) break;
        const uint32_t bits = a << 18 | b << 12 | c << 6 | d;
        o[0] = static_cast<char>(bits >> 16);
        o[1] = static_cast<char>((bits >> 8) & 0xFF);
        o[2] = static_cast<char>(bits & 0xFF);
      }
      if (i == text.size()) break;
    }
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
      o += flush(o, quantum, n);
      return done();
    }
    const uint8_t v = map[static_cast<uint8_t>(c)];
    if (v == kNotInAlphabet) return illegalAt(i);
    quantum[n++] = v;
    if (n == 4) {
      o += flush(o, quantum, 4);
      n = 0;
    }
  }
  if (n == 0) return done();
  // A lone sextet carries no whole byte; padded text must end on a full quantum.
  if (n == 1 || padded) return illegalAt(text.size());
  o += flush(o, quantum, n);
  return done();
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

// Fuzz harness: Base64, IDNA and the Unicode text helpers over any bytes.
//
// Properties: every Base64 form reads back what it wrote, and text of unknown
// form reads back as the bytes whatever form wrote it; a name IDNA accepts
// comes back as ASCII that converts to itself; decoding UTF-8 forwards covers
// every byte once, agrees with ValidUTF8 and RuneCount, and, on well-formed
// text, with decoding backwards; trimming, collapsing and folding are
// idempotent, lower- and upper-casing keep the number of code points, folding
// keeps a text equal to itself, equality ignoring case is symmetric, quoting
// gives well-formed UTF-8 between quotes, and splitting then joining gives the
// text back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/idna.h"
#include "common/text.h"
#include "testing/fuzz_check.h"

namespace {

using namespace velmora;

void checkBase64(std::string_view bytes) {
  using base64::Alphabet;
  using base64::Padding;
  for (Alphabet alphabet : {Alphabet::kStandard, Alphabet::kUrlSafe}) {
    for (Padding padding : {Padding::kWith, Padding::kWithout}) {
      const std::string encoded = base64::Encode(bytes, alphabet, padding);
      auto decoded = base64::Decode(encoded, alphabet, padding);
      VELMORA_FUZZ_CHECK(decoded && *decoded == bytes, encoded);
      auto any = base64::DecodeAnyForm(encoded);
      VELMORA_FUZZ_CHECK(any && *any == bytes, encoded);
      // The bytes as text, read in this form: what decodes is never longer
      // than three quarters of the text.
      if (auto read = base64::Decode(bytes, alphabet, padding)) {
        VELMORA_FUZZ_CHECK(read->size() * 4 <= bytes.size() * 3 + 3);
      }
    }
  }
  (void)base64::DecodeAnyForm(bytes);
}

void checkIdna(std::string_view host) {
  auto ascii = idna::ToASCII(host);
  if (!ascii) return;
  for (char c : *ascii) VELMORA_FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, *ascii);
  auto again = idna::ToASCII(*ascii);
  VELMORA_FUZZ_CHECK(again && *again == *ascii, *ascii);
}

void checkRunes(std::string_view s) {
  std::vector<text::Rune> forward;
  bool sawError = false;
  for (size_t i = 0; i < s.size();) {
    const text::Rune r = text::DecodeRune(s, i);
    VELMORA_FUZZ_CHECK(r.size >= 1 && r.size <= 4 && i + r.size <= s.size());
    if (r.cp == text::kRuneError && r.size == 1) sawError = true;
    forward.push_back(r);
    i += r.size;
  }
  VELMORA_FUZZ_CHECK(text::ValidUTF8(s) == !sawError);
  VELMORA_FUZZ_CHECK(text::RuneCount(s) == forward.size());
  if (!sawError) {
    size_t end = s.size();
    for (size_t k = forward.size(); k-- > 0;) {
      const text::Rune r = text::DecodeLastRune(s, end);
      VELMORA_FUZZ_CHECK(r.cp == forward[k].cp && r.size == forward[k].size);
      end -= r.size;
    }
    std::string rebuilt;
    for (const text::Rune& r : forward) text::AppendRune(rebuilt, r.cp);
    VELMORA_FUZZ_CHECK(rebuilt == s);
  }
}

void checkText(std::string_view s) {
  const std::string trimmed = text::TrimSpace(s);
  VELMORA_FUZZ_CHECK(text::TrimSpace(trimmed) == trimmed);
  VELMORA_FUZZ_CHECK(s.find(trimmed) != std::string_view::npos);
  const std::string collapsed = text::CollapseSpace(s);
  VELMORA_FUZZ_CHECK(text::CollapseSpace(collapsed) == collapsed);
  const std::string folded = text::FoldCase(s);
  VELMORA_FUZZ_CHECK(text::FoldCase(folded) == folded);
  VELMORA_FUZZ_CHECK(text::EqualFold(s, folded));
  VELMORA_FUZZ_CHECK(text::RuneCount(text::ToLower(s)) == text::RuneCount(s));
  VELMORA_FUZZ_CHECK(text::RuneCount(text::ToUpper(s)) == text::RuneCount(s));
  VELMORA_FUZZ_CHECK(text::EqualFold(s, s));

  const std::string quoted = text::Quote(s);
  VELMORA_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  VELMORA_FUZZ_CHECK(text::ValidUTF8(quoted), quoted);

  // The first line splits the rest; the two halves compare both ways round.
  const size_t lf = s.find('\n');
  const std::string_view sep = s.substr(0, lf == std::string_view::npos ? 0 : lf);
  const std::string_view rest = lf == std::string_view::npos ? s : s.substr(lf + 1);
  VELMORA_FUZZ_CHECK(text::Join(text::Split(rest, sep), sep) == rest);
  const std::string_view a = rest.substr(0, rest.size() / 2);
  const std::string_view b = rest.substr(rest.size() / 2);
  VELMORA_FUZZ_CHECK(text::EqualFold(a, b) == text::EqualFold(b, a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = velmora::testing::FuzzText(data, size);
  checkBase64(input);
  checkIdna(input);
  checkRunes(input);
  checkText(input);
  return 0;
}

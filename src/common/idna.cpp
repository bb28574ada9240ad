#include "common/idna.h"

#include <idn2.h>

#include <cstdint>
#include <memory>

namespace velmora::idna {
namespace {

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// The converter drops, rather than refuses, characters that the STD3 rules leave
// out of host names (an underscore, a space, a colon), which would silently turn
// one host into another. So it runs without them, and the result is checked here:
// after mapping and punycode only letters, digits, hyphens and dots may remain.
bool onlyStd3Characters(std::string_view ascii) {
  for (const char c : ascii) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> ToASCII(std::string_view host) {
  const std::string input(host);
  if (input.find('\0') != std::string::npos) {
    return Fail("idna: host name holds a NUL character");
  }
  char* raw = nullptr;
  const int rc =
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                     reinterpret_cast<uint8_t**>(&raw), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, Idn2Free> output(raw);
  if (rc != IDN2_OK) return Fail(std::string("idna: ") + idn2_strerror(rc));
  std::string ascii = output ? std::string(output.get()) : std::string();
  if (!onlyStd3Characters(ascii)) {
    return Fail("idna: host name holds a character not allowed in host names");
  }
  return ascii;
}

}  // namespace velmora::idna

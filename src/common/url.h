#pragma once

// URIs as text: one scanner that takes an absolute URI apart the way RFC 3986
// splits one, the host-and-port split of its authority, and percent-decoding
// and encoding. The scanner checks only the shape; which schemes, hosts, ports
// and characters a caller accepts, and what it tells the user, stay the
// caller's. Hand-written and linear, so outside input never makes it backtrack.
// Pure; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::url {

// scheme ":" ["//" authority] path ["?" query] ["#" fragment], the authority
// being [userinfo "@"] host-and-port. Views into the scanned text; nothing is
// decoded.
struct Parts {
  std::string_view scheme;                    // as written, case kept
  std::optional<std::string_view> authority;  // present when "//" follows the scheme
  std::optional<std::string_view> userinfo;   // the authority before its last "@"
  std::string_view hostPort;                  // the authority after the user information
  std::string_view path;                      // with its leading "/" (or opaque text)
  std::optional<std::string_view> query;      // after the first "?", "" for a bare "?"
  std::optional<std::string_view> fragment;   // after the first "#"
};

// Takes an absolute URI apart. Refused: an empty text ("empty URL"), a control
// character (below U+0020, or U+007F) anywhere ("invalid control character in
// URL"), a text beginning with ":" ("missing protocol scheme") and any other
// text without a scheme of a letter followed by letters, digits, "+", "-" or
// "." up to the first ":" ("not an absolute URL").
[[nodiscard]] Result<Parts> Scan(std::string_view text);

// A host and port as RFC 3986 writes them inside an authority.
struct HostPort {
  std::string_view host;                 // without brackets
  bool bracketed = false;                // an IP literal written in "[...]"
  std::optional<std::string_view> port;  // the digits after ":", possibly none
};

// Splits a host-and-port: either a host of unreserved and sub-delimiter
// characters and bytes above 0x7F (a registered name in UTF-8 or an IPv4
// address; no percent-escapes), or "[" an IPv6 address of hexadecimal digits,
// ":" and "." "]"; then optionally ":" and decimal digits. The host may be
// empty. None for anything else.
std::optional<HostPort> SplitHostPort(std::string_view hostPort);

// Resolves every "%" followed by two hexadecimal digits; with `plusIsBlank`
// (form data) a "+" reads as a blank and otherwise stays. None when a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank = false);

// Writes every byte for which `keep` is false as "%" and two upper-case
// hexadecimal digits; with `spaceAsPlus` (form data) a blank becomes "+".
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char c),
                          bool spaceAsPlus = false);

// Letters, digits, "-", ".", "_" and "~": never escaped anywhere.
constexpr bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
// "!", "$", "&", "'", "(", ")", "*", "+", ",", ";" and "=".
constexpr bool IsSubDelimiter(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace velmora::url

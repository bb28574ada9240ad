#include "common/url.h"

#include "common/text.h"

namespace velmora::url {
namespace {

bool schemeChar(char c, bool first) {
  if (text::IsAsciiLetter(c)) return true;
  return !first && (text::IsAsciiDigit(c) || c == '+' || c == '-' || c == '.');
}

bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool regNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || IsUnreserved(u) || IsSubDelimiter(u);
}

bool ipLiteralChar(char c) {
  return text::IsHexDigit(c) || c == ':' || c == '.';
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!text::IsAsciiDigit(c)) return false;
  }
  return true;
}

// Cuts `rest` at the first `mark`; what follows the mark comes back, none when
// the mark is absent.
std::optional<std::string_view> cutAt(std::string_view& rest, char mark) {
  const size_t at = rest.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = rest.substr(at + 1);
  rest = rest.substr(0, at);
  return after;
}

}  // namespace

Result<Parts> Scan(std::string_view text) {
  if (text.empty()) return Fail("empty URL");
  for (char c : text) {
    if (isControl(c)) return Fail("invalid control character in URL");
  }
  size_t colon = 0;
  while (colon < text.size() && schemeChar(text[colon], colon == 0)) ++colon;
  if (text[0] == ':') return Fail("missing protocol scheme");
  if (colon == text.size() || text[colon] != ':') return Fail("not an absolute URL");

  Parts parts;
  parts.scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  parts.fragment = cutAt(rest, '#');
  parts.query = cutAt(rest, '?');
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    parts.authority = authority;
    parts.hostPort = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      parts.userinfo = authority.substr(0, at);
      parts.hostPort = authority.substr(at + 1);
    }
  }
  parts.path = rest;
  return parts;
}

std::optional<HostPort> SplitHostPort(std::string_view hostPort) {
  HostPort out;
  std::string_view afterHost;
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = hostPort.substr(1, close - 1);
    out.bracketed = true;
    for (char c : out.host) {
      if (!ipLiteralChar(c)) return std::nullopt;
    }
    afterHost = hostPort.substr(close + 1);
    if (!afterHost.empty() && afterHost.front() != ':') return std::nullopt;
  } else {
    const size_t colon = hostPort.rfind(':');
    out.host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos) afterHost = hostPort.substr(colon);
    for (char c : out.host) {
      if (!regNameChar(c)) return std::nullopt;
    }
  }
  if (!afterHost.empty()) {
    const std::string_view port = afterHost.substr(1);
    if (!allDigits(port)) return std::nullopt;
    out.port = port;
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  size_t plain = 0;  // start of the run not copied yet
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '%' && (c != '+' || !plusIsBlank)) continue;
    out.append(s.substr(plain, i - plain));
    if (c == '+') {
      out += ' ';
    } else {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = text::HexValue(s[i + 1]);
      const int lo = text::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
    plain = i + 1;
  }
  out.append(s.substr(plain));
  return out;
}

std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char c), bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += text::kUpperHexDigits[c >> 4];
      out += text::kUpperHexDigits[c & 15];
    }
  }
  return out;
}

}  // namespace velmora::url

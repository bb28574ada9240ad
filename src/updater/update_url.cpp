#include "updater/update_url.h"

#include "common/text.h"

namespace velmora::updater {
namespace {

enum class Mode { kPath, kHost, kQueryComponent };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether `c` must be %-escaped in a part of the given kind.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      if (mode == Mode::kPath) return c == '?';
      return true;
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Resolves %-escapes. In a host an escape may only stand for a byte above
// ASCII (or for "%" itself), and the ASCII characters that a host cannot hold
// make it invalid.
std::optional<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return std::nullopt;
      }
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 3;
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 &&
        shouldEscape(static_cast<unsigned char>(c), Mode::kHost)) {
      return std::nullopt;
    }
    out += c;
    ++i;
  }
  return out;
}

// Whether a path text may be written out as it came (every character either
// allowed in a path or part of an escape).
bool validEncodedPath(std::string_view s) {
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
    }
    if (shouldEscape(static_cast<unsigned char>(ch), Mode::kPath)) return false;
  }
  return true;
}

// ":" followed by digits only (or nothing at all).
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Mode::kHost);
}

bool hasWhiteSpaceAtEnds(std::string_view raw) {
  return text::TrimSpace(raw).size() != raw.size();
}

// A rooted path without empty, "." or ".." segments.
bool cleanRootedPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  for (const std::string& segment : text::Split(path.substr(1), "/")) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return true;
}

std::string escapedPath(std::string_view raw, std::string_view decoded) {
  if (validEncodedPath(raw)) {
    auto back = unescape(raw, Mode::kPath);
    if (back && *back == decoded) return std::string(raw);
  }
  return escape(decoded, Mode::kPath);
}

}  // namespace

std::string ParsedURL::Hostname() const {
  std::string_view h = host;
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string ParsedURL::String() const {
  std::string out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!host.empty() || !path.empty()) out += "//";
    out += escape(host, Mode::kHost);
    std::string p = escapedPath(rawPath, path);
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

Result<ParsedURL> parseURL(std::string_view raw) {
  ParsedURL u;
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    raw = raw.substr(0, hash);
  }
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("invalid control character in URL");
    }
  }
  if (raw.empty()) return Fail("empty URL");

  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = text::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (u.scheme.empty()) return Fail("not an absolute address");

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return Fail("invalid host in URL");
    u.host = std::move(*host);
  }
  auto path = unescape(rest, Mode::kPath);
  if (!path) return Fail("invalid escape in URL path");
  u.path = std::move(*path);
  u.rawPath = std::string(rest);
  return u;
}

std::optional<std::string> normalizeHTTPSBase(std::string_view raw) {
  if (raw.empty() || hasWhiteSpaceAtEnds(raw)) return std::nullopt;
  auto u = parseURL(raw);
  if (!u || !u->opaque.empty() || u->Hostname().empty()) return std::nullopt;
  if (u->scheme != "https" || u->hasUser || u->forceQuery || !u->rawQuery.empty() ||
      u->hasFragment) {
    return std::nullopt;
  }
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && !cleanRootedPath(path)) return std::nullopt;
  std::string rawPath = u->rawPath;
  while (!rawPath.empty() && rawPath.back() == '/') rawPath.pop_back();
  u->path = std::move(path);
  u->rawPath = std::move(rawPath);
  return u->String();
}

Result<ParsedURL> validateUpdateResourceURL(std::string_view raw) {
  if (raw.empty() || hasWhiteSpaceAtEnds(raw)) {
    return Fail("пустой или некорректный URL обновления");
  }
  auto u = parseURL(raw);
  if (!u || !u->opaque.empty() || u->Hostname().empty() || u->hasUser || u->hasFragment) {
    return Fail("некорректный URL обновления");
  }
  if (u->scheme != "https") return Fail("обновление разрешено скачивать только по HTTPS");
  return u;
}

std::string queryEscape(std::string_view value) {
  return escape(value, Mode::kQueryComponent);
}

}  // namespace velmora::updater

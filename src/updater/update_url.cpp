/*
 * Takes addresses apart, judges them and writes them back as text. parseURL gets the pieces from
 * url::Scan, checks and decodes the host and path, and keeps the raw path beside the decoded one.
 * normalizeHTTPSBase and validateUpdateResourceURL both build on it and add their own refusals;
 * only the second lets a query through. shouldEscape decides both which characters a host may hold
 * when read and what gets escaped when written, so a change there affects both directions.
 */
#include "updater/update_url.h"

#include "common/text.h"
#include "common/url.h"

namespace velmora::updater {
namespace {

enum class Mode { kPath, kHost, kQueryComponent };

// Whether `c` must be %-escaped in a part of the given kind.
bool shouldEscape(unsigned char c, Mode mode) {
  if (text::IsAsciiAlnum(static_cast<char>(c))) return false;
  // These characters may stand in a host unescaped, among them the colon and brackets that ports
  // and IPv6 addresses need.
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
      // In a path only "?" of this group is escaped, since it would start the query. In a query
      // component the whole group is: "a&b" becomes "a%26b".
      if (mode == Mode::kPath) return c == '?';
      return true;
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  switch (mode) {
    case Mode::kPath:
      return url::PercentEncode(s, [](unsigned char c) { return !shouldEscape(c, Mode::kPath); });
    case Mode::kHost:
      return url::PercentEncode(s, [](unsigned char c) { return !shouldEscape(c, Mode::kHost); });
    case Mode::kQueryComponent:
      break;
  }
  return url::PercentEncode(
      s, [](unsigned char c) { return !shouldEscape(c, Mode::kQueryComponent); },
      /*spaceAsPlus=*/true);
}

// Resolves %-escapes. In a host an escape may only stand for a byte above
// ASCII (or for "%" itself), and the ASCII characters that a host cannot hold
// make it invalid.
std::optional<std::string> unescape(std::string_view s, Mode mode) {
  if (mode == Mode::kHost) {
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '%') {
        // A first hex digit below 8 means an ASCII byte: "%41" is refused, "%C3" passes, and "%25"
        // is the one exception.
        if (text::HexValue(i + 1 < s.size() ? s[i + 1] : '\0') < 8 && s.substr(i, 3) != "%25") {
          return std::nullopt;
        }
        // Steps over the two hex digits; PercentDecode still has to judge whether they are valid.
        i += 2;
      } else if (c < 0x80 && shouldEscape(c, Mode::kHost)) {
        return std::nullopt;
      }
    }
  }
  return url::PercentDecode(s);
}

// Whether a path text may be written out as it came (every character either
// allowed in a path or part of an escape).
bool validEncodedPath(std::string_view s) {
  // Accepts more than shouldEscape leaves alone, such as "!" and "[", so an address written with
  // them keeps its form. "%" passes unchecked here; escapedPath finds bad escapes by decoding.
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
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after the last
  // "]": "[::1]:8443" leaves ":8443". Elsewhere the last colon starts the port.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Mode::kHost);
}

// Lets the callers refuse padded text instead of trimming it.
bool hasWhiteSpaceAtEnds(std::string_view raw) {
  return text::TrimSpace(raw).size() != raw.size();
}

// A rooted path without empty, "." or ".." segments.
bool cleanRootedPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // The callers pass the decoded path, so "%2e%2e" is caught as ".." too.
  for (const std::string& segment : text::Split(path.substr(1), "/")) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return true;
}

// Prefers the path as written, as long as it still decodes to `decoded`. This keeps "/a%2Fb" from
// turning into "/a/b"; a path that needs escaping, or no longer matches, is escaped anew from the
// decoded text.
std::string escapedPath(std::string_view raw, std::string_view decoded) {
  if (validEncodedPath(raw)) {
    auto back = unescape(raw, Mode::kPath);
    if (back && *back == decoded) return std::string(raw);
  }
  return escape(decoded, Mode::kPath);
}

// Takes `raw` apart; an error when it is not an address at all (control
// characters, a bad %-escape, an invalid host or port).
Result<ParsedURL> parseURL(std::string_view raw) {
  auto parts = url::Scan(raw);
  if (!parts) return std::unexpected(parts.error());
  ParsedURL u;
  u.scheme = text::AsciiLower(parts->scheme);
  u.hasFragment = parts->fragment.has_value();
  if (parts->query) {
    // Tells a bare "?" from no query at all, as rawQuery is empty in both cases.
    u.forceQuery = parts->query->empty();
    u.rawQuery = std::string(*parts->query);
  }
  // Without an authority or a leading "/" the rest is kept undivided, and host and path stay
  // empty. Both public checks refuse such an address.
  if (!parts->authority && !parts->path.starts_with('/')) {
    u.opaque = std::string(parts->path);
    return u;
  }
  if (parts->authority) {
    u.hasUser = parts->userinfo.has_value();
    auto host = parseHost(parts->hostPort);
    if (!host) return Fail("invalid host in URL");
    u.host = std::move(*host);
  }
  auto path = unescape(parts->path, Mode::kPath);
  if (!path) return Fail("invalid escape in URL path");
  u.path = std::move(*path);
  u.rawPath = std::string(parts->path);
  return u;
}

}  // namespace

// Cuts the port, then the brackets: "[::1]:8443" gives "::1". For "[::1]" the last colon starts
// ":1]", which is no valid port, so nothing is cut before the brackets go.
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
    // Without this slash an unrooted path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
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
  // Both forms lose their slashes so that they still match in escapedPath. With "/api%2F" only the
  // decoded form gets shorter; the mismatch then makes String write "/api" from it.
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
  // Checked last, so a well-formed http address gets the message about HTTPS and not the general
  // one.
  if (u->scheme != "https") return Fail("обновление разрешено скачивать только по HTTPS");
  return u;
}

std::string queryEscape(std::string_view value) {
  return escape(value, Mode::kQueryComponent);
}

}  // namespace velmora::updater

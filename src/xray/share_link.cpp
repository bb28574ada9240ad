#include "xray/share_link.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include "common/base64.h"
#include "common/json.h"
#include "common/text.h"
#include "common/url.h"
#include "config/countries.h"
#include "xray/canonical_names.h"

namespace velmora::xray {
namespace {

using config::Server;

// Both sets are filled during static initialisation and only read afterwards, so
// any number of parsers may consult them at once without a lock.
const std::vector<std::string> kSchemes = {"vless",     "vmess", "ss",    "trojan",
                                           "hysteria2", "hy2",   "socks", "socks5"};
// The longest user name or password SOCKS5 can carry.
constexpr size_t kMaxSocksCredential = 255;
const std::array<std::string_view, 4> kCiphers = {
    "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"};

std::unexpected<Error> refuse(std::string text) {
  return Fail(std::move(text));
}

// Percent-escapes decoded; a "+" reads as a blank in form data and stays a "+"
// elsewhere.
std::optional<std::string> formUnescape(std::string_view s) {
  return url::PercentDecode(s, /*plusIsBlank=*/true);
}
std::optional<std::string> pathUnescape(std::string_view s) {
  return url::PercentDecode(s);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The decimal integer of `s`, 0 when it is not one that fits an int.
int intOrZero(std::string_view s) {
  const auto v = text::ParseInt64(s);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return 0;
  return static_cast<int>(*v);
}

bool validPort(int64_t port) {
  return port >= 1 && port <= 65535;
}

// A port written as decimal digits only, 1 to 65535.
std::optional<int> decimalPort(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  // Leading zeros are fine; a long run of digits must not overflow.
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : s) value = value * 10 + (c - '0');
  if (!validPort(value)) return std::nullopt;
  return value;
}

bool parseBool(std::string_view s) {
  const std::string v = text::ToLower(text::TrimSpace(s));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Form data in order of appearance; a key may occur more than once.
using Query = std::vector<std::pair<std::string, std::string>>;

// Reads a query as form data: pairs split at "&", key and value at the first
// "=", "+" as a blank, percent-escapes decoded. A pair whose escapes do not
// decode is left out, the rest still counts.
Query parseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = formUnescape(pair.substr(0, eq));
    auto value =
        formUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    q.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

// For each key in turn, the first value stored under it, trimmed; the first of
// those that is not empty. Keys are compared exactly, with their case.
std::string queryFirst(const Query& q, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    for (const auto& [k, v] : q) {
      if (k != key) continue;
      std::string value = text::TrimSpace(v);
      if (!value.empty()) return value;
      break;
    }
  }
  return {};
}

int queryInt(const Query& q, std::initializer_list<std::string_view> keys) {
  return intOrZero(queryFirst(q, keys));
}

bool queryBool(const Query& q, std::initializer_list<std::string_view> keys) {
  return parseBool(queryFirst(q, keys));
}

// A link split the way RFC 3986 splits a URI with an authority:
// scheme://userinfo@host:port/path?query#fragment. The user information and the
// fragment come back percent-decoded; the host without its brackets.
struct URI {
  std::string user;  // the user name: the user information before any ":"
  std::string host;
  std::string port;  // decimal digits as written, possibly empty
  Query query;
  std::string fragment;
};

std::optional<URI> parseURI(std::string_view link) {
  auto parts = url::Scan(link);
  if (!parts || !parts->authority) return std::nullopt;
  URI uri;
  if (parts->fragment) {
    auto fragment = pathUnescape(*parts->fragment);
    if (!fragment) return std::nullopt;
    uri.fragment = std::move(*fragment);
  }
  if (parts->query) uri.query = parseQuery(*parts->query);
  if (parts->userinfo) {
    const std::string_view userinfo = *parts->userinfo;
    const size_t colon = userinfo.find(':');
    auto user = pathUnescape(userinfo.substr(0, colon));
    if (!user) return std::nullopt;
    if (colon != std::string_view::npos && !pathUnescape(userinfo.substr(colon + 1))) {
      return std::nullopt;
    }
    uri.user = std::move(*user);
  }
  auto hostPort = url::SplitHostPort(parts->hostPort);
  if (!hostPort) return std::nullopt;
  uri.host = std::string(hostPort->host);
  uri.port = std::string(hostPort->port.value_or(""));
  return uri;
}

// A name from a fragment: percent-decoded once more ("+" stays; text that does
// not decode is used as it stands) and trimmed; the fallback when that is empty.
std::string decodeName(std::string_view fragment, std::string_view fallback) {
  std::string name;
  if (!fragment.empty()) {
    auto decoded = pathUnescape(fragment);
    name = text::TrimSpace(decoded ? std::string_view(*decoded) : fragment);
  }
  if (name.empty()) return std::string(fallback);
  return name;
}

// Checks and splits a link of the URI form. `expected` names the scheme in the
// refusal texts.
Result<URI> parseEndpointURI(std::string_view link, std::string_view expected) {
  if (shareScheme(link) != text::ToLower(expected)) {
    return refuse(fmt::format("ожидалась ссылка {}://", expected));
  }
  auto uri = parseURI(link);
  if (!uri) return refuse(fmt::format("некорректная ссылка {}", expected));
  if (uri->host.empty()) return refuse(fmt::format("в {} отсутствует адрес сервера", expected));
  if (!decimalPort(uri->port)) {
    return refuse(fmt::format("в {} отсутствует корректный порт", expected));
  }
  return std::move(*uri);
}

// The fields every link of the URI form carries: endpoint, name and the
// transport and TLS settings from the query.
Server commonURIProfile(const URI& uri, std::string_view protocol) {
  const Query& q = uri.query;
  Server s;
  s.address = uri.host;
  s.port = *decimalPort(uri.port);
  s.protocol = std::string(protocol);
  s.name = decodeName(uri.fragment, uri.host);
  s.type = normalizeTransport(queryFirst(q, {"type", "network"}));
  if (s.type.empty()) s.type = "tcp";
  s.security = normalizeSecurity(queryFirst(q, {"security", "tls"}));
  s.sni = queryFirst(q, {"sni", "serverName", "peer"});
  s.fp = queryFirst(q, {"fp", "fingerprint"});
  s.alpn = splitList(queryFirst(q, {"alpn"}));
  s.allow_insecure = queryBool(q, {"allowInsecure", "insecure", "skip-cert-verify"});
  s.host = queryFirst(q, {"host"});
  s.path = queryFirst(q, {"path"});
  s.service_name = queryFirst(q, {"serviceName", "service_name"});
  s.authority = queryFirst(q, {"authority"});
  s.header_type = queryFirst(q, {"headerType", "header_type"});
  s.mode = queryFirst(q, {"mode"});
  s.seed = queryFirst(q, {"seed"});
  s.quic_security = queryFirst(q, {"quicSecurity", "quic_security"});
  s.quic_key = queryFirst(q, {"key", "quicKey", "quic_key"});
  if (s.type == "grpc" && s.service_name.empty()) {
    s.service_name = std::move(s.path);
    s.path.clear();
  }
  return s;
}

// The text after the first "://".
std::string_view afterScheme(std::string_view link) {
  const size_t sep = link.find("://");
  return sep == std::string_view::npos ? std::string_view{} : link.substr(sep + 3);
}

// The user part of a link as a whole (user name, ":" and password), form-decoded:
// the text after "://" up to the first "?" or "#", before its last "@". Empty
// when there is no "@" after at least one character.
std::string wholeUserInfo(std::string_view link) {
  std::string_view rest = afterScheme(link);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos || at == 0) return {};
  const std::string_view raw = rest.substr(0, at);
  auto decoded = formUnescape(raw);
  return decoded ? std::move(*decoded) : std::string(raw);
}

// Splits "text#name" at the last "#"; the name is read by decodeName without a
// fallback.
std::pair<std::string_view, std::string> splitName(std::string_view rest) {
  const size_t hash = rest.rfind('#');
  if (hash == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, hash), decodeName(rest.substr(hash + 1), "")};
}

// host:port, an IPv6 host in brackets. The host comes back without brackets.
Result<std::pair<std::string, int>> parseHostPort(std::string_view textIn) {
  const std::string t = text::TrimSpace(textIn);
  const std::string_view s = t;
  std::string_view host, port;
  if (s.starts_with('[')) {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return refuse("некорректный адрес или порт");
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return refuse("некорректный адрес или порт");
    }
  } else {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return refuse("некорректный адрес или порт");
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    // An unbracketed host with a colon (a bare IPv6 address) is ambiguous.
    if (host.find_first_of(":[]") != std::string_view::npos) {
      return refuse("некорректный адрес или порт");
    }
  }
  const auto portNumber = decimalPort(port);
  if (!portNumber) return refuse("некорректный адрес или порт");
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (host.empty()) return refuse("некорректный адрес или порт");
  return std::pair<std::string, int>(std::string(host), *portNumber);
}

Result<std::string> normalizeShadowsocksMethod(std::string_view method) {
  std::string m = text::ToLower(text::TrimSpace(method));
  if (m.starts_with("2022-")) {
    return refuse("Shadowsocks 2022 пока не поддерживается этим профилем Xray");
  }
  for (std::string_view cipher : kCiphers) {
    if (m == cipher) return m;
  }
  return refuse(
      fmt::format("метод Shadowsocks {} не поддерживается встроенным Xray", text::Quote(m)));
}

// Gives every profile its final shape: trimmed texts, canonical names, a name
// and the country the name points at.
void finishProfile(Server& s) {
  s.name = text::TrimSpace(s.name);
  std::string_view address = s.address;
  while (!address.empty() && (address.front() == '[' || address.front() == ']')) {
    address.remove_prefix(1);
  }
  while (!address.empty() && (address.back() == '[' || address.back() == ']')) {
    address.remove_suffix(1);
  }
  s.address = text::TrimSpace(address);
  s.protocol = text::ToLower(text::TrimSpace(s.protocol));
  s.type = normalizeTransport(s.type);
  s.security = normalizeSecurity(s.security);
  if (s.name.empty()) s.name = s.address;
  // The country (cc and flag) comes from the name: fillCountry, once the
  // profile is valid.
}

Status validateProfile(const Server& s) {
  if (s.address.empty() || !validPort(s.port)) {
    return refuse("отсутствуют корректные address и port");
  }
  static constexpr std::array<std::string_view, 10> kTransports = {
      "", "tcp", "ws", "grpc", "xhttp", "httpupgrade", "kcp", "h2", "quic", "hysteria"};
  const std::string transport = normalizeTransport(s.type);
  bool knownTransport = false;
  for (std::string_view t : kTransports) knownTransport = knownTransport || t == transport;
  if (!knownTransport) {
    return refuse(fmt::format("транспорт {} не поддерживается этой версией клиента", s.type));
  }
  const std::string security = normalizeSecurity(s.security);
  if (security != "none" && security != "tls" && security != "reality") {
    return refuse(fmt::format("защита транспорта {} не поддерживается", s.security));
  }
  const std::string protocol = serverProtocol(s);
  if (protocol == "socks") return Ok();
  if (protocol == "vless" || protocol == "vmess") {
    if (text::TrimSpace(s.uuid).empty()) return refuse("отсутствует id");
    return Ok();
  }
  if (protocol == "trojan") {
    if (s.password.empty()) return refuse("отсутствует password");
    return Ok();
  }
  if (protocol == "hysteria2") {
    if (s.password.empty()) return refuse("отсутствует auth");
    return Ok();
  }
  if (protocol == "shadowsocks") {
    if (s.method.empty() || s.password.empty()) return refuse("отсутствуют method или password");
    return Ok();
  }
  return refuse(fmt::format("протокол {} не поддерживается", s.protocol));
}

Result<Server> parseVLESS(std::string_view link) {
  auto uri = parseEndpointURI(link, "vless");
  if (!uri) return std::unexpected(uri.error());
  if (uri->user.empty()) return refuse("в VLESS отсутствует id");
  Server s = commonURIProfile(*uri, "vless");
  s.uuid = uri->user;
  const Query& q = uri->query;
  s.encryption = queryFirst(q, {"encryption"});
  if (s.encryption.empty()) s.encryption = "none";
  s.flow = queryFirst(q, {"flow"});
  s.pbk = queryFirst(q, {"pbk", "publicKey"});
  s.sid = queryFirst(q, {"sid", "shortId"});
  s.spx = queryFirst(q, {"spx", "spiderX"});
  finishProfile(s);
  return s;
}

// A JSON value as text: strings unchanged, numbers in plain decimal notation,
// booleans as "true"/"false", anything else (a missing key included) empty.
std::string anyString(const json::Value& obj, std::string_view key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return {};
  const json::Value& v = *it;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return std::to_string(v.get<int64_t>());
  }
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) {
    // The shortest text that reads back as the same number, never with an exponent.
    std::array<char, 512> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v.get<double>(),
                                         std::chars_format::fixed);
    if (ec != std::errc()) return {};
    return std::string(buf.data(), end);
  }
  return {};
}

int anyInt(const json::Value& obj, std::string_view key) {
  return intOrZero(text::TrimSpace(anyString(obj, key)));
}

bool anyBool(const json::Value& obj, std::string_view key) {
  const auto it = obj.find(key);
  if (it != obj.end() && it->is_boolean()) return it->get<bool>();
  return parseBool(anyString(obj, key));
}

Result<Server> parseVMess(std::string_view link) {
  const std::string rest = text::TrimSpace(afterScheme(link));
  const auto [body, linkName] = splitName(rest);
  if (body.find('@') != std::string_view::npos) {
    auto uri = parseEndpointURI(link, "vmess");
    if (!uri) return std::unexpected(uri.error());
    if (uri->user.empty()) return refuse("в VMess отсутствует id");
    Server s = commonURIProfile(*uri, "vmess");
    s.uuid = uri->user;
    s.encryption = queryFirst(uri->query, {"scy", "encryption"});
    if (s.encryption.empty()) s.encryption = "auto";
    s.alter_id = queryInt(uri->query, {"aid"});
    finishProfile(s);
    return s;
  }

  // Base64 of one JSON object. Some links carry the Base64 text percent-escaped;
  // "+" is part of the Base64 alphabet here, never a blank.
  const auto unescaped = pathUnescape(body);
  auto decoded = decodeBase64(unescaped ? std::string_view(*unescaped) : body);
  if (!decoded) return refuse("VMess содержит некорректный base64");
  // Read as the stored files are: a byte-order mark is refused, while a text
  // cut inside a character (invalid bytes, a lone surrogate escape) reads with
  // U+FFFD in its place rather than refusing the whole link.
  json::Value obj;
  if (!json::Decode(*decoded, obj) || !obj.is_object()) {
    return refuse("VMess содержит некорректный JSON");
  }

  const std::string add = text::TrimSpace(anyString(obj, "add"));
  const int port = anyInt(obj, "port");
  const std::string id = text::TrimSpace(anyString(obj, "id"));
  if (add.empty() || !validPort(port) || id.empty()) {
    return refuse("в VMess отсутствуют address, port или id");
  }
  Server s;
  s.protocol = "vmess";
  s.address = add;
  s.port = port;
  s.uuid = id;
  s.alter_id = anyInt(obj, "aid");
  s.encryption = text::TrimSpace(anyString(obj, "scy"));
  if (s.encryption.empty()) s.encryption = "auto";
  s.type = normalizeTransport(anyString(obj, "net"));
  if (s.type.empty()) s.type = "tcp";
  s.security = normalizeSecurity(anyString(obj, "tls"));
  s.sni = text::TrimSpace(anyString(obj, "sni"));
  s.fp = text::TrimSpace(anyString(obj, "fp"));
  s.host = text::TrimSpace(anyString(obj, "host"));
  s.path = text::TrimSpace(anyString(obj, "path"));
  s.header_type = text::TrimSpace(anyString(obj, "type"));
  s.alpn = splitList(anyString(obj, "alpn"));
  s.allow_insecure = anyBool(obj, "allowInsecure");
  s.name = linkName;
  if (s.name.empty()) s.name = text::TrimSpace(anyString(obj, "ps"));
  if (s.name.empty()) s.name = s.address;
  if (s.type == "grpc") {
    s.service_name = std::move(s.path);
    s.path.clear();
    s.authority = s.host;
  } else if (s.type == "quic") {
    s.quic_security = std::move(s.host);
    s.quic_key = std::move(s.path);
    s.host.clear();
    s.path.clear();
  } else if (s.type == "kcp") {
    // This form carries the mKCP seed in "path".
    s.seed = std::move(s.path);
    s.path.clear();
  }
  finishProfile(s);
  return s;
}

// Reads a user part that may be Base64 or percent-escaped form text. Nothing
// when it is neither.
std::optional<std::string> decodeUserPart(std::string_view user) {
  if (auto b = decodeBase64(user)) return std::move(*b);
  return formUnescape(user);
}

Result<Server> parseShadowsocks(std::string_view link) {
  const std::string afterSep = text::TrimSpace(afterScheme(link));
  auto [rest, linkName] = splitName(afterSep);
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    const Query query = parseQuery(rest.substr(q + 1));
    const std::string plugin = queryFirst(query, {"plugin"});
    if (!plugin.empty()) {
      return refuse(
          fmt::format("Shadowsocks plugin={} требует внешний plugin и не поддерживается Xray",
                      std::string_view(plugin).substr(0, plugin.find(';'))));
    }
    rest = rest.substr(0, q);
  }

  std::string user, server;
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    user = decodeUserPart(rest.substr(0, at)).value_or("");
    server = std::string(rest.substr(at + 1));
  } else {
    auto decoded = decodeBase64(rest);
    if (!decoded) return refuse("Shadowsocks содержит некорректный base64");
    const size_t innerAt = decoded->rfind('@');
    if (innerAt == std::string::npos) return refuse("в Shadowsocks отсутствует адрес сервера");
    user = decoded->substr(0, innerAt);
    server = decoded->substr(innerAt + 1);
  }

  const size_t colon = user.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == user.size()) {
    return refuse("в Shadowsocks отсутствуют method или password");
  }
  auto method = normalizeShadowsocksMethod(std::string_view(user).substr(0, colon));
  if (!method) return std::unexpected(method.error());

  std::string_view serverPart = server;
  if (serverPart.ends_with('/')) serverPart.remove_suffix(1);
  auto endpoint = parseHostPort(serverPart);
  if (!endpoint) return Fail("Shadowsocks", endpoint.error());

  Server s;
  s.protocol = "shadowsocks";
  s.address = endpoint->first;
  s.port = endpoint->second;
  s.method = std::move(*method);
  s.password = user.substr(colon + 1);
  s.name = linkName.empty() ? s.address : linkName;
  finishProfile(s);
  return s;
}

Result<Server> parseTrojan(std::string_view link) {
  auto uri = parseEndpointURI(link, "trojan");
  if (!uri) return std::unexpected(uri.error());
  std::string password = wholeUserInfo(link);
  if (password.empty()) return refuse("в Trojan отсутствует password");
  Server s = commonURIProfile(*uri, "trojan");
  s.password = std::move(password);
  s.flow = queryFirst(uri->query, {"flow"});
  // Trojan runs over TLS unless the link says "security=none" in so many words.
  if (s.security == "none" && queryFirst(uri->query, {"security"}).empty()) s.security = "tls";
  finishProfile(s);
  return s;
}

Result<Server> parseHysteria2(std::string_view link) {
  const std::string scheme = shareScheme(link);
  auto uri = parseEndpointURI(link, scheme);
  if (!uri) return std::unexpected(uri.error());
  const Query& q = uri->query;
  if (const std::string obfs = queryFirst(q, {"obfs"}); !obfs.empty() && obfs != "none") {
    return refuse(
        fmt::format("Hysteria2 obfs={} нельзя без потери настроек перенести в Xray", obfs));
  }
  if (!queryFirst(q, {"mport", "ports"}).empty()) {
    return refuse("Hysteria2 multi-port пока не поддерживается Xray-профилем");
  }
  if (!queryFirst(q, {"pinSHA256", "pin_sha256"}).empty()) {
    return refuse("Hysteria2 pinSHA256 пока не поддерживается Xray-профилем");
  }
  std::string auth = wholeUserInfo(link);
  if (auth.empty()) auth = queryFirst(q, {"auth"});
  if (auth.empty()) return refuse("в Hysteria2 отсутствует auth");
  Server s = commonURIProfile(*uri, "hysteria2");
  s.password = std::move(auth);
  s.type = "hysteria";
  s.security = "tls";
  finishProfile(s);
  return s;
}

Result<Server> parseSocks(std::string_view link) {
  const std::string afterSep = text::TrimSpace(afterScheme(link));
  auto [rest, linkName] = splitName(afterSep);
  rest = rest.substr(0, rest.find('?'));

  std::string user, server;
  bool userUnreadable = false;
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    auto decoded = decodeUserPart(rest.substr(0, at));
    // A user part that is neither Base64 nor well-formed escapes must not turn
    // into a profile without credentials.
    userUnreadable = !decoded;
    user = decoded.value_or("");
    server = std::string(rest.substr(at + 1));
  } else if (auto decoded = decodeBase64(rest)) {
    if (const size_t innerAt = decoded->rfind('@'); innerAt != std::string::npos) {
      user = decoded->substr(0, innerAt);
      server = decoded->substr(innerAt + 1);
    } else {
      server = std::move(*decoded);
    }
  } else {
    server = std::string(rest);
  }

  std::string_view serverPart = server;
  if (serverPart.ends_with('/')) serverPart.remove_suffix(1);
  auto endpoint = parseHostPort(serverPart);
  if (!endpoint) return Fail("SOCKS", endpoint.error());

  Server s;
  if (userUnreadable) return refuse("в SOCKS некорректные user/password");
  if (!user.empty()) {
    const size_t colon = user.find(':');
    if (colon == std::string::npos || colon == 0)
      return refuse("в SOCKS некорректные user/password");
    s.username = user.substr(0, colon);
    s.password = user.substr(colon + 1);
    // SOCKS5 carries each of them with a one-byte length: a longer one can
    // never log in.
    if (s.username.size() > kMaxSocksCredential || s.password.size() > kMaxSocksCredential) {
      return refuse("в SOCKS некорректные user/password");
    }
  }
  s.protocol = "socks";
  s.address = endpoint->first;
  s.port = endpoint->second;
  s.name = linkName.empty() ? s.address : linkName;
  finishProfile(s);
  return s;
}

// Makes the name well-formed UTF-8 (each invalid byte becomes U+FFFD, as the
// stored file would have it) and tells whether every other text is already
// well-formed. Those texts reach the core and the duplicate key as they stand:
// stored with U+FFFD in place of their bytes, the profile would no longer be
// the server the link names, nor match its own link on the next import.
bool keptAsWritten(Server& s) {
  s.name = text::ReplaceInvalidUTF8(s.name);
  for (const std::string* field :
       {&s.address,  &s.protocol,     &s.uuid,      &s.username,    &s.password,
        &s.method,   &s.encryption,   &s.type,      &s.security,    &s.sni,
        &s.fp,       &s.host,         &s.path,      &s.service_name, &s.authority,
        &s.header_type, &s.mode,      &s.seed,      &s.quic_security, &s.quic_key,
        &s.pbk,      &s.sid,          &s.spx,       &s.flow}) {
    if (!text::ValidUTF8(*field)) return false;
  }
  for (const std::string& item : s.alpn) {
    if (!text::ValidUTF8(item)) return false;
  }
  return true;
}

// The scheme's own parser, or the refusal of a link no parser reads.
Result<Server> parseByScheme(std::string_view scheme, std::string_view link) {
  if (scheme == "vless") return parseVLESS(link);
  if (scheme == "vmess") return parseVMess(link);
  if (scheme == "ss") return parseShadowsocks(link);
  if (scheme == "trojan") return parseTrojan(link);
  if (scheme == "hysteria2" || scheme == "hy2") return parseHysteria2(link);
  if (scheme == "socks" || scheme == "socks5") return parseSocks(link);
  if (scheme == "happ") {
    return refuse(
        "зашифрованную Happ-ссылку нельзя расшифровать без закрытого ключа приложения Happ; "
        "используйте исходную HTTPS-подписку");
  }
  if (!scheme.empty()) return refuse(fmt::format("схема {} пока не поддерживается", scheme));
  return refuse("не распознан формат ссылки");
}

}  // namespace

const std::vector<std::string>& SupportedShareSchemes() {
  return kSchemes;
}

bool IsSupportedShareScheme(std::string_view scheme) {
  for (const std::string& s : kSchemes) {
    if (s == scheme) return true;
  }
  return false;
}

Result<std::string> decodeBase64(std::string_view textIn) {
  return base64::DecodeAnyForm(text::TrimSpace(textIn));
}

std::string shareScheme(std::string_view s) {
  const size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  return text::ToLower(text::TrimSpace(s.substr(0, sep)));
}

Result<config::Server> parseShareLinkWithoutCountry(std::string_view linkIn) {
  std::string_view raw = linkIn;
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  const std::string link = text::TrimSpace(raw);
  const std::string scheme = shareScheme(link);

  Result<Server> parsed = parseByScheme(scheme, link);
  if (!parsed) return parsed;
  if (!keptAsWritten(*parsed)) return refuse(fmt::format("некорректная ссылка {}", scheme));
  if (auto ok = validateProfile(*parsed); !ok) return std::unexpected(ok.error());
  return parsed;
}

void fillCountry(config::Server& profile) {
  profile.cc = config::CCFromName(profile.name);
  profile.flag = config::CountryCodeFlag(profile.cc);
}

Result<config::Server> ParseShareLink(std::string_view link) {
  auto parsed = parseShareLinkWithoutCountry(link);
  if (parsed) fillCountry(*parsed);
  return parsed;
}

}  // namespace velmora::xray

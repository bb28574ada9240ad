#include "xray/import.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "config/server.h"
#include "config/store.h"
#include "config/subscription.h"
#include "xray/canonical_names.h"
#include "xray/share_link.h"
#include "xray/subscription.h"

namespace velmora::xray {
namespace {

using config::Server;

constexpr size_t kMaxLineMessages = 20;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Appends "|" and one field of the duplicate key. "|" and "\" inside a value
// are escaped, so that two different profiles never share a key because a
// credential holds the separator.
void appendKeyField(std::string& key, std::string_view value) {
  key += '|';
  size_t plain = 0;  // start of the run not copied yet
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '|' && value[i] != '\\') continue;
    key.append(value.substr(plain, i - plain));
    key += '\\';
    plain = i;
  }
  key.append(value.substr(plain));
}

// The duplicate key: the connection fields that make two profiles different.
// Names, fingerprints, ALPN, the certificate check, header type, mode, seed,
// QUIC settings, spx, flow and country do not.
std::string serverIdentity(const Server& s) {
  std::string protocol = text::ToLower(text::TrimSpace(s.protocol));
  if (protocol.empty()) protocol = "vless";
  std::string key;
  key.reserve(160);
  appendKeyField(key, protocol);
  appendKeyField(key, text::ToLower(s.address));
  appendKeyField(key, std::to_string(s.port));
  appendKeyField(key, s.uuid);
  appendKeyField(key, s.username);
  appendKeyField(key, s.password);
  appendKeyField(key, text::ToLower(s.method));
  appendKeyField(key, s.encryption);
  appendKeyField(key, std::to_string(s.alter_id));
  appendKeyField(key, normalizeTransport(s.type));
  appendKeyField(key, normalizeSecurity(s.security));
  appendKeyField(key, text::ToLower(s.sni));
  appendKeyField(key, s.pbk);
  appendKeyField(key, s.sid);
  appendKeyField(key, s.host);
  appendKeyField(key, s.path);
  appendKeyField(key, s.service_name);
  appendKeyField(key, s.authority);
  key.erase(0, 1);
  return key;
}

// The UTF-8 length of a Unicode white-space character at s[i], 0 when there is
// none there.
size_t whiteSpaceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The whole text as one Base64 block (white space anywhere ignored), when it
// decodes to text that holds at least one supported link; nothing otherwise.
std::optional<std::string> tryBase64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t w = whiteSpaceAt(text, i); w > 0) {
      i += w;
      continue;
    }
    // A character outside every Base64 alphabet: the block cannot decode, so
    // a pasted list of links is not copied and decoded four times in vain.
    if (!base64::InAnyAlphabet(text[i])) return std::nullopt;
    compact += text[i++];
  }
  auto decoded = decodeBase64(compact);
  if (!decoded) return std::nullopt;
  std::string result = text::TrimSpace(*decoded);
  const std::string folded = text::ToLower(result);
  for (const std::string& scheme : SupportedShareSchemes()) {
    if (folded.find(scheme + "://") != std::string::npos) return result;
  }
  return std::nullopt;
}

}  // namespace

ImportResult ImportBulk(std::string_view input) {
  ImportResult result;
  if (input.starts_with(kBOM)) input.remove_prefix(kBOM.size());
  std::string text = text::TrimSpace(input);
  if (text.empty()) {
    result.messages.push_back("вставьте ссылку или подписку");
    return result;
  }

  if (isSingleSubscriptionURL(text)) {
    auto fetched = FetchSubscription(text);
    if (!fetched) {
      result.messages.push_back("не удалось скачать подписку: " + fetched.error().message());
      return result;
    }
    if (auto saved = config::SaveSubInfo(fetched->info); !saved) {
      result.messages.push_back("не удалось сохранить подписку: " + saved.error().message());
    }
    text = std::move(fetched->body);
  }

  if (auto decoded = tryBase64(text)) text = std::move(*decoded);

  // The stored list must be read for real: importing into a list that failed to
  // load would save the new profiles over the ones that could not be read.
  auto loaded = config::LoadServers();
  if (!loaded) {
    result.messages.push_back("не удалось прочитать список серверов: " + loaded.error().message());
    return result;
  }
  std::vector<Server> servers = std::move(*loaded);
  std::unordered_set<std::string> known;
  known.reserve(servers.size() * 2 + 64);
  for (const Server& s : servers) known.insert(serverIdentity(s));

  bool sawLink = false;
  const auto addMessage = [&](std::string message) {
    if (result.messages.size() < kMaxLineMessages) result.messages.push_back(std::move(message));
  };
  // Lines already parsed successfully, as they stand in `text`: the same line
  // again is the same profile, whose key is known by now, so it is skipped
  // without parsing it again.
  std::unordered_set<std::string_view> parsedLines;
  std::string_view rest = text;
  for (int lineNo = 1;; ++lineNo) {
    const size_t lf = rest.find('\n');
    std::string_view raw = rest.substr(0, lf);
    if (raw.starts_with(kBOM)) raw.remove_prefix(kBOM.size());
    if (parsedLines.contains(raw)) {
      ++result.skipped;
    } else if (const std::string line = text::TrimSpace(raw); !line.empty() && line[0] != '#') {
      const std::string scheme = shareScheme(line);
      if (IsSupportedShareScheme(scheme)) {
        sawLink = true;
        // The country is filled only for profiles that are kept.
        auto parsed = parseShareLinkWithoutCountry(line);
        if (!parsed) {
          addMessage(fmt::format("строка {} ({}): {}", lineNo, scheme, parsed.error().message()));
        } else {
          parsedLines.insert(raw);
          if (!known.insert(serverIdentity(*parsed)).second) {
            ++result.skipped;
          } else {
            fillCountry(*parsed);
            servers.push_back(std::move(*parsed));
            ++result.added;
          }
        }
      } else if (scheme == "happ") {
        addMessage(
            fmt::format("строка {}: зашифрованная Happ-подписка доступна только приложению "
                        "с закрытым ключом Happ; вставьте исходный HTTPS URL",
                        lineNo));
      } else if (!scheme.empty()) {
        addMessage(fmt::format("строка {}: схема {} не поддерживается", lineNo, scheme));
      }
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }

  if (!sawLink && result.messages.empty()) {
    result.messages.push_back(
        "поддерживаемые ссылки не найдены (VLESS, VMess, Shadowsocks, SOCKS5, Trojan, Hysteria2)");
  }

  if (result.added > 0) {
    Status saved = Ok();
    // The store refuses to load a larger file, so such a list must never be
    // saved: it would read back as unreadable.
    auto size = config::StoredServersSize(servers);
    if (!size) {
      saved = Fail(size.error());
    } else if (*size > config::kMaxFileBytes) {
      saved = Fail(fmt::format(
          "список из {} серверов занял бы больше 8 МБ и не смог бы загрузиться; удалите "
          "ненужные серверы или импортируйте меньше ссылок",
          servers.size()));
    } else {
      saved = config::SaveServers(servers);
    }
    if (!saved) {
      result.messages.push_back("не удалось сохранить серверы: " + saved.error().message());
      result.added = 0;
    }
  }
  return result;
}

}  // namespace velmora::xray

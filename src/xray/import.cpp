#include "xray/import.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/parallel.h"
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

constexpr std::string_view kNoLinks =
    "поддерживаемые ссылки не найдены (VLESS, VMess, Shadowsocks, SOCKS5, Trojan, Hysteria2)";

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

// The SHA-256 of a duplicate key. The set of known profiles holds these in
// place of the keys themselves, a few hundred bytes each: tens of thousands of
// them are compared with no other difference.
using KeyDigest = std::array<unsigned char, 32>;
struct KeyDigestHash {
  size_t operator()(const KeyDigest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};
using KnownKeys = std::unordered_set<KeyDigest, KeyDigestHash>;

KeyDigest keyDigest(const Server& s) {
  const std::string digest = crypto::Sha256(serverIdentity(s));
  KeyDigest out{};
  std::memcpy(out.data(), digest.data(), std::min(digest.size(), out.size()));
  return out;
}

// `s` without white space at either end, as text::TrimSpace gives it, as a
// view of `s` itself wherever that needs no copy: a long pasted text is only
// read. Only when an end holds white space beyond ASCII does `storage` keep
// the trimmed copy.
std::string_view trimmedView(std::string_view s, std::string& storage) {
  const auto asciiSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const auto asciiVisible = [](char c) { return c > ' ' && c < 0x7F; };
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  if (s.empty() || (asciiVisible(s.front()) && asciiVisible(s.back()))) return s;
  storage = text::TrimSpace(s);
  return storage;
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
// This copies the text and decodes it whole: it is run only once one pass
// found that the decoding may hold such a link (lookAsBase64).
std::optional<std::string> decodeBase64Block(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t w = whiteSpaceAt(text, i); w > 0) {
      i += w;
      continue;
    }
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

// What a byte of the pasted text is to the Base64 try: a sextet (0 to 63, the
// same in both alphabets: "+" and "-" are 62, "/" and "_" 63, and a text that
// decodes at all holds only one of the pairs), the padding, ASCII white space,
// the first byte of what may be other white space, or a byte that no Base64
// text holds.
constexpr uint8_t kPadding = 64;
constexpr uint8_t kAsciiSpace = 65;
constexpr uint8_t kMaybeSpace = 66;
constexpr uint8_t kForeign = 67;
constexpr std::array<uint8_t, 256> kBase64Class = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kForeign);
  constexpr std::string_view kStandard =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kStandard.size(); ++i) {
    table[static_cast<unsigned char>(kStandard[i])] = static_cast<uint8_t>(i);
  }
  table['-'] = 62;
  table['_'] = 63;
  table['='] = kPadding;
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) table[c] = kAsciiSpace;
  for (unsigned char c : {0xC2, 0xE1, 0xE2, 0xE3}) table[c] = kMaybeSpace;
  return table;
}();

// Whether the lower-case form of `s` (text::ToLower) ends with a supported
// scheme. `s` must begin where a character of the whole text begins.
bool endsWithScheme(std::string_view s) {
  const std::string folded = text::ToLower(s);
  for (const std::string& scheme : SupportedShareSchemes()) {
    if (folded.ends_with(scheme)) return true;
  }
  return false;
}

// The decoded bytes of the Base64 try, looked through as they come, in a
// window of fixed size: whether a supported scheme followed by "://" stands
// in them as their lower-case form has it. The decoder writes at Free() up to
// Limit() and hands what it wrote over with Take().
class DecodedLinkScan {
 public:
  char* Free() { return buffer_.data() + size_; }
  // The last place a quantum's three bytes may begin.
  const char* Limit() const { return buffer_.data() + buffer_.size() - 3; }
  // Takes the bytes written up to `end` and looks through them, then makes
  // room; true once a link was seen.
  bool Take(const char* end) {
    size_ = static_cast<size_t>(end - buffer_.data());
    if (lookFurther()) return true;
    if (size_ > kKept) {
      const size_t drop = size_ - kKept;
      std::memmove(buffer_.data(), buffer_.data() + drop, kKept);
      size_ = kKept;
      scanned_ -= drop;
    }
    return false;
  }

 private:
  // The bytes that a scheme can take before its "://": each of its letters
  // is one character of the decoded text, of at most four bytes, and a
  // character may begin up to three bytes after the place looked back to.
  static constexpr size_t kLookBack = 4 * 9 + 4;
  // What a slide keeps: more than that, before the bytes not looked at yet.
  static constexpr size_t kKept = 64;

  bool lookFurther() {
    for (; scanned_ + 3 <= size_; ++scanned_) {
      const void* colon = std::memchr(buffer_.data() + scanned_, ':', size_ - 2 - scanned_);
      if (colon == nullptr) {
        scanned_ = size_ - 2;
        return false;
      }
      scanned_ = static_cast<size_t>(static_cast<const char*>(colon) - buffer_.data());
      if (buffer_[scanned_ + 1] == '/' && buffer_[scanned_ + 2] == '/' && schemeBefore(scanned_)) {
        return true;
      }
    }
    return false;
  }
  // Whether a scheme stands right before `colon`, in the lower-case form of
  // the text from a place where a character begins: the start of the
  // decoding, a byte that continues no character, or, past three bytes that
  // do, a byte that no character spans.
  bool schemeBefore(size_t colon) const {
    size_t from = 0;
    if (colon > kLookBack) {
      from = colon - kLookBack;
      for (int k = 0; k < 3 && (static_cast<unsigned char>(buffer_[from]) & 0xC0) == 0x80; ++k) {
        ++from;
      }
    }
    return endsWithScheme(std::string_view(buffer_.data() + from, colon - from));
  }

  std::array<char, 1 << 14> buffer_{};
  size_t size_ = 0;
  size_t scanned_ = 0;
};

// What one pass over the text, read as one Base64 block with white space
// anywhere ignored, tells: the decoding may hold a supported link; it holds
// none (then neither does the text, which holds no colon); or the text holds
// a byte no Base64 text holds, the first at `foreignAt`.
struct Base64Look {
  enum class Kind { kMayHoldLink, kNoLink, kForeign } kind;
  size_t foreignAt = 0;
};

// The pass keeps nothing of the text. The forms that decode the text at all
// decode it alike, to the sextets before the padding, so no link in those is
// none in any form.
Base64Look lookAsBase64(std::string_view text) {
  using Kind = Base64Look::Kind;
  DecodedLinkScan scan;
  char* out = scan.Free();
  const char* limit = scan.Limit();
  uint32_t bits = 0;
  int sextets = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto foreign = [](size_t at) { return Base64Look{Kind::kForeign, at}; };
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t v = kBase64Class[bytes[i]];
    if (v < 64) {
      bits = bits << 6 | v;
      if (++sextets == 4) {
        out[0] = static_cast<char>(bits >> 16);
        out[1] = static_cast<char>(bits >> 8);
        out[2] = static_cast<char>(bits);
        out += 3;
        sextets = 0;
        if (out > limit) {
          if (scan.Take(out)) return {Kind::kMayHoldLink};
          out = scan.Free();
        }
      }
      continue;
    }
    if (v == kAsciiSpace) continue;
    if (v == kPadding) {
      // Only padding may follow, and nothing comes of it; a byte no Base64
      // text holds still refuses the text.
      for (; i < text.size(); ++i) {
        const uint8_t rest = kBase64Class[bytes[i]];
        if (rest == kAsciiSpace || rest < 65) continue;
        const size_t w = rest == kMaybeSpace ? whiteSpaceAt(text, i) : 0;
        if (w == 0) return foreign(i);
        i += w - 1;
      }
      break;
    }
    const size_t w = v == kMaybeSpace ? whiteSpaceAt(text, i) : 0;
    if (w == 0) return foreign(i);
    i += w - 1;
  }
  // A last quantum of two or three sextets carries one or two bytes.
  if (sextets >= 2) {
    bits <<= 6 * (4 - sextets);
    *out++ = static_cast<char>(bits >> 16);
    if (sextets == 3) *out++ = static_cast<char>(bits >> 8);
  }
  return {scan.Take(out) ? Kind::kMayHoldLink : Kind::kNoLink};
}


// Lines are taken in batches of this many. A batch's share links are parsed on
// several threads (at least this many links each) and the batch is then taken
// in line order, so the result is that of reading line by line; a batch keeps
// what that needs, not the profiles, and is dropped once taken.
constexpr size_t kBatchLines = 16384;
constexpr size_t kMinLinksPerThread = 256;

// One line that may say something, as far as reading it in order needs.
struct BatchLine {
  enum class Kind { kLink, kHapp, kOtherScheme };
  int number = 0;  // counting from 1
  std::string_view raw;
  Kind kind = Kind::kLink;
  std::string scheme;
  // For a link: the first line of the batch with the same text (this line's
  // own index when it is the first), which stands for the others.
  size_t first = 0;
  // For the first link of its text, once parsed: whether it parsed, the
  // refusal when not, else its duplicate key and the least its profile adds to
  // the stored list.
  bool parsed = false;
  std::string refusal;
  KeyDigest key{};
  size_t sizeAtLeast = 0;
};

// Parses the link of `line`. The size bound is worked out only for a profile
// that may be new: not while the import is over the cap anyway (`sized`
// false), nor for a key that is already `known`.
void parseLink(BatchLine& line, bool sized, const KnownKeys& known) {
  std::string storage;
  auto parsed = parseShareLinkWithoutCountry(trimmedView(line.raw, storage));
  line.parsed = parsed.has_value();
  if (!parsed) {
    line.refusal = parsed.error().message();
    return;
  }
  line.key = keyDigest(*parsed);
  if (sized && !known.contains(line.key)) {
    line.sizeAtLeast = config::StoredServerSizeAtLeast(std::move(*parsed));
  }
}

// Reads `raw` into `out`; false when it says nothing (blank, a comment, or no
// scheme).
bool classifyLine(int number, std::string_view raw, BatchLine& out) {
  // A scheme needs "://" in the line; most lines without one are told apart
  // without trimming them.
  if (raw.find("://") == std::string_view::npos) return false;
  std::string storage;
  const std::string_view line = trimmedView(raw, storage);
  if (line.empty() || line[0] == '#') return false;
  out.scheme = shareScheme(line);
  if (IsSupportedShareScheme(out.scheme)) {
    out.kind = BatchLine::Kind::kLink;
  } else if (out.scheme == "happ") {
    out.kind = BatchLine::Kind::kHapp;
  } else if (!out.scheme.empty()) {
    out.kind = BatchLine::Kind::kOtherScheme;
  } else {
    return false;
  }
  out.number = number;
  out.raw = raw;
  return true;
}

// The first link line of a batch with each text: open addressing over a table
// of twice the batch's size, emptied for every batch, so that a line costs no
// allocation.
class FirstInBatch {
 public:
  FirstInBatch() : slots_(std::bit_ceil(2 * kBatchLines), kEmpty) {}
  void Clear() { std::fill(slots_.begin(), slots_.end(), kEmpty); }
  // The index of the first line of `batch` with the text of line `index`
  // (`index` itself for a text not met before in the batch).
  size_t Find(const std::vector<BatchLine>& batch, size_t index) {
    const std::string_view raw = batch[index].raw;
    const size_t mask = slots_.size() - 1;
    const size_t hash = std::hash<std::string_view>{}(raw);
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      if (slots_[at] == kEmpty) {
        slots_[at] = static_cast<uint32_t>(index);
        return index;
      }
      if (batch[slots_[at]].raw == raw) return slots_[at];
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  std::vector<uint32_t> slots_;
};

// The most profiles an import can take as new: once they make the list sure
// to be too large, it reads no further batch, and each adds at least what an
// empty profile adds to the list. Four bytes ("a://") are the shortest link.
size_t mostNewProfiles(std::string_view text) {
  static const size_t leastEach = std::max<size_t>(config::StoredServerSizeAtLeast({}), 1);
  return std::min(text.size() / 4 + 1, config::kMaxFileBytes / leastEach + 1 + kBatchLines);
}

// The profiles of `lines` (each parsed once already) with their countries,
// the costly part of a profile, which only kept profiles get.
Result<std::vector<Server>> newProfiles(parallel::Pool& pool,
                                        const std::vector<std::string_view>& lines) {
  std::vector<Server> profiles(lines.size());
  Status parsedAll =
      pool.ForEachChunk(lines.size(), kMinLinksPerThread, [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
          std::string storage;
          auto parsed = parseShareLinkWithoutCountry(trimmedView(lines[i], storage));
          if (!parsed) return Status(Fail(std::move(parsed.error())));
          fillCountry(*parsed);
          profiles[i] = std::move(*parsed);
        }
        return Ok();
      });
  if (!parsedAll) return Fail(parsedAll.error());
  return profiles;
}

}  // namespace

ImportResult ImportBulk(std::string_view input) {
  ImportResult result;
  if (input.starts_with(kBOM)) input.remove_prefix(kBOM.size());
  // The text read: a view of the input, or of `owned` once the text is a
  // downloaded or decoded one.
  std::string owned;
  std::string_view text = trimmedView(input, owned);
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
    owned = std::move(fetched->body);
    text = owned;
  }

  // No line of a text without "://" holds a scheme: there is nothing to add
  // to the list, nor to read it for. The bytes before the first that no
  // Base64 text holds are no colon.
  bool holdsScheme = false;
  if (const Base64Look look = lookAsBase64(text); look.kind == Base64Look::Kind::kForeign) {
    holdsScheme = text.find("://", look.foreignAt) != std::string_view::npos;
  } else if (look.kind == Base64Look::Kind::kMayHoldLink) {
    if (auto decoded = decodeBase64Block(text)) {
      owned = std::move(*decoded);
      text = owned;
    }
    holdsScheme = text.find("://") != std::string_view::npos;
  }
  if (!holdsScheme) {
    if (result.messages.empty()) result.messages.push_back(std::string(kNoLinks));
    return result;
  }

  // From the read of the list to its save, no other change of it may run: a
  // deletion in between would be undone by this save. The download above stays
  // outside, so a slow subscription server holds up nobody.
  const auto listLock = config::LockServerList();
  // The stored list must be read for real: importing into a list that failed to
  // load would save the new profiles over the ones that could not be read.
  auto loaded = config::LoadServers();
  if (!loaded) {
    result.messages.push_back("не удалось прочитать список серверов: " + loaded.error().message());
    return result;
  }
  std::vector<Server> servers = std::move(*loaded);
  const size_t storedCount = servers.size();
  parallel::Pool pool;
  // Room for every profile from the start: growing a set of many thousand
  // entries again and again costs more than the room.
  KnownKeys known;
  known.reserve(servers.size() + mostNewProfiles(text));
  // A lower bound of the size servers.json would take. Once it passes what the
  // store can load again, the import is sure to be refused: from then on new
  // profiles are only counted, and only to the end of their batch.
  size_t sizeAtLeast = 2;
  {
    std::vector<KeyDigest> keys(servers.size());
    std::vector<size_t> sizes(servers.size());
    (void)pool.ForEachChunk(servers.size(), kMinLinksPerThread, [&](size_t first, size_t last) {
      for (size_t i = first; i < last; ++i) {
        keys[i] = keyDigest(servers[i]);
        sizes[i] = config::StoredServerSizeAtLeast(servers[i]);
      }
      return Ok();
    });
    for (size_t i = 0; i < servers.size(); ++i) {
      known.insert(keys[i]);
      sizeAtLeast += sizes[i];
    }
  }
  bool overCap = sizeAtLeast > config::kMaxFileBytes;
  // The lines of the new profiles, in order, parsed again (on several
  // threads) only when the list is to be saved.
  std::vector<std::string_view> newLines;

  bool sawLink = false;
  const auto addMessage = [&](std::string message) {
    if (result.messages.size() < kMaxLineMessages) result.messages.push_back(std::move(message));
  };
  // Equal lines of a batch are parsed once; a line equal to one of an earlier
  // batch is parsed again, to the same end, as remembering every line would
  // cost more than that.
  std::vector<BatchLine> batch;
  batch.reserve(kBatchLines);
  FirstInBatch firstInBatch;
  std::vector<size_t> toParse;
  const auto takeBatch = [&] {
    (void)pool.ForEachChunk(toParse.size(), kMinLinksPerThread, [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) parseLink(batch[toParse[i]], !overCap, known);
      return Ok();
    });
    for (size_t i = 0; i < batch.size(); ++i) {
      const BatchLine& line = batch[i];
      const BatchLine& first = batch[line.first];
      switch (line.kind) {
        case BatchLine::Kind::kLink:
          sawLink = true;
          if (line.first != i && first.parsed) {
            // The same text as a line before it: the same profile again.
            ++result.skipped;
          } else if (!first.parsed) {
            addMessage(fmt::format("строка {} ({}): {}", line.number, line.scheme, first.refusal));
          } else if (!known.insert(line.key).second) {
            ++result.skipped;
          } else {
            ++result.added;
            sizeAtLeast += line.sizeAtLeast;
            overCap = overCap || sizeAtLeast > config::kMaxFileBytes;
            if (!overCap) newLines.push_back(line.raw);
          }
          break;
        case BatchLine::Kind::kHapp:
          addMessage(
              fmt::format("строка {}: зашифрованная Happ-подписка доступна только приложению "
                          "с закрытым ключом Happ; вставьте исходный HTTPS URL",
                          line.number));
          break;
        case BatchLine::Kind::kOtherScheme:
          addMessage(
              fmt::format("строка {}: схема {} не поддерживается", line.number, line.scheme));
          break;
      }
    }
    batch.clear();
    firstInBatch.Clear();
    toParse.clear();
  };
  // Once the profiles read make the list sure to be too large, the import is
  // refused whatever follows: the rest of the text is not read, since reading
  // it would only count what the refusal leaves out anyway. `unread` tells
  // whether that rest may hold further profiles, so that the count given is
  // one the whole text bears out.
  bool unread = false;
  std::string_view rest = text;
  for (int lineNo = 1;; ++lineNo) {
    // A line without "://" says nothing: such lines are only counted, up to
    // the next line that holds one.
    const size_t link = rest.find("://");
    if (link == std::string_view::npos) break;
    size_t lf = rest.find('\n');
    if (lf < link) {
      const size_t before = rest.rfind('\n', link);
      lineNo += static_cast<int>(std::count(rest.begin(), rest.begin() + before + 1, '\n'));
      rest.remove_prefix(before + 1);
      lf = rest.find('\n');
    }
    std::string_view raw = rest.substr(0, lf);
    if (raw.starts_with(kBOM)) raw.remove_prefix(kBOM.size());
    BatchLine& line = batch.emplace_back();
    if (!classifyLine(lineNo, raw, line)) {
      batch.pop_back();
    } else {
      const size_t index = batch.size() - 1;
      if (line.kind == BatchLine::Kind::kLink) {
        line.first = firstInBatch.Find(batch, index);
        if (line.first == index) toParse.push_back(index);
      }
      if (batch.size() == kBatchLines) {
        takeBatch();
        if (overCap && result.added > 0) {
          unread = lf != std::string_view::npos &&
                   rest.substr(lf + 1).find("://") != std::string_view::npos;
          break;
        }
      }
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  takeBatch();

  if (!sawLink && result.messages.empty()) result.messages.push_back(std::string(kNoLinks));

  if (result.added > 0) {
    Status saved = Ok();
    // The store refuses to load a larger file, so such a list must never be
    // saved: it would read back as unreadable.
    const auto tooLarge = [&] {
      // With lines left unread the list would hold at least the profiles
      // counted, so more than one fewer.
      const size_t count = storedCount + static_cast<size_t>(result.added);
      return Fail(fmt::format(
          "список из {}{} серверов занял бы больше 8 МБ и не смог бы загрузиться; удалите "
          "ненужные серверы или импортируйте меньше ссылок",
          unread ? "более чем " : "", unread ? count - 1 : count));
    };
    // The new profiles are saved after the stored ones without joining the
    // two lists, which would move every stored profile.
    if (overCap) {
      saved = tooLarge();
    } else if (auto added = newProfiles(pool, newLines); !added) {
      saved = Fail(added.error());
    } else if (auto size = config::StoredServersSize(servers, *added); !size) {
      saved = Fail(size.error());
    } else if (*size > config::kMaxFileBytes) {
      saved = tooLarge();
    } else {
      saved = config::SaveServers(servers, *added);
    }
    if (!saved) {
      result.messages.push_back("не удалось сохранить серверы: " + saved.error().message());
      result.added = 0;
    }
  }
  return result;
}

}  // namespace velmora::xray

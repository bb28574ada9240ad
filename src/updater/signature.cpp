/*
 * Rebuilds the signed text of an update answer and checks its Ed25519 signature.
 * verifyUpdateSignature first rules out answers with a wrong protocol, key or signature length,
 * then has canonicalUpdateV2 write the text that the signature must match. writeString escapes
 * each string value, with utf8Length deciding which bytes form a character. A change to one output
 * byte here makes genuine signatures fail.
 */
#include "updater/signature.h"

#include "common/base64.h"
#include "common/crypto.h"
#include "common/text.h"

namespace velmora::updater {
namespace {

bool isContinuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xbf) {
  return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when
// its first byte does not begin one (an overlong form, a surrogate, a code point
// above U+10FFFF or a cut-off sequence).
size_t utf8Length(std::string_view s) {
  // The first byte is read without a length check, so `s` must not be empty.
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 could only start overlong forms, so two-byte sequences begin at 0xc2.
  if (c >= 0xc2 && c <= 0xdf) return s.size() >= 2 && isContinuation(at(1)) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    // The second byte carries the limits: after 0xe0 a value below 0xa0 would be overlong, and
    // after 0xed a value above 0x9f would be a surrogate.
    const unsigned char low = c == 0xe0 ? 0xa0 : 0x80;
    const unsigned char high = c == 0xed ? 0x9f : 0xbf;
    return s.size() >= 3 && isContinuation(at(1), low, high) && isContinuation(at(2)) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    // After 0xf0 a second byte below 0x90 would be overlong; after 0xf4 one above 0x8f would pass
    // U+10FFFF.
    const unsigned char low = c == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xf4 ? 0x8f : 0xbf;
    return s.size() >= 4 && isContinuation(at(1), low, high) && isContinuation(at(2)) &&
                   isContinuation(at(3))
               ? 4
               : 0;
  }
  return 0;
}

void writeString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += text::kLowerHexDigits[c >> 4];
            out += text::kLowerHexDigits[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const size_t n = utf8Length(s);
    if (n == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = s.substr(0, n);
    if (sequence == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (sequence == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    s.remove_prefix(n);
  }
  out += '"';
}

}  // namespace

std::string canonicalUpdateV2(const serverResp& resp) {
  std::string out = "{";
  const auto member = [&](std::string_view key) {
    // `out` holds just "{" before the first member, which therefore gets no comma.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
  };
  member("channel");
  writeString(out, resp.channel);
  member("issued_at");
  writeString(out, resp.issued_at);
  member("latest");
  writeString(out, resp.latest);
  member("mandatory");
  out += resp.mandatory ? "true" : "false";
  member("notes");
  writeString(out, resp.notes);
  member("protocol");
  // Fixed text, not resp.protocol; verifyUpdateSignature must refuse other protocols itself, since
  // the signature would not reveal them.
  out += "2";
  member("sha256");
  writeString(out, text::ToLower(resp.sha256));
  member("signing_key_id");
  writeString(out, resp.signing_key_id);
  member("url");
  writeString(out, resp.url);
  out += '}';
  return out;
}

bool verifyUpdateSignature(const serverResp& resp, const KeyLookup& lookup) {
  if (resp.protocol != kUpdateProtocol || resp.signing_key_id.empty() || resp.signature.empty()) {
    return false;
  }
  // Calling an empty std::function throws, so it is turned into a plain refusal.
  if (!lookup) return false;
  const std::optional<std::string> key = lookup(resp.signing_key_id);
  if (!key || key->size() != 32) return false;
  auto signature = base64::Decode(resp.signature);
  if (!signature || signature->size() != 64) return false;
  return crypto::Ed25519Verify(*key, canonicalUpdateV2(resp), *signature).has_value();
}

}  // namespace velmora::updater

#pragma once

// The update answer and its signature. The update server signs a canonical text
// of the answer with Ed25519; the text is rebuilt here from the received values
// byte for byte, so any change to a signed value breaks the signature.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velmora::updater {

// The update server's answer, exactly these ten keys.
struct serverResp {
  int64_t protocol = 0;
  std::string channel;
  std::string latest;
  std::string url;
  std::string notes;
  bool mandatory = false;
  std::string sha256;
  std::string issued_at;
  std::string signing_key_id;
  std::string signature;
};
VELMORA_JSON(serverResp, F("protocol", &serverResp::protocol), F("channel", &serverResp::channel),
             F("latest", &serverResp::latest), F("url", &serverResp::url),
             F("notes", &serverResp::notes), F("mandatory", &serverResp::mandatory),
             F("sha256", &serverResp::sha256), F("issued_at", &serverResp::issued_at),
             F("signing_key_id", &serverResp::signing_key_id),
             F("signature", &serverResp::signature))

// The only signing protocol accepted.
inline constexpr int64_t kUpdateProtocol = 2;

// Finds the 32-byte public key of a key id (nothing when the id is unknown).
using KeyLookup = std::function<std::optional<std::string>(std::string_view keyId)>;

// The signed text: a compact JSON object of nine members in fixed order
// (channel, issued_at, latest, mandatory, notes, protocol 2, sha256 in lower
// case, signing_key_id, url), values exactly as received.
std::string canonicalUpdateV2(const serverResp& resp);

// Whether `resp` carries a valid protocol-2 signature by a key that `lookup`
// knows: plain Ed25519 over canonicalUpdateV2.
bool verifyUpdateSignature(const serverResp& resp, const KeyLookup& lookup);

}  // namespace velmora::updater

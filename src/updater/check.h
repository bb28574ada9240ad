#pragma once

// The update check: asks the update server whether a newer stable version
// exists and believes only an answer that is signed by a key of the signing-key
// table, recent and well-formed. Every failure simply means "no update".

#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "updater/signature.h"

namespace velmora::updater {

// The result of a check.
struct UpdateInfo {
  bool available = false;
  std::string latest;
  std::string current;
  std::string url;
  std::string notes;
  bool mandatory = false;
  std::string sha256;  // lower case
  // Why the check could not tell whether an update exists (no server, no
  // answer, an answer that was not believed); empty when it could.
  std::string error;
};
VELMORA_JSON(UpdateInfo, F("available", &UpdateInfo::available), F("latest", &UpdateInfo::latest),
             F("current", &UpdateInfo::current), F("url", &UpdateInfo::url),
             F("notes", &UpdateInfo::notes), F("mandatory", &UpdateInfo::mandatory),
             F("sha256", &UpdateInfo::sha256), Opt("error", &UpdateInfo::error))

// The largest answer read.
inline constexpr size_t kMaxUpdateAnswer = 65536;

// Stores the update server base, normalised (normalizeHTTPSBase); an address
// that is refused leaves no base, and then no update is ever found. Called once
// at start-up, before any check.
void SetUpdateServer(std::string_view base);

// Asks the update server about `currentVersion` and answers what it offers.
// Without an update, `latest` is the current version (or the offered older or
// equal one). A check that could not be made, or whose answer was refused,
// offers no update and says why in `error`. Runs on the caller's thread, takes
// at most the 8-second request limit plus the local checks, never fails and
// logs nothing. A stop request ends the request early (no update).
UpdateInfo Check(std::string_view currentVersion, std::stop_token stop = {});

// <base>/version?channel=stable&current=<current>.
std::string buildVersionURL(std::string_view base, std::string_view current);

// Test-only: checks find keys through `lookup` instead of the built-in table;
// an empty function goes back to the table.
void SetKeyLookupForTest(KeyLookup lookup);
// Test-only: the request limit of a check (zero: the normal 8 seconds).
void SetCheckTimeoutForTest(clock::Duration limit);

}  // namespace velmora::updater

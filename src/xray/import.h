#pragma once

// Bulk import: share links pasted one per line, the same links as one Base64
// block, or the address of one subscription, added to the stored profile list.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::xray {

struct ImportResult {
  // Profiles appended to the list (0 when the list could not be saved).
  int added = 0;
  // Parsed profiles that were already in the list or earlier in the text, of
  // the lines read (a refusal of a list too large may leave the rest of a long
  // text unread).
  int skipped = 0;
  // Russian texts in the order they arose: refused lines (at most 20 of those),
  // download and save failures.
  std::vector<std::string> messages;
};

// Never fails as a whole: every problem is a message. New profiles go to the end
// of the list, so existing indexes keep their meaning; the list is written once,
// and only when something was added and the grown list can be read back. Once
// the lines read make the grown list sure to be too large, the import is
// refused without reading the rest of a long text, and the refusal then counts
// the profiles as more than the number read less one. Holds
// the profile-list lock (config::LockServerList) from reading the list to saving
// it, never across a subscription download; the caller must not hold it. A
// text without "://" (once read as Base64 where it decodes to links) holds no
// link, and is answered so without reading the list.
ImportResult ImportBulk(std::string_view text);

}  // namespace velmora::xray

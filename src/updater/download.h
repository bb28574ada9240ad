#pragma once

// The installer download: fetches the installer an accepted update answer names
// into a new file of the updates folder and keeps it only when it is complete,
// within the size limit and matches the expected SHA-256.
//
// The updates folder is the data folder's "cache" subfolder, which only SYSTEM
// and Administrators may write: the installer is later started elevated, and a
// folder that unelevated programs can write (such as the user's temporary
// folder) would let them plant libraries for it to load.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/files.h"

namespace velmora::updater {

// The largest installer accepted, announced or received (512 MiB).
inline constexpr uint64_t kMaxInstallerSize = 536870912;

// Told the bytes written so far and the announced total (-1 when the server
// announced none). Called on the downloading thread at most about four times a
// second, and once more with (total, total) when the file is complete.
using DownloadProgress = std::function<void(int64_t written, int64_t total)>;

// The folder installers are downloaded into and started from.
std::string UpdateInstallerDir();

// "Velmora-Update-" followed by 32 lower-case hexadecimal digits and ".exe",
// exactly (case matters).
bool validUpdateInstallerName(std::string_view name);

// Downloads `url` (https only) and checks it against `sha256` (64 lower-case
// hexadecimal characters). Answers the full path of the verified installer, or
// an error with the text the user is shown; a failed download leaves no file.
// Installers of earlier runs older than 24 hours are removed on the way. A stop
// request cancels the download.
Result<std::string> Download(std::string_view url, std::string_view sha256,
                             const DownloadProgress& progress = {}, std::stop_token stop = {});

struct NewInstaller {
  platform::WritableFile file;
  std::string path;
};

// A new installer file in `folder` under a random valid name, created only when
// no file of that name exists and opened for writing (at most 16 names tried).
Result<NewInstaller> createUpdateInstaller(const std::string& folder);

// Removes from `folder` every installer file (by name; folders excepted) last
// modified before `cutoffUnixSeconds`. Entries that cannot be read or removed,
// and a folder that cannot be listed, are skipped.
void cleanupOldUpdateInstallers(const std::string& folder, int64_t cutoffUnixSeconds);

// Test-only: the size limit of downloads (0: the normal 512 MiB).
void SetDownloadSizeLimitForTest(uint64_t limit);

}  // namespace velmora::updater

#pragma once

// The settings store: where the system keeps its state, and the one way any
// component reads or writes a JSON file of the data folder. A save writes a
// temporary file and moves it over the old one; each single load and query and
// each such move run under one process-wide read-write lock (loads beside each
// other, a move alone, neither side kept out for long by the other), so a load
// sees the whole old file or the whole new one and no file of ours is open
// while a save replaces it. A read-modify-write sequence is the caller's to
// serialise (across processes with LockDataFile).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "platform/files.h"

namespace velmora::config {

// The largest file the store reads (8 MiB). Writers that can produce more must
// refuse to, or the file would read back as unreadable.
inline constexpr uint64_t kMaxFileBytes = 8388608;

// The per-machine data folder (%ProgramData%\Velmora), worked out on every call.
std::string BaseDir();
// `name` inside the data folder (cleaned).
std::string Path(std::string_view name);
// The folder of the carried programs and data files.
std::string BinDir();
std::string BinPath(std::string_view name);
// Creates the data folder with logs, cache and bin, and protects the data folder.
Status EnsureDirs();
// Whether the named file of the data folder can be queried (a folder counts).
// Asked under the store's lock without opening the file.
bool Exists(std::string_view name);

// Raw bytes of the named file under the store's rules (missing or empty: "" and
// no error; over kMaxFileBytes: "configuration file is too large").
Result<std::string> LoadBytes(std::string_view name);
// The same in one look that also tells a missing file (nullopt) from an empty
// one; a file that is there but cannot be read is the error.
Result<std::optional<std::string>> LoadBytesIfPresent(std::string_view name);
// Writes `bytes` as the named file through a flushed temporary file. Success
// once the new content is in place; on failure the file keeps its old content.
Status SaveBytes(std::string_view name, std::string_view bytes);

// How many times this process has written the named file through SaveBytes (a
// failed write counts too).
uint64_t WriteCount(std::string_view name);

// What tells one version of a file from another: this process's write count
// and the file's size, modification time and identity as a query by name
// answers them. Every save gives its file a modification time of its own, so
// a save by another process shows even when the file keeps its size.
struct FileVersion {
  uint64_t writes = 0;
  bool exists = false;
  uint64_t size = 0;
  int64_t modified = 0;
  uint64_t identity = 0;
  bool operator==(const FileVersion&) const = default;
};
// The named file's version, asked under the store's lock without opening it.
// A reader that keeps what it decoded from a file compares versions to learn
// whether the file may have changed since.
FileVersion Version(std::string_view name);

// Holds the named lock file of the data folder (made, with the folder, when
// missing) against every other process, for a read-modify-write that two
// instances on one data folder must not interleave; waits until it is held.
// The threads of this process serialise among themselves first.
Result<platform::FileLock> LockDataFile(std::string_view name);
// Decodes the named file into `target`; a missing or empty file leaves it as it was.
template <class T>
Status LoadJSON(std::string_view name, T& target) {
  auto bytes = LoadBytes(name);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->empty()) return {};
  return json::Decode(*bytes, target);
}

// LoadJSON that also tells whether the file was there: false (target
// unchanged) when it is missing. A file that is there but cannot be read or
// decoded is the error.
template <class T>
Result<bool> LoadJSONIfPresent(std::string_view name, T& target) {
  auto bytes = LoadBytesIfPresent(name);
  if (!bytes) return std::unexpected(bytes.error());
  if (!bytes->has_value()) return false;
  if ((*bytes)->empty()) return true;
  if (auto decoded = json::Decode(**bytes, target); !decoded) {
    return std::unexpected(decoded.error());
  }
  return true;
}

// Writes `value` as two-space indented JSON, replacing any earlier file. An
// encoding failure returns before any folder or file is touched.
template <class T>
Status SaveJSON(std::string_view name, const T& value) {
  auto bytes = json::EncodeIndent(value);
  if (!bytes) return std::unexpected(bytes.error());
  return SaveBytes(name, *bytes);
}

}  // namespace velmora::config

#pragma once

// The settings store: where the system keeps its state, and the one way any
// component reads or writes a JSON file of the data folder. A save writes a
// temporary file and moves it over the old one; each single load and each such
// move run under one process-wide read-write lock (loads beside each other, a
// move alone), so a load sees the whole old file or the whole new one. A
// read-modify-write sequence is the caller's to serialise.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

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
bool Exists(std::string_view name);

// Raw bytes of the named file under the store's rules (missing or empty: "" and
// no error; over kMaxFileBytes: "configuration file is too large").
Result<std::string> LoadBytes(std::string_view name);
// Writes `bytes` as the named file through a flushed temporary file.
Status SaveBytes(std::string_view name, std::string_view bytes);

// How many times this process has written the named file through SaveBytes (a
// failed write counts too). A reader that keeps what it decoded from a file
// compares counts to learn whether the file may have changed since.
uint64_t WriteCount(std::string_view name);
// Decodes the named file into `target`; a missing or empty file leaves it as it was.
template <class T>
Status LoadJSON(std::string_view name, T& target) {
  auto bytes = LoadBytes(name);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->empty()) return {};
  return json::Decode(*bytes, target);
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

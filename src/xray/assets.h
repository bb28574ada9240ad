#pragma once

// The carried runtime files: the programs and data files that the executable
// holds inside itself and writes into the bin folder, where the core instances
// and the forwarder run them from. At every start-up ExtractAssets makes each
// file in the bin folder an exact copy of its carried bytes, rewriting a file
// that is missing or differs and leaving one that matches alone.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::xray {

// One carried file.
struct EmbeddedAsset {
  std::string_view name;     // the file name in the bin folder
  uint64_t minimumSize = 0;  // shorter carried bytes are an empty or cut copy
  int mode = 0644;           // file mode of the written file
  std::string_view bytes;    // the carried content
};

// The carried files in the order they are written.
std::span<const EmbeddedAsset> EmbeddedAssets();

// True when every carried file now matches its copy in the bin folder.
bool ExtractAssets();

// ExtractAssets over `assets` into the folder `dir`: the folder is created with
// its parents, then every row is handled, without stopping at a failure.
bool extractAssetsInto(std::span<const EmbeddedAsset> assets, const std::string& dir);

// True only when `path` is a regular file holding exactly `bytes`.
bool embeddedAssetMatches(const std::string& path, std::string_view bytes);

// Writes `bytes` to `path` through a verified temporary file in the same folder
// that replaces the target in one step; on failure the target keeps its old
// content and no temporary file is left.
Status writeEmbeddedAssetAtomic(const std::string& path, std::string_view bytes, int mode);

// Moves `from` over `to`, replacing it and writing through to the disk.
Status replaceEmbeddedAsset(const std::string& from, const std::string& to);

// The folder the files are written into: the bin folder.
std::string extractTargetDir();

}  // namespace velmora::xray

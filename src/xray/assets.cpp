#include "xray/assets.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"
#include "config/store.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace velmora::xray {
namespace {

void removeQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Creates a new temporary file beside the target; the random part keeps two
// writers (or a leftover of a crash) from meeting on one name.
Result<platform::WritableFile> createTemporary(const std::string& dir) {
  Error last("cannot create a temporary embedded asset");
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto random = crypto::RandomBytes(8);
    if (!random) return Fail(random.error());
    const std::string path =
        platform::JoinPath({dir, ".velmora-asset-" + crypto::HexEncode(*random) + ".tmp"});
    auto file = platform::WritableFile::CreateExclusive(path);
    if (file) return file;
    if (!file.error().Is(std::errc::file_exists)) return Fail(file.error());
    last = file.error();
  }
  return Fail(last);
}

}  // namespace

std::string extractTargetDir() {
  return config::BinDir();
}

bool ExtractAssets() {
  return extractAssetsInto(EmbeddedAssets(), extractTargetDir());
}

bool extractAssetsInto(std::span<const EmbeddedAsset> assets, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return false;

  bool all = true;
  for (const EmbeddedAsset& asset : assets) {
    // A short carried copy would replace a good file with a broken one.
    if (asset.bytes.size() < asset.minimumSize) {
      all = false;
      continue;
    }
    const std::string path = platform::JoinPath({dir, asset.name});
    if (embeddedAssetMatches(path, asset.bytes)) continue;
    if (!writeEmbeddedAssetAtomic(path, asset.bytes, asset.mode)) {
      all = false;
      continue;
    }
    if (!embeddedAssetMatches(path, asset.bytes)) all = false;
  }
  return all;
}

bool embeddedAssetMatches(const std::string& path, std::string_view bytes) {
  auto file = platform::ReadableFile::Open(path);
  if (!file) return false;
  auto info = file->Stat();
  if (!info || !info->regular || info->size != bytes.size()) return false;
  // One byte more than expected tells a file that grew after the size check.
  auto content = file->ReadUpTo(static_cast<uint64_t>(bytes.size()) + 1);
  if (!content || content->size() != bytes.size()) return false;
  return crypto::Sha256(*content) == crypto::Sha256(bytes);
}

Status writeEmbeddedAssetAtomic(const std::string& path, std::string_view bytes, int mode) {
  auto file = createTemporary(platform::DirName(path));
  if (!file) return Fail(file.error());
  const std::string temporary = file->path();

  auto failWith = [&](Error error) -> Status {
    (void)file->Close();
    removeQuietly(temporary);
    return Fail(std::move(error));
  };
  std::error_code ec;
  std::filesystem::permissions(temporary, std::filesystem::perms(mode), ec);
  if (ec) return failWith(Error(fmt::format("chmod {}: {}", temporary, ec.message()), ec));
  if (auto written = file->Write(bytes); !written) return failWith(written.error());
  if (auto synced = file->Sync(); !synced) return failWith(synced.error());
  if (auto closed = file->Close(); !closed) {
    removeQuietly(temporary);
    return Fail(closed.error());
  }

  if (!embeddedAssetMatches(temporary, bytes)) {
    removeQuietly(temporary);
    return Fail("temporary embedded asset verification failed");
  }
  if (auto replaced = replaceEmbeddedAsset(temporary, path); !replaced) {
    removeQuietly(temporary);
    return Fail(replaced.error());
  }
  return Ok();
}

Status replaceEmbeddedAsset(const std::string& from, const std::string& to) {
  return platform::ReplaceFile(from, to);
}

}  // namespace velmora::xray

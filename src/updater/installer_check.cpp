/*
 * Refuses an installer unless its path text, its actual folder and its contents all pass, with a
 * message for the first check that fails. validateUpdateInstallerPath works on text alone and
 * gives the cleaned path that the opening functions expect. verifyInstallerPath opens that path
 * through openInstallerInFolder and then checks size, leading bytes and digest on the same open
 * file, so the name is not looked up again between the checks.
 */
#include "updater/installer_check.h"

#include <system_error>

#include "common/crypto.h"
#include "common/text.h"
#include "platform/paths.h"
#include "updater/download.h"
#include "updater/version.h"

namespace velmora::updater {
namespace {

// Bounds the memory used for hashing: a 512 MiB file takes at least 8192 reads of this size.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

Result<std::string> validateUpdateInstallerPath(std::string_view path, std::string_view folder) {
  // Absolute exactly when making it absolute does not bring in the working
  // folder (or, on Windows, the current drive).
  if (path.empty() || text::TrimSpace(path).size() != path.size() ||
      path.find('\0') != std::string_view::npos ||
      platform::AbsPath(path) != platform::CleanPath(path)) {
    return Fail("некорректный путь установщика обновления");
  }
  if (folder.empty() || folder.find('\0') != std::string_view::npos) {
    return Fail("некорректный временный каталог");
  }
  const std::string cleaned = platform::AbsPath(path);
  // Cleaning turns "dir//a.exe" into "dir/a.exe". The test above lets such a path through, as both
  // of its sides are cleaned; here the difference from the input refuses it instead of repairing
  // it.
  if (!text::EqualFold(path, cleaned)) {
    return Fail("путь установщика обновления должен быть каноническим");
  }
  const std::string allowed = platform::AbsPath(folder);
  // Compares the immediate parent, so a file in "folder/sub" fails even though it lies below
  // `folder`.
  if (!text::EqualFold(platform::DirName(cleaned), allowed) ||
      !validUpdateInstallerName(platform::BaseName(cleaned))) {
    return Fail("установщик находится вне разрешённого каталога обновлений");
  }
  // Keeps the caller's letter case, which may differ from that of `folder`.
  return cleaned;
}

// Hashes from the current position, so a caller that wants the whole file has to rewind first. An
// empty chunk means the end of the file.
Result<std::string> hashReaderSHA256(platform::HeldFile& file) {
  crypto::Sha256Stream hash;
  for (;;) {
    Result<std::string> chunk = file.Read(kReadChunk);
    if (!chunk) return Fail(std::move(chunk.error()));
    if (chunk->empty()) break;
    hash.Update(*chunk);
  }
  std::string digest = hash.FinishHex();
  // An empty digest is a hashing failure and must not reach a comparison as if it were a result.
  if (digest.empty()) return Fail("SHA-256 unavailable");
  return digest;
}

Status verifyOpenInstaller(platform::HeldFile* file, std::string_view sha256) {
  if (file == nullptr || !file->valid() || !validSHA256(sha256)) {
    return Fail("некорректные параметры проверки обновления");
  }
  Result<platform::FileInfo> info = file->Stat();
  if (!info) return Fail("не удалось прочитать установщик", std::move(info.error()));
  if (!info->regular || info->size < 2 || info->size > kMaxInstallerSize) {
    return Fail("установщик обновления имеет недопустимый размер или тип");
  }
  // The caller may already have read from this file.
  if (auto rewound = file->Rewind(); !rewound) {
    return Fail("не удалось прочитать установщик", std::move(rewound.error()));
  }
  std::string magic;
  // A read may give fewer bytes than asked: after a lone "M" the next round asks for one more. A
  // file that ends early leaves `magic` short, and the comparison below refuses it.
  while (magic.size() < 2) {
    Result<std::string> more = file->Read(2 - magic.size());
    if (!more) return Fail("не удалось прочитать установщик", std::move(more.error()));
    if (more->empty()) break;
    magic += *more;
  }
  if (magic != "MZ") return Fail("обновление не является Windows PE-файлом");
  // Without this the digest would miss the two bytes just read.
  if (auto rewound = file->Rewind(); !rewound) {
    return Fail("не удалось прочитать установщик", std::move(rewound.error()));
  }
  Result<std::string> digest = hashReaderSHA256(*file);
  if (!digest) return Fail("не удалось проверить установщик", std::move(digest.error()));
  if (!text::EqualFold(*digest, sha256)) {
    return Fail("контрольная сумма установщика изменилась после скачивания");
  }
  return Ok();
}

Result<platform::HeldFile> openInstallerInFolder(const std::string& path, std::string_view folder,
                                                 platform::HeldFile::Sharing sharing,
                                                 std::string_view openFailure) {
  platform::FileIdentity holder;
  // Fills `holder` with the identity of the folder the file was really opened in.
  Result<platform::HeldFile> file = platform::HeldFile::OpenInFolder(
      platform::DirName(path), platform::BaseName(path), sharing, holder);
  if (!file) {
    if (file.error().Is(std::errc::too_many_symbolic_link_levels)) {
      return Fail("установщик обновления не является обычным файлом");
    }
    return Fail(std::string(openFailure), std::move(file.error()));
  }
  // A folder whose identity cannot be read is refused like a wrong one; the opened file is then
  // closed on return.
  Result<platform::FileIdentity> allowed = platform::FileIdentityOf(platform::AbsPath(folder));
  if (!allowed || *allowed != holder) {
    return Fail("установщик находится вне разрешённого каталога обновлений");
  }
  return file;
}

Status verifyInstallerPath(const std::string& path, std::string_view folder,
                           std::string_view sha256) {
  Result<platform::HeldFile> file = openInstallerInFolder(
      path, folder, platform::HeldFile::Sharing::kAll, "установщик не найден");
  if (!file) return Fail(std::move(file.error()));
  Result<platform::FileInfo> info = file->Stat();
  // An empty file gets this message; a file of one byte passes here and is refused for its size by
  // verifyOpenInstaller.
  if (!info || !info->regular || info->size == 0) {
    return Fail("установщик обновления не является обычным файлом");
  }
  return verifyOpenInstaller(&*file, sha256);
}

}  // namespace velmora::updater

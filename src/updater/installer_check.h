#pragma once

// Checks of a downloaded installer before it is handed over and started: where
// it lies, what kind of file it is and whether its bytes are still the ones
// the update answer vouched for.

#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/process_identity.h"

namespace velmora::updater {

// Accepts `path` only when it is absolute, canonical (no "." or ".." parts, no
// doubled separators) and names a valid installer file directly in `folder`,
// letter case aside. Answers the cleaned path.
Result<std::string> validateUpdateInstallerPath(std::string_view path, std::string_view folder);

// The SHA-256 of what is left to read in `file`, as lower-case hexadecimal.
Result<std::string> hashReaderSHA256(platform::HeldFile& file);

// Checks an open installer: a regular file of 2 bytes to 512 MiB that starts
// with "MZ" and whose SHA-256 equals `sha256` (letter case aside).
Status verifyOpenInstaller(platform::HeldFile* file, std::string_view sha256);

// Opens the installer at `path`, a cleaned path directly in `folder`, for
// `sharing`, only as the very file of that folder: never through a symbolic
// link or other reparse point ("установщик обновления не является обычным
// файлом"), and only when the folder that holds the opened file is `folder`
// itself by file identity ("установщик находится вне разрешённого каталога
// обновлений"). The path check compares text ignoring case, which on a
// case-sensitive volume also passes another folder spelled alike. Any other
// failure to open is reported as "<openFailure>: <cause>".
Result<platform::HeldFile> openInstallerInFolder(const std::string& path, std::string_view folder,
                                                 platform::HeldFile::Sharing sharing,
                                                 std::string_view openFailure);

// Opens `path` in `folder` as openInstallerInFolder does (others may go on
// using the file) and checks it as verifyOpenInstaller does; the file is
// closed again on every way out.
Status verifyInstallerPath(const std::string& path, std::string_view folder,
                           std::string_view sha256);

}  // namespace velmora::updater

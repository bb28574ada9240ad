#pragma once

// Known folders, the Windows directory and the running executable.

#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::platform {

enum class KnownFolder { ProgramData, ProgramFiles, LocalAppData };

// The path of a known folder for the current user's token (no flags).
Result<std::string> GetKnownFolder(KnownFolder folder);
// The Windows directory (C:\Windows).
Result<std::string> WindowsDirectory();
// The System32 folder inside the Windows directory.
Result<std::string> System32Directory();
// The current user's temporary folder.
Result<std::string> TempDirectory();
// The volume name that begins `path` ("C:" for C:\Windows), or "" when it has none.
std::string VolumeName(std::string_view path);
// The volume to use when nothing better is known ("C:").
std::string DefaultVolume();
// The running executable's full path.
Result<std::string> ExecutablePath();

}  // namespace velmora::platform

#pragma once

// The hand-off to a downloaded installer. The installer replaces the program's
// own files, so it must not run while the system does: RunInstaller checks the
// installer and starts a second copy of the same executable in the update
// helper mode, bound to the running process by its id and creation time. That
// copy confirms its parent is that very process of the very same executable
// file, waits for it to end, checks the installer again while holding it open
// against every writer, and only then starts it elevated.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora::updater {

// Argument 1 of the update helper mode (exact, case matters).
inline constexpr std::string_view kUpdateHelperFlag = "--velmora-update-helper";
// The only executable name the hand-off runs from (compared ignoring case).
inline constexpr std::string_view kExecutableName = "Velmora.exe";
// How long the second copy waits for its parent to end.
inline constexpr std::chrono::milliseconds kParentWaitLimit{90000};

// Positions 2 to 5 of the update helper mode's command line.
struct UpdateHelperArgs {
  uint32_t parentPid = 0;
  // The parent's creation time as a FILETIME value.
  uint64_t parentCreationTime = 0;
  std::string installerPath;
  std::string sha256;  // lower case
};

// Positions 1 to 5: the flag, the process id and creation time in decimal, the
// installer path and the digest in lower case.
std::vector<std::string> encodeUpdateHelperArgs(uint32_t pid, uint64_t creationTime,
                                                std::string_view installerPath,
                                                std::string_view sha256);

// Reads a whole argument list (the executable's path first). Nothing when it
// does not ask for the update helper mode; otherwise the arguments, or why
// they are refused. The installer must lie directly in `installerFolder`.
std::optional<Result<UpdateHelperArgs>> parseUpdateHelperArgs(const std::vector<std::string>& args,
                                                              std::string_view installerFolder);

// Both image paths, made absolute and cleaned, must name "Velmora.exe" and be
// equal, letter case aside.
Status validateHelperImagePaths(std::string_view ownPath, std::string_view parentPath);

// Checks the installer at `installerPath` against `sha256` and starts the
// second copy in the update helper mode; answers once it has started (nothing
// is kept of it and nothing waits for it), or with the reason it was not.
Status RunInstaller(std::string_view installerPath, std::string_view sha256);

// The process entry's first question: false when `args` does not ask for the
// update helper mode (nothing happens); otherwise the mode runs, or the
// arguments are refused, and the answer is true: the caller ends the process.
// Errors are dropped; the mode logs and shows nothing.
bool RunHelperFromArgs(const std::vector<std::string>& args);

// The second copy's work, from confirming its parent to starting the installer
// elevated. The first failure ends it.
Status runUpdateHelper(const UpdateHelperArgs& args);

// Test-only: how long the second copy waits for its parent (zero: the normal
// 90 seconds).
void SetParentWaitLimitForTest(std::chrono::milliseconds limit);

}  // namespace velmora::updater

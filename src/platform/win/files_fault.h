#pragma once

// Tests only: a hook in front of the Windows calls that replace a file, for the
// failures a test cannot make the system give (ReplaceFileW's half-way
// failures 1176 and 1177, a write-through that fails once the file has moved,
// a restoring move that fails too).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::win {

// Asked before each call of a replace (platform::ReplaceFile, MoveFileOver)
// with the call's name and its arguments as UTF-8: "MoveFileExW" (from, to and
// its flags in decimal), "SetFileInformationByHandle" (the POSIX rename: from,
// to, "") and "ReplaceFileW" (replaced, replacement, backup). nullopt lets the
// call run; an error code stands for the call's result instead (0: it
// succeeded), the call itself not running: the hook does first what the call
// would have done. Called on the saving thread; an empty function ends the
// hook.
using FileCallHook = std::function<std::optional<uint32_t>(
    std::string_view call, const std::string& first, const std::string& second,
    const std::string& third)>;
void SetFileCallHookForTest(FileCallHook hook);

}  // namespace velmora::platform::win

#pragma once

// Tests only: a redirect of the known folders into a test's own folder, so that
// the tests of the portable components never touch the real ProgramData or
// Program Files (platform/test_root.h sets it).

#include <string>

namespace velmora::platform::win {

// While `root` is not empty, GetKnownFolder and TempDirectory answer folders
// inside it (ProgramData, Program Files, Users\<user>\AppData\Local and its
// Temp, made here); an empty text ends the redirect.
void SetFolderRootForTest(std::string root);
// The path that ExecutablePath answers; an empty text goes back to the real one.
void SetExecutablePathForTest(std::string path);

}  // namespace velmora::platform::win

#pragma once

// The simulated Windows: every facility of the sim backend keeps its state under
// one sim root folder. Functions ending in ForTest are for tests only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/sim/errno_error.h"  // IWYU pragma: export

namespace velmora::platform::sim {

// The sim root: VELMORA_SIM_ROOT, else ~/.velmora-sim, unless a test set one.
// Its layout (ProgramData, Program Files, Windows/System32,
// Users/<name>/AppData/Local/Temp) is created on first use. In a test binary
// that refused the default root (RefuseDefaultRootForTest), a look at it ends
// the process instead.
std::string Root();
// The simulated user's name (the login name unless a test set one).
std::string CurrentUser();

// An empty text removes the override (back to the environment or login name).
void SetRootForTest(std::string path);
// The root a test set, "" when none; unlike Root(), it lays out nothing.
std::string RootOverrideForTest();
// For test binaries, at their start: from then on, Root() with neither a test
// root nor VELMORA_SIM_ROOT set names the default root (~/.velmora-sim, the
// user's own) on standard error and aborts, rather than lay it out: every test
// runs on a root of its own (platform/test_root.h).
void RefuseDefaultRootForTest();
void SetUserForTest(std::string name);
// The path that ExecutablePath answers (a path inside the sim root); an empty
// text goes back to the real executable.
void SetExecutablePathForTest(std::string path);

// The security descriptor that SetFolderDaclAndOwner last applied to `path`, as
// SDDL with its owner ("O:BAD:P(...)"); an error when none was applied.
Result<std::string> AppliedFolderSddlForTest(const std::string& path);

// Fault injection: the named operation (the platform function's name, such as
// "ReplaceFile" or "ProtectForCurrentUser") fails with `error`, or first waits
// for `delay`, until the faults are cleared.
void InjectFaultForTest(std::string_view operation, Error error);
void InjectDelayForTest(std::string_view operation, std::chrono::milliseconds delay);
// Runs `hook` on the calling thread each time the operation is reached, before
// its delay and failure (a test holds the operation on a latch this way).
void InjectHookForTest(std::string_view operation, std::function<void()> hook);
void ClearFaultsForTest();

// Used by the backend: the injected failure of `operation`, after its delay.
Status CheckFault(std::string_view operation);
// Used by the backend: the delay injected for `operation` (zero when none),
// without waiting for it; for operations that must not wait past a deadline.
std::chrono::milliseconds FaultDelay(std::string_view operation);

// Used by the backend: changes whenever a test points the simulation at another
// root or user, so that state cached per root or user is read again.
uint64_t StateGeneration();

// Used by the backend: the folder of the simulation's own state files,
// <root>/sim-state, created owner-only when missing.
Result<std::string> StateDir();
// Used by the backend: a state file's whole content, "" when it does not exist.
Result<std::string> ReadStateFile(const std::string& path);
// Used by the backend: replaces a state file whole (temporary file, flush,
// rename), owner-only. State files are never subject to injected faults.
Status WriteStateFile(const std::string& path, std::string_view data);

}  // namespace velmora::platform::sim

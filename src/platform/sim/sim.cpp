#include "platform/sim/sim.h"

#include "platform/sim/standins.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/text.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace velmora::platform::sim {
namespace {

struct Fault {
  std::optional<Error> error;
  std::chrono::milliseconds delay{0};
  std::function<void()> hook;
};

// Read-write: the many lookups (root, user, faults) run beside each other; only
// the test setters and the first lay-out of a root take it alone.
std::shared_mutex g_simStateMu;
// Guarded by g_simStateMu: the test overrides (empty when unset).
std::string g_rootOverride;
std::string g_userOverride;
std::string g_exeOverride;
// Guarded by g_simStateMu: bumped whenever the root or user override changes.
uint64_t g_generation = 1;
// Guarded by g_simStateMu: the injected faults by operation name.
std::map<std::string, Fault, std::less<>> g_faults;
// Guarded by g_simStateMu: "<root>\n<user>" pairs whose layout has been created.
std::set<std::string> g_laidOut;
// Set once by a test binary's start (RefuseDefaultRootForTest).
std::atomic<bool> g_refuseDefaultRoot = false;

struct Account {
  std::string name;
  std::string home;
};

// The effective user's login name and home folder (empty when unknown), looked
// up once: the account database can be slow to ask and does not change for a
// running process.
const Account& account() {
  static const Account cached = [] {
    Account out;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd record{};
    passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(geteuid(), &record, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
    }
    if (rc == 0 && found != nullptr) {
      if (found->pw_name != nullptr) out.name = found->pw_name;
      if (found->pw_dir != nullptr) out.home = found->pw_dir;
    }
    return out;
  }();
  return cached;
}

// The root named by VELMORA_SIM_ROOT, "" when it names none.
std::string environmentRoot() {
  const char* env = std::getenv("VELMORA_SIM_ROOT");
  return env != nullptr && *env != '\0' ? AbsPath(env) : std::string();
}

// The user's own root, in the home folder.
std::string homeRoot() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else if (!account().home.empty()) {
    home = account().home;
  } else {
    home = "/tmp";
  }
  return JoinPath({home, ".velmora-sim"});
}

std::string defaultRoot() {
  std::string root = environmentRoot();
  if (!root.empty()) return root;
  root = homeRoot();
  if (g_refuseDefaultRoot.load()) {
    // Never laid out: its stand-ins would be links to the build's programs,
    // shared with every other test that looks here.
    std::fprintf(stderr,
                 "sim: a test looked at the default sim root %s, the user's own; give it a root of "
                 "its own (platform::TestRoot or platform::sim::TestRoot)\n",
                 root.c_str());
    std::fflush(stderr);
    std::abort();
  }
  return root;
}

std::string currentUserLocked() {
  if (!g_userOverride.empty()) return g_userOverride;
  if (!account().name.empty()) return account().name;
  return "user";
}

std::string rootLocked() {
  return g_rootOverride.empty() ? defaultRoot() : g_rootOverride;
}

// Creates the folders every simulated Windows has. Failures are left for the
// facility that later needs the folder to report.
void createLayout(const std::string& root, const std::string& user) {
  std::error_code ec;
  for (const char* sub : {"ProgramData", "Program Files", "Windows/System32"}) {
    std::filesystem::create_directories(JoinPath({root, sub}), ec);
  }
  // A user name that is not one path element gets no profile folder.
  if (user.find('/') == std::string::npos && user != "." && user != "..") {
    std::filesystem::create_directories(JoinPath({root, "Users", user, "AppData/Local/Temp"}), ec);
  }
  // The stand-in Windows tools; a missing one shows later as a clear failure of
  // the command that needs it.
  (void)InstallStandInsForRoot(root);
}

}  // namespace

std::string Root() {
  std::string root;
  std::string user;
  std::string key;
  {
    std::shared_lock lock(g_simStateMu);
    root = rootLocked();
    user = currentUserLocked();
    key = root + '\n' + user;
    if (g_laidOut.contains(key)) return root;
  }
  // Creating folders is idempotent, so two first callers racing here is harmless.
  createLayout(root, user);
  std::lock_guard lock(g_simStateMu);
  g_laidOut.insert(key);
  return root;
}

std::string CurrentUser() {
  std::shared_lock lock(g_simStateMu);
  return currentUserLocked();
}

void SetRootForTest(std::string path) {
  std::lock_guard lock(g_simStateMu);
  g_rootOverride = path.empty() ? std::string() : AbsPath(path);
  ++g_generation;
  // A folder of the same name may have been removed and made again since.
  g_laidOut.clear();
}

std::string RootOverrideForTest() {
  std::shared_lock lock(g_simStateMu);
  return g_rootOverride;
}

void RefuseDefaultRootForTest() {
  g_refuseDefaultRoot.store(true);
}

void SetUserForTest(std::string name) {
  std::lock_guard lock(g_simStateMu);
  g_userOverride = std::move(name);
  ++g_generation;
}

void SetExecutablePathForTest(std::string path) {
  std::lock_guard lock(g_simStateMu);
  g_exeOverride = std::move(path);
}

void InjectFaultForTest(std::string_view operation, Error error) {
  std::lock_guard lock(g_simStateMu);
  auto [it, inserted] = g_faults.try_emplace(std::string(operation));
  it->second.error = std::move(error);
}

void InjectDelayForTest(std::string_view operation, std::chrono::milliseconds delay) {
  std::lock_guard lock(g_simStateMu);
  auto [it, inserted] = g_faults.try_emplace(std::string(operation));
  it->second.delay = delay;
}

void InjectHookForTest(std::string_view operation, std::function<void()> hook) {
  std::lock_guard lock(g_simStateMu);
  auto [it, inserted] = g_faults.try_emplace(std::string(operation));
  it->second.hook = std::move(hook);
}

void ClearFaultsForTest() {
  std::lock_guard lock(g_simStateMu);
  g_faults.clear();
}

Status CheckFault(std::string_view operation) {
  Fault fault;
  {
    std::shared_lock lock(g_simStateMu);
    auto it = g_faults.find(operation);
    if (it == g_faults.end()) return Ok();
    fault = it->second;
  }
  // The hook and the wait run outside the lock so that other operations go on
  // meanwhile.
  if (fault.hook) fault.hook();
  if (fault.delay.count() > 0) clock::SleepFor(fault.delay);
  if (fault.error) return Fail(*fault.error);
  return Ok();
}

std::chrono::milliseconds FaultDelay(std::string_view operation) {
  std::shared_lock lock(g_simStateMu);
  auto it = g_faults.find(operation);
  return it == g_faults.end() ? std::chrono::milliseconds(0) : it->second.delay;
}

Result<std::string> StateDir() {
  std::string dir = JoinPath({Root(), "sim-state"});
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir", dir, errno));
  }
  return dir;
}

Result<std::string> ReadStateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return Fail(ErrnoError("open", path, errno));
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteStateFile(const std::string& path, std::string_view data) {
  static std::atomic<uint64_t> counter{0};
  const std::string temp =
      JoinPath({DirName(path), "." + BaseName(path) + "." + std::to_string(::getpid()) + "." +
                                   std::to_string(++counter) + ".tmp"});
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open", temp, errno));
  auto failWith = [&](Error error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(std::move(error));
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failWith(ErrnoError("write", temp, n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return failWith(ErrnoError("sync", temp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(ErrnoError("close", temp, err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(ErrnoError("rename " + temp, path, err));
  }
  return Ok();
}

uint64_t StateGeneration() {
  std::shared_lock lock(g_simStateMu);
  return g_generation;
}

}  // namespace velmora::platform::sim

namespace velmora::platform {

Result<std::string> ExecutablePath() {
  if (auto fault = sim::CheckFault("ExecutablePath"); !fault) return Fail(fault.error());
  {
    std::shared_lock lock(sim::g_simStateMu);
    if (!sim::g_exeOverride.empty()) return sim::g_exeOverride;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(sim::ErrnoError("readlink", "/proc/self/exe", ec.value()));
  return target.string();
}

}  // namespace velmora::platform

/*
 * Opens, describes, waits for and starts Linux processes, and opens and identifies files, with
 * Windows call names in many of its errors. ProcessHandle::Open gathers the facts about a process
 * once into State; the getters answer from that copy, while the waits poll the pidfd. HeldFile
 * keeps a descriptor open, so size and content come from the file that was opened, whatever its
 * name leads to later. Starts go through spawn(), unless a test starter is set for the two public
 * ones. Outside the test helpers, public operations returning a Result or Status ask
 * sim::CheckFault first, so an injected fault wins before any other work.
 */
#include "platform/process_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/named_event.h"
#include "platform/sim/named_event_state.h"
#include "platform/sim/sim.h"

extern char** environ;

// Processes of the simulation are Linux processes. A process handle is a pidfd,
// which keeps naming its process after the process ended, so a reused id cannot
// stand in for it. Its creation time and image path are read when it is opened
// and checked to belong to the pidfd's process before they are kept.

namespace velmora::platform {

// Owns the pidfd. The destructor closes it, so Open can return early at any point after pidfd_open
// without leaking the descriptor.
struct ProcessHandle::State {
  int fd = -1;
  uint32_t pid = 0;
  uint64_t creationTime = 0;
  std::string imagePath;
  // Holds why the image path could not be read. While it is set, imagePath stays empty and
  // ImagePath() fails, but the rest of the handle works.
  std::optional<Error> imagePathError;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// FILETIME of 1970-01-01 (100-nanosecond units since 1601-01-01).
constexpr uint64_t kUnixEpochAsFiletime = 116444736000000000ULL;

// Guards the test starter below.
std::mutex starterMu;
// Guarded by starterMu: the test's stand-in for real starts, when set.
std::function<Status(const sim::ProgramStart&)> testStarter;

Error pathHasNul(std::string_view op) {
  return Error(std::string(op) + ": invalid argument",
               std::make_error_code(std::errc::invalid_argument));
}

// An empty file counts as a missing one (ENOENT), so the parsers below get at least one byte.
Result<std::string> readSmallFile(const std::string& path) {
  auto content = sim::ReadStateFile(path);
  if (!content) return Fail(content.error());
  if (content->empty()) return Fail(sim::ErrnoError("read", path, ENOENT));
  return content;
}

// The boot time in Unix seconds (the "btime" line of /proc/stat).
Result<uint64_t> bootTime() {
  auto stat = readSmallFile("/proc/stat");
  if (!stat) return Fail(stat.error());
  std::string_view text = *stat;
  // The newline in the pattern ties the match to the start of a line. The 7 below is the length of
  // the pattern, newline and blank included, so `rest` begins at the first digit.
  const size_t at = text.find("\nbtime ");
  if (at == std::string_view::npos) return Fail("/proc/stat has no boot time");
  std::string_view rest = text.substr(at + 7);
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || ptr == rest.data()) return Fail("/proc/stat has no boot time");
  return value;
}

// The start of process `pid` in clock ticks after boot (field 22 of its stat
// line; the command name before it may hold blanks and parentheses).
Result<uint64_t> startTicks(uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto stat = readSmallFile(path);
  if (!stat) return Fail(stat.error());
  std::string_view text = *stat;
  // The last parenthesis ends the name, even if the name holds some itself: in "7 (a) b) S 1" the
  // cut comes after "b)", where the first one would cut inside the name.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Fail("unreadable " + path);
  text.remove_prefix(close + 1);
  // After the command name come field 3 (the state) and onwards.
  for (int field = 3; field < 22; ++field) {
    // The text starts with the blank before the current field, so the search begins at 1 to find
    // the next one. " S 1 42" becomes " 1 42". After 19 rounds the text stands at the blank before
    // field 22.
    const size_t blank = text.find(' ', 1);
    if (blank == std::string_view::npos) return Fail("unreadable " + path);
    text.remove_prefix(blank);
  }
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  uint64_t ticks = 0;
  // from_chars skips no leading blanks, which is why they are removed first.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
  if (ec != std::errc() || ptr == text.data()) return Fail("unreadable " + path);
  return ticks;
}

// The link text is returned as it stands. For /proc/<pid>/exe the kernel adds " (deleted)" to it
// once the program file has been removed.
Result<std::string> readLink(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return Fail(sim::ErrnoError("readlink", path, ec.value()));
  return target.string();
}

// Whether the process behind `fd` still exists (a process that has ended but
// was not collected yet counts).
bool stillThere(int fd) {
  // Signal 0 delivers nothing; the kernel only runs its checks on the target.
  return ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0;
}

// Hands out a copy, so the caller runs the starter without holding starterMu. A starter may
// therefore set another one without a deadlock. No value means: start the program for real.
std::optional<std::function<Status(const sim::ProgramStart&)>> starterForTest() {
  std::lock_guard lock(starterMu);
  if (!testStarter) return std::nullopt;
  return testStarter;
}

// Ties each init to its destroy, so every return from spawn() releases both objects.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts `path` directly (no shell, no search path) with `args` after it.
Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args,
                    const std::string& directory, bool newGroup, std::string_view op) {
  // posix_spawn and chdir stop at the first NUL, so "/bin/a\0b" would start /bin/a instead of
  // failing.
  if (path.find('\0') != std::string::npos || directory.find('\0') != std::string::npos) {
    return Fail(pathHasNul(op));
  }
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  // These point into the strings of `argv`, which must not change or go away before posix_spawn
  // returns. The list starts with the program path and must end with a null pointer.
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  SpawnAttributes spawnAttr;
  // The signal mask and ignored signals survive an exec. The child therefore gets an empty mask
  // and the default SIGPIPE, whatever this process has set for itself.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&spawnAttr.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&spawnAttr.attr, &defaults);
  // Group 0 makes the child the leader of a new group with its own id, so a signal sent to this
  // process's group, such as Ctrl+C in a terminal, does not reach it.
  if (newGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&spawnAttr.attr, 0);
  }
  posix_spawnattr_setflags(&spawnAttr.attr, flags);
  // The change of folder happens in the child before the program is executed, so a relative `path`
  // would be looked up from `directory`. Empty keeps this process's working folder.
  if (!directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&spawnAttr.actions, directory.c_str());
  }
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, so `rc` is what goes into the
  // error.
  const int rc = ::posix_spawn(&pid, path.c_str(), &spawnAttr.actions, &spawnAttr.attr,
                               pointers.data(), environ);
  if (rc != 0) return Fail(sim::ErrnoError(op, path, rc));
  return pid;
}

}  // namespace

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(::getpid());
}

ProcessHandle::ProcessHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Moving leaves `other` without a State: its pid() is then 0 and its other methods fail with
// "invalid handle". The members are defaulted here because unique_ptr needs the complete State to
// delete it.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept = default;
ProcessHandle::~ProcessHandle() = default;

Result<ProcessHandle> ProcessHandle::Open(uint32_t pid) {
  if (auto fault = sim::CheckFault("ProcessHandle::Open"); !fault) return Fail(fault.error());
  const std::string name = std::to_string(pid);
  // Id 0 is the idle process on Windows, and 0 or a negative pid_t means a
  // process group here.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) {
    return Fail(sim::ErrnoError("OpenProcess", name, EINVAL));
  }
  auto state = std::make_unique<State>();
  state->pid = pid;
  // The pidfd is taken before /proc is read. Should the process end and its id be reused in
  // between, the check on this descriptor fails and the values read for the newcomer are dropped.
  state->fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (state->fd < 0) return Fail(sim::ErrnoError("OpenProcess", name, errno));

  auto boot = bootTime();
  if (!boot) return Fail(boot.error());
  auto ticks = startTicks(pid);
  if (!ticks) return Fail(ticks.error());
  // A failure here does not end Open: a kernel thread, for example, has no program file but still
  // has a creation time.
  auto image = readLink("/proc/" + name + "/exe");
  // What /proc said belongs to the pidfd's process only when that process was
  // still there after it was read: until it is collected its id stays taken.
  if (!stillThere(state->fd)) return Fail(sim::ErrnoError("OpenProcess", name, ESRCH));

  const uint64_t hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  const uint64_t perTick = hz > 0 ? 10000000ULL / hz : 100000ULL;
  // Seconds and ticks are both turned into 100-nanosecond units. At 100 ticks a second one tick is
  // 100000 units, so a boot time of 1000 s and 250 ticks add 10000000000 + 25000000 to the epoch,
  // which is 1002.5 s after 1970.
  state->creationTime = kUnixEpochAsFiletime + *boot * 10000000ULL + *ticks * perTick;
  if (image) {
    state->imagePath = std::move(*image);
  } else {
    state->imagePathError = std::move(image.error());
  }
  return ProcessHandle(std::move(state));
}

// Gives 0 for a moved-from handle, an id that Open refuses and so never a real process.
uint32_t ProcessHandle::pid() const {
  return state_ ? state_->pid : 0;
}

Result<uint64_t> ProcessHandle::CreationTime() const {
  if (auto fault = sim::CheckFault("ProcessHandle::CreationTime"); !fault) {
    return Fail(fault.error());
  }
  if (!state_) return Fail("GetProcessTimes: invalid handle");
  return state_->creationTime;
}

Result<std::string> ProcessHandle::ImagePath() const {
  if (auto fault = sim::CheckFault("ProcessHandle::ImagePath"); !fault) {
    return Fail(fault.error());
  }
  if (!state_) return Fail("QueryFullProcessImageNameW: invalid handle");
  if (state_->imagePathError) {
    return Fail("QueryFullProcessImageNameW", *state_->imagePathError);
  }
  return state_->imagePath;
}

// True means the process ended, false that the limit passed first. A pidfd becomes readable when
// its process ends, even before the parent has collected it.
Result<bool> ProcessHandle::WaitForExit(std::chrono::milliseconds limit) const {
  if (auto fault = sim::CheckFault("ProcessHandle::WaitForExit"); !fault) {
    return Fail(fault.error());
  }
  if (!state_) return Fail("WaitForSingleObject: invalid handle");
  // Fixed once, so that rounds repeated after a signal (EINTR) do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The cast drops fractions: 0.6 ms left becomes a poll of 0 ms, which may return before the
    // deadline, hence the clock check below. A negative rest is raised to 0, since poll takes a
    // negative timeout as "no limit".
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{state_->fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) {
      return Fail(sim::ErrnoError("WaitForSingleObject", std::to_string(state_->pid), errno));
    }
  }
}

// Waits without a limit. True means the process ended, false that the event is set; the process is
// looked at first in each round, so true wins when both hold.
Result<bool> ProcessHandle::WaitForExitOrEvent(const NamedEvent& event) const {
  if (auto fault = sim::CheckFault("ProcessHandle::WaitForExitOrEvent"); !fault) {
    return Fail(fault.error());
  }
  if (!state_) return Fail("WaitForMultipleObjects: invalid handle");
  const NamedEvent::State& ev = *event.state_;
  // A handle opened only to set the event may not wait on it, and is refused before anything is
  // opened.
  if (ev.access != EventAccess::kSynchronize) {
    return Fail(sim::ErrnoError("WaitForMultipleObjects", ev.name, EACCES));
  }
  // The event changes by a file moved into its folder; the watch is set before
  // the first look, so no change between the look and the wait is missed.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return Fail(sim::ErrnoError("WaitForMultipleObjects", ev.name, errno));
  // Closes the watch on every way out of the loop below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{watch};
  if (::inotify_add_watch(watch, ev.folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) <
      0) {
    return Fail(sim::ErrnoError("WaitForMultipleObjects", ev.folder, errno));
  }
  for (;;) {
    pollfd process{state_->fd, POLLIN, 0};
    if (::poll(&process, 1, 0) > 0) return true;
    auto set = sim::NamedEventIsSet(ev);
    if (!set) return Fail(set.error());
    if (*set) return false;
    // Waking up decides nothing: a signal or another change in the folder may be the cause. The
    // next round looks at the process and the event again.
    pollfd both[2] = {{state_->fd, POLLIN, 0}, {watch, POLLIN, 0}};
    if (::poll(both, 2, -1) < 0 && errno != EINTR) {
      return Fail(sim::ErrnoError("WaitForMultipleObjects", ev.name, errno));
    }
    // Drain the notifications; the next round looks at the state itself.
    alignas(inotify_event) char buffer[4096];
    // The watch is non-blocking, so read fails once the queue is empty and the loop ends.
    // Notifications left unread would keep the watch readable and turn the wait into a busy loop.
    while (::read(watch, buffer, sizeof buffer) > 0) {
    }
  }
}

namespace {

// The identity of the file open as `fd`.
Result<FileIdentity> identityOfOpen(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(sim::ErrnoError("stat", path, errno));
  FileIdentity id;
  id.volumeSerial = static_cast<uint64_t>(st.st_dev);
  // The 64-bit inode number is split into halves: 0x100000002 gives indexHigh 1 and indexLow 2.
  id.indexHigh = static_cast<uint32_t>(static_cast<uint64_t>(st.st_ino) >> 32);
  id.indexLow = static_cast<uint32_t>(static_cast<uint64_t>(st.st_ino) & 0xffffffffu);
  return id;
}

// Opens `name` below the folder `dirFd` (AT_FDCWD: the working folder) for
// reading. O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing
// for regular files.
Result<int> openAt(int dirFd, const std::string& name, int extraFlags, const std::string& path) {
  // Only `name` is opened; `path` serves the error message.
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | extraFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(sim::ErrnoError("open", path, errno));
  return fd;
}

}  // namespace

Result<FileIdentity> FileIdentityOf(const std::string& path) {
  if (auto fault = sim::CheckFault("FileIdentityOf"); !fault) return Fail(fault.error());
  if (path.find('\0') != std::string::npos) return Fail(pathHasNul("open"));
  // O_PATH needs no read permission on the file itself and also works for folders. Links are
  // followed, so the identity is that of the target.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Fail(sim::ErrnoError("open", path, errno));
  auto id = identityOfOpen(fd, path);
  ::close(fd);
  return id;
}

// Follows a link at the end of `path`, unlike OpenInFolder. The returned HeldFile owns the
// descriptor.
Result<HeldFile> HeldFile::OpenShared(const std::string& path) {
  if (auto fault = sim::CheckFault("HeldFile::OpenShared"); !fault) return Fail(fault.error());
  if (path.find('\0') != std::string::npos) return Fail(pathHasNul("open"));
  auto fd = openAt(AT_FDCWD, path, 0, path);
  if (!fd) return Fail(fd.error());
  return HeldFile(path, *fd);
}

// The sharing mode has no effect here. `folderIdentity` is written only on success; after a
// failure it keeps the caller's value.
Result<HeldFile> HeldFile::OpenInFolder(const std::string& folder, const std::string& name, Sharing,
                                        FileIdentity& folderIdentity) {
  if (auto fault = sim::CheckFault("HeldFile::OpenInFolder"); !fault) return Fail(fault.error());
  const std::string path = folder + "/" + name;
  if (path.find('\0') != std::string::npos) return Fail(pathHasNul("open"));
  // The name must be a single component. "sub/inner.exe" or ".." would lead out of the folder
  // whose identity is reported; the backslash is refused as well, being a separator on Windows.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos) {
    return Fail(sim::ErrnoError("open", path, EINVAL));
  }
  // The folder itself may be reached through a link. From here on the descriptor stands for it, so
  // renaming or replacing the folder cannot separate the identity from the place where `name` is
  // looked up.
  const int dirFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Fail(sim::ErrnoError("open", folder, errno));
  auto dirId = identityOfOpen(dirFd, folder);
  if (!dirId) {
    ::close(dirFd);
    return Fail(dirId.error());
  }
  // Found by its name in the folder just identified, and never through a link.
  auto fd = openAt(dirFd, name, O_NOFOLLOW | O_NONBLOCK, path);
  ::close(dirFd);
  if (!fd) return Fail(fd.error());
  ::posix_fadvise(*fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  folderIdentity = *dirId;
  return HeldFile(path, *fd);
}

// The source is left with -1, so just one of the two objects closes the descriptor.
HeldFile::HeldFile(HeldFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Asks the open descriptor, not the path, so a file since put under the same name is not seen.
Result<FileInfo> HeldFile::Stat() const {
  if (auto fault = sim::CheckFault("HeldFile::Stat"); !fault) return Fail(fault.error());
  if (handle_ < 0) return Fail("stat " + path_ + ": file already closed");
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return Fail(sim::ErrnoError("stat", path_, errno));
  }
  FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return info;
}

// Works only for what can seek; on a FIFO lseek fails and the error is returned.
Status HeldFile::Rewind() {
  if (auto fault = sim::CheckFault("HeldFile::Rewind"); !fault) return Fail(fault.error());
  if (handle_ < 0) return Fail("seek " + path_ + ": file already closed");
  if (::lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0) {
    return Fail(sim::ErrnoError("seek", path_, errno));
  }
  return Ok();
}

// Makes one successful read from the current position and moves it on. The result may be shorter
// than `maxBytes`, so a caller wanting the whole file repeats until it gets an empty string, which
// marks the end when `maxBytes` is above 0.
Result<std::string> HeldFile::Read(size_t maxBytes) {
  if (auto fault = sim::CheckFault("HeldFile::Read"); !fault) return Fail(fault.error());
  if (handle_ < 0) return Fail("read " + path_ + ": file already closed");
  std::string out(maxBytes, '\0');
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sim::ErrnoError("read", path_, errno));
    out.resize(static_cast<size_t>(n));
    return out;
  }
}

// Success means the program was started, not that it finished or did its work. It runs in its own
// process group.
Status StartDetachedProcess(const std::string& path, const std::vector<std::string>& args) {
  if (auto fault = sim::CheckFault("StartDetachedProcess"); !fault) return Fail(fault.error());
  if (auto starter = starterForTest()) {
    return (*starter)(sim::ProgramStart{false, path, args, ""});
  }
  auto pid = spawn(path, args, "", true, "CreateProcessW");
  if (!pid) return Fail(pid.error());
  return Ok();
}

// Nothing is elevated in a real start here: the program gets this process's rights and stays in
// its group. Only a test starter sees the difference, as the `true` in ProgramStart.
Status StartElevated(const std::string& path, const std::string& directory) {
  if (auto fault = sim::CheckFault("StartElevated"); !fault) return Fail(fault.error());
  if (auto starter = starterForTest()) {
    return (*starter)(sim::ProgramStart{true, path, {}, directory});
  }
  auto pid = spawn(path, {}, directory, false, "ShellExecuteW");
  if (!pid) return Fail(pid.error());
  return Ok();
}

}  // namespace velmora::platform

namespace velmora::platform::sim {

// An empty function brings real starts back. The setting is global and outlasts the test that made
// it.
void SetProgramStarterForTest(std::function<Status(const ProgramStart&)> starter) {
  std::lock_guard lock(starterMu);
  testStarter = std::move(starter);
}

// Copies a real program to `path`, so a process started from it shows that path as its image.
Status InstallSleeperForTest(const std::string& path) {
  std::error_code ec;
  for (const char* source : {"/bin/sleep", "/usr/bin/sleep"}) {
    if (!std::filesystem::exists(source, ec)) continue;
    // An error here needs no check of its own: without the folder the copy fails, and `ec` is read
    // after that.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Fail(ErrnoError("copy", path, ec.value()));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return Fail(ErrnoError("chmod", path, ec.value()));
    return Ok();
  }
  return Fail("no sleep program on this system");
}

// Starts a real child even when a test starter is set. The caller should pass the id to
// EndChildForTest, which also collects the child.
Result<uint32_t> StartChildForTest(const std::string& path, const std::vector<std::string>& args) {
  auto pid = spawn(path, args, "", false, "spawn");
  if (!pid) return Fail(pid.error());
  return static_cast<uint32_t>(*pid);
}

// Returns after the child is collected, so its id is free by then. The range check matters because
// kill takes 0 and negative ids as process groups.
void EndChildForTest(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace velmora::platform::sim

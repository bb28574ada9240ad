#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/crypto.h"
#include "common/text.h"
#include "platform/command_line.h"
#include "platform/process_spec_check.h"
#include "platform/sim/command_line.h"
#include "platform/sim/sim.h"

extern char** environ;

// Children are forked from one long-lived thread: the parent-death signal that
// ends a child with this process fires when the thread that forked it ends, so
// a child forked from a short-lived request thread would die with that thread.

namespace velmora::platform {
namespace {

// The longest single wait of a loop that also watches a deadline on the system
// clock (which tests may fake) or a stop token.
constexpr int kSliceMillis = 50;

// A system error as the platform's own text ("no such process"), code kept.
Error osError(int errnum) {
  std::error_code code(errnum, std::generic_category());
  std::string reason = code.message();
  if (!reason.empty()) reason[0] = text::AsciiLower(reason[0]);
  return Error(std::move(reason), code);
}

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// How long one poll may block: what is left of the deadline, at most one
// slice while a deadline or stop token is watched, and forever (-1) otherwise.
// A deadline already passed or a stop already requested is reported instead.
struct WaitBudget {
  int millis = -1;
  bool deadlinePassed = false;
  bool stopped = false;
};

WaitBudget budget(const std::optional<clock::Monotonic>& deadline, const std::stop_token& stop) {
  WaitBudget b;
  if (stop.stop_requested()) {
    b.stopped = true;
    return b;
  }
  if (deadline) {
    auto left = *deadline - clock::Now();
    if (left <= clock::Duration::zero()) {
      b.deadlinePassed = true;
      return b;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    b.millis = static_cast<int>(std::min<int64_t>(ms, kSliceMillis));
  }
  if (stop.stop_possible()) {
    b.millis = b.millis < 0 ? kSliceMillis : std::min(b.millis, kSliceMillis);
  }
  return b;
}

// Waits up to `millis` (-1: forever) for `fd` to become readable.
bool pollReadable(int fd, int millis) {
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, millis);
  return rc > 0;
}

ExitStatus statusOf(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
    s.text = "exit status " + std::to_string(info.si_status);
    return s;
  }
  s.code = -1;
  const char* name = ::sigdescr_np(info.si_status);
  std::string text = name != nullptr ? name : "signal " + std::to_string(info.si_status);
  if (!text.empty()) text[0] = velmora::text::AsciiLower(text[0]);
  s.text = "signal: " + text;
  return s;
}

// ---- Forking -------------------------------------------------------------

// Everything the child needs, prepared before the fork: after it only
// async-signal-safe calls are made, and nothing but the child's own stack
// frame is written (it runs in this process's memory until it execs).
struct ChildSetup {
  pid_t parent = 0;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* folder = nullptr;  // nullptr: stay
  int stdio[3] = {-1, -1, -1};
  int report = -1;  // write end of the exec report pipe
  int maxFd = 1024;
};

enum class ChildStage : int { kChdir = 1, kExec = 2 };
struct ChildReport {
  int stage = 0;
  int err = 0;
};

[[noreturn]] void runChild(const ChildSetup& s) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the signal was armed.
  if (::getppid() != s.parent) ::_exit(127);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Lift the sources above 2 first, so that no dup2 overwrites a source that
  // happens to be 0, 1 or 2.
  int high[3];
  for (int i = 0; i < 3; ++i) high[i] = ::fcntl(s.stdio[i], F_DUPFD_CLOEXEC, 3);
  for (int i = 0; i < 3; ++i) ::dup2(high[i], i);
  // Nothing else this process has open reaches the program.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < s.maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  ChildReport report;
  if (s.folder != nullptr && ::chdir(s.folder) != 0) {
    report = {static_cast<int>(ChildStage::kChdir), errno};
  } else {
    ::execve(s.program, s.argv, s.envp);
    report = {static_cast<int>(ChildStage::kExec), errno};
  }
  ssize_t ignored = ::write(s.report, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

struct ForkRequest {
  const ChildSetup* setup = nullptr;
  pid_t pid = -1;
  int err = 0;
  bool done = false;
};

struct Spawner {
  std::mutex mu;
  // Guarded by mu: requests not yet taken by the spawner thread.
  std::deque<ForkRequest*> queue;
  std::condition_variable wake;
  std::condition_variable done;
};

std::mutex g_spawnerMu;
// Guarded by g_spawnerMu: the spawner and the process it belongs to (a forked
// copy of this process has no spawner thread and starts its own). Never freed:
// its thread lives as long as the process.
Spawner* g_spawner = nullptr;
pid_t g_spawnerOwner = 0;

void spawnerLoop(Spawner* sp) {
  for (;;) {
    ForkRequest* req = nullptr;
    {
      std::unique_lock lock(sp->mu);
      sp->wake.wait(lock, [&] { return !sp->queue.empty(); });
      req = sp->queue.front();
      sp->queue.pop_front();
    }
    // vfork, not fork: a fork copies this process's whole address space and,
    // while it does, every other thread that touches its memory map (a page
    // fault, a growing heap) waits; a vfork child borrows the memory until it
    // execs, and this thread alone waits for that. Signals stay blocked
    // meanwhile, so no handler of ours runs in the child on the borrowed
    // stack; the child unblocks them once their dispositions are the defaults.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::vfork();
    if (pid == 0) runChild(*req->setup);
    int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::lock_guard lock(sp->mu);
    req->pid = pid;
    req->err = pid < 0 ? err : 0;
    req->done = true;
    sp->done.notify_all();
  }
}

Spawner* spawner() {
  std::lock_guard lock(g_spawnerMu);
  if (g_spawner == nullptr || g_spawnerOwner != ::getpid()) {
    g_spawner = new Spawner;
    g_spawnerOwner = ::getpid();
    std::thread(spawnerLoop, g_spawner).detach();
  }
  return g_spawner;
}

// Forks the child on the spawner thread; the pid or the fork error.
Result<pid_t> forkChild(const ChildSetup& setup) {
  Spawner* sp = spawner();
  ForkRequest req;
  req.setup = &setup;
  std::unique_lock lock(sp->mu);
  sp->queue.push_back(&req);
  sp->wake.notify_one();
  sp->done.wait(lock, [&] { return req.done; });
  if (req.pid < 0) return Fail(osError(req.err));
  return req.pid;
}

std::mutex g_orphanMu;
// Guarded by g_orphanMu: children whose last handle went away before they were
// reaped; reaped as they end, at later starts.
std::vector<pid_t> g_orphans;

void reapOrphans() {
  std::lock_guard lock(g_orphanMu);
  std::erase_if(g_orphans, [](pid_t pid) {
    int status;
    pid_t rc = ::waitpid(pid, &status, WNOHANG);
    return rc == pid || (rc < 0 && errno == ECHILD);
  });
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& additions) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& add : additions) {
    const std::string_view name = std::string_view(add).substr(0, add.find('='));
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& have) {
      return have.size() > name.size() && have.compare(0, name.size(), name) == 0 &&
             have[name.size()] == '=';
    });
    if (same != env.end()) {
      *same = add;
    } else {
      env.push_back(add);
    }
  }
  return env;
}


// Pipe ends and files opened for one start; whatever is still held is closed
// when it goes out of scope.
struct StartFds {
  int devNull = -1;
  int child[3] = {-1, -1, -1};   // what the child gets as 0, 1, 2
  int parent[3] = {-1, -1, -1};  // our ends of the pipes
  int reportRead = -1;
  int reportWrite = -1;
  ~StartFds() {
    closeFd(devNull);
    for (int& fd : child) closeFd(fd);
    for (int& fd : parent) closeFd(fd);
    closeFd(reportRead);
    closeFd(reportWrite);
  }
};

Status makePipe(int& readEnd, int& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(sim::ErrnoError("pipe", "", errno));
  readEnd = fds[0];
  writeEnd = fds[1];
  return Ok();
}

Status openOutputFile(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(sim::ErrnoError("open", path, errno));
  return Ok();
}

// Writes to a pipe without letting a reader that went away raise SIGPIPE in
// this process.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    timespec zero{0, 0};
    ::sigtimedwait(&pipeSet, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace

// ---- Process --------------------------------------------------------------

struct Process::State {
  pid_t pid = 0;
  int pidfd = -1;

  std::mutex mu;
  // Guarded by mu, which is also held while reaping, so that Kill never signals
  // a process id that was reaped and could have been reused.
  bool reaped = false;
  ExitStatus status;

  std::mutex ioMu;
  // Guarded by ioMu: our ends of the child's pipes (-1 when closed).
  int in = -1;
  int out = -1;
  int err = -1;

  ~State() {
    closeFd(in);
    closeFd(out);
    closeFd(err);
    if (!reaped) {
      int st;
      if (::waitpid(pid, &st, WNOHANG) == 0) {
        std::lock_guard lock(g_orphanMu);
        g_orphans.push_back(pid);
      }
    }
    closeFd(pidfd);
  }
};

Result<Process> Process::Start(const ProcessSpec& spec) {
  if (auto fault = sim::CheckFault("Process::Start"); !fault) return Fail(fault.error());
  const bool absolute = !spec.program.empty() && spec.program[0] == '/';
  if (auto ok = CheckProcessSpec(spec, absolute); !ok) return Fail(ok.error());
  reapOrphans();

  StartFds fds;
  fds.devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fds.devNull < 0) return Fail(sim::ErrnoError("open", "/dev/null", errno));

  // Standard input.
  if (spec.stdinMode == StreamMode::Pipe) {
    if (auto ok = makePipe(fds.child[0], fds.parent[0]); !ok) return Fail(ok.error());
  }
  // Standard output and error.
  const StreamMode modes[2] = {spec.stdoutMode, spec.stderrMode};
  const std::string* paths[2] = {&spec.stdoutPath, &spec.stderrPath};
  for (int i = 1; i <= 2; ++i) {
    switch (modes[i - 1]) {
      case StreamMode::Pipe:
        if (auto ok = makePipe(fds.parent[i], fds.child[i]); !ok) return Fail(ok.error());
        break;
      case StreamMode::File:
        if (auto ok = openOutputFile(*paths[i - 1], fds.child[i]); !ok) return Fail(ok.error());
        break;
      case StreamMode::Stdout:
      case StreamMode::Null:
        break;
    }
  }
  if (auto ok = makePipe(fds.reportRead, fds.reportWrite); !ok) return Fail(ok.error());

  ChildSetup setup;
  setup.parent = ::getpid();
  for (int i = 0; i < 3; ++i) setup.stdio[i] = fds.child[i] >= 0 ? fds.child[i] : fds.devNull;
  if (spec.stderrMode == StreamMode::Stdout) setup.stdio[2] = setup.stdio[1];
  setup.report = fds.reportWrite;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    setup.maxFd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 16));
  }

  // The child reads its arguments back from the one command line Windows would
  // hand it, so that an argument that line cannot carry fails here as it would
  // there. The line and this side's copy of the arguments (a password may be
  // among them) are wiped once the child has its own, whatever the outcome.
  std::string line = ComposeCommandLine(spec.program, spec.args);
  std::vector<std::string> argStrings = sim::SplitCommandLine(line);
  crypto::SecureZero(line);
  struct WipeArguments {
    std::vector<std::string>& strings;
    ~WipeArguments() {
      for (std::string& s : strings) crypto::SecureZero(s);
    }
  } wipeArguments{argStrings};
  argStrings[0] = spec.program;
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = mergedEnvironment(spec.environment);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  setup.program = spec.program.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.folder = spec.workingFolder.empty() ? nullptr : spec.workingFolder.c_str();

  auto forked = forkChild(setup);
  if (!forked) return Fail(Error::Wrap("fork/exec " + spec.program, forked.error()));
  const pid_t pid = *forked;
  // Also from this side, so the group exists before anyone signals it.
  ::setpgid(pid, pid);

  for (int& fd : fds.child) closeFd(fd);
  closeFd(fds.reportWrite);
  ChildReport report;
  ssize_t n;
  do {
    n = ::read(fds.reportRead, &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof report)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (report.stage == static_cast<int>(ChildStage::kChdir)) {
      return Fail(sim::ErrnoError("chdir", spec.workingFolder, report.err));
    }
    return Fail(sim::ErrnoError("fork/exec", spec.program, report.err));
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->pidfd = pidfdOpen(pid);
  if (state->pidfd < 0) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    state->reaped = true;
    return Fail(Error::Wrap("pidfd_open", osError(err)));
  }
  for (int i = 0; i < 3; ++i) {
    if (fds.parent[i] >= 0) ::fcntl(fds.parent[i], F_SETFL, O_NONBLOCK);
  }
  state->in = std::exchange(fds.parent[0], -1);
  state->out = std::exchange(fds.parent[1], -1);
  state->err = std::exchange(fds.parent[2], -1);
  Process p;
  p.state_ = std::move(state);
  return p;
}

ProcessId Process::Pid() const {
  return state_ ? static_cast<ProcessId>(state_->pid) : 0;
}

Result<Exchange> Process::Communicate(std::string_view input,
                                      std::optional<clock::Monotonic> deadline,
                                      std::stop_token stop) {
  if (!state_) return Fail("process not started");
  State& s = *state_;
  std::lock_guard io(s.ioMu);
  Exchange ex;
  size_t written = 0;
  if (s.in >= 0 && input.empty()) closeFd(s.in);

  char buffer[16384];
  for (;;) {
    pollfd fds[3];
    int count = 0;
    int* owners[3];
    std::string* sinks[3];
    if (s.in >= 0) {
      fds[count] = {s.in, POLLOUT, 0};
      owners[count] = &s.in;
      sinks[count++] = nullptr;
    }
    if (s.out >= 0) {
      fds[count] = {s.out, POLLIN, 0};
      owners[count] = &s.out;
      sinks[count++] = &ex.out;
    }
    if (s.err >= 0) {
      fds[count] = {s.err, POLLIN, 0};
      owners[count] = &s.err;
      sinks[count++] = &ex.err;
    }
    if (count == 0) {
      ex.complete = true;
      break;
    }
    WaitBudget b = budget(deadline, stop);
    if (b.deadlinePassed || b.stopped) {
      ex.deadlinePassed = b.deadlinePassed;
      ex.stopped = b.stopped;
      break;
    }
    int rc = ::poll(fds, static_cast<nfds_t>(count), b.millis);
    if (rc < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      closeFd(s.in);
      return Fail(Error::Wrap("poll", osError(e)));
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (sinks[i] == nullptr) {
        ssize_t n = writeNoSigpipe(fds[i].fd, input.data() + written,
                                   std::min<size_t>(input.size() - written, 65536));
        if (n > 0) written += static_cast<size_t>(n);
        // A child that stopped reading (or closed its input) gets no more.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          closeFd(*owners[i]);
        }
        continue;
      }
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closeFd(*owners[i]);
      }
    }
  }
  // Input left unwritten would otherwise keep the child waiting for the rest.
  closeFd(s.in);
  return ex;
}

Result<std::optional<ExitStatus>> Process::Wait(std::optional<clock::Monotonic> deadline,
                                                std::stop_token stop) {
  if (!state_) return Fail("process not started");
  State& s = *state_;
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.reaped) return std::optional<ExitStatus>(s.status);
    }
    WaitBudget b = budget(deadline, stop);
    // A child that has ended counts even when the time is up already.
    const bool over = b.deadlinePassed || b.stopped;
    if (!pollReadable(s.pidfd, over ? 0 : b.millis)) {
      if (over) return std::optional<ExitStatus>();
      continue;
    }
    std::lock_guard lock(s.mu);
    if (s.reaped) return std::optional<ExitStatus>(s.status);
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
    s.reaped = true;
    if (rc < 0) {
      // Reaped behind our back (SIGCHLD ignored, or a wait for any child).
      s.status = ExitStatus{-1, "exit status unknown"};
    } else {
      s.status = statusOf(info);
    }
    return std::optional<ExitStatus>(s.status);
  }
}

Status Process::Kill() {
  if (!state_) return Fail("process not started");
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.reaped) return Ok();
  // Until it is reaped the child holds its id, so its group id names only it
  // and what it started.
  int groupRc = ::kill(-s.pid, SIGKILL);
  int rc = pidfdSignal(s.pidfd, SIGKILL);
  if (rc != 0 && groupRc != 0 && errno != ESRCH) return Fail(Error::Wrap("kill", osError(errno)));
  return Ok();
}

// ---- Files and other processes -------------------------------------------

Result<ProcessControl> ProcessControl::Open(ProcessId pid, uint32_t /*access*/) {
  if (auto fault = sim::CheckFault("ProcessControl::Open"); !fault) return Fail(fault.error());
  if (pid == 0 || pid > static_cast<ProcessId>(INT32_MAX)) return Fail(osError(EINVAL));
  int fd = pidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) return Fail(osError(errno));
  return ProcessControl(pid, fd);
}

ProcessControl::ProcessControl(ProcessControl&& other) noexcept
    : pid_(other.pid_), handle_(std::exchange(other.handle_, -1)) {}

ProcessControl& ProcessControl::operator=(ProcessControl&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    pid_ = other.pid_;
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ProcessControl::~ProcessControl() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::string> ProcessControl::ImagePath() const {
  if (auto fault = sim::CheckFault("ProcessControl::ImagePath"); !fault) {
    return Fail(fault.error());
  }
  const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return Fail(osError(errno));
  target.resize(static_cast<size_t>(n));
  // The id may have been reused since the handle was opened: only an answer
  // given while the opened process still lives is its own.
  if (pidfdSignal(static_cast<int>(handle_), 0) != 0 && errno == ESRCH) {
    return Fail(osError(ESRCH));
  }
  return target;
}

Result<FileIdentity> ProcessControl::ImageIdentity() const {
  if (auto fault = sim::CheckFault("ProcessControl::ImageIdentity"); !fault) {
    return Fail(fault.error());
  }
  // The link opens the very file the process runs, even one renamed since.
  auto id = FileIdentityOf("/proc/" + std::to_string(pid_) + "/exe");
  if (!id) return Fail(id.error());
  if (pidfdSignal(static_cast<int>(handle_), 0) != 0 && errno == ESRCH) {
    return Fail(osError(ESRCH));
  }
  return *id;
}

Status ProcessControl::Terminate(int /*exitCode*/) {
  if (auto fault = sim::CheckFault("ProcessControl::Terminate"); !fault) {
    return Fail(fault.error());
  }
  // A simulated process ends by SIGKILL; it has no exit code of its own then.
  if (pidfdSignal(static_cast<int>(handle_), SIGKILL) != 0) return Fail(osError(errno));
  return Ok();
}

Result<bool> ProcessControl::WaitForExit(clock::Duration limit) const {
  const auto deadline = clock::Now() + limit;
  for (;;) {
    WaitBudget b = budget(deadline, {});
    if (pollReadable(static_cast<int>(handle_), b.deadlinePassed ? 0 : b.millis)) return true;
    if (b.deadlinePassed) return false;
  }
}

Result<ProcessSnapshot> ProcessSnapshot::Take() {
  if (auto fault = sim::CheckFault("ProcessSnapshot::Take"); !fault) return Fail(fault.error());
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return Fail(sim::ErrnoError("open", "/proc", errno));
  ProcessSnapshot snap;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (*name == '\0') continue;
    uint64_t pid = 0;
    bool digits = true;
    for (const char* c = name; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9' || pid > INT32_MAX) {
        digits = false;
        break;
      }
      pid = pid * 10 + static_cast<uint64_t>(*c - '0');
    }
    if (digits && pid <= INT32_MAX) snap.pids_.push_back(static_cast<ProcessId>(pid));
  }
  ::closedir(dir);
  return snap;
}

Result<std::optional<ProcessId>> ProcessSnapshot::First() {
  if (auto fault = sim::CheckFault("ProcessSnapshot::First"); !fault) return Fail(fault.error());
  next_ = 0;
  if (pids_.empty()) return std::optional<ProcessId>();
  next_ = 1;
  return std::optional<ProcessId>(pids_[0]);
}

Result<std::optional<ProcessId>> ProcessSnapshot::Next() {
  if (auto fault = sim::CheckFault("ProcessSnapshot::Next"); !fault) return Fail(fault.error());
  if (next_ >= pids_.size()) return std::optional<ProcessId>();
  return std::optional<ProcessId>(pids_[next_++]);
}

// ---- Jobs -------------------------------------------------------------------

namespace {

struct JobMember {
  pid_t pid = 0;
  int pidfd = -1;
};

struct Job {
  bool killOnClose = false;
  std::vector<JobMember> members;
};

std::mutex g_jobMu;
// Guarded by g_jobMu: the open jobs by handle, and the next handle to give.
std::map<JobHandle, Job> g_jobs;
JobHandle g_nextJob = 1;

bool memberEnded(const JobMember& m) {
  pollfd p{m.pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

Result<JobHandle> CreateJob() {
  if (auto fault = sim::CheckFault("CreateJob"); !fault) return Fail(fault.error());
  std::lock_guard lock(g_jobMu);
  JobHandle job = g_nextJob++;
  g_jobs.emplace(job, Job{});
  return job;
}

Status SetJobKillOnClose(JobHandle job) {
  if (auto fault = sim::CheckFault("SetJobKillOnClose"); !fault) return Fail(fault.error());
  std::lock_guard lock(g_jobMu);
  auto it = g_jobs.find(job);
  if (it == g_jobs.end()) return Fail(osError(EBADF));
  it->second.killOnClose = true;
  return Ok();
}

Status AssignProcessToJob(JobHandle job, const ProcessControl& process) {
  if (auto fault = sim::CheckFault("AssignProcessToJob"); !fault) return Fail(fault.error());
  // A handle of our own, so the member stays identified after the caller's
  // handle is closed.
  int fd = ::fcntl(static_cast<int>(process.handle_), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Fail(osError(errno));
  std::vector<int> ended;
  Status result = Ok();
  {
    std::lock_guard lock(g_jobMu);
    auto it = g_jobs.find(job);
    if (it == g_jobs.end()) {
      ended.push_back(fd);
      result = Fail(osError(EBADF));
    } else {
      auto& members = it->second.members;
      // Members that ended have left the job.
      std::erase_if(members, [&](const JobMember& m) {
        if (!memberEnded(m)) return false;
        ended.push_back(m.pidfd);
        return true;
      });
      const pid_t pid = static_cast<pid_t>(process.Pid());
      if (std::any_of(members.begin(), members.end(), [&](auto& m) { return m.pid == pid; })) {
        ended.push_back(fd);
      } else {
        members.push_back(JobMember{pid, fd});
      }
    }
  }
  for (int e : ended) ::close(e);
  return result;
}

void CloseJob(JobHandle job) {
  Job closed;
  {
    std::lock_guard lock(g_jobMu);
    auto it = g_jobs.find(job);
    if (it == g_jobs.end()) return;
    closed = std::move(it->second);
    g_jobs.erase(it);
  }
  for (JobMember& m : closed.members) {
    if (closed.killOnClose && pidfdSignal(m.pidfd, 0) == 0) {
      // What a member started stays in its group, as it would stay in the job.
      if (::getpgid(m.pid) == m.pid) ::kill(-m.pid, SIGKILL);
      pidfdSignal(m.pidfd, SIGKILL);
    }
    ::close(m.pidfd);
  }
}

}  // namespace velmora::platform

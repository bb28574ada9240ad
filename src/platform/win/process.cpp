#include "platform/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "platform/command_line.h"
#include "platform/process_spec_check.h"
#include "platform/win/handle.h"
#include "platform/win/wide.h"
#include "platform/win/win_error.h"

// Every child starts suspended, joins one job of this process that kills its
// members when the last handle to it closes (when this process ends, however it
// ends), and only then runs. Jobs the caller makes nest below that job. Windows
// has no process groups: Kill ends the child and the processes it started,
// found by their parent ids and creation times.
//
// Our ends of the pipes are named pipes opened for overlapped I/O, so that an
// exchange can wait for all of them at once with a limit; the child's ends are
// ordinary blocking handles.

namespace velmora::platform {
namespace {

using win::UniqueHandle;

// The longest single wait of a loop that also watches a deadline on the system
// clock (which tests may fake) or a stop token.
constexpr DWORD kSliceMillis = 50;
constexpr DWORD kPipeBuffer = 64 * 1024;

struct WaitBudget {
  DWORD millis = INFINITE;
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
    const auto left = *deadline - clock::Now();
    if (left <= clock::Duration::zero()) {
      b.deadlinePassed = true;
      return b;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    b.millis = static_cast<DWORD>(std::min<int64_t>(ms, kSliceMillis));
  }
  if (stop.stop_possible()) b.millis = std::min(b.millis, kSliceMillis);
  return b;
}

bool hasEnded(HANDLE process) {
  return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// ---- The job every child joins ------------------------------------------------

Result<HANDLE> childrenJob() {
  static std::once_flag once;
  static HANDLE job = nullptr;
  static DWORD failure = 0;
  std::call_once(once, [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) {
      failure = GetLastError();
      return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
      failure = GetLastError();
      CloseHandle(made);
      return;
    }
    // Never closed: it ends the children when this process ends.
    job = made;
  });
  if (job == nullptr) return Fail(win::WinError("CreateJobObject", failure));
  return job;
}

// ---- The processes a child started -------------------------------------------

struct ProcessTimes {
  uint64_t created = 0;
  uint64_t exited = 0;  // 0 while it runs
};

uint64_t ticks(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::optional<ProcessTimes> timesOf(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  ProcessTimes times{ticks(created), hasEnded(process) ? ticks(exited) : 0};
  return times;
}

// Whether `child` (by its times) was started by the process with `parent`'s
// times rather than by a later holder of the parent's id: it began while the
// parent ran.
bool startedBy(const ProcessTimes& child, const ProcessTimes& parent) {
  return child.created >= parent.created && (parent.exited == 0 || child.created <= parent.exited);
}

// Opens, for ending, every process below `root` in the tree of parent ids.
std::vector<UniqueHandle> openDescendants(DWORD rootPid, HANDLE root) {
  std::vector<UniqueHandle> found;
  const auto rootTimes = timesOf(root);
  if (!rootTimes) return found;
  UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return found;
  std::multimap<DWORD, DWORD> children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap.get(), &entry); more;
       more = Process32NextW(snap.get(), &entry)) {
    if (entry.th32ProcessID != entry.th32ParentProcessID) {
      children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
    }
  }
  std::vector<std::pair<DWORD, ProcessTimes>> parents = {{rootPid, *rootTimes}};
  while (!parents.empty()) {
    auto [parent, parentTimes] = parents.back();
    parents.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      UniqueHandle child(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION |
                                         SYNCHRONIZE, FALSE, it->second));
      if (!child.valid()) continue;
      const auto childTimes = timesOf(child.get());
      if (!childTimes || !startedBy(*childTimes, parentTimes)) continue;
      parents.emplace_back(it->second, *childTimes);
      found.push_back(std::move(child));
    }
  }
  return found;
}

// ---- Starting -------------------------------------------------------------

bool isAbsoluteWindowsPath(std::string_view path) {
  const auto isSep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && isSep(path[2])) {
    return true;
  }
  return path.size() >= 3 && isSep(path[0]) && isSep(path[1]);
}


// This process's environment with `additions` set on top (names compare
// ignoring case, as Windows compares them), as a block for CreateProcessW.
std::wstring environmentBlock(const std::vector<std::string>& additions) {
  std::vector<std::wstring> entries;
  if (wchar_t* current = GetEnvironmentStringsW()) {
    for (const wchar_t* e = current; *e != L'\0'; e += wcslen(e) + 1) entries.emplace_back(e);
    FreeEnvironmentStringsW(current);
  }
  const auto nameOf = [](std::wstring_view entry) {
    // Entries such as "=C:=C:\dir" keep their leading '=' in the name.
    return entry.substr(0, entry.find(L'=', 1));
  };
  for (const std::string& add : additions) {
    std::wstring wide = win::Wide(add);
    const std::wstring_view name = nameOf(wide);
    auto same = std::find_if(entries.begin(), entries.end(), [&](const std::wstring& have) {
      const std::wstring_view haveName = nameOf(have);
      return CompareStringOrdinal(haveName.data(), static_cast<int>(haveName.size()), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
    });
    if (same != entries.end()) {
      *same = std::move(wide);
    } else {
      entries.push_back(std::move(wide));
    }
  }
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A pipe whose one end is ours (overlapped) and the other the child's
// (inheritable, blocking). `toChild`: the child reads, we write.
struct PipeEnds {
  UniqueHandle ours;
  UniqueHandle childs;
};

Result<PipeEnds> makePipe(bool toChild) {
  static std::atomic<uint64_t> serial{0};
  const std::wstring name = win::Wide(fmt::format("\\\\.\\pipe\\velmora-{}-{}", GetCurrentProcessId(),
                                                  serial.fetch_add(1)));
  PipeEnds ends;
  ends.ours.reset(CreateNamedPipeW(
      name.c_str(),
      (toChild ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
          FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
      kPipeBuffer, 0, nullptr));
  if (!ends.ours.valid()) return Fail(win::LastError("CreateNamedPipe"));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  ends.childs.reset(CreateFileW(name.c_str(), toChild ? GENERIC_READ : GENERIC_WRITE, 0, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!ends.childs.valid()) return Fail(win::LastError("open pipe"));
  return ends;
}

Result<UniqueHandle> openInheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueHandle file(CreateFileW(win::Wide(path).c_str(), access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Fail(win::LastError("open " + path));
  return file;
}

// What one start opens; whatever is still held is closed when it goes out of
// scope.
struct StartHandles {
  UniqueHandle null;
  UniqueHandle child[3];  // what the child gets as its standard streams
  UniqueHandle ours[3];   // our ends of the pipes
};

Status openStreams(const ProcessSpec& spec, StartHandles& h) {
  auto null = openInheritable("NUL", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  if (!null) return Fail(null.error());
  h.null = std::move(*null);
  if (spec.stdinMode == StreamMode::Pipe) {
    auto pipe = makePipe(true);
    if (!pipe) return Fail(pipe.error());
    h.ours[0] = std::move(pipe->ours);
    h.child[0] = std::move(pipe->childs);
  }
  const StreamMode modes[2] = {spec.stdoutMode, spec.stderrMode};
  const std::string* paths[2] = {&spec.stdoutPath, &spec.stderrPath};
  for (int i = 1; i <= 2; ++i) {
    if (modes[i - 1] == StreamMode::Pipe) {
      auto pipe = makePipe(false);
      if (!pipe) return Fail(pipe.error());
      h.ours[i] = std::move(pipe->ours);
      h.child[i] = std::move(pipe->childs);
    } else if (modes[i - 1] == StreamMode::File) {
      auto file = openInheritable(*paths[i - 1], GENERIC_WRITE, CREATE_ALWAYS);
      if (!file) return Fail(file.error());
      h.child[i] = std::move(*file);
    }
  }
  return Ok();
}

// The attribute list that lets the child inherit `handles` and nothing else.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> Build() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return Fail(win::LastError("InitializeProcThreadAttributeList"));
    }
    ready_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return Fail(win::LastError("UpdateProcThreadAttribute"));
    }
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool ready_ = false;
};

// Inheritable handles exist only while this is held, so that a child started
// meanwhile on another thread never inherits another child's pipe ends (which
// would keep that pipe open as long as it runs).
std::mutex startMu;

}  // namespace

// ---- Process --------------------------------------------------------------

struct Process::State {
  UniqueHandle process;
  DWORD pid = 0;

  std::mutex ioMu;
  // Guarded by ioMu: our ends of the child's pipes (empty when closed).
  UniqueHandle in;
  UniqueHandle out;
  UniqueHandle err;
};

Result<Process> Process::Start(const ProcessSpec& spec) {
  const bool absolute = isAbsoluteWindowsPath(spec.program);
  if (auto ok = CheckProcessSpec(spec, absolute); !ok) return Fail(ok.error());
  auto job = childrenJob();
  if (!job) return Fail(job.error());
  std::wstring folder;
  if (!spec.workingFolder.empty()) {
    folder = win::Wide(spec.workingFolder);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return Fail(win::LastError("chdir " + spec.workingFolder));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Fail(win::WinError("chdir " + spec.workingFolder, ERROR_DIRECTORY));
    }
  }
  // The command line may carry a password: both forms of it are wiped once
  // CreateProcessW has handed it to the child, whatever the outcome.
  std::string narrowLine = ComposeCommandLine(spec.program, spec.args);
  std::wstring commandLine = win::Wide(narrowLine);
  crypto::SecureZero(narrowLine);
  struct WipeCommandLine {
    std::wstring& line;
    ~WipeCommandLine() { crypto::SecureZero(line.data(), line.capacity() * sizeof(wchar_t)); }
  } wipeCommandLine{commandLine};
  std::wstring environment;
  if (!spec.environment.empty()) environment = environmentBlock(spec.environment);

  std::lock_guard lock(startMu);
  StartHandles h;
  if (auto ok = openStreams(spec, h); !ok) return Fail(ok.error());
  HANDLE stdio[3];
  for (int i = 0; i < 3; ++i) stdio[i] = h.child[i].valid() ? h.child[i].get() : h.null.get();
  if (spec.stderrMode == StreamMode::Stdout) stdio[2] = stdio[1];
  std::vector<HANDLE> inherited(stdio, stdio + 3);
  std::sort(inherited.begin(), inherited.end());
  inherited.erase(std::unique(inherited.begin(), inherited.end()), inherited.end());
  InheritList inherit(inherited);
  auto attributes = inherit.Build();
  if (!attributes) return Fail(attributes.error());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdio[0];
  si.StartupInfo.hStdOutput = stdio[1];
  si.StartupInfo.hStdError = stdio[2];
  if (spec.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.lpAttributeList = *attributes;
  DWORD flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                EXTENDED_STARTUPINFO_PRESENT;
  if (spec.noConsoleWindow) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(win::Wide(spec.program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      flags, environment.empty() ? nullptr : environment.data(),
                      folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi)) {
    return Fail(win::LastError("fork/exec " + spec.program));
  }
  UniqueHandle thread(pi.hThread);
  auto state = std::make_shared<State>();
  state->process.reset(pi.hProcess);
  state->pid = pi.dwProcessId;
  if (!AssignProcessToJobObject(*job, pi.hProcess)) {
    auto failure = win::LastError("AssignProcessToJobObject");
    TerminateProcess(pi.hProcess, 1);
    return Fail(failure);
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    auto failure = win::LastError("ResumeThread");
    TerminateProcess(pi.hProcess, 1);
    return Fail(failure);
  }
  state->in = std::move(h.ours[0]);
  state->out = std::move(h.ours[1]);
  state->err = std::move(h.ours[2]);
  Process p;
  p.state_ = std::move(state);
  return p;
}

ProcessId Process::Pid() const {
  return state_ ? static_cast<ProcessId>(state_->pid) : 0;
}

namespace {

// One overlapped read or write on one of our pipe ends.
struct Transfer {
  UniqueHandle* pipe = nullptr;
  std::string* sink = nullptr;  // nullptr: the input pipe
  OVERLAPPED overlapped{};
  UniqueHandle event;
  bool pending = false;
  char buffer[kPipeBuffer];
};

// Begins the next read or write; false when the pipe is finished (its end
// reached, or the child stopped reading), which closes it.
bool begin(Transfer& t, std::string_view input, size_t written) {
  t.overlapped = OVERLAPPED{};
  t.overlapped.hEvent = t.event.get();
  BOOL ok;
  if (t.sink == nullptr) {
    const DWORD size = static_cast<DWORD>(std::min<size_t>(input.size() - written, kPipeBuffer));
    ok = WriteFile(t.pipe->get(), input.data() + written, size, nullptr, &t.overlapped);
  } else {
    ok = ReadFile(t.pipe->get(), t.buffer, kPipeBuffer, nullptr, &t.overlapped);
  }
  if (!ok && GetLastError() != ERROR_IO_PENDING) {
    t.pipe->reset();
    return false;
  }
  t.pending = true;
  return true;
}

// Collects a transfer that finished (or, with `wait`, one that was cancelled);
// the bytes moved, or nullopt while it is still under way. A pipe that failed
// (its end, or a reader gone) is closed.
std::optional<DWORD> collect(Transfer& t, bool wait) {
  DWORD n = 0;
  if (GetOverlappedResult(t.pipe->get(), &t.overlapped, &n, wait ? TRUE : FALSE)) {
    t.pending = false;
    if (t.sink != nullptr) t.sink->append(t.buffer, n);
    return n;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_IO_INCOMPLETE) return std::nullopt;
  t.pending = false;
  if (error != ERROR_OPERATION_ABORTED) t.pipe->reset();
  return 0;
}

}  // namespace

Result<Exchange> Process::Communicate(std::string_view input,
                                      std::optional<clock::Monotonic> deadline,
                                      std::stop_token stop) {
  if (!state_) return Fail("process not started");
  State& s = *state_;
  std::lock_guard io(s.ioMu);
  Exchange ex;
  size_t written = 0;
  if (s.in.valid() && input.empty()) s.in.reset();

  auto transfers = std::make_unique<Transfer[]>(3);
  UniqueHandle* pipes[3] = {&s.in, &s.out, &s.err};
  std::string* sinks[3] = {nullptr, &ex.out, &ex.err};
  for (int i = 0; i < 3; ++i) {
    transfers[i].pipe = pipes[i];
    transfers[i].sink = sinks[i];
    if (!pipes[i]->valid()) continue;
    transfers[i].event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!transfers[i].event.valid()) {
      s.in.reset();
      return Fail(win::LastError("CreateEvent"));
    }
  }
  for (;;) {
    HANDLE events[3];
    Transfer* waiting[3];
    DWORD count = 0;
    for (int i = 0; i < 3; ++i) {
      Transfer& t = transfers[i];
      if (!t.pipe->valid()) continue;
      if (!t.pending && !begin(t, input, written)) continue;
      events[count] = t.event.get();
      waiting[count++] = &t;
    }
    if (count == 0) {
      ex.complete = true;
      break;
    }
    const WaitBudget b = budget(deadline, stop);
    if (b.deadlinePassed || b.stopped) {
      ex.deadlinePassed = b.deadlinePassed;
      ex.stopped = b.stopped;
      break;
    }
    const DWORD rc = WaitForMultipleObjects(count, events, FALSE, b.millis);
    if (rc == WAIT_FAILED) {
      auto failure = win::LastError("WaitForMultipleObjects");
      s.in.reset();
      return Fail(failure);
    }
    for (DWORD i = 0; i < count; ++i) {
      Transfer& t = *waiting[i];
      const auto moved = collect(t, false);
      if (!moved || t.sink != nullptr) continue;
      written += *moved;
      if (written == input.size()) s.in.reset();
    }
  }
  // Reads still under way are cancelled; what they had read is kept. Input left
  // unwritten would otherwise keep the child waiting for the rest.
  for (int i = 0; i < 3; ++i) {
    Transfer& t = transfers[i];
    if (!t.pending || !t.pipe->valid()) continue;
    CancelIoEx(t.pipe->get(), &t.overlapped);
    (void)collect(t, true);
  }
  s.in.reset();
  return ex;
}

Result<std::optional<ExitStatus>> Process::Wait(std::optional<clock::Monotonic> deadline,
                                                std::stop_token stop) {
  if (!state_) return Fail("process not started");
  HANDLE process = state_->process.get();
  for (;;) {
    const WaitBudget b = budget(deadline, stop);
    // A child that has ended counts even when the time is up already.
    const bool over = b.deadlinePassed || b.stopped;
    const DWORD rc = WaitForSingleObject(process, over ? 0 : b.millis);
    if (rc == WAIT_FAILED) return Fail(win::LastError("WaitForSingleObject"));
    if (rc != WAIT_OBJECT_0) {
      if (over) return std::optional<ExitStatus>();
      continue;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) return Fail(win::LastError("GetExitCodeProcess"));
    return std::optional<ExitStatus>(ExitStatus{static_cast<int>(code), fmt::format("exit status {}", code)});
  }
}

Status Process::Kill() {
  if (!state_) return Fail("process not started");
  HANDLE process = state_->process.get();
  // Found before the child ends, while its id still names only it.
  std::vector<UniqueHandle> descendants = openDescendants(state_->pid, process);
  Status result = Ok();
  if (!TerminateProcess(process, 1) && !hasEnded(process)) result = Fail(win::LastError("kill"));
  for (UniqueHandle& d : descendants) TerminateProcess(d.get(), 1);
  return result;
}

// ---- Other processes ------------------------------------------------------

Result<ProcessControl> ProcessControl::Open(ProcessId pid, uint32_t access) {
  HANDLE handle = OpenProcess(access, FALSE, pid);
  if (handle == nullptr) return Fail(win::WinErrorReason(GetLastError()));
  return ProcessControl(pid, reinterpret_cast<intptr_t>(handle));
}

ProcessControl::ProcessControl(ProcessControl&& other) noexcept
    : pid_(other.pid_), handle_(std::exchange(other.handle_, -1)) {}

ProcessControl& ProcessControl::operator=(ProcessControl&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    pid_ = other.pid_;
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ProcessControl::~ProcessControl() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<std::string> ProcessControl::ImagePath() const {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (QueryFullProcessImageNameW(reinterpret_cast<HANDLE>(handle_), 0, buffer.data(), &size)) {
      return win::Narrow(std::wstring_view(buffer.data(), size));
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return Fail(win::WinErrorReason(GetLastError()));
    }
    buffer.resize(buffer.size() * 4);
  }
  return Fail("the image path is too long");
}

Result<FileIdentity> ProcessControl::ImageIdentity() const {
  auto image = ImagePath();
  if (!image) return Fail(image.error());
  return FileIdentityOf(*image);
}

Status ProcessControl::Terminate(int exitCode) {
  if (!TerminateProcess(reinterpret_cast<HANDLE>(handle_), static_cast<UINT>(exitCode))) {
    return Fail(win::WinErrorReason(GetLastError()));
  }
  return Ok();
}

Result<bool> ProcessControl::WaitForExit(clock::Duration limit) const {
  const auto deadline = clock::Now() + limit;
  for (;;) {
    const WaitBudget b = budget(deadline, {});
    const DWORD rc =
        WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), b.deadlinePassed ? 0 : b.millis);
    if (rc == WAIT_OBJECT_0) return true;
    if (rc == WAIT_FAILED) return Fail(win::WinErrorReason(GetLastError()));
    if (b.deadlinePassed) return false;
  }
}

Result<ProcessSnapshot> ProcessSnapshot::Take() {
  UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return Fail(win::WinErrorReason(GetLastError()));
  ProcessSnapshot result;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  BOOL more = Process32FirstW(snap.get(), &entry);
  if (!more && GetLastError() != ERROR_NO_MORE_FILES) {
    return Fail(win::WinErrorReason(GetLastError()));
  }
  for (; more; more = Process32NextW(snap.get(), &entry)) result.pids_.push_back(entry.th32ProcessID);
  return result;
}

Result<std::optional<ProcessId>> ProcessSnapshot::First() {
  next_ = 0;
  if (pids_.empty()) return std::optional<ProcessId>();
  next_ = 1;
  return std::optional<ProcessId>(pids_[0]);
}

Result<std::optional<ProcessId>> ProcessSnapshot::Next() {
  if (next_ >= pids_.size()) return std::optional<ProcessId>();
  return std::optional<ProcessId>(pids_[next_++]);
}

// ---- Jobs -------------------------------------------------------------------

namespace {

std::mutex jobMu;
// Guarded by jobMu: the open jobs by the number given out for them, and the
// next number. A closed job's number is never given again, so it cannot come to
// name a handle reused for something else.
std::map<JobHandle, HANDLE> jobs;
JobHandle nextJob = 1;

// The job's handle; ERROR_INVALID_HANDLE for a job not open.
Result<HANDLE> jobLocked(JobHandle job) {
  auto it = jobs.find(job);
  if (it == jobs.end()) return Fail(win::WinErrorReason(ERROR_INVALID_HANDLE));
  return it->second;
}

}  // namespace

Result<JobHandle> CreateJob() {
  HANDLE handle = CreateJobObjectW(nullptr, nullptr);
  if (handle == nullptr) return Fail(win::WinErrorReason(GetLastError()));
  std::lock_guard lock(jobMu);
  const JobHandle job = nextJob++;
  jobs.emplace(job, handle);
  return job;
}

Status SetJobKillOnClose(JobHandle job) {
  std::lock_guard lock(jobMu);
  auto handle = jobLocked(job);
  if (!handle) return Fail(handle.error());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(*handle, JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return Fail(win::WinErrorReason(GetLastError()));
  }
  return Ok();
}

Status AssignProcessToJob(JobHandle job, const ProcessControl& process) {
  std::lock_guard lock(jobMu);
  auto handle = jobLocked(job);
  if (!handle) return Fail(handle.error());
  if (!AssignProcessToJobObject(*handle, reinterpret_cast<HANDLE>(process.handle_))) {
    return Fail(win::WinErrorReason(GetLastError()));
  }
  return Ok();
}

void CloseJob(JobHandle job) {
  HANDLE handle = nullptr;
  {
    std::lock_guard lock(jobMu);
    auto it = jobs.find(job);
    if (it == jobs.end()) return;
    handle = it->second;
    jobs.erase(it);
  }
  CloseHandle(handle);
}

}  // namespace velmora::platform

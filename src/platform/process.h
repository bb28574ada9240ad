#pragma once

// Processes: starting a child (hidden, without a shell, with its standard
// streams connected to pipes, a file or nothing), waiting for it with a limit,
// killing it; job objects that end their members together; and the process
// list of the machine with each process's executable, for clean-ups of stray
// copies of one program.
//
// Every wait takes its deadline on the system clock (common/clock.h) and ends
// early when its stop token is requested.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "platform/process_identity.h"

namespace velmora::platform {

using ProcessId = uint32_t;
using JobHandle = uint64_t;  // 0: no job

// Where a child's standard stream goes.
enum class StreamMode {
  Null,    // nothing: input reads as empty, output is discarded
  Pipe,    // a pipe to this process (Process::Communicate)
  File,    // a file, created or truncated at the start (output streams only)
  Stdout,  // standard error only: the same place as standard output
};

// What to start. Nothing is looked up on the search path and no shell is
// involved: `program` is run as given, with `args` as separate arguments.
struct ProcessSpec {
  std::string program;            // an absolute path
  std::vector<std::string> args;  // the arguments after the program name
  std::string workingFolder;      // empty: this process's working folder
  // "NAME=value" entries set on top of this process's environment.
  std::vector<std::string> environment;
  // Start-up information asks for the window to be hidden (SW_HIDE through
  // STARTF_USESHOWWINDOW).
  bool hideWindow = false;
  // The child gets no console window (CREATE_NO_WINDOW).
  bool noConsoleWindow = false;
  StreamMode stdinMode = StreamMode::Null;  // Null or Pipe
  StreamMode stdoutMode = StreamMode::Null;
  std::string stdoutPath;  // for File
  StreamMode stderrMode = StreamMode::Null;
  std::string stderrPath;  // for File
};

// How a process ended.
struct ExitStatus {
  int code = 0;      // the exit code; -1 when it was ended without one
  std::string text;  // "exit status 3", or how it was ended ("signal: killed")
  bool Success() const { return code == 0; }
};

// What Communicate exchanged with a child.
struct Exchange {
  std::string out;  // standard output (both streams when standard error follows it)
  std::string err;  // standard error, when it has a pipe of its own
  // Every output pipe reached its end: the child and everything that inherited
  // its streams have closed them.
  bool complete = false;
  bool deadlinePassed = false;
  bool stopped = false;
};

// A started child. Copies share the one child; every member may be called from
// any thread (a watcher waiting while another thread kills, say).
class Process {
 public:
  // Starts the child in a process group of its own. It is ended when this
  // process ends, however that happens. Errors: an invalid spec, the file
  // that cannot be opened, "fork/exec <program>: <reason>",
  // "chdir <folder>: <reason>".
  static Result<Process> Start(const ProcessSpec& spec);

  Process() = default;
  bool Valid() const { return state_ != nullptr; }
  ProcessId Pid() const;

  // Writes `input` to standard input (then closes it) and collects the output
  // pipes until they all end, the deadline passes or `stop` is requested. A
  // child that stops reading its input is not an error. Call from one thread at
  // a time; a later call goes on with what is left.
  Result<Exchange> Communicate(std::string_view input,
                               std::optional<clock::Monotonic> deadline = std::nullopt,
                               std::stop_token stop = {});

  // Waits until the child has ended; nullopt when the deadline passed or `stop`
  // was requested first. Once ended, every call answers the same status.
  Result<std::optional<ExitStatus>> Wait(std::optional<clock::Monotonic> deadline = std::nullopt,
                                         std::stop_token stop = {});

  // Kills the child together with everything still in its process group. Not an
  // error when it has ended already.
  Status Kill();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Access asked for when opening a process.
enum ProcessAccess : uint32_t {
  kProcessTerminate = 0x0001,
  kProcessSetQuota = 0x0100,
  kProcessQueryLimitedInformation = 0x1000,
  kProcessSynchronize = 0x100000,
};

// Any process of the machine, opened with the rights in `access` to be asked
// about, ended, waited for and put in a job (the running system's own id is
// CurrentProcessId, its file identities FileIdentityOf; process_identity.h).
// The handle keeps naming that one process after it ended. Move-only; closes
// itself.
class ProcessControl {
 public:
  static Result<ProcessControl> Open(ProcessId pid, uint32_t access);

  ProcessControl(ProcessControl&& other) noexcept;
  ProcessControl& operator=(ProcessControl&& other) noexcept;
  ProcessControl(const ProcessControl&) = delete;
  ProcessControl& operator=(const ProcessControl&) = delete;
  ~ProcessControl();

  ProcessId Pid() const { return pid_; }
  // The full path of the process's executable (empty when it has none).
  Result<std::string> ImagePath() const;
  // The identity of the process's executable file (as FileIdentityOf gives it).
  Result<FileIdentity> ImageIdentity() const;
  Status Terminate(int exitCode);
  // True once the process has ended; false when `limit` passed first.
  Result<bool> WaitForExit(clock::Duration limit) const;

 private:
  friend Status AssignProcessToJob(JobHandle job, const ProcessControl& process);
  ProcessControl(ProcessId pid, intptr_t handle) : pid_(pid), handle_(handle) {}
  ProcessId pid_ = 0;
  intptr_t handle_ = -1;
};

// A snapshot of the processes of the machine, walked from the first entry.
class ProcessSnapshot {
 public:
  static Result<ProcessSnapshot> Take();

  // The first entry's process id; nullopt when there is none.
  Result<std::optional<ProcessId>> First();
  // The following entry; nullopt after the last.
  Result<std::optional<ProcessId>> Next();

 private:
  std::vector<ProcessId> pids_;
  size_t next_ = 0;
};

// Job objects. A job's members are ended together when the job is closed
// after it was set to kill on close (children started by Process::Start end
// with this process in any case).

Result<JobHandle> CreateJob();
Status SetJobKillOnClose(JobHandle job);
// Adds the process (opened with kProcessSetQuota | kProcessTerminate).
Status AssignProcessToJob(JobHandle job, const ProcessControl& process);
void CloseJob(JobHandle job);

}  // namespace velmora::platform

#pragma once

// Hidden child processes. Every outside program runs without a window or a
// console: the long-running ones (the core instances, the forwarder) through
// Command and the process-wide job object that ends them with the system, the
// short commands through CommandContext, which ends a child that overruns its
// time limit or is cancelled. Also the removal of stray copies of a program.
//
// Windows programs are run by their full path in System32 (System32Program),
// never found through the search path: an elevated process must not run
// whatever program of that name comes first on the path.

#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "platform/process.h"

namespace velmora::winutil {

// A deadline and a cancel request that bound a short command. Copies share the
// cancel request (the stop token of the caller's stop source).
class Context {
 public:
  // No deadline, never cancelled.
  Context() = default;
  static Context WithTimeout(clock::Duration limit, std::stop_token stop = {});
  static Context WithDeadline(clock::Monotonic deadline, std::stop_token stop = {});

  const std::optional<clock::Monotonic>& deadline() const { return deadline_; }
  const std::stop_token& stop() const { return stop_; }
  // Why the context is done: "context deadline exceeded" (std::errc::timed_out)
  // once the deadline has passed, "context canceled"
  // (std::errc::operation_canceled) once cancelled; nullopt while neither.
  std::optional<Error> Err() const;

 private:
  std::optional<clock::Monotonic> deadline_;
  std::stop_token stop_;
};

// The output a run collected, kept also when the run failed.
struct RunOutput {
  std::string output;
  Status status;
};

// A child-process description with the hidden start options set, and the run
// of that child. The caller fills in the working folder, environment and
// streams of `spec` before Start.
class Cmd {
 public:
  platform::ProcessSpec spec;
  // Given to the child's standard input, which is closed after it.
  std::optional<std::string> stdinText;

  // Starts the child. A context that is already done fails the start.
  Status Start();
  // Writes the input, collects the output pipes until they end, and waits for
  // the child to exit. With a context, the deadline or a cancel that comes
  // before the child has exited and closed its output kills the child with
  // everything it started, and the run fails with the context's error; a
  // grandchild that still holds an output pipe cannot make it wait longer. An
  // exit code other than 0 fails with "exit status N".
  Status Wait();
  // Start and Wait.
  Status Run();
  // Runs with standard output collected.
  RunOutput Output();
  // Runs with standard output and standard error collected together.
  RunOutput CombinedOutput();

  // What Wait collected from the output pipes.
  const std::string& stdoutText() const { return stdout_; }
  const std::string& stderrText() const { return stderr_; }
  // The started child; copies share it, so a watcher may wait on it while
  // another thread kills it.
  platform::Process process() const { return process_; }
  platform::ProcessId Pid() const { return process_.Pid(); }
  // How the child ended, once Wait has seen it end.
  const std::optional<platform::ExitStatus>& exitStatus() const { return exit_; }

 private:
  friend Cmd Command(std::string program, std::vector<std::string> args);
  friend Cmd CommandContext(Context ctx, std::string program, std::vector<std::string> args);

  std::optional<Context> ctx_;
  platform::Process process_;
  bool waited_ = false;
  std::string stdout_;
  std::string stderr_;
  std::optional<platform::ExitStatus> exit_;
};

// A hidden child of `program` (a full path) with `args`; used for the
// long-running children, which the caller adds to the job.
Cmd Command(std::string program, std::vector<std::string> args);
// The same, bound to `ctx`.
Cmd CommandContext(Context ctx, std::string program, std::vector<std::string> args);

// The full path of a Windows program below System32, as path elements
// ({"netsh.exe"}, {"WindowsPowerShell", "v1.0", "powershell.exe"}); the error is
// that of finding the System32 folder.
Result<std::string> System32Program(std::initializer_list<std::string_view> elements);
// System32's WindowsPowerShell\v1.0\powershell.exe.
Result<std::string> PowerShellPath();

// Creates the process-wide job object, whose members end when the system ends.
Status InitJobObject();
// Adds a started process to the job; "Job Object is unavailable" without a job
// or for process id 0.
Status AddProcessToJob(platform::ProcessId pid);
// Starts a long-running child and adds it to the job. A failed start is
// returned unchanged; a failed job assignment only logged, as "<owner> Job
// Object assignment (pid N): <error>", and the start counts as done.
Status StartInJob(Cmd& cmd, std::string_view owner);
// Ends every process of the machine, except the system's own, whose executable
// is the file at `path` (compared by path ignoring case, or by file identity
// when the file exists), waiting up to 1500 ms for each. Fails only for a bad
// path or a failed walk of the process list.
Status KillProcessesByExactImagePath(std::string_view path);

namespace detail {

// Test-only: forgets the job object, ending its members.
void ResetJobObjectForTest();

}  // namespace detail

}  // namespace velmora::winutil

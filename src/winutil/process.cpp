/*
 * Starts hidden child processes, bounds them by a deadline or a cancel request, and ends them. A
 * Cmd goes through Start, then Wait, once: Start refuses a context that is already done, Wait
 * serves the pipes, then waits for the exit, and kills the child when the context ends first.
 * Long-running children join one job object instead, whose handle is shared under jobMu and has to
 * be set by InitJobObject before a child can be added. The walk over the process list at the end
 * is independent of both.
 */
#include "winutil/process.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace velmora::winutil {
namespace {

// How long a killed child may take to be reaped before the run gives up on it.
constexpr auto kReapAfterKill = std::chrono::seconds(2);
// How long the clean-up waits for each process it terminated.
constexpr auto kTerminateWait = std::chrono::milliseconds(1500);

std::mutex jobMu;
// Guarded by jobMu: the process-wide job object (0: none). Written at start-up
// before any child starts; never closed, so that its members end with the
// system.
platform::JobHandle processJob = 0;

// A failed Windows call: "<call>: <error>", or "<call> failed" when the call
// gave no error.
Error windowsCallError(std::string_view call, const Error& err) {
  if (err.message().empty() && !err.code()) return Error(std::string(call) + " failed");
  return Error::Wrap(std::string(call), err);
}

Cmd hiddenCommand(std::string program, std::vector<std::string> args) {
  Cmd cmd;
  cmd.spec.program = std::move(program);
  cmd.spec.args = std::move(args);
  cmd.spec.hideWindow = true;
  cmd.spec.noConsoleWindow = true;
  return cmd;
}

// The per-process step of the clean-up; failures only skip the process.
void killIfImageMatches(platform::ProcessId pid, const std::string& target,
                        const std::optional<platform::FileIdentity>& targetId) {
  // One handle serves the check and the kill, so the process that is ended is the one whose image
  // was compared, even if the pid is reused meanwhile. The rights match the steps: query for the
  // image, terminate for the kill, synchronize for the wait.
  auto handle = platform::ProcessControl::Open(pid, platform::kProcessSynchronize |
                                                        platform::kProcessQueryLimitedInformation |
                                                        platform::kProcessTerminate);
  if (!handle) return;
  auto image = handle->ImagePath();
  if (!image || image->empty()) return;
  // The cheap comparison of the cleaned paths comes first. The file identity is asked for only
  // when the texts differ, and finds the same file under another spelling, such as through a
  // linked folder.
  bool match = text::EqualFold(platform::CleanPath(*image), target);
  if (!match && targetId) {
    auto id = handle->ImageIdentity();
    match = id && *id == *targetId;
  }
  if (!match) return;
  if (handle->Terminate(1)) {
    // A process that does not end in time is left running.
    (void)handle->WaitForExit(kTerminateWait);
  }
}

}  // namespace

// ---- Context ----------------------------------------------------------------

Context Context::WithTimeout(clock::Duration limit, std::stop_token stop) {
  // A zero or negative limit gives a deadline that has already passed, so Start fails without
  // creating a child.
  return WithDeadline(clock::Now() + limit, std::move(stop));
}

Context Context::WithDeadline(clock::Monotonic deadline, std::stop_token stop) {
  Context ctx;
  ctx.deadline_ = deadline;
  ctx.stop_ = std::move(stop);
  return ctx;
}

std::optional<Error> Context::Err() const {
  // The cancel request is tested first, so a context that is both cancelled and past its deadline
  // reports "context canceled".
  if (stop_.stop_requested()) {
    return Error("context canceled", std::make_error_code(std::errc::operation_canceled));
  }
  if (deadline_ && clock::Now() >= *deadline_) {
    return Error("context deadline exceeded", std::make_error_code(std::errc::timed_out));
  }
  return std::nullopt;
}

// ---- Commands ---------------------------------------------------------------

Cmd Command(std::string program, std::vector<std::string> args) {
  return hiddenCommand(std::move(program), std::move(args));
}

Cmd CommandContext(Context ctx, std::string program, std::vector<std::string> args) {
  Cmd cmd = hiddenCommand(std::move(program), std::move(args));
  cmd.ctx_ = std::move(ctx);
  return cmd;
}

Status Cmd::Start() {
  // process_ is set only by a successful start, so a start that failed does not count as one here.
  if (process_.Valid()) return Fail("exec: already started");
  if (ctx_) {
    if (auto err = ctx_->Err()) return Fail(*err);
  }
  // Decided at the start because stdinText is a public field that callers fill in after the Cmd
  // was made. Without it the stdinMode of the spec stands.
  if (stdinText) spec.stdinMode = platform::StreamMode::Pipe;
  auto started = platform::Process::Start(spec);
  if (!started) return Fail(started.error());
  process_ = std::move(*started);
  return Ok();
}

Status Cmd::Wait() {
  if (!process_.Valid()) return Fail("exec: not started");
  if (waited_) return Fail("exec: Wait was already called");
  // Set before any work, so a second Wait is refused even when the first one failed.
  waited_ = true;
  std::optional<clock::Monotonic> deadline;
  std::stop_token stop;
  if (ctx_) {
    deadline = ctx_->deadline();
    stop = ctx_->stop();
  }
  // The context ended the run: the child and its group go, and the run fails
  // with the context's reason.
  auto abandon = [&]() -> Status {
    (void)process_.Kill();
    // This wait needs a deadline of its own, because the run's may already have passed. If the
    // child is not reaped within it, exit_ stays empty.
    auto reaped = process_.Wait(clock::Now() + kReapAfterKill);
    if (reaped && *reaped) exit_ = **reaped;
    std::optional<Error> err = ctx_ ? ctx_->Err() : std::nullopt;
    // Covers a run without a context, or a context that reports no reason, so that an abandoned
    // run still carries an error.
    if (!err) err = Error("context deadline exceeded", std::make_error_code(std::errc::timed_out));
    return Fail(*err);
  };

  using platform::StreamMode;
  if (spec.stdinMode == StreamMode::Pipe || spec.stdoutMode == StreamMode::Pipe ||
      spec.stderrMode == StreamMode::Pipe) {
    // The pipes are served before the exit is awaited: a child that fills a pipe nobody reads
    // would block and not exit.
    auto ex = process_.Communicate(stdinText.value_or(std::string()), deadline, stop);
    if (!ex) {
      (void)process_.Kill();
      (void)process_.Wait(clock::Now() + kReapAfterKill);
      return Fail(ex.error());
    }
    // Stored before completeness is checked, so a run that is cut short keeps what the child had
    // printed.
    stdout_ += ex->out;
    stderr_ += ex->err;
    if (!ex->complete) return abandon();
  }
  // The deadline is a point in time, not a span, so this wait gets only what the pipes left of the
  // limit.
  auto status = process_.Wait(deadline, stop);
  if (!status) return Fail(status.error());
  if (!*status) return abandon();
  exit_ = **status;
  if (!exit_->Success()) return Fail(exit_->text);
  return Ok();
}

Status Cmd::Run() {
  if (auto ok = Start(); !ok) return ok;
  return Wait();
}

RunOutput Cmd::Output() {
  spec.stdoutMode = platform::StreamMode::Pipe;
  RunOutput out;
  out.status = Run();
  out.output = stdout_;
  return out;
}

RunOutput Cmd::CombinedOutput() {
  spec.stdoutMode = platform::StreamMode::Pipe;
  spec.stderrMode = platform::StreamMode::Stdout;
  RunOutput out;
  out.status = Run();
  out.output = stdout_;
  return out;
}

Result<std::string> System32Program(std::initializer_list<std::string_view> elements) {
  auto system32 = platform::System32Directory();
  if (!system32) return Fail(system32.error());
  std::string path = *system32;
  for (std::string_view e : elements) path = platform::JoinPath({path, e});
  return path;
}

Result<std::string> PowerShellPath() {
  return System32Program({"WindowsPowerShell", "v1.0", "powershell.exe"});
}

// ---- Job object -------------------------------------------------------------

Status InitJobObject() {
  auto job = platform::CreateJob();
  if (!job) return Fail(windowsCallError("CreateJobObjectW", job.error()));
  // The job is published in processJob only after kill-on-close is set; a job that fails here is
  // closed and never becomes the shared one.
  if (auto ok = platform::SetJobKillOnClose(*job); !ok) {
    platform::CloseJob(*job);
    return Fail(windowsCallError("SetInformationJobObject", ok.error()));
  }
  std::lock_guard lock(jobMu);
  processJob = *job;
  return Ok();
}

Status AddProcessToJob(platform::ProcessId pid) {
  platform::JobHandle job;
  {
    // The lock covers only the copy of the handle, not the Windows calls that follow.
    std::lock_guard lock(jobMu);
    job = processJob;
  }
  if (job == 0 || pid == 0) return Fail("Job Object is unavailable");
  auto handle =
      platform::ProcessControl::Open(pid, platform::kProcessSetQuota | platform::kProcessTerminate);
  if (!handle) return Fail(windowsCallError("OpenProcess", handle.error()));
  if (auto ok = platform::AssignProcessToJob(job, *handle); !ok) {
    return Fail(windowsCallError("AssignProcessToJobObject", ok.error()));
  }
  return Ok();
}

Status StartInJob(Cmd& cmd, std::string_view owner) {
  if (auto started = cmd.Start(); !started) return started;
  if (auto joined = AddProcessToJob(cmd.Pid()); !joined) {
    log::Printf("{} Job Object assignment (pid {}): {}", owner, cmd.Pid(),
                joined.error().message());
  }
  return Ok();
}

namespace detail {

void ResetJobObjectForTest() {
  platform::JobHandle job;
  {
    std::lock_guard lock(jobMu);
    // The shared handle is cleared under the lock before the job is closed, so a later
    // AddProcessToJob finds 0 and not a closed handle.
    job = std::exchange(processJob, 0);
  }
  if (job != 0) platform::CloseJob(job);
}

}  // namespace detail

// ---- Stray processes --------------------------------------------------------

Status KillProcessesByExactImagePath(std::string_view path) {
  const std::string trimmed = text::TrimSpace(path);
  std::string target;
  if (!trimmed.empty()) target = platform::AbsPath(trimmed);
  // Refuses a blank path before any process is looked at. A relative one has been made absolute by
  // now.
  if (target.empty() || !std::filesystem::path(target).is_absolute()) {
    return Fail("invalid process image path " + text::Quote(path));
  }
  // Without the file only the path comparison applies.
  std::optional<platform::FileIdentity> targetId;
  if (auto id = platform::FileIdentityOf(target)) targetId = *id;

  auto snapshot = platform::ProcessSnapshot::Take();
  if (!snapshot) return Fail("process snapshot", snapshot.error());
  const platform::ProcessId self = platform::CurrentProcessId();
  auto entry = snapshot->First();
  if (!entry) return Fail("first process", entry.error());
  // Two layers: a failed result is an error of the walk, an empty value inside a good result is
  // the end of the list.
  while (*entry) {
    const platform::ProcessId pid = **entry;
    // The caller may itself run from the target image, so its own pid is left out before the image
    // is compared.
    if (pid != 0 && pid != self) killIfImageMatches(pid, target, targetId);
    entry = snapshot->Next();
    // A failure here stops the walk, but matches found earlier have already been ended.
    if (!entry) return Fail("next process", entry.error());
  }
  return Ok();
}

}  // namespace velmora::winutil

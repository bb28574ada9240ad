#pragma once

// What binds one process to another and to the very file it runs: processes
// opened by id (creation time, image path, waiting for their end), the identity
// of a file on its volume, a file held open so that nobody can change it while
// it is checked, and the two starts of the self-updater (a copy of the program
// that outlives it, and the elevated start of an installer).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/files.h"

namespace velmora::platform {

class NamedEvent;

// The id of the running process.
uint32_t CurrentProcessId();

// A process opened with the rights to wait for it and to query limited
// information (SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION). The handle
// keeps referring to that one process even after it ended, so a reused id never
// answers for it. Move-only; closes itself when destroyed.
class ProcessHandle {
 public:
  // Fails when no process has this id (the error carries
  // std::errc::no_such_process; ERROR_INVALID_PARAMETER on Windows) or it
  // cannot be opened (any other error).
  static Result<ProcessHandle> Open(uint32_t pid);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  uint32_t pid() const;
  // The creation time as Windows reports it: a FILETIME, 100-nanosecond units
  // since 1601-01-01 UTC (GetProcessTimes).
  Result<uint64_t> CreationTime() const;
  // The full Win32 path of the process's executable
  // (QueryFullProcessImageNameW); may be empty when the system reports none.
  Result<std::string> ImagePath() const;
  // Waits at most `limit` for the process to end (WaitForSingleObject): true
  // when it has ended, false when the time ran out first.
  Result<bool> WaitForExit(std::chrono::milliseconds limit) const;
  // Waits without a time limit for the first of the process's end and the
  // setting of `event` (opened with EventAccess::kSynchronize), as
  // WaitForMultipleObjects does on both handles: true when the process has
  // ended, false when the event is set (the process is looked at first).
  Result<bool> WaitForExitOrEvent(const NamedEvent& event) const;

  struct State;

 private:
  explicit ProcessHandle(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Where a file lives: its volume's serial number and its index on that volume
// (GetFileInformationByHandle). Two paths name the same file exactly when the
// three numbers are equal.
struct FileIdentity {
  uint64_t volumeSerial = 0;
  uint32_t indexHigh = 0;
  uint32_t indexLow = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path`, read through a handle opened for reading
// attributes only that lets others read, write and delete meanwhile.
Result<FileIdentity> FileIdentityOf(const std::string& path);

// A file open for reading that can be read again from its start. Move-only;
// closes itself when destroyed.
class HeldFile {
 public:
  // What others may do with the file while it is held.
  enum class Sharing {
    // Read, write and delete it (FILE_SHARE_READ | FILE_SHARE_WRITE |
    // FILE_SHARE_DELETE).
    kAll,
    // Only read it: no process can write, rename or delete the file until it
    // is closed (FILE_SHARE_READ). The simulation cannot keep other processes
    // out (Linux has no share modes); it opens the file for reading.
    kReadOnly,
  };

  // Opens `path` for reading while others may still read, write and delete it.
  static Result<HeldFile> OpenShared(const std::string& path);
  // Opens the entry `name` directly inside `folder` for sequential reading,
  // never through a symbolic link or other reparse point: an entry that is one
  // is refused with std::errc::too_many_symbolic_link_levels, and a name that
  // is not one plain path component with std::errc::invalid_argument.
  // `folderIdentity` receives the identity of the folder the entry was found
  // in, read from that folder's own open handle, so that it names the folder
  // that really holds the opened file whatever the spelling of `folder` meant.
  // (Windows: the folder opened with FILE_FLAG_BACKUP_SEMANTICS and without
  // FILE_SHARE_DELETE, so that it cannot be renamed or replaced meanwhile; the
  // entry opened below it with FILE_FLAG_OPEN_REPARSE_POINT and refused when
  // its attributes carry FILE_ATTRIBUTE_REPARSE_POINT.)
  static Result<HeldFile> OpenInFolder(const std::string& folder, const std::string& name,
                                       Sharing sharing, FileIdentity& folderIdentity);

  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  bool valid() const { return handle_ >= 0; }
  const std::string& path() const { return path_; }
  // Queries the open file.
  Result<FileInfo> Stat() const;
  // Moves back to the first byte.
  Status Rewind();
  // Reads up to `maxBytes` from the current position; empty at the end.
  Result<std::string> Read(size_t maxBytes);

 private:
  HeldFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  intptr_t handle_ = -1;
};

// Starts `path` with `args` (the arguments after the program's own path) as a
// process of its own: in a new process group, without hidden-window flags and
// outside the process-wide job, so that it outlives the caller. No handle is
// kept and nothing waits for it.
Status StartDetachedProcess(const std::string& path, const std::vector<std::string>& args);

// Starts `path` elevated, without parameters, in `directory`, in the normal
// show state and without an owner window (ShellExecuteW with the verb "runas").
// The simulation starts it as an ordinary child process outside any job,
// without a shell; a file that cannot run fails.
Status StartElevated(const std::string& path, const std::string& directory);

}  // namespace velmora::platform

namespace velmora::platform::sim {

// One call of StartDetachedProcess or StartElevated.
struct ProgramStart {
  bool elevated = false;
  std::string path;
  std::vector<std::string> args;
  std::string directory;
};

// Test-only: StartDetachedProcess and StartElevated hand their call to `starter`
// and start nothing; its result is theirs. An empty function goes back to real
// starts. Injected faults ("StartDetachedProcess", "StartElevated") come first.
void SetProgramStarterForTest(std::function<Status(const ProgramStart&)> starter);

// Test-only: puts at `path` a program that sleeps for the seconds given as its
// first argument (fractions allowed) and then exits.
Status InstallSleeperForTest(const std::string& path);
// Test-only: starts `path` with `args` as a child process; answers its id.
Result<uint32_t> StartChildForTest(const std::string& path, const std::vector<std::string>& args);
// Test-only: kills a child started by StartChildForTest (unless it has ended)
// and collects it, so that its id no longer names any process.
void EndChildForTest(uint32_t pid);

}  // namespace velmora::platform::sim

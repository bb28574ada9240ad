#pragma once

// File facilities the portable code cannot express with the standard library:
// exclusive creation with owner-only rights, flushing to the disk, querying an
// open file, replacing a file with write-through, and a lock that holds across
// processes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace velmora::platform {

// A file open for writing. Move-only; closes itself when destroyed.
class WritableFile {
 public:
  // Creates `path` for exclusive use (fails with std::errc::file_exists when it
  // exists) with owner-only rights, set again explicitly after creation.
  static Result<WritableFile> CreateExclusive(const std::string& path);

  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  Status Write(std::string_view data);
  // Sets the file's modification time to now, to the finest unit the system
  // keeps and later than any time this process set before: a reader that
  // compares a file's size and time by name then tells apart two files of one
  // size written by two processes at nearly the same moment.
  Status StampModified();
  // Flushes the written bytes to the disk.
  Status Sync();
  Status Close();
  const std::string& path() const { return path_; }

 private:
  WritableFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  intptr_t handle_ = -1;
};

struct FileInfo {
  bool regular = false;
  bool directory = false;
  uint64_t size = 0;
  // The last modification time, in the system's own units (for comparing
  // only), and the file's identity where the query gives one (0 otherwise).
  int64_t modified = 0;
  uint64_t identity = 0;
  bool operator==(const FileInfo&) const = default;
};

// A file open for reading. Move-only; closes itself when destroyed.
class ReadableFile {
 public:
  // Fails with std::errc::no_such_file_or_directory when the file is missing.
  // The file is shared with every other opener, deleting and renaming
  // included (FILE_SHARE_READ, FILE_SHARE_WRITE and FILE_SHARE_DELETE on
  // Windows), so that a reader never keeps a replace from succeeding.
  static Result<ReadableFile> Open(const std::string& path);

  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();

  // Queries the open file.
  Result<FileInfo> Stat() const;
  // Reads until the end or until `maxBytes` were read.
  Result<std::string> ReadUpTo(uint64_t maxBytes);
  const std::string& path() const { return path_; }

 private:
  ReadableFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  intptr_t handle_ = -1;
};

// Queries a path without opening it (folders included), so that the query
// never stands in the way of a replace; on Windows the system's attribute
// query, which holds no handle. Links are followed.
Result<FileInfo> StatPath(const std::string& path);

// Moves `from` over `to`, replacing it and writing through to the disk
// (MoveFileExW with MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH on
// Windows). Whatever fails, `to` ends as its old whole file or as the new one,
// never missing: success once the new file is in place (a write-through that
// fails after the move is no failure, the new content being what the next
// open finds), and a failure names the call that failed. On Windows, where a
// file held open elsewhere cannot be renamed over, a replace over such a file
// tries the rename that allows it (POSIX semantics), then waits a moment for
// the holder and tries again, and last asks ReplaceFileW with a backup name,
// putting a file back in place itself when ReplaceFileW fails half-way. A
// path holding a NUL character is refused.
Status ReplaceFile(const std::string& from, const std::string& to);

// ReplaceFile in its two steps, for a caller that lets others at `to` in
// between. MoveFileOver is ReplaceFile without the write-through that is a
// step of its own on the platform (on Windows the move writes through itself
// and nothing is left to do; in the simulation the folder is flushed after the
// rename); FlushMovedFile then takes that step without opening `to`. A caller
// reports the replace done once MoveFileOver succeeded.
Status MoveFileOver(const std::string& from, const std::string& to);
Status FlushMovedFile(const std::string& to);

// An exclusive lock on a file (created owner-only when missing) that holds
// against every other process, for a read-modify-write of settings that two
// instances on one data folder must not interleave (flock in the simulation,
// LockFileEx on Windows). Threads of one process must serialise among
// themselves first: the lock is the process's, not the thread's. Released
// when destroyed, and by the system when the process ends.
class FileLock {
 public:
  // Waits until the lock is held.
  static Result<FileLock> Acquire(const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  void release();
  intptr_t handle_ = -1;
};

}  // namespace velmora::platform

#pragma once

// File facilities the portable code cannot express with the standard library:
// exclusive creation with owner-only rights, flushing to the disk, querying an
// open file, and replacing a file with write-through.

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
};

// A file open for reading. Move-only; closes itself when destroyed.
class ReadableFile {
 public:
  // Fails with std::errc::no_such_file_or_directory when the file is missing.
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

// Queries a path without opening it (folders included).
Result<FileInfo> StatPath(const std::string& path);

// Moves `from` over `to`, replacing it and writing through to the disk
// (MoveFileEx with replace and write-through on Windows). A path holding a NUL
// character is refused.
Status ReplaceFile(const std::string& from, const std::string& to);

// ReplaceFile in its two steps, for a caller that lets others at `to` in
// between. MoveFileOver replaces `to` at once, so that the next open finds the
// new file (MoveFileEx with replace on Windows); it fails where ReplaceFile
// would. FlushMovedFile then returns once the replacement is on the disk
// (FlushFileBuffers on `to` on Windows).
Status MoveFileOver(const std::string& from, const std::string& to);
Status FlushMovedFile(const std::string& to);

}  // namespace velmora::platform

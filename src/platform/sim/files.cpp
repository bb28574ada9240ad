#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/paths.h"
#include "platform/sim/sim.h"

namespace velmora::platform {
namespace {

// Go's os.ErrClosed, for calls on a file that was closed already.
Error closedError(std::string_view op, std::string_view path) {
  return Error(std::string(op) + " " + std::string(path) + ": file already closed",
               std::make_error_code(std::errc::bad_file_descriptor));
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  info.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.identity = static_cast<uint64_t>(st.st_ino);
  return info;
}

// The last modification time this process set (nanoseconds since 1970), so
// that the next one is later even when the clock has not moved on.
std::atomic<int64_t> lastStamp{0};

int64_t nextStamp() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t stamp = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  int64_t last = lastStamp.load();
  while (true) {
    const int64_t next = std::max(stamp, last + 1);
    if (lastStamp.compare_exchange_weak(last, next)) return next;
  }
}

// Flushes a folder's entries (a rename inside it) to the disk.
Status syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(sim::ErrnoError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(sim::ErrnoError("sync", dir, err));
  return Ok();
}

}  // namespace

Result<WritableFile> WritableFile::CreateExclusive(const std::string& path) {
  if (auto fault = sim::CheckFault("WritableFile::CreateExclusive"); !fault) {
    return Fail(fault.error());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(sim::ErrnoError("open", path, errno));
  // The creation mode is narrowed by the umask only; set it again so the rights
  // never depend on how the process was started.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(sim::ErrnoError("chmod", path, err));
  }
  return WritableFile(path, fd);
}

WritableFile::WritableFile(WritableFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

WritableFile::~WritableFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Status WritableFile::Write(std::string_view data) {
  if (auto fault = sim::CheckFault("WritableFile::Write"); !fault) return Fail(fault.error());
  if (handle_ < 0) return Fail(closedError("write", path_));
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sim::ErrnoError("write", path_, errno));
    }
    if (n == 0) return Fail(sim::ErrnoError("write", path_, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WritableFile::StampModified() {
  if (auto fault = sim::CheckFault("WritableFile::StampModified"); !fault) {
    return Fail(fault.error());
  }
  if (handle_ < 0) return Fail(closedError("chtimes", path_));
  const int64_t stamp = nextStamp();
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(stamp / 1000000000), stamp % 1000000000}};
  if (::futimens(static_cast<int>(handle_), times) != 0) {
    return Fail(sim::ErrnoError("chtimes", path_, errno));
  }
  return Ok();
}

Status WritableFile::Sync() {
  if (auto fault = sim::CheckFault("WritableFile::Sync"); !fault) return Fail(fault.error());
  if (handle_ < 0) return Fail(closedError("sync", path_));
  if (::fsync(static_cast<int>(handle_)) != 0) return Fail(sim::ErrnoError("sync", path_, errno));
  return Ok();
}

Status WritableFile::Close() {
  if (auto fault = sim::CheckFault("WritableFile::Close"); !fault) return Fail(fault.error());
  if (handle_ < 0) return Fail(closedError("close", path_));
  // The descriptor is gone after close(2) even when it reports an error, so it is
  // never closed a second time.
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0 && errno != EINTR) return Fail(sim::ErrnoError("close", path_, errno));
  return Ok();
}

Result<ReadableFile> ReadableFile::Open(const std::string& path) {
  if (auto fault = sim::CheckFault("ReadableFile::Open"); !fault) return Fail(fault.error());
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(sim::ErrnoError("open", path, errno));
  return ReadableFile(path, fd);
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<FileInfo> ReadableFile::Stat() const {
  if (auto fault = sim::CheckFault("ReadableFile::Stat"); !fault) return Fail(fault.error());
  if (handle_ < 0) return Fail(closedError("stat", path_));
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return Fail(sim::ErrnoError("stat", path_, errno));
  }
  return infoOf(st);
}

Result<std::string> ReadableFile::ReadUpTo(uint64_t maxBytes) {
  if (auto fault = sim::CheckFault("ReadableFile::ReadUpTo"); !fault) return Fail(fault.error());
  if (handle_ < 0) return Fail(closedError("read", path_));
  constexpr uint64_t kChunk = 64 * 1024;
  const int fd = static_cast<int>(handle_);
  // A regular file gets room for what is left of it and one byte more at
  // once, so the read ends on the first short count without the room growing
  // (each growth moves everything read so far into memory touched for the
  // first time). The byte more shows a file that grew meanwhile; the room then
  // doubles, as it does for a file whose size the system does not report.
  uint64_t room = kChunk;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at <= st.st_size) room = static_cast<uint64_t>(st.st_size - at) + 1;
  }
  std::string out;
  out.resize(static_cast<size_t>(std::min(room, maxBytes)));
  size_t got = 0;
  while (got < maxBytes) {
    if (got == out.size()) {
      out.resize(
          static_cast<size_t>(std::min<uint64_t>(maxBytes, got + std::max<uint64_t>(got, kChunk))));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sim::ErrnoError("read", path_, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<FileInfo> StatPath(const std::string& path) {
  if (auto fault = sim::CheckFault("StatPath"); !fault) return Fail(fault.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(sim::ErrnoError("stat", path, errno));
  return infoOf(st);
}

Status ReplaceFile(const std::string& from, const std::string& to) {
  if (auto moved = MoveFileOver(from, to); !moved) return moved;
  // The new file is what the next open finds: a flush that fails now does not
  // undo that, and the replace is done.
  (void)FlushMovedFile(to);
  return Ok();
}

Status MoveFileOver(const std::string& from, const std::string& to) {
  // The first step of a replace: a failure injected for ReplaceFile fails it.
  if (auto fault = sim::CheckFault("ReplaceFile"); !fault) return Fail(fault.error());
  // Windows paths cannot hold NUL, and here it would silently cut the path short.
  if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) {
    return Fail(Error("invalid argument", std::make_error_code(std::errc::invalid_argument)));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(sim::ErrnoError("rename " + from, to, errno));
  }
  return Ok();
}

Status FlushMovedFile(const std::string& to) {
  if (auto fault = sim::CheckFault("FlushMovedFile"); !fault) return Fail(fault.error());
  // Write-through: the replacement survives a power cut only once the folder
  // entry itself is on the disk.
  return syncFolder(DirName(to));
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  if (auto fault = sim::CheckFault("FileLock::Acquire"); !fault) return Fail(fault.error());
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(sim::ErrnoError("open", path, errno));
  // A lock of its own open file: flock holds against every other open of the
  // file, other processes' included.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return Fail(sim::ErrnoError("flock", path, err));
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  // Closing the only descriptor of the open file ends its lock.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace velmora::platform

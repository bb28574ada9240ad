/*
 * Replaces files by writing a temporary file in the target's folder and renaming it over the
 * target. PutScriptAnew and CopyFileAnew only prepare bytes and a mode; WriteFileAnew does the
 * writing, and on a failure after the temporary file exists it removes that file and leaves the
 * target's name alone.
 */
#include "testing/linux/file_anew.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace velmora::testing {
namespace {

Error anewError(const std::string& what, const std::string& path, int err) {
  return Error(what + " " + path + ": " + std::strerror(err),
               std::error_code(err, std::generic_category()));
}

}  // namespace

Status WriteFileAnew(const std::string& path, std::string_view bytes, mode_t mode) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return Fail(anewError("mkdir", parent.string(), ec.value()));
  // mkstemp creates the file (O_CREAT | O_EXCL): never a name that stood.
  std::string temp = path + ".anew-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(anewError("create", temp, errno));
  // mkstemp makes the file with mode 0600; fchmod sets the wanted mode exactly, unaffected by the
  // umask.
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  for (size_t done = 0; err == 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
    } else {
      // A write may take only part of the bytes, so the next one continues from `done`.
      done += static_cast<size_t>(n);
    }
  }
  // Closes even after a failure, but keeps the first error as the one to report.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return Fail(anewError("write anew", path, err));
  }
  return Ok();
}

Status PutScriptAnew(const std::string& path, std::string_view body) {
  return WriteFileAnew(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
}

Status CopyFileAnew(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return Fail(anewError("stat", from, errno));
  std::ifstream in(from, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return Fail(anewError("read", from, EIO));
  // The mask drops the file type bits: 0100750 becomes 0750.
  return WriteFileAnew(to, bytes, st.st_mode & 07777);
}

}  // namespace velmora::testing

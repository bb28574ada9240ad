#pragma once

// An XDG_RUNTIME_DIR for a test that starts the program, removed with the
// object. The program's single-instance socket lives in it, and a socket's
// path must fit in 108 bytes, which TMPDIR (a folder of the build during the
// tests) leaves too little room for in a deep checkout: so it is made in /tmp,
// where only the socket and the lock go, with the owner's rights alone.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora::testing {

class RuntimeFolder {
 public:
  RuntimeFolder() {
    std::string pattern = "/tmp/velmora-run-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a runtime folder from " + pattern);
    }
    path_ = pattern;
  }
  ~RuntimeFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velmora::testing

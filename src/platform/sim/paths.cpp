#include "platform/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmora::platform {

std::string_view PathSeparator() {
  return "/";
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // `dotdot` marks where ".." can no longer back up: after the root, or after
  // ".." elements kept at the start of a relative path.
  size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::vector<char> buffer(4096);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) break;
    if (errno != ERANGE || buffer.size() >= (1u << 20)) {
      // No working folder to resolve against: the cleaned relative path is the
      // best answer, and it never equals an absolute path it is compared with.
      return CleanPath(path);
    }
    buffer.resize(buffer.size() * 2);
  }
  return JoinPath({std::string_view(buffer.data()), path});
}

std::string DirName(std::string_view path) {
  size_t end = path.rfind('/');
  if (end == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, end + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace velmora::platform

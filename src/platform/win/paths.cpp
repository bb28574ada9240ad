#include "platform/paths.h"

#include <windows.h>

#include <vector>

#include "platform/win/wide.h"

// Windows paths: either separator is read, a backslash is written. A path
// begins with its prefix, which ".." never climbs above: "C:\" (a drive's
// root), "C:" (relative to that drive's working folder), "\\server\share\" (a
// share) or "\" (the current drive's root).

namespace velmora::platform {
namespace {

bool isSep(char c) {
  return c == '\\' || c == '/';
}

bool isDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The length of the prefix and whether it is rooted (the elements after it
// start at a root, so ".." stops there).
struct Prefix {
  size_t length = 0;
  bool rooted = false;
};

Prefix prefixOf(std::string_view path) {
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
    if (path.size() >= 3 && isSep(path[2])) return {3, true};
    return {2, false};
  }
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    // \\server\share: the share is part of the prefix.
    size_t i = 2;
    while (i < path.size() && !isSep(path[i])) ++i;
    if (i < path.size()) ++i;
    while (i < path.size() && !isSep(path[i])) ++i;
    return {i, true};
  }
  if (!path.empty() && isSep(path[0])) return {1, true};
  return {0, false};
}

std::string prefixText(std::string_view path, Prefix prefix) {
  std::string out(path.substr(0, prefix.length));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  // A share's prefix ends with its separator, like a drive's root.
  if (prefix.length > 2 && out.starts_with("\\\\") && !out.ends_with('\\')) out += '\\';
  return out;
}

}  // namespace

std::string_view PathSeparator() {
  return "\\";
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const Prefix prefix = prefixOf(path);
  std::string out = prefixText(path, prefix);
  // `floor` marks where ".." can no longer back up: the end of the prefix, or
  // after ".." elements kept at the start of a relative path.
  size_t floor = out.size();
  const size_t n = path.size();
  size_t r = prefix.length;
  while (r < n) {
    if (isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      if (out.size() > floor) {
        size_t w = out.size() - 1;
        while (w > floor && out[w] != '\\') --w;
        out.resize(w);
      } else if (!prefix.rooted) {
        if (out.size() > prefix.length && out.back() != '\\') out += '\\';
        out += "..";
        floor = out.size();
      }
    } else {
      if (out.size() > floor || (!out.empty() && out.back() != '\\' && out.back() != ':')) {
        out += '\\';
      }
      for (; r < n && !isSep(path[r]); ++r) out += path[r];
    }
  }
  // A share's root is written without its last separator, like a folder.
  if (out.size() > 3 && out.ends_with('\\') && out.size() == floor && out.starts_with("\\\\")) {
    out.pop_back();
  }
  if (out.empty()) return ".";
  return out;
}

std::string AbsPath(std::string_view path) {
  const Prefix prefix = prefixOf(path);
  if (prefix.rooted && prefix.length > 1) return CleanPath(path);
  const std::wstring wide = win::Wide(path.empty() ? std::string_view(".") : path);
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()),
                                          buffer.data(), nullptr);
    if (length == 0) return CleanPath(path);
    if (length < buffer.size()) return CleanPath(win::Narrow(std::wstring_view(buffer.data(), length)));
    buffer.resize(length + 1);
  }
}

std::string DirName(std::string_view path) {
  const Prefix prefix = prefixOf(path);
  size_t end = path.size();
  while (end > prefix.length && !isSep(path[end - 1])) --end;
  if (end <= prefix.length) {
    return prefix.length > 0 ? CleanPath(path.substr(0, prefix.length)) : ".";
  }
  return CleanPath(path.substr(0, end));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  const Prefix prefix = prefixOf(path);
  std::string_view rest = path.substr(prefix.length);
  while (!rest.empty() && isSep(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return prefix.length > 0 ? CleanPath(path.substr(0, prefix.length)) : ".";
  const size_t sep = rest.find_last_of("\\/");
  if (sep != std::string_view::npos) rest.remove_prefix(sep + 1);
  return std::string(rest);
}

}  // namespace velmora::platform

#pragma once

// Path text in the platform's own form (backslashes on Windows, slashes in the
// simulation). Portable code builds and compares paths only through these.

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::platform {

// The platform's separator ("\\" on Windows, "/" in the simulation).
std::string_view PathSeparator();
// Joins the non-empty elements with the separator and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// Lexical clean-up: repeated separators, "." and ".." resolved, no trailing separator.
std::string CleanPath(std::string_view path);
// Made absolute against the working folder, then cleaned.
std::string AbsPath(std::string_view path);
// Everything before the last separator (cleaned), and the last element.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace velmora::platform

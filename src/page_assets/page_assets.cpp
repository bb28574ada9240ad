#include "page_assets/page_assets.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "common/text.h"

namespace velmora::page_assets {

namespace {

// The name endings the page and its test folders use, compared without case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".map", "application/json; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".txt", "text/plain; charset=utf-8"},
    {".sha256", "text/plain; charset=utf-8"},
}};

bool endsWithFold(std::string_view path, std::string_view ending) {
  return path.size() >= ending.size() &&
         text::AsciiEqualFold(path.substr(path.size() - ending.size()), ending);
}

}  // namespace

std::span<const File> Files() {
  return {detail::kFiles, detail::kFileCount};
}

const File* Find(std::string_view path) {
  const std::span<const File> files = Files();
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const File& file, std::string_view p) { return file.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view ContentTypeFor(std::string_view path) {
  for (const auto& [ending, type] : kContentTypes) {
    if (endsWithFold(path, ending)) return type;
  }
  return "application/octet-stream";
}

}  // namespace velmora::page_assets

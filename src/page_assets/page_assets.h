#pragma once

// The page's files (frontend/dist), carried inside the program: index.html,
// the script, the style sheet, the two UI library files and the flags. The
// table is generated from the built page at build time, so the program needs
// no page files at run time; the files that compress well are carried also
// compressed (Brotli at its best setting, once, at build time), so that no
// request waits for a compression.

#include <cstddef>
#include <span>
#include <string_view>

namespace velmora::page_assets {

// One file of the page: its path below the page folder ("index.html",
// "flags/ru.png"), its bytes, and the same bytes Brotli-compressed (empty for
// a file that compression would not make smaller by a tenth: the images).
struct File {
  std::string_view path;
  std::string_view bytes;
  std::string_view brotli;
};

// Every file of the page, sorted by path.
std::span<const File> Files();

// The file at `path` below the page folder (no leading "/"), or nullptr.
const File* Find(std::string_view path);

// The Content-Type to serve a file under: by the ending of its name, with
// "application/octet-stream" for an ending the page does not use.
std::string_view ContentTypeFor(std::string_view path);

namespace detail {
// The generated table (page_files.cpp in the build folder).
extern const File kFiles[];
extern const std::size_t kFileCount;
}  // namespace detail

}  // namespace velmora::page_assets

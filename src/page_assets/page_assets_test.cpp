#include "page_assets/page_assets.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/text.h"

namespace velmora::page_assets {
namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; "
    "form-action 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; media-src 'self'; "
    "worker-src 'none'";

TEST(PageAssets, CarriesThePageWithItsExactPolicy) {
  for (std::string_view path : {"index.html", "app.compiled.js", "style.css",
                                "vendor/react.production.min.js",
                                "vendor/react-dom.production.min.js", "flags/MANIFEST.sha256"}) {
    const File* file = Find(path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_FALSE(file->bytes.empty()) << path;
  }
  const std::string_view index = Find("index.html")->bytes;
  EXPECT_NE(index.find("<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                       std::string(kPolicy) + "\">"),
            std::string_view::npos);
  EXPECT_EQ(Find("/index.html"), nullptr);
  EXPECT_EQ(Find("flags"), nullptr);
  EXPECT_EQ(Find(""), nullptr);
}

TEST(PageAssets, FlagsMatchTheirChecksumList) {
  std::map<std::string, std::string> listed;  // file name -> digest
  for (const std::string& line : text::Split(Find("flags/MANIFEST.sha256")->bytes, "\n")) {
    if (line.empty()) continue;
    ASSERT_EQ(line.size(), 64 + 2 + 6) << line;
    ASSERT_EQ(line.substr(64, 2), "  ") << line;
    listed[line.substr(66)] = line.substr(0, 64);
  }
  std::set<std::string> carried;
  for (const File& file : Files()) {
    if (!text::HasPrefix(file.path, "flags/") || !text::HasSuffix(file.path, ".png")) continue;
    const std::string name(file.path.substr(6));
    carried.insert(name);
    ASSERT_TRUE(listed.contains(name)) << name;
    EXPECT_EQ(listed[name], crypto::Sha256Hex(file.bytes)) << name;
    EXPECT_EQ(file.bytes.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
  }
  EXPECT_EQ(carried.size(), 250u);
  EXPECT_EQ(listed.size(), 250u);
  EXPECT_TRUE(carried.contains("ru.png"));
  EXPECT_TRUE(carried.contains("xk.png"));
}

TEST(PageAssets, ContentTypesByNameEnding) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.compiled.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"flags/ru.png", "image/png"},
      {"flags/RU.PNG", "image/png"},
      {"flags/MANIFEST.sha256", "text/plain; charset=utf-8"},
      {"font.woff2", "font/woff2"},
      {"font.woff", "font/woff"},
      {"noext", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(ContentTypeFor(path), type) << path;
}

}  // namespace
}  // namespace velmora::page_assets

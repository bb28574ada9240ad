#include "platform/files.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sim/sim_test_util.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::ErrorIs;

namespace fs = std::filesystem;

class PlatformFiles : public ::testing::Test {
 protected:
  std::string At(std::string_view name) const { return root_.path() + "/" + std::string(name); }

  static void WriteText(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  sim::TestRoot root_;
};

TEST_F(PlatformFiles, CreateExclusiveWritesOwnerOnlyAndRefusesAnExistingFile) {
  const std::string path = At("new.tmp");
  {
    auto file = WritableFile::CreateExclusive(path);
    ASSERT_OK(file);
    ASSERT_TRUE(file->Write("hello "));
    ASSERT_TRUE(file->Write(std::string(200000, 'x')));
    ASSERT_TRUE(file->Sync());
    ASSERT_TRUE(file->Close());
    // A closed file refuses further use instead of touching a reused descriptor.
    EXPECT_FALSE(file->Write("more"));
    EXPECT_FALSE(file->Close());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadText(path), "hello " + std::string(200000, 'x'));

  auto again = WritableFile::CreateExclusive(path);
  ASSERT_THAT(again, ErrorIs(std::errc::file_exists));
  EXPECT_THAT(again, ErrorIs("open " + path + ": file exists"));
  EXPECT_EQ(ReadText(path).size(), 200006u);
}

TEST_F(PlatformFiles, ReadableFileStatsAndReadsUpToALimit) {
  const std::string path = At("data.json");
  const std::string content(150000, 'y');
  WriteText(path, content);

  auto file = ReadableFile::Open(path);
  ASSERT_OK(file);
  auto info = file->Stat();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->regular);
  EXPECT_FALSE(info->directory);
  EXPECT_EQ(info->size, content.size());

  auto head = file->ReadUpTo(100001);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 100001u);
  auto rest = file->ReadUpTo(1u << 20);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), content.size() - 100001);
  auto end = file->ReadUpTo(10);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}

// A pipe has no size to size the read by: the room grows as the bytes come,
// up to the limit.
TEST_F(PlatformFiles, ReadsWhatHasNoSizeUpToALimit) {
  const std::string content = [] {
    std::string c;
    for (int i = 0; c.size() < 300000; ++i) c += std::to_string(i) + ",";
    return c;
  }();
  for (const uint64_t limit : {uint64_t{1} << 20, uint64_t{200000}}) {
    const std::string path = At("pipe-" + std::to_string(limit));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::thread writer([&] { WriteText(path, content); });
    auto file = ReadableFile::Open(path);
    Result<std::string> read = file ? file->ReadUpTo(limit) : Fail(file.error());
    // The writer waits for a reader and for the rest to be read.
    if (file) {
      (void)file->ReadUpTo(uint64_t{1} << 20);
    } else {
      (void)ReadText(path);
    }
    writer.join();
    ASSERT_OK(read);
    EXPECT_EQ(*read, content.substr(0, limit)) << limit;
  }
}

TEST_F(PlatformFiles, MissingFileAndFolderInItsPlace) {
  const std::string missing = At("missing.json");
  auto open = ReadableFile::Open(missing);
  ASSERT_THAT(open, ErrorIs(std::errc::no_such_file_or_directory));
  EXPECT_THAT(open, ErrorIs("open " + missing + ": no such file or directory"));
  auto stat = StatPath(missing);
  ASSERT_THAT(stat, ErrorIs(std::errc::no_such_file_or_directory));

  // A folder opens, so that its reader can tell it is not a regular file.
  const std::string folder = At("folder.json");
  fs::create_directory(folder);
  auto dir = ReadableFile::Open(folder);
  ASSERT_OK(dir);
  auto info = dir->Stat();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->directory);
  EXPECT_FALSE(info->regular);
  auto pathInfo = StatPath(folder);
  ASSERT_TRUE(pathInfo);
  EXPECT_TRUE(pathInfo->directory);
}

TEST_F(PlatformFiles, ReplaceFileReplacesTheTarget) {
  const std::string from = At(".target.json-123.tmp");
  const std::string to = At("target.json");
  WriteText(from, "new");
  WriteText(to, "old");
  ASSERT_TRUE(ReplaceFile(from, to));
  EXPECT_EQ(ReadText(to), "new");
  EXPECT_FALSE(fs::exists(from));

  // Nothing to move: an error, and the target stays.
  auto missing = ReplaceFile(from, to);
  ASSERT_THAT(missing, ErrorIs(std::errc::no_such_file_or_directory));
  EXPECT_EQ(ReadText(to), "new");

  // A folder in the target's place is not replaced by a file.
  const std::string folder = At("folder.json");
  fs::create_directory(folder);
  WriteText(from, "x");
  EXPECT_FALSE(ReplaceFile(from, folder));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(ReadText(from), "x");
}

// A replace whose file is in place is done, whatever its flush says.
TEST_F(PlatformFiles, ReplaceFileIsDoneOnceTheFileIsInPlace) {
  const std::string from = At(".target.json-123.tmp");
  const std::string to = At("target.json");
  WriteText(from, "new");
  WriteText(to, "old");
  sim::InjectFaultForTest("FlushMovedFile", Error("disk gone"));
  EXPECT_OK(ReplaceFile(from, to));
  EXPECT_EQ(ReadText(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

// Two files of one size written one right after the other tell apart by the
// time their writer stamps on them.
TEST_F(PlatformFiles, StampedFilesOfOneSizeTellApart) {
  std::optional<FileInfo> before;
  for (int i = 0; i < 20; ++i) {
    const std::string path = At("stamped-" + std::to_string(i));
    auto file = WritableFile::CreateExclusive(path);
    ASSERT_OK(file);
    ASSERT_OK(file->Write("same"));
    ASSERT_OK(file->StampModified());
    ASSERT_OK(file->Close());
    auto info = StatPath(path);
    ASSERT_OK(info);
    EXPECT_EQ(info->size, 4u);
    if (before) {
      EXPECT_GT(info->modified, before->modified) << i;
    }
    before = *info;
  }
}

// The lock holds against every other open of its file (another process's,
// and in this test another of this process's): the second Acquire waits
// until the first lock is released.
TEST_F(PlatformFiles, FileLockWaitsForTheHolder) {
  const std::string path = At("list.lock");
  std::optional<FileLock> first;
  {
    auto held = FileLock::Acquire(path);
    ASSERT_OK(held);
    first.emplace(std::move(*held));
  }
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  std::atomic<bool> acquired{false};
  std::thread second([&] {
    auto lock = FileLock::Acquire(path);
    EXPECT_OK(lock);
    acquired = true;
  });
  EXPECT_FALSE(::velmora::testing::WaitUntil([&] { return acquired.load(); },
                                             std::chrono::milliseconds(200)));
  first.reset();
  EXPECT_TRUE(::velmora::testing::WaitUntil([&] { return acquired.load(); },
                                            std::chrono::seconds(20)));
  second.join();
}

TEST_F(PlatformFiles, ReplaceFileRefusesNul) {
  const std::string from = At("from.tmp");
  const std::string to = At("to.json");
  WriteText(from, "new");
  WriteText(to, "old");
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {from + "\0x"s, to},
      {from, to + "\0"s},
      // Cut at the NUL, this would name the real target.
      {from, At("to.json\0.bak"s)},
  };
  for (const auto& [f, t] : cases) {
    auto status = ReplaceFile(f, t);
    ASSERT_THAT(status, ErrorIs("invalid argument"));
    EXPECT_THAT(status, ErrorIs(std::errc::invalid_argument));
  }
  EXPECT_EQ(ReadText(to), "old");
  EXPECT_EQ(ReadText(from), "new");
}

}  // namespace
}  // namespace velmora::platform

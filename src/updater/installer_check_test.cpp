/*
 * Checks the installer's path rules as a table of texts, and its file rules on real files in a
 * temporary test root. Most refusal cases break a single rule and keep the rest valid, for
 * instance by passing the digest of the very bytes written, so that the expected message names the
 * check that fired. Where several rules are broken, the message also pins down the order of the
 * checks.
 */
#include "updater/installer_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/crypto.h"
#include "common/text.h"
#include "config/store.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"
#include "testing/status_matchers.h"
#include "updater/download.h"

namespace velmora::updater {
namespace {

using ::velmora::testing::ErrorIs;

// A valid name: 32 hexadecimal digits between the prefix and ".exe". The table below also tries
// one with 31.
const std::string kExe = "Velmora-Update-0123456789abcdef0123456789abcdef.exe";

TEST(InstallerPath, AcceptsOnlyCanonicalInstallerPathsInTheUpdatesFolder) {
  platform::sim::TestRoot root;
  const std::string dir = UpdateInstallerDir();
  const std::string good = dir + "/" + kExe;
  std::string otherCase = good;
  // 11 is the length of "ProgramData". The path still passes, and the result keeps this spelling.
  otherCase.replace(otherCase.find("ProgramData"), 11, "PROGRAMDATA");
  // The fallback also lies outside the updates folder, so the expected refusal is the same.
  const std::string temp = platform::TempDirectory().value_or("/nowhere");
  struct Case {
    std::string path;
    std::string result;  // the cleaned path or the refusal
  };
  // The rows follow the order of the checks: accepted paths, then texts refused at once, then
  // absolute but uncleaned paths, then clean paths with a wrong folder or name. The row with a
  // backslash expects the folder refusal because the path is not split there.
  const Case cases[] = {
      {good, good},
      {otherCase, otherCase},
      {"", "некорректный путь установщика обновления"},
      {" " + good, "некорректный путь установщика обновления"},
      {good + "\n", "некорректный путь установщика обновления"},
      {good + std::string(1, '\0'), "некорректный путь установщика обновления"},
      {"cache/" + kExe, "некорректный путь установщика обновления"},
      {dir + "//" + kExe, "путь установщика обновления должен быть каноническим"},
      {dir + "/./" + kExe, "путь установщика обновления должен быть каноническим"},
      {dir + "/../cache/" + kExe, "путь установщика обновления должен быть каноническим"},
      {dir + "/sub/" + kExe, "установщик находится вне разрешённого каталога обновлений"},
      {dir + "\\" + kExe, "установщик находится вне разрешённого каталога обновлений"},
      {dir + "/Velmora-Update-0123456789abcdef0123456789abcde.exe",
       "установщик находится вне разрешённого каталога обновлений"},
      {dir + "/setup.exe", "установщик находится вне разрешённого каталога обновлений"},
      // The user's temporary folder is writable by unelevated programs.
      {temp + "/" + kExe, "установщик находится вне разрешённого каталога обновлений"},
  };
  for (const Case& c : cases) {
    // Folds both outcomes into one string, so a wrongly accepted path shows up as a mismatch with
    // the refusal.
    auto got = validateUpdateInstallerPath(c.path, dir);
    EXPECT_EQ(got ? *got : got.error().message(), c.result) << c.path;
  }
  // The path itself is good, so this reaches the check of the folder argument.
  auto noFolder = validateUpdateInstallerPath(good, "");
  ASSERT_THAT(noFolder, ErrorIs("некорректный временный каталог"));
}

class InstallerFile : public ::testing::Test {
 protected:
  // The counter gives each call a new file, so earlier ones stay as they were. The temporary
  // stream closes at the end of its statement, so the bytes are written before the path is
  // returned.
  std::string Write(const std::string& bytes) {
    const std::string path = root_.path() + "/file-" + std::to_string(++count_);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // verifyOpenInstaller on `path`, or the open error.
  static std::string Verify(const std::string& path, const std::string& sha256) {
    // Opens without any folder check, which leaves verifyOpenInstaller as the sole judge of the
    // file.
    auto file = platform::HeldFile::OpenShared(path);
    if (!file) return file.error().message();
    auto verified = verifyOpenInstaller(&*file, sha256);
    return verified ? "ok" : verified.error().message();
  }

  platform::sim::TestRoot root_;
  int count_ = 0;
};

TEST_F(InstallerFile, ChecksSizeKindAndDigestOfAnOpenInstaller) {
  // 100002 bytes are more than one 64 KiB chunk, so the digest has to be carried across several
  // reads.
  const std::string installer = "MZ" + std::string(100000, 'p');
  const std::string sha = crypto::Sha256Hex(installer);
  std::string changed = installer;
  // Size and leading bytes stay valid; the digest alone can tell this copy from the first.
  changed[50000] = 'q';
  std::string upper = sha;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(Verify(Write(installer), sha), "ok");
  // The smallest size allowed: two bytes, both taken by "MZ".
  EXPECT_EQ(Verify(Write("MZ"), crypto::Sha256Hex("MZ")), "ok");
  EXPECT_EQ(Verify(Write("M"), crypto::Sha256Hex("M")),
            "установщик обновления имеет недопустимый размер или тип");
  // The digest belongs to these very bytes, so the refusal comes from the leading "PK".
  EXPECT_EQ(
      Verify(Write("PK" + installer.substr(2)), crypto::Sha256Hex("PK" + installer.substr(2))),
      "обновление не является Windows PE-файлом");
  EXPECT_EQ(Verify(Write(changed), sha),
            "контрольная сумма установщика изменилась после скачивания");
  // The digest parameter must be in lower case. It is refused before the file is read, so the
  // case-blind comparison at the end is not reached.
  EXPECT_EQ(Verify(Write(installer), upper), "некорректные параметры проверки обновления");
  EXPECT_THAT(verifyOpenInstaller(nullptr, sha),
              ErrorIs("некорректные параметры проверки обновления"));

  // One byte over 512 MiB, without writing it: a sparse file.
  const std::string large = Write("MZ");
  // The digest does not fit this file either, but the size is checked first, so nothing this large
  // gets hashed.
  std::filesystem::resize_file(large, kMaxInstallerSize + 1);
  EXPECT_EQ(Verify(large, sha), "установщик обновления имеет недопустимый размер или тип");

  // Hits the rewind before the leading bytes are read; its text is expected after the colon as the
  // cause.
  platform::sim::InjectFaultForTest("HeldFile::Rewind", Error("seek refused"));
  EXPECT_EQ(Verify(Write(installer), sha), "не удалось прочитать установщик: seek refused");
}

TEST_F(InstallerFile, ByPathNeedsAnExistingNonEmptyRegularFileOfTheFolder) {
  const std::string sha = crypto::Sha256Hex("MZ!");
  const std::string& dir = root_.path();
  EXPECT_TRUE(verifyInstallerPath(Write("MZ!"), dir, sha));
  EXPECT_THAT(verifyInstallerPath(Write(""), dir, sha),
              ErrorIs("установщик обновления не является обычным файлом"));
  // The directory itself is given as the installer and its parent as the folder, so the folder
  // matches and the refusal is about the kind of file.
  EXPECT_THAT(verifyInstallerPath(dir, platform::DirName(dir), sha),
              ErrorIs("установщик обновления не является обычным файлом"));
  const std::string missing = dir + "/missing.exe";
  EXPECT_THAT(verifyInstallerPath(missing, dir, sha),
              ErrorIs("установщик не найден: open " + missing + ": no such file or directory"));
  // Same length and leading bytes as "MZ!", so the digest decides.
  EXPECT_THAT(verifyInstallerPath(Write("MZ?"), dir, sha),
              ErrorIs("контрольная сумма установщика изменилась после скачивания"));

  // Not a link, and not a file of another folder.
  const std::string link = dir + "/link.exe";
  // The target is a valid installer in the same folder with the right digest, so being a link is
  // the one thing wrong.
  std::filesystem::create_symlink(Write("MZ!"), link);
  EXPECT_THAT(verifyInstallerPath(link, dir, sha),
              ErrorIs("установщик обновления не является обычным файлом"));
  std::filesystem::create_directory(dir + "/sub");
  std::ofstream(dir + "/sub/setup.exe", std::ios::binary) << "MZ!";
  // The contents match the digest here too; the file is refused because the identity of "sub" is
  // not that of `dir`.
  EXPECT_THAT(verifyInstallerPath(dir + "/sub/setup.exe", dir, sha),
              ErrorIs("установщик находится вне разрешённого каталога обновлений"));
}

}  // namespace
}  // namespace velmora::updater

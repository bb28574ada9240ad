// The import's cases that need the simulation: failed writes, and refusals that
// must come before any protection or write.

#include "xray/import.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/server.h"
#include "config/store.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_test_util.h"

namespace velmora::xray {
namespace {

using config::Server;

// Fails every later write of a file, so a test can tell that nothing was saved.
void forbidWrites() {
  platform::sim::InjectFaultForTest("ReplaceFile", Error("writes are not expected here"));
}

class ImportSimTest : public ::testing::Test {
 protected:
  // A small stored profile that must survive a refused import.
  static Server keep() {
    return Server{.name = "keep", .address = "keep.example", .port = 1, .protocol = "socks"};
  }

  platform::sim::TestRoot root_;
};

TEST_F(ImportSimTest, AFailedSaveAddsNothing) {
  forbidWrites();
  const ImportResult r = ImportBulk("vless://id@a.example:443\nvless://id@a.example:443\n");
  EXPECT_EQ(r.added, 0);
  EXPECT_EQ(r.skipped, 1);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_TRUE(r.messages[0].starts_with("не удалось сохранить серверы: ")) << r.messages[0];
}

// Once the profiles read so far are sure to make the list too large, the rest
// of the text is only counted: the answer is the one the whole list would get,
// found without protecting or writing anything.
TEST_F(ImportSimTest, AListSureToBeTooLargeIsRefusedWithoutBuildingIt) {
  ASSERT_TRUE(config::SaveServers({keep()}));
  platform::sim::InjectFaultForTest("ProtectForCurrentUser", Error("protection is not expected"));
  forbidWrites();

  const std::string longPath(100000, 'p');
  const auto link = [&](int i) {
    return "vless://id-" + std::to_string(i) + "@h.example:443?path=" + longPath;
  };
  std::string text;
  for (int i = 0; i < 90; ++i) text += link(i) + "#n" + std::to_string(i) + "\n";
  text += link(5) + "#renamed\n";  // a duplicate by its key
  text += "vless://@bad.example:443\n";
  text += "wireguard://k@h:1\n";
  text += link(0) + "#n0\n";  // the first line again, as it stands
  text += link(90) + "\n";
  const ImportResult r = ImportBulk(text);
  EXPECT_EQ(r.added, 0);
  EXPECT_EQ(r.skipped, 2);
  EXPECT_EQ(r.messages,
            (std::vector<std::string>{
                "строка 92 (vless): в VLESS отсутствует id",
                "строка 93: схема wireguard не поддерживается",
                "не удалось сохранить серверы: список из 92 серверов занял бы больше 8 МБ и не "
                "смог бы загрузиться; удалите ненужные серверы или импортируйте меньше ссылок"}));
}

// A long text is not read past the point where the list is sure to be too
// large: the refusal then counts the profiles as more than a number the whole
// text bears out. Here the text ends in copies of links read before, so the
// list would hold exactly the profiles read, and no more than one fewer may be
// claimed.
TEST_F(ImportSimTest, ALongTextSureToBeTooLargeIsRefusedWithoutReadingItAll) {
  ASSERT_TRUE(config::SaveServers({keep()}));
  platform::sim::InjectFaultForTest("ProtectForCurrentUser", Error("protection is not expected"));
  forbidWrites();

  const std::string longPath(100000, 'p');
  constexpr int kLong = 90, kShort = 10000;
  std::string text;
  for (int i = 0; i < kLong; ++i) {
    text += "vless://id-" + std::to_string(i) + "@h.example:443?path=" + longPath + "\n";
  }
  std::string shortLinks;
  for (int i = 0; i < kShort; ++i) shortLinks += "socks://h" + std::to_string(i) + ":1\n";
  text += shortLinks + shortLinks;
  const ImportResult r = ImportBulk(text);
  EXPECT_EQ(r.added, 0);
  ASSERT_EQ(r.messages.size(), 1u);
  const std::string head = "не удалось сохранить серверы: список из более чем ";
  const std::string tail =
      " серверов занял бы больше 8 МБ и не смог бы загрузиться; удалите ненужные серверы или "
      "импортируйте меньше ссылок";
  ASSERT_TRUE(r.messages[0].starts_with(head) && r.messages[0].ends_with(tail)) << r.messages[0];
  const std::string number =
      r.messages[0].substr(head.size(), r.messages[0].size() - head.size() - tail.size());
  ASSERT_FALSE(number.empty());
  ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
  const size_t count = std::stoul(number);
  // At least the stored profile and the long links that made the list too
  // large, and fewer than the list would hold.
  EXPECT_GE(count, 84u);
  EXPECT_LT(count, 1u + kLong + kShort);
}

}  // namespace
}  // namespace velmora::xray

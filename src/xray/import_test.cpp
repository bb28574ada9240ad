#include "xray/import.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "config/server.h"
#include "config/store.h"
#include "platform/test_root.h"
#include "testing/status_matchers.h"

namespace velmora::xray {
namespace {

using ::velmora::testing::IsOkAndHolds;

using config::Server;

const std::string kNotFound =
    "поддерживаемые ссылки не найдены (VLESS, VMess, Shadowsocks, SOCKS5, Trojan, Hysteria2)";

std::vector<std::string> names(const std::vector<Server>& servers) {
  std::vector<std::string> out;
  for (const Server& s : servers) out.push_back(s.name);
  return out;
}

// Tells whether the server list has been written since it was made.
class WriteWatch {
 public:
  bool Wrote() const { return config::WriteCount(config::kServersFile) != before_; }

 private:
  uint64_t before_ = config::WriteCount(config::kServersFile);
};

class ImportTest : public ::testing::Test {
 protected:
  // A small stored profile that must survive a refused import.
  static Server keep() {
    Server s;
    s.name = "keep";
    s.address = "keep.example";
    s.port = 1;
    s.protocol = "socks";
    return s;
  }

  platform::TestRoot root_;
};

TEST_F(ImportTest, AddsNewProfilesOnceAndKeepsTheStoredOrder) {
  Server stored;
  stored.name = "old";
  stored.address = "old.example";
  stored.port = 443;
  stored.protocol = "vless";
  stored.uuid = "id-0";
  stored.encryption = "none";
  stored.type = "tcp";
  stored.security = "none";
  ASSERT_TRUE(config::SaveServers({stored}));

  const std::string text =
      "\xEF\xBB\xBF  vless://id-1@a.example:443#A\r\n"
      "vless://id-1@a.example:443#A again\r\n"
      "  VLESS://id-0@OLD.example:443?security=none#stored one, other name\n"
      "trojan://pw@b.example:443?sni=S.Example#B\n"
      "trojan://pw@b.example:443?sni=s.example&flow=x#B, sni case and flow differ\n"
      "trojan://pw@b.example:8443?sni=s.example#C, port differs\n";
  const ImportResult r = ImportBulk(text);
  EXPECT_EQ(r.added, 3);
  EXPECT_EQ(r.skipped, 3);
  EXPECT_TRUE(r.messages.empty()) << r.messages.front();

  auto servers = config::LoadServers();
  ASSERT_TRUE(servers);
  EXPECT_EQ(names(*servers), (std::vector<std::string>{"old", "A", "B", "C, port differs"}));

  // The same text again adds nothing and leaves the file alone.
  const WriteWatch writes;
  const ImportResult again = ImportBulk(text);
  EXPECT_EQ(again.added, 0);
  EXPECT_EQ(again.skipped, 6);
  EXPECT_TRUE(again.messages.empty()) << again.messages.front();
  EXPECT_FALSE(writes.Wrote());
}

// A long text is read in parts on several threads; the answer must be that of
// reading it line by line all the same.
TEST_F(ImportTest, ALongTextIsTakenInLineOrder) {
  std::string text;
  std::vector<std::string> wantNames;
  std::vector<std::string> wantMessages;
  int skipped = 0;
  for (int i = 0; i < 33000; ++i) {
    if (i % 1000 == 999) {
      text += "vless://@x" + std::to_string(i) + ".example:443\n";
      if (wantMessages.size() < 20) {
        wantMessages.push_back("строка " + std::to_string(i + 1) +
                               " (vless): в VLESS отсутствует id");
      }
      continue;
    }
    // Every host comes back under new names; every tenth line is the one
    // before it again, as it stands.
    const std::string line = i % 10 == 9 ? "socks://h" + std::to_string((i - 1) % 5000) +
                                               ".example:1080#n" + std::to_string(i - 1)
                                         : "socks://h" + std::to_string(i % 5000) +
                                               ".example:1080#n" + std::to_string(i);
    text += line + "\n";
    if (i < 5000 && i % 10 != 9) {
      wantNames.push_back("n" + std::to_string(i));
    } else {
      ++skipped;
    }
  }
  const ImportResult r = ImportBulk(text);
  EXPECT_EQ(r.added, static_cast<int>(wantNames.size()));
  EXPECT_EQ(r.skipped, skipped);
  EXPECT_EQ(r.messages, wantMessages);
  auto servers = config::LoadServers();
  ASSERT_TRUE(servers);
  EXPECT_EQ(names(*servers), wantNames);
}

TEST_F(ImportTest, CredentialsHoldingTheSeparatorAreNotTakenForDuplicates) {
  const ImportResult r = ImportBulk(
      "socks5://a%7Cb:c@s.example:1080\n"
      "socks5://a:b%7Cc@s.example:1080\n");
  EXPECT_EQ(r.added, 2);
  EXPECT_EQ(r.skipped, 0);
}

TEST_F(ImportTest, ReportsLinesByNumberAndCapsTheMessages) {
  std::string text = "# comment\n\n";
  for (int i = 0; i < 25; ++i) text += "vless://@h.example:443\n";
  text += "vless://id@ok.example:443\n";
  const ImportResult r = ImportBulk(text);
  EXPECT_EQ(r.added, 1);
  ASSERT_EQ(r.messages.size(), 20u);
  EXPECT_EQ(r.messages.front(), "строка 3 (vless): в VLESS отсутствует id");
  EXPECT_EQ(r.messages.back(), "строка 22 (vless): в VLESS отсутствует id");
}

TEST_F(ImportTest, MessagesForOtherSchemesAndForNothingUseful) {
  const WriteWatch writes;
  struct Case {
    std::string text;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF \n ", {"вставьте ссылку или подписку"}},
      {"# only\n\n  #comments\nplain words\n", {kNotFound}},
      {"wireguard://k@h:1\n", {"строка 1: схема wireguard не поддерживается"}},
      {"x\nhapp://crypt/abc\n",
       {"строка 2: зашифрованная Happ-подписка доступна только приложению с закрытым ключом "
        "Happ; вставьте исходный HTTPS URL"}},
      // A link that is refused still counts as a link: no "not found" message.
      {"ss://!!", {"строка 1 (ss): Shadowsocks содержит некорректный base64"}},
      // An address followed by a second line is not a subscription.
      {"https://sub.example/list\nvless://@h:1",
       {"строка 1: схема https не поддерживается", "строка 2 (vless): в VLESS отсутствует id"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ImportResult r = ImportBulk(c.text);
    EXPECT_EQ(r.added, 0);
    EXPECT_EQ(r.messages, c.messages);
  }
  EXPECT_FALSE(writes.Wrote());
}

TEST_F(ImportTest, ReadsOneBase64BlockBrokenOverLines) {
  const std::string links = "vless://id-1@a.example:443#A\nss://" +
                            base64::Encode("aes-128-gcm:pw@b.example:8388") + "#B\n";
  std::string block = base64::Encode(links);
  std::string broken;
  for (size_t i = 0; i < block.size(); i += 10) broken += block.substr(i, 10) + "\r\n  ";
  const ImportResult r = ImportBulk(broken);
  EXPECT_EQ(r.added, 2);
  EXPECT_TRUE(r.messages.empty()) << r.messages.front();
  auto servers = config::LoadServers();
  ASSERT_TRUE(servers);
  EXPECT_EQ(names(*servers), (std::vector<std::string>{"A", "B"}));

  // A block that decodes to something without links is read as it stands.
  const ImportResult plain = ImportBulk(base64::Encode("hello world, no links here"));
  EXPECT_EQ(plain.added, 0);
  EXPECT_EQ(plain.messages, std::vector<std::string>{kNotFound});
}

// The whole text is taken as one Base64 block exactly when it decodes (in
// one of its four forms, white space anywhere left out) to text whose
// lower-case form holds a supported scheme and "://": wherever in a long
// decoding that stands, and whatever the letters of the scheme were.
TEST_F(ImportTest, ABase64BlockIsReadWhenItsTextHoldsALinkAnywhere) {
  const std::string link = "ss://" + base64::Encode("aes-128-gcm:pw@b.example:8388") + "#B\n";
  const auto encoded = [](std::string_view text) { return base64::Encode(text); };
  const auto filler = [](size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "# filler " + std::to_string(text.size()) + "\n";
    return text.substr(0, bytes);
  };
  // The decoded text that ends with "xs" and has its "://" at `colon`.
  const auto colonAt = [&](size_t colon) {
    return filler(colon - 3) + "\nss://" + base64::Encode("aes-128-gcm:pw@c.example:1") + "#C\n";
  };
  struct Case {
    std::string what;
    std::string block;
    std::string decoded;  // empty: read as it stands
  };
  const std::vector<Case> cases = {
      {"a link past the first 100 kB", encoded(filler(100000) + "\n" + link), filler(100000) + "\n" + link},
      {"\"://\" ending the first 16 KiB", encoded(colonAt(16382)), colonAt(16382)},
      {"\"://\" across the first 16 KiB", encoded(colonAt(16383)), colonAt(16383)},
      {"\"://\" just past the first 64 KiB", encoded(colonAt(65537)), colonAt(65537)},
      {"\"://\" far on", encoded(colonAt(3 * 65472 + 1)), colonAt(3 * 65472 + 1)},
      {"the scheme in capitals", encoded("# x\nSS://" + link.substr(5)), "# x\nSS://" + link.substr(5)},
      {"the Kelvin sign, which lowers to k", encoded("soc\xE2\x84\xAAs://h:1\n" + link),
       "soc\xE2\x84\xAAs://h:1\n" + link},
      {"a byte no character begins with before the scheme", encoded("\x80\x80\x80\x80" "ss://x\n" + link),
       "\x80\x80\x80\x80" "ss://x\n" + link},
      {"URL-safe without padding, Unicode white space inside",
       base64::Encode(link, base64::Alphabet::kUrlSafe, base64::Padding::kWithout).insert(8, "\xC2\xA0\xE3\x80\x80\n"),
       link},
      {"both alphabets", encoded(link) + "+_", ""},
      {"padding inside", encoded(link).insert(4, "="), ""},
      {"a byte of no Base64 text", encoded(link) + "\xC3\xA9", ""},
      {"a scheme broken by a blank", encoded("ss ://h:1\n# no link\n"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(config::SaveServers({}));
    const ImportResult read = ImportBulk(c.block);
    ASSERT_TRUE(config::SaveServers({}));
    const ImportResult expected =
        c.decoded.empty() ? ImportResult{0, 0, {kNotFound}} : ImportBulk(c.decoded);
    EXPECT_EQ(read.added, expected.added);
    EXPECT_EQ(read.skipped, expected.skipped);
    EXPECT_EQ(read.messages, expected.messages);
    // A decoded block says something else than the block read as it stands.
    if (!c.decoded.empty()) {
      EXPECT_TRUE(read.added > 0 || read.messages != std::vector<std::string>{kNotFound});
    }
  }
}

TEST_F(ImportTest, AnUnreadableListIsNeitherReplacedNorExtended) {
  ASSERT_TRUE(config::SaveBytes(config::kServersFile, "[{\"name\": broken"));
  const ImportResult r = ImportBulk("vless://id@a.example:443\n");
  EXPECT_EQ(r.added, 0);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_TRUE(r.messages[0].starts_with("не удалось прочитать список серверов: ")) << r.messages[0];
  auto bytes = config::LoadBytes(config::kServersFile);
  EXPECT_THAT(bytes, IsOkAndHolds("[{\"name\": broken"));
}

// A list the store could not load again must not be saved: it would read back
// as unreadable and the next import would lose every profile.
TEST_F(ImportTest, RefusesAListTooLargeToLoadAgain) {
  ASSERT_TRUE(config::SaveServers({keep()}));

  const auto links = [](int count) {
    const std::string longPath(100000, 'p');
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += "vless://id@h" + std::to_string(i) + ".example:443?path=" + longPath + "\n";
    }
    return text;
  };
  const ImportResult r = ImportBulk(links(90));
  EXPECT_EQ(r.added, 0);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0],
            "не удалось сохранить серверы: список из 91 серверов занял бы больше 8 МБ и не смог "
            "бы загрузиться; удалите ненужные серверы или импортируйте меньше ссылок");
  auto servers = config::LoadServers();
  ASSERT_TRUE(servers);
  EXPECT_EQ(names(*servers), std::vector<std::string>{"keep"});

  // Fewer of the same links still fit.
  const ImportResult fits = ImportBulk(links(30));
  EXPECT_EQ(fits.added, 30);
  EXPECT_TRUE(fits.messages.empty()) << fits.messages.front();
}

}  // namespace
}  // namespace velmora::xray

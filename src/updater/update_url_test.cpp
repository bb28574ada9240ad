/*
 * Checks which addresses the updater accepts, how it writes them out and which redirects its HTTP
 * client follows. Two table tests pair an input with its written-out form or its refusal, one for
 * the server base and one for a resource address. The other two compare built version queries and
 * call a cloned client's redirect policy directly, without sending a request.
 */
#include "updater/update_url.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/status_matchers.h"
#include "updater/check.h"
#include "updater/update_client.h"

namespace velmora::updater {
namespace {

using ::velmora::testing::ErrorIs;

using namespace std::chrono_literals;

TEST(UpdateUrl, NormalisesTheServerBaseOrRefusesIt) {
  struct Case {
    const char* raw;
    const char* normalised;  // nullptr: refused
  };
  // Accepted rows show the rewriting: the scheme goes to lower case, trailing slashes go ("v1///"
  // becomes "v1"), and a blank becomes %20 while an existing %20 is not escaped again. Refused
  // rows include parts that are present but empty, such as a bare "?" or "@".
  const Case cases[] = {
      {"https://updates.example.com/api/v1/", "https://updates.example.com/api/v1"},
      {"HTTPS://updates.example.com/api/v1", "https://updates.example.com/api/v1"},
      {"https://updates.example.com:8443/api/v1///", "https://updates.example.com:8443/api/v1"},
      {"https://updates.example.com/", "https://updates.example.com"},
      {"https://updates.example.com", "https://updates.example.com"},
      {"https://[::1]:8443/api", "https://[::1]:8443/api"},
      {"https://h/a b", "https://h/a%20b"},
      {"https://h/a%20b", "https://h/a%20b"},
      {"", nullptr},
      {" https://h/api/v1", nullptr},
      {"https://h/api/v1\n", nullptr},
      {"http://h/api/v1", nullptr},
      {"https://h/api/v1?x=1", nullptr},
      {"https://h/api/v1?", nullptr},
      {"https://user@h/api/v1", nullptr},
      {"https://@h/api/v1", nullptr},
      {"https://h/api/v1#top", nullptr},
      {"https:///api/v1", nullptr},
      {"https://:443/api/v1", nullptr},
      {"https:h/api/v1", nullptr},
      {"//h/api/v1", nullptr},
      {"https://h/api//v1", nullptr},
      {"https://h/./api", nullptr},
      {"https://h/api/../v1", nullptr},
      {"https://h:port/api", nullptr},
      {"https://exa mple.com/api", nullptr},
      {"https://h/%zz", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = normalizeHTTPSBase(c.raw);
    if (c.normalised == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.raw << " gave " << got.value_or("");
    } else {
      // No row expects "<refused>", so an address refused by mistake fails here with a readable
      // text instead of reading an empty optional.
      EXPECT_EQ(got.value_or("<refused>"), c.normalised) << c.raw;
    }
  }
}

TEST(UpdateUrl, ValidatesResourceAddressesWithTheUsersTexts) {
  struct Case {
    const char* raw;
    const char* result;  // the written-out address or the refusal
  };
  // The refusal depends on what is wrong. Empty input or a surrounding blank gives the first text,
  // a malformed address the second, and a well-formed address with another scheme the HTTPS one.
  // "setup.exe" has no scheme and counts as malformed. The signature's %2F must come back
  // unchanged.
  const Case cases[] = {
      {"https://cdn.example.com/v/setup.exe?sig=a%2Fb&x=1",
       "https://cdn.example.com/v/setup.exe?sig=a%2Fb&x=1"},
      {"HTTPS://cdn.example.com/setup.exe", "https://cdn.example.com/setup.exe"},
      {"https://cdn.example.com", "https://cdn.example.com"},
      {"", "пустой или некорректный URL обновления"},
      {"https://cdn.example.com/setup.exe ", "пустой или некорректный URL обновления"},
      {"https://user:pw@cdn.example.com/setup.exe", "некорректный URL обновления"},
      {"https://cdn.example.com/setup.exe#x", "некорректный URL обновления"},
      {"https:cdn.example.com/setup.exe", "некорректный URL обновления"},
      {"https:///setup.exe", "некорректный URL обновления"},
      {"setup.exe", "некорректный URL обновления"},
      {"https://cdn.example.com/%zz", "некорректный URL обновления"},
      {"https://cdn.example.com/a\x01", "некорректный URL обновления"},
      {"http://cdn.example.com/setup.exe", "обновление разрешено скачивать только по HTTPS"},
      {"ftp://cdn.example.com/setup.exe", "обновление разрешено скачивать только по HTTPS"},
  };
  for (const Case& c : cases) {
    const auto got = validateUpdateResourceURL(c.raw);
    // Folds success and refusal into one string, so a row needs no separate flag for the outcome.
    EXPECT_EQ(got ? got->String() : got.error().message(), c.result) << c.raw;
  }
}

TEST(UpdateUrl, VersionAddressCarriesChannelAndEscapedCurrentVersion) {
  EXPECT_EQ(buildVersionURL("https://h/api/v1", "0.3.0"),
            "https://h/api/v1/version?channel=stable&current=0.3.0");
  // The base's trailing slash must not be doubled. In the query "+" becomes %2B, a blank becomes
  // "+" and "&" becomes %26; a raw "&" would start another parameter.
  EXPECT_EQ(buildVersionURL("https://h/api/v1/", "1.0.0-rc+a b&c"),
            "https://h/api/v1/version?channel=stable&current=1.0.0-rc%2Ba+b%26c");
}

TEST(UpdateUrl, UpdateClientLimitsRedirectsAndKeepsTheClientsOwnPolicy) {
  // Counts calls of the client's own policy, which shows when the update rules decide before it is
  // asked.
  int asked = 0;
  http::Request base;
  base.redirectPolicy = [&](int, const std::string& next) -> Status {
    ++asked;
    if (next.find("blocked") != std::string::npos) return Fail("refused by the client");
    return Ok();
  };
  const http::Request client = cloneUpdateHTTPClient(base, 8s);
  EXPECT_EQ(client.timeout, 8s);
  EXPECT_TRUE(client.httpsOnly);
  // Nine is the highest count accepted; ten is refused below.
  EXPECT_OK(client.redirectPolicy(9, "https://h/next"));
  EXPECT_EQ(asked, 1);

  auto tooMany = client.redirectPolicy(10, "https://h/next");
  ASSERT_THAT(tooMany, ErrorIs("слишком много перенаправлений обновления"));
  auto plain = client.redirectPolicy(1, "http://h/next");
  ASSERT_THAT(
      plain,
      ErrorIs("небезопасное перенаправление обновления: обновление разрешено скачивать только по "
              "HTTPS"));
  // Still one: both refusals above were made without asking the client's own policy.
  EXPECT_EQ(asked, 1);
  auto blocked = client.redirectPolicy(2, "https://h/blocked");
  ASSERT_THAT(blocked, ErrorIs("refused by the client"));

  // A timeout already set on the base wins over the argument; the first clone took 8s because the
  // base had none.
  base.timeout = 5s;
  EXPECT_EQ(cloneUpdateHTTPClient(base, 30min).timeout, 5s);
}

}  // namespace
}  // namespace velmora::updater

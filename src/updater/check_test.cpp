/*
 * Runs Check against a local HTTPS server and looks at what it reports for accepted, refused and
 * unreachable answers. A test builds an offer, signs it, hands the JSON text to the fixture and
 * calls Check, which fetches that text through the handler registered in SetUp. Handlers run on
 * the server's threads while the test body runs on its own, so the answer, the request counter and
 * the recorded query are shared under one mutex. Routes are registered before Start; the answer
 * itself may be swapped between checks.
 */
#include "updater/check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "updater/update_test_util.h"

namespace velmora::updater {
namespace {

using testsupport::kCurrent;
using testsupport::kNow;

const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kInstallerUrl = "https://cdn.example.com/Velmora-0.4.0.exe";

// Replaces the first occurrence only, so replacing "{" touches just the opening brace of the outer
// object. When `from` is missing the test fails but goes on with the text unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The version endpoint answers whatever the test put into `answer`.
class UpdateCheck : public testsupport::UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    Serve("/api/v1/version", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      // Keeps what follows the question mark. Without one, npos + 1 wraps to 0 and the whole
      // target is kept, which the query comparison would then show.
      query_ = req.target.substr(req.target.find('?') + 1);
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
  }
  // Body and status change under one lock, so a request cannot pair a new body with the old
  // status. Leaving out the status sets it back to 200 after a case that used another.
  void Answer(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    answer_ = std::move(body);
    status_ = status;
  }
  // Counts requests to the version endpoint alone; the redirect routes of other tests do not add
  // to it.
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  std::mutex mu_;
  std::string answer_;  // guarded by mu_
  int status_ = 200;    // guarded by mu_
  int requests_ = 0;    // guarded by mu_
  std::string query_;   // guarded by mu_
};

TEST_F(UpdateCheck, AcceptsASignedAnswerForANewerRelease) {
  // The scheme is written in capitals on purpose: the check below expects it back in lower case
  // with path and query untouched.
  serverResp offer = Offer("0.4.0", "HTTPS://cdn.example.com/Velmora-0.4.0.exe?t=1&x=2", kSha);
  offer.notes = "Новое: <b>&";
  offer.mandatory = true;
  Answer(Body(Signed(offer)));
  Start();

  const UpdateInfo info = Check(kCurrent);
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.latest, "0.4.0");
  EXPECT_EQ(info.current, "0.3.0");
  EXPECT_EQ(info.url, "https://cdn.example.com/Velmora-0.4.0.exe?t=1&x=2");
  EXPECT_EQ(info.notes, "Новое: <b>&");
  EXPECT_TRUE(info.mandatory);
  EXPECT_EQ(info.sha256, kSha);
  std::lock_guard lock(mu_);
  EXPECT_EQ(query_, "channel=stable&current=0.3.0");
}

TEST_F(UpdateCheck, ReportsOfferedVersionOnlyWhenTheAnswerIsTrusted) {
  struct Case {
    const char* name;
    serverResp answer;
    bool available;
    const char* latest;
    // True when the offer is refused, which must set `error`; an older or equal version is an
    // ordinary "no update" and must leave it empty.
    bool failed;
  };
  std::string upperSha = kSha;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upperSha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"same version", Offer("0.3.0", kInstallerUrl, kSha), false, "0.3.0", false},
      {"older version", Offer("0.2.9", kInstallerUrl, kSha), false, "0.2.9", false},
      {"pre-release of the next version", Offer("0.4.0-rc1", kInstallerUrl, kSha), true,
       "0.4.0-rc1", false},
      // The signature covers the digest in lower case, so it verifies; the
      // digest itself is still refused.
      {"upper-case digest", Offer("0.4.0", kInstallerUrl, upperSha), false, "0.3.0", true},
      {"plain http installer", Offer("0.4.0", "http://cdn.example.com/a.exe", kSha), false, "0.3.0",
       true},
      {"unparsable version", Offer("0.4", kInstallerUrl, kSha), false, "0.3.0", true},
  };
  Start();
  for (const Case& c : cases) {
    Answer(Body(Signed(c.answer)));
    const UpdateInfo info = Check(kCurrent);
    EXPECT_EQ(info.available, c.available) << c.name;
    // A believed answer shows its own version even when it is older (0.2.9), while a refused one
    // falls back to the current 0.3.0.
    EXPECT_EQ(info.latest, c.latest) << c.name;
    EXPECT_EQ(info.url.empty(), !c.available) << c.name;
    EXPECT_EQ(info.sha256.empty(), !c.available) << c.name;
    // Only an offer that was refused is a failed check; "no newer version" is not.
    if (c.failed) {
      EXPECT_TRUE(info.error.starts_with("не удалось проверить обновления: ")) << c.name;
    } else {
      EXPECT_EQ(info.error, "") << c.name;
    }
  }
}

TEST_F(UpdateCheck, RefusesForgedStaleAndMalformedAnswers) {
  const serverResp good = Offer("0.4.0", kInstallerUrl, kSha);
  // Changes a copy first and signs it afterwards, so the signature covers the changed value and a
  // refusal comes from the rule under test, not from a signature that no longer fits.
  const auto with = [&](auto change) {
    serverResp r = good;
    change(r);
    return Body(Signed(r));
  };
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
    int status = 200;
  };
  std::string tampered = Body(Signed(good));
  // Changed after signing and by one letter, so the text is still well-formed JSON of the same
  // length and only the signature stops matching.
  tampered = replaced(tampered, "Release notes", "Release notez");
  std::string signedGood = Body(Signed(good));
  // The time limits are inclusive: an age of 172800 s passes and 172801 s does not, 600 s ahead
  // passes and 601 s does not. The time with an offset, 03:00 at +03:00, is midnight UTC. A key in
  // another letter case still verifies because the signature covers the decoded values, not the
  // received bytes.
  const Case cases[] = {
      {"valid", signedGood, true},
      {"unknown signing key id", with([](serverResp& r) { r.signing_key_id = "1111111111111111"; }),
       false},
      {"one byte changed after signing", tampered, false},
      {"issued 48 hours ago",
       with([](serverResp& r) { r.issued_at = testsupport::FormatRFC3339(kNow - 48 * 3600); }),
       true},
      {"issued 48 hours and a second ago",
       with([](serverResp& r) { r.issued_at = testsupport::FormatRFC3339(kNow - 48 * 3600 - 1); }),
       false},
      {"issued three days ago",
       with([](serverResp& r) { r.issued_at = testsupport::FormatRFC3339(kNow - 72 * 3600); }),
       false},
      {"issued 10 minutes ahead",
       with([](serverResp& r) { r.issued_at = testsupport::FormatRFC3339(kNow + 600); }), true},
      {"issued 10 minutes and a second ahead",
       with([](serverResp& r) { r.issued_at = testsupport::FormatRFC3339(kNow + 601); }), false},
      {"issue time with an offset",
       with([](serverResp& r) { r.issued_at = "2026-01-01T03:00:00+03:00"; }), true},
      {"issue time not RFC 3339", with([](serverResp& r) { r.issued_at = "2026-01-01 00:00:00"; }),
       false},
      {"channel Stable", with([](serverResp& r) { r.channel = "Stable"; }), false},
      {"protocol 1", with([](serverResp& r) { r.protocol = 1; }), false},
      {"an unknown key", replaced(signedGood, "{", "{\"extra\":1,"), false},
      {"keys in another letter case", replaced(signedGood, "\"latest\"", "\"Latest\""), true},
      {"two objects", signedGood + signedGood, false},
      {"a wrong type", replaced(signedGood, "\"protocol\":2", "\"protocol\":\"2\""), false},
      {"an array", "[" + signedGood + "]", false},
      {"not JSON", "<html>", false},
      {"status 500", signedGood, false, 500},
  };
  Start();
  for (const Case& c : cases) {
    Answer(c.body, c.status);
    const UpdateInfo info = Check(kCurrent);
    EXPECT_EQ(info.available, c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(info.latest, "0.3.0") << c.name;
      EXPECT_EQ(info.url, "") << c.name;
      EXPECT_TRUE(info.error.starts_with("не удалось проверить обновления: ")) << c.name;
    } else {
      EXPECT_EQ(info.error, "") << c.name;
    }
  }
}

TEST_F(UpdateCheck, ReadsAnswersUpTo65536Bytes) {
  const std::string body = Body(Signed(Offer("0.4.0", kInstallerUrl, kSha)));
  // Also keeps the subtractions below from wrapping around, as they are unsigned.
  ASSERT_LT(body.size(), 65536u);
  Start();
  // Spaces after the object are legal JSON, so the padding changes only the size: 65536 bytes are
  // read and 65537 are refused.
  Answer(body + std::string(65536 - body.size(), ' '));
  EXPECT_TRUE(Check(kCurrent).available);
  Answer(body + std::string(65537 - body.size(), ' '));
  EXPECT_FALSE(Check(kCurrent).available);
}

TEST_F(UpdateCheck, FollowsNineRedirectsOverHttpsAndNoMore) {
  // Atomic because the handler counts on a server thread while the test reads it.
  std::atomic<int> finalRequests{0};
  const std::string body = Body(Signed(Offer("0.4.0", kInstallerUrl, kSha)));
  // /hop/N/... sends the request on to /hop/N-1/...; /hop/0/ answers.
  Serve(R"(/hop/(\d+)/api/v1/version)", [&](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1].str());
    if (n == 0) {
      ++finalRequests;
      res.set_content(body, "application/json");
      return;
    }
    // The redirect address is built by hand, so the query has to be carried along to each next
    // hop.
    const std::string query = req.target.substr(req.target.find('?'));
    res.set_redirect(Url("/hop/" + std::to_string(n - 1) + "/api/v1/version" + query));
  });
  std::string plainBase;
  Serve("/tohttp/api/v1/version", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plainBase + "/hop/0/api/v1/version");
  });
  Start();
  // The port is known only after Start. The handler captured this string by reference and reads it
  // when a request comes, so filling it here is early enough.
  plainBase = "http://127.0.0.1:" + std::to_string(server_->Port());

  // Starting at hop 9 takes nine redirects (9 to 8, down to 1 to 0) before the answer; starting at
  // hop 10 takes one more and must fail.
  SetUpdateServer(Url("/hop/9/api/v1"));
  EXPECT_TRUE(Check(kCurrent).available);
  EXPECT_EQ(finalRequests, 1);

  SetUpdateServer(Url("/hop/10/api/v1"));
  EXPECT_FALSE(Check(kCurrent).available);
  SetUpdateServer(Url("/tohttp/api/v1"));
  EXPECT_FALSE(Check(kCurrent).available);
  // Still 1: neither the longer chain nor the redirect to plain http got as far as the answering
  // handler.
  EXPECT_EQ(finalRequests, 1);
}

TEST_F(UpdateCheck, MakesNoRequestWithoutABaseOrWithABadCurrentVersion) {
  Answer(Body(Signed(Offer("0.4.0", kInstallerUrl, kSha))));
  Start();
  const std::string https = server_->BaseUrl() + "/api/v1";
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1";
  // Three bases that are refused: plain http, one with a query and one with a user name. Each
  // leaves no base stored, hence the same error text.
  for (const std::string& base :
       {plain, https + "?x=1",
        "https://user@127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1"}) {
    SetUpdateServer(base);
    const UpdateInfo info = Check(kCurrent);
    EXPECT_FALSE(info.available) << base;
    EXPECT_EQ(info.latest, "0.3.0");
    EXPECT_EQ(info.error, "не удалось проверить обновления: сервер обновлений не задан") << base;
  }
  SetUpdateServer(https + "/");
  // The base is valid now, but the leading zero makes the current version unparsable. The count of
  // 0 below shows that this is found before a request is sent, and covers the refused bases above
  // as well.
  const UpdateInfo bad = Check("01.0.0");
  EXPECT_FALSE(bad.available);
  EXPECT_EQ(bad.latest, "01.0.0");
  EXPECT_EQ(bad.current, "01.0.0");
  EXPECT_EQ(Requests(), 0);
  // The same base with its trailing slash is stored without it and used.
  EXPECT_TRUE(Check(kCurrent).available);
  EXPECT_EQ(Requests(), 1);
}

}  // namespace
}  // namespace velmora::updater

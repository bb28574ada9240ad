#include "xray/subscription.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "config/server.h"
#include "config/subscription.h"
#include "platform/sim/sim_test_util.h"
#include "testing/https_server.h"
#include "testing/status_matchers.h"
#include "testing/test_proxy.h"
#include "testing/tls_ca.h"
#include "xray/import.h"

namespace velmora::xray {
namespace {

using ::velmora::testing::ErrorIs;

const std::string kLinks = "vless://id-1@a.example:443#A\nvless://id-2@b.example:443#B\n";

// One HTTPS subscription server per test, trusted through a test authority,
// and a local proxy standing where the core's HTTP inbound would be.
class SubscriptionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tls = testing::MakeTestTls();
    ASSERT_OK(tls);
    tls_ = new testing::TestTls(*tls);
  }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(tls_, nullptr);
    http::SetExtraCAForTest(tls_->caCertPem);
    server_ = std::make_unique<testing::TestServer>(*tls_);
    ASSERT_TRUE(proxy_.Start());
    SetSubscriptionProxyForTest(proxy_.Url());
  }
  void TearDown() override {
    if (server_) server_->Stop();
    proxy_.Stop();
    SetSubscriptionProxyForTest("");
    http::SetExtraCAForTest("");
  }

  void Serve(const std::string& path, testing::TestServer::Handler handler) {
    server_->Handle("GET", path, std::move(handler));
  }
  void Start() { ASSERT_TRUE(server_->Start()); }
  std::string Url(const std::string& path) const { return server_->BaseUrl() + path; }

  static testing::TestTls* tls_;
  platform::sim::TestRoot root_;
  std::unique_ptr<testing::TestServer> server_;
  testing::TestProxy proxy_{testing::TestProxy::Kind::kHttpConnect};
};

testing::TestTls* SubscriptionTest::tls_ = nullptr;

TEST_F(SubscriptionTest, ReadsUsageAndTitleFromHeaders) {
  std::mutex mu;
  std::string agent;
  Serve("/sub", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    agent = req.get_header_value("User-Agent");
    res.set_header("Subscription-Userinfo",
                   "upload=1; download=2 ;total=3; expire=+1700000000; junk; other=5; upload = 7;"
                   " download=x; total=+-3");
    res.set_header("Profile-Title", "base64:" + base64::Encode("Мой VPN"));
    res.set_content(kLinks, "text/plain");
  });
  Start();

  const int64_t before = clock::UnixNow();
  auto fetched = FetchSubscription("  " + Url("/sub") + " ");
  ASSERT_OK(fetched);
  EXPECT_EQ(fetched->body, kLinks);
  const config::SubInfo& info = fetched->info;
  EXPECT_EQ(info.upload, 7);
  EXPECT_EQ(info.download, 0);
  EXPECT_EQ(info.total, 0);  // "+-3" is not a number: at most one sign
  EXPECT_EQ(info.expire, 1700000000);
  EXPECT_EQ(info.title, "Мой VPN");
  EXPECT_EQ(info.url, Url("/sub"));
  EXPECT_GE(info.fetched, before);
  EXPECT_LE(info.fetched, clock::UnixNow());
  std::lock_guard lock(mu);
  EXPECT_EQ(agent, "v2rayNG/1.8.5");
  EXPECT_EQ(proxy_.Connections(), 0);
}

TEST_F(SubscriptionTest, CommentLinesTakePrecedenceOverHeaders) {
  const auto withHeaders = [](httplib::Response& res, const std::string& body) {
    res.set_header("Subscription-Userinfo", "upload=100; total=200");
    res.set_header("Profile-Title", "Header title");
    res.set_content(body, "text/plain");
  };
  Serve("/body", [&](const httplib::Request&, httplib::Response& res) {
    withHeaders(res, "  #Profile-Title: Base64:" + base64::Encode("Из тела") + " \r\n" +
                         "#subscription-userinfo:upload=5; total=9\r\n" + kLinks);
  });
  Serve("/bad-title", [&](const httplib::Request&, httplib::Response& res) {
    withHeaders(res, "#profile-title: base64:not*base64\n#profile-title: second\n" + kLinks);
  });
  Serve("/empty-comment", [&](const httplib::Request&, httplib::Response& res) {
    withHeaders(res, "#profile-title:   \n" + kLinks);
  });
  Start();

  auto body = FetchSubscription(Url("/body"));
  ASSERT_OK(body);
  EXPECT_EQ(body->info.title, "Из тела");
  EXPECT_EQ(body->info.upload, 5);
  EXPECT_EQ(body->info.total, 9);

  auto bad = FetchSubscription(Url("/bad-title"));
  ASSERT_OK(bad);
  EXPECT_EQ(bad->info.title, "base64:not*base64");
  EXPECT_EQ(bad->info.upload, 100);

  auto empty = FetchSubscription(Url("/empty-comment"));
  ASSERT_OK(empty);
  EXPECT_EQ(empty->info.title, "Header title");
}

TEST_F(SubscriptionTest, RefusesAddressesThatAreNotPlainHTTPS) {
  Start();
  const std::string hostPort = "127.0.0.1:" + std::to_string(server_->Port());
  for (const std::string& address :
       {"http://" + hostPort + "/sub", "https://user:S3CRET@" + hostPort + "/sub",
        "https://" + hostPort + "/sub#frag", std::string("https:///sub"), "ftp://" + hostPort + "/",
        std::string("sub.example/list"), "https://" + hostPort + "/a b"}) {
    SCOPED_TRACE(address);
    auto fetched = FetchSubscription(address);
    ASSERT_THAT(fetched, ErrorIs("подписка должна быть корректной HTTPS-ссылкой"));
  }
  EXPECT_EQ(proxy_.Connections(), 0);
}

TEST_F(SubscriptionTest, AnErrorStatusIsFinal) {
  Serve("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  Start();
  auto fetched = FetchSubscription(Url("/missing"));
  ASSERT_THAT(fetched, ErrorIs("сервер подписки вернул HTTP 404"));
  EXPECT_EQ(proxy_.Connections(), 0);
}

TEST_F(SubscriptionTest, FollowsAtMostFourSafeRedirects) {
  Serve(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content(kLinks, "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1), 302);
    }
  });
  Serve("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(server_->Port()) + "/hop/0", 302);
  });
  Serve("/to-userinfo", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://u:S3CRET@127.0.0.1:" + std::to_string(server_->Port()) + "/hop/0",
                     301);
  });
  Start();

  auto four = FetchSubscription(Url("/hop/4"));
  ASSERT_OK(four);
  EXPECT_EQ(four->body, kLinks);
  EXPECT_EQ(four->info.url, Url("/hop/4"));
  EXPECT_EQ(proxy_.Connections(), 0);

  struct Case {
    std::string path, message;
  };
  for (const Case& c : {Case{"/hop/5", "слишком много перенаправлений подписки"},
                        Case{"/to-http", "небезопасное перенаправление подписки"},
                        Case{"/to-userinfo", "небезопасное перенаправление подписки"}}) {
    SCOPED_TRACE(c.path);
    const int relayed = proxy_.Connections();
    auto fetched = FetchSubscription(Url(c.path));
    ASSERT_THAT(fetched, ErrorIs(c.message));
    // A refused redirect counts as no answer, so the tunnel was tried as well.
    EXPECT_GT(proxy_.Connections(), relayed);
  }
}

TEST_F(SubscriptionTest, CapsTheBodyAtTenMebibytes) {
  Serve("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kMaxSubscriptionBody, 'a'), "text/plain");
  });
  Serve("/over", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kMaxSubscriptionBody + 1, 'a'), "text/plain");
  });
  Start();
  auto exact = FetchSubscription(Url("/exact"));
  ASSERT_OK(exact);
  EXPECT_EQ(exact->body.size(), kMaxSubscriptionBody);

  auto over = FetchSubscription(Url("/over"));
  ASSERT_THAT(over, ErrorIs("ответ подписки превышает 10 МБ"));
}

// The first attempt gets no answer it may use (here: a redirect to plain HTTP);
// the second goes through the core's HTTP inbound and succeeds.
TEST_F(SubscriptionTest, FallsBackThroughTheLocalProxy) {
  std::atomic<int> requests{0};
  Serve("/sub", [&](const httplib::Request&, httplib::Response& res) {
    if (requests++ == 0) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(server_->Port()) + "/sub", 302);
      return;
    }
    res.set_content(kLinks, "text/plain");
  });
  Start();
  auto fetched = FetchSubscription(Url("/sub"));
  ASSERT_OK(fetched);
  EXPECT_EQ(fetched->body, kLinks);
  EXPECT_EQ(requests.load(), 2);
  ASSERT_EQ(proxy_.Connections(), 1);
  EXPECT_EQ(proxy_.Targets().front(), "127.0.0.1:" + std::to_string(server_->Port()));
}

TEST_F(SubscriptionTest, WithoutAnyRouteTheDirectErrorIsReported) {
  Start();
  const int serverPort = server_->Port();
  server_->Stop();
  proxy_.Stop();
  auto fetched = FetchSubscription("https://127.0.0.1:" + std::to_string(serverPort) + "/sub");
  ASSERT_THAT(fetched, ErrorIs(::testing::HasSubstr(std::to_string(serverPort))));
  EXPECT_THAT(fetched,
              ErrorIs(::testing::Not(::testing::HasSubstr(std::to_string(proxy_.Port())))));
}

TEST_F(SubscriptionTest, RefreshStoresOnlyTheNewMetadata) {
  EXPECT_EQ(config::GetSubInfo(), config::SubInfo{});
  RefreshResult none = RefreshSubscription();
  EXPECT_TRUE(none.status);
  EXPECT_EQ(none.sub, config::SubInfo{});

  std::atomic<bool> failing{false};
  Serve("/sub", [&](const httplib::Request&, httplib::Response& res) {
    if (failing) {
      res.status = 500;
      return;
    }
    res.set_header("Profile-Title", "New title");
    res.set_content("#subscription-userinfo: total=42\n" + kLinks, "text/plain");
  });
  Start();
  config::SubInfo stored;
  stored.url = Url("/sub");
  stored.title = "Old title";
  stored.fetched = 1;
  ASSERT_TRUE(config::SaveSubInfo(stored));

  RefreshResult fresh = RefreshSubscription();
  ASSERT_OK(fresh.status);
  EXPECT_EQ(fresh.sub.title, "New title");
  EXPECT_EQ(fresh.sub.total, 42);
  EXPECT_EQ(fresh.sub.url, stored.url);
  EXPECT_EQ(config::GetSubInfo(), fresh.sub);
  EXPECT_TRUE(config::GetServers().empty());

  failing = true;
  RefreshResult failed = RefreshSubscription();
  ASSERT_THAT(failed.status, ErrorIs("сервер подписки вернул HTTP 500"));
  EXPECT_EQ(failed.sub, fresh.sub);
  EXPECT_EQ(config::GetSubInfo(), fresh.sub);
}

TEST_F(SubscriptionTest, ImportDownloadsAndStoresASubscription) {
  Serve("/sub", [&](const httplib::Request&, httplib::Response& res) {
    // One Base64 block broken over lines, as many servers send it.
    const std::string block = base64::Encode(kLinks);
    res.set_header("Profile-Title", "Sub");
    res.set_content(block.substr(0, 20) + "\r\n" + block.substr(20) + "\r\n", "text/plain");
  });
  Serve("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  Start();

  const ImportResult r = ImportBulk("\xEF\xBB\xBF " + Url("/sub") + "\n");
  EXPECT_EQ(r.added, 2);
  EXPECT_TRUE(r.messages.empty()) << r.messages.front();
  EXPECT_EQ(config::GetServers().size(), 2u);
  EXPECT_EQ(config::GetSubInfo().title, "Sub");
  EXPECT_EQ(config::GetSubInfo().url, Url("/sub"));

  const ImportResult missing = ImportBulk(Url("/missing"));
  EXPECT_EQ(missing.messages, std::vector<std::string>{
                                  "не удалось скачать подписку: сервер подписки вернул HTTP 404"});

  const std::string http = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/sub";
  const ImportResult plain = ImportBulk(http);
  EXPECT_EQ(plain.added, 0);
  EXPECT_EQ(plain.messages,
            std::vector<std::string>{
                "не удалось скачать подписку: подписка должна быть корректной HTTPS-ссылкой"});
  EXPECT_EQ(config::GetSubInfo().url, Url("/sub"));
}

}  // namespace
}  // namespace velmora::xray

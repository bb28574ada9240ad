/*
 * Runs the test host in two ways: over real loopback HTTP with a temporary page folder, and by
 * calling HostHandler directly for the carried page. The HTTP tests share a fixture whose echo
 * endpoint shows what reached the API, so a reply tells whether the middleware passed a request
 * on, served a file or refused it.
 */
#include "testhost/host.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/helpers.h"
#include "page_assets/page_assets.h"
#include "platform/sim/sim_test_util.h"
#include "testing/https_server.h"  // the server library, with its build options
#include "testing/status_matchers.h"

namespace velmora::testhost {
namespace {

// The host over a page folder, with a test-only endpoint that echoes the
// decoded body and the method.
class TestHostServing : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_ = std::filesystem::path(root_.path()) / "pages";
    std::filesystem::create_directories(pages_ / "assets");
    write(pages_ / "index.html", "<!doctype html><title>Velmora</title>");
    write(pages_ / "assets" / "app.js", "console.log(1)");
    // Lies beside the page folder, not in it; its content "outside" is the marker that must not
    // turn up in a reply.
    write(std::filesystem::path(root_.path()) / "secret.txt", "outside");

    api::RouteTable table;
    api::AddRoute(table, "/api/echo", [](const api::Request& request, api::Reply& reply) {
      api::writeJSON(reply, 200,
                     json::Value{{"method", request.method}, {"body", api::readBody(request)}});
    });
    host_ = std::make_unique<Host>(pages_.string(), api::MakeHandler(std::move(table)));
    // Comes before the client is made, because the client needs the port of the running host.
    ASSERT_OK(host_->Start());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", host_->Port());
  }

  static void write(const std::filesystem::path& file, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // write returns.
    std::ofstream(file, std::ios::binary) << content;
  }

  // Members are destroyed in reverse order: the client goes first, then the host, and the folder
  // it serves from last.
  platform::sim::TestRoot root_;
  std::filesystem::path pages_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(TestHostServing, ServesPageFiles) {
  auto index = client_->Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<!doctype html><title>Velmora</title>");
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");

  auto script = client_->Get("/assets/app.js", {{"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, "console.log(1)");
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  for (const char* path :
       {"/missing.js", "/api", "/../secret.txt", "/assets/%2e%2e/../secret.txt"}) {
    auto reply = client_->Get(path);
    ASSERT_TRUE(reply) << path;
    // Only "not 200" is required, as these paths may be refused in different ways; the body check
    // below covers the content of the file outside.
    EXPECT_NE(reply->status, 200) << path;
    EXPECT_EQ(reply->body.find("outside"), std::string::npos) << path;
  }
}

TEST_F(TestHostServing, PassesApiRequestsToTheHandler) {
  auto get = client_->Get("/api/echo");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  // A request without a body echoes as an empty object, the same form the oversized body takes
  // further down.
  EXPECT_EQ(get->body, "{\"body\":{},\"method\":\"GET\"}\n");
  EXPECT_EQ(get->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(get->get_header_value("Referrer-Policy"), "no-referrer");

  // An Origin equal to the host's own base URL is accepted; the foreign ones are tried in a
  // separate test.
  auto post = client_->Post("/api/echo", {{"Origin", host_->BaseUrl()}}, R"({"on":false})",
                            "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "{\"body\":{\"on\":false},\"method\":\"POST\"}\n");

  // Over the body limit: read as no input, and the connection stays usable.
  const std::string big = R"({"on":false,"pad":")" + std::string(3 << 20, 'x') + R"("})";
  auto large = client_->Post("/api/echo", big, "application/json");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->body, "{\"body\":{},\"method\":\"POST\"}\n");

  // Unknown API paths get the control API's own answer, not a page file.
  auto unknown = client_->Get("/api/");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(TestHostServing, RefusesForeignOriginsAndHosts) {
  // Each set changes a single header, so each rule is tested alone. The Host entry keeps the right
  // port, which leaves the name as the only difference.
  const std::vector<httplib::Headers> foreign = {
      {{"Origin", "http://evil.example"}},
      {{"Host", "evil.example:" + std::to_string(host_->Port())}},
      {{"Sec-Fetch-Site", "cross-site"}},
  };
  for (const auto& headers : foreign) {
    auto post = client_->Post("/api/echo", headers, R"({"on":false})", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403);
    // The echo reply contains the word "method", so its absence shows that the endpoint's answer
    // did not come back with the 403.
    EXPECT_EQ(post->body.find("method"), std::string::npos);

    // Page files are under the same rule as the API, for a plain GET too.
    auto page = client_->Get("/", headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
  }
}

TEST(TestHost, ServesTheCarriedPageWithoutAFolder) {
  // Answers 500 to everything, so a page request wrongly sent to the API would show up in the
  // status checks.
  const api::RequestHandler noApi = [](const api::Request&) { return api::Reply{.status = 500}; };
  const api::RequestHandler host = HostHandler("", noApi);
  auto get = [&](const std::string& path) { return host({.method = "GET", .path = path}); };
  const api::Reply index = get("/");
  EXPECT_EQ(index.status, 200);
  // Find is dereferenced without a check: the carried page must contain this file for the test to
  // run.
  EXPECT_EQ(index.body, page_assets::Find("index.html")->bytes);
  EXPECT_EQ(*api::HeaderValue(index, "Content-Type"), "text/html; charset=utf-8");

  const api::Reply flag = get("/flags/ru.png");
  EXPECT_EQ(flag.status, 200);
  EXPECT_EQ(flag.body, page_assets::Find("flags/ru.png")->bytes);
  EXPECT_EQ(*api::HeaderValue(flag, "Content-Type"), "image/png");

  // Empty and "." segments are dropped, so this path resolves to vendor/react.production.min.js.
  EXPECT_EQ(get("/.//vendor/./react.production.min.js").status, 200);
  EXPECT_EQ(get("/flags/zz.png").status, 404);
  EXPECT_EQ(get("/flags/").status, 404);
  // A ".." segment is refused as a bad request, not looked up and reported as missing like the two
  // paths above.
  EXPECT_EQ(get("/../index.html").status, 400);
}

}  // namespace
}  // namespace velmora::testhost

// The local server on a loopback socket, sent raw bytes: the head judged as
// it came, before any body is read; a request without a length; the bound on
// the connections served at once; and a head that does not come in time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/linux/raw_connection_test_util.h"
#include "app/local_server.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kGuard = 30s;

std::string bodyOf(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The server with the token "t0k" over a handler that answers the method and
// the body it got, and counts its calls.
class LocalServerSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LocalServer>(
        [this](const api::Request& request) {
          ++calls_;
          api::Reply reply;
          reply.body = request.method + " " + request.path + " [" + request.body + "]";
          return reply;
        },
        "t0k");
    ASSERT_OK(server_->Start());
    host_ = "Host: 127.0.0.1:" + std::to_string(server_->Port()) + "\r\n";
  }

  std::string ask(const std::string& head, std::string_view body = "") {
    testing::RawConnection c(server_->Port());
    EXPECT_TRUE(c.connected());
    c.Send(head);
    if (!body.empty()) c.Send(body);
    return c.Reply();
  }

  std::atomic<int> calls_ = 0;
  std::unique_ptr<LocalServer> server_;
  std::string host_;
};

TEST_F(LocalServerSocket, JudgesTheHeadBeforeTheBodyAndReadsNoLengthAsNoBody) {
  // A body is announced and never sent: the refusal cannot have waited for it.
  const std::string refused =
      ask("POST /api/toggle HTTP/1.1\r\n" + host_ + "Content-Length: 1048576\r\n\r\n");
  EXPECT_EQ(testing::StatusOf(refused), 403) << refused;
  EXPECT_NE(bodyOf(refused).find("no valid token"), std::string::npos) << refused;

  // No length, no body, the connection left open: an empty body at once.
  const std::string noLength =
      ask("POST /api/toggle HTTP/1.1\r\n" + host_ + "X-Velmora-Token: t0k\r\n\r\n");
  EXPECT_EQ(testing::StatusOf(noLength), 200) << noLength;
  EXPECT_EQ(bodyOf(noLength), "POST /api/toggle []");

  const std::string withBody = ask("POST /api/toggle HTTP/1.1\r\n" + host_ +
                                       "X-Velmora-Token: t0k\r\nContent-Length: 12\r\n\r\n",
                                   R"({"on":false})");
  EXPECT_EQ(testing::StatusOf(withBody), 200) << withBody;
  EXPECT_EQ(bodyOf(withBody), R"(POST /api/toggle [{"on":false}])");
  EXPECT_EQ(calls_, 2);
}

TEST_F(LocalServerSocket, RefusesHeadsTheHTTPLibraryWouldReadAsAllowed) {
  // The library drops a line ended by a bare LF and a header without a value,
  // so that its own reading would see one good Host and no Origin.
  for (const std::string& head : {
           "GET /api/status HTTP/1.1\r\n" + host_ +
               "X-Velmora-Token: t0k\r\nHost: evil.example\n\r\n",
           "GET /api/status HTTP/1.1\r\n" + host_ +
               "X-Velmora-Token: t0k\r\nOrigin: http://evil.example\n\r\n",
           "GET /api/status HTTP/1.1\r\n" + host_ +
               "X-Velmora-Token: t0k\r\nSec-Fetch-Site: cross-site\n\r\n",
           "GET /api/status HTTP/1.1\r\n" + host_ + "X-Velmora-Token: t0k\r\nHost:\r\n\r\n",
       }) {
    const std::string reply = ask(head);
    const int status = testing::StatusOf(reply);
    EXPECT_TRUE(status == 400 || status == 403) << reply;
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(LocalServerSocket, CutsAConnectionWhoseHeadDoesNotComeInTime) {
  testing::RawConnection idle(server_->Port());
  testing::RawConnection dripping(server_->Port());
  ASSERT_TRUE(idle.connected() && dripping.connected());
  ASSERT_TRUE(dripping.Send("GET / HTTP/1.1\r\n" + host_ + "X-Slow: "));
  bool idleCut = false, drippingCut = false;
  // One more byte of the head at each look: no single wait for a byte is long.
  ASSERT_TRUE(::velmora::testing::WaitUntil(
      [&] {
        idleCut = idleCut || idle.ClosedByPeer();
        drippingCut = drippingCut || dripping.ClosedByPeer() || !dripping.Send("a");
        return idleCut && drippingCut;
      },
      kGuard))
      << "idle cut " << idleCut << ", dripping cut " << drippingCut;
  EXPECT_EQ(calls_, 0);
}

TEST_F(LocalServerSocket, ServesAtMostItsBoundOfConnectionsAtOnce) {
  // Guards inside, most and released.
  std::mutex mu;
  std::condition_variable changed;
  int inside = 0, most = 0;
  bool released = false;
  LocalServer blocking([&](const api::Request&) {
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    changed.wait(lock, [&] { return released; });
    --inside;
    return api::Reply{};
  });
  ASSERT_OK(blocking.Start());
  const std::string head =
      "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(blocking.Port()) + "\r\n\r\n";

  std::vector<std::unique_ptr<testing::RawConnection>> connections;
  // A few more than the bound, no more than the system's queue of connections
  // waiting to be accepted holds.
  for (int i = 0; i < kMaxConnections + 4; ++i) {
    connections.push_back(std::make_unique<testing::RawConnection>(blocking.Port()));
    connections.back()->Send(head);
  }
  auto insideNow = [&] {
    std::lock_guard lock(mu);
    return inside;
  };
  ASSERT_TRUE(
      ::velmora::testing::WaitUntil([&] { return insideNow() == kMaxConnections; }, kGuard));
  EXPECT_FALSE(::velmora::testing::WaitUntil([&] { return insideNow() > kMaxConnections; }, 1s));
  {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
  // The ones that waited are served too.
  for (auto& c : connections) EXPECT_EQ(testing::StatusOf(c->Reply()), 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(most, kMaxConnections);
}

}  // namespace
}  // namespace velmora::app

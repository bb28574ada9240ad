// The local server on a loopback socket, sent raw bytes: the head judged as
// it came, before any body is read; a request without a length; methods
// without a handler refused before their bodies; the bounds on the bodies
// read; the one deadline of a whole request; the bound on the connections
// served at once, and the control API's request answered while senders
// without the token hold their connections; and a head that does not come in
// time.

#include <algorithm>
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
          reply.body = request.method + " " + request.path + " [" + request.body + "]" +
                       (request.bodyTooLarge ? " too large" : "");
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

  // Sends `head`, then `piece` every 20 ms (a body that never ends) until
  // the reply has come; the reply.
  std::string askWhileSending(const std::string& head, const std::string& piece) {
    testing::RawConnection c(server_->Port());
    EXPECT_TRUE(c.connected());
    c.SetReplyLimit(std::chrono::seconds(30));
    c.Send(head);
    std::atomic<bool> done = false;
    std::thread sender([&] {
      const auto until = std::chrono::steady_clock::now() + kGuard;
      while (!done && std::chrono::steady_clock::now() < until && c.Send(piece)) {
        std::this_thread::sleep_for(20ms);
      }
    });
    const std::string reply = c.Reply();
    done = true;
    sender.join();
    return reply;
  }

  std::string tokenHead(const std::string& requestLine, const std::string& more = "") {
    return requestLine + "\r\n" + host_ + "X-Velmora-Token: t0k\r\n" + more + "\r\n";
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

// A method without a handler, with a chunked body or
// none announced, made the HTTP library read the body into memory without
// bound. Each is answered at once while its body still comes, and no handler
// ran.
TEST_F(LocalServerSocket, RefusesAMethodWithoutAHandlerBeforeAnyOfItsBody) {
  const std::string chunk = "1\r\nx\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
    int status;
  };
  const std::vector<Case> cases = {
      {"PRI, chunked", "PRI / HTTP/1.1\r\n" + host_ + "Transfer-Encoding: chunked\r\n\r\n", chunk,
       501},
      {"PRI, no length", "PRI / HTTP/1.1\r\n" + host_ + "\r\n", "x", 501},
      {"PRI on the API with the token", tokenHead("PRI /api/status HTTP/1.1"), "x", 501},
      {"page POST", "POST / HTTP/1.1\r\n" + host_ + "Content-Length: 1000000\r\n\r\n", "x", 405},
      {"page POST, chunked", "POST / HTTP/1.1\r\n" + host_ + "Transfer-Encoding: chunked\r\n\r\n",
       chunk, 405},
      {"trade by GET", "GET /token HTTP/1.1\r\n" + host_ + "Content-Length: 1000000\r\n\r\n", "x",
       405},
      {"API without the token",
       "POST /api/toggle HTTP/1.1\r\n" + host_ + "Transfer-Encoding: chunked\r\n\r\n", chunk, 403},
  };
  for (const Case& c : cases) {
    const std::string reply = askWhileSending(c.head, c.piece);
    EXPECT_EQ(testing::StatusOf(reply), c.status) << c.name << ": " << reply;
  }
  EXPECT_EQ(calls_, 0);
}

// A page path's body is never read: its file is answered while the body still
// comes.
TEST_F(LocalServerSocket, ReadsNoBodyOnAPagePath) {
  const std::string reply = askWhileSending(
      "GET /index.html HTTP/1.1\r\n" + host_ + "Content-Length: 100000000\r\n\r\n", "x");
  EXPECT_EQ(testing::StatusOf(reply), 200) << reply;
  EXPECT_EQ(bodyOf(reply), "GET /index.html []");
}

TEST_F(LocalServerSocket, ReadsTheAPIsChunkedBodiesAndAnswers100Continue) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"chunks", tokenHead("POST /api/x HTTP/1.1", chunked),
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200, "POST /api/x [hello world]"},
      {"extensions and trailers", tokenHead("PUT /api/x HTTP/1.1", chunked),
       "3;name=value\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n", 200,
       "PUT /api/x [abc0123456789]"},
      {"a size that is not hexadecimal", tokenHead("POST /api/x HTTP/1.1", chunked),
       "5x\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"a chunk without its CR LF", tokenHead("POST /api/x HTTP/1.1", chunked),
       "5\r\nhelloX\r\n0\r\n\r\n", 400, ""},
      {"a bare LF", tokenHead("POST /api/x HTTP/1.1", chunked), "5\nhello\r\n0\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    const std::string reply = ask(c.head, c.body);
    EXPECT_EQ(testing::StatusOf(reply), c.status) << c.name << ": " << reply;
    if (!c.answer.empty()) EXPECT_EQ(bodyOf(reply), c.answer) << c.name;
  }
  EXPECT_EQ(calls_, 2);

  // Expect: 100-continue: the interim answer first, then the body is read.
  testing::RawConnection c(server_->Port());
  ASSERT_TRUE(c.connected());
  c.Send(tokenHead("POST /api/x HTTP/1.1", "Content-Length: 5\r\nExpect: 100-continue\r\n"));
  std::string interim;
  while (interim.find("\r\n\r\n") == std::string::npos) {
    char byte = 0;
    ASSERT_EQ(c.ReceiveByte(byte), 1) << interim;
    interim += byte;
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  const std::string reply = c.Reply();
  EXPECT_EQ(testing::StatusOf(reply), 200) << reply;
  EXPECT_EQ(bodyOf(reply), "POST /api/x [hello]");
}

// Every body read is bounded: the first api::kMaxBodyBytes kept, at most
// kMaxPayloadBytes read in all (a longer Content-Length is refused at the
// head), a chunk size past it not read at all.
TEST_F(LocalServerSocket, BoundsEveryBodyRead) {
  const std::string past = std::to_string(kMaxPayloadBytes + 1);
  const std::string tooLong =
      ask(tokenHead("POST /api/x HTTP/1.1", "Content-Length: " + past + "\r\n"));
  EXPECT_EQ(testing::StatusOf(tooLong), 413) << tooLong;

  // A body past the kept bound is read to its end and marked.
  const std::string bigger(api::kMaxBodyBytes + 1, 'b');
  const std::string marked =
      ask(tokenHead("POST /api/x HTTP/1.1",
                    "Content-Length: " + std::to_string(bigger.size()) + "\r\n"),
          bigger);
  EXPECT_EQ(testing::StatusOf(marked), 200);
  EXPECT_EQ(bodyOf(marked), "POST /api/x [] too large");

  // Chunks that never end: read up to kMaxPayloadBytes, then answered.
  std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
  const std::string endless =
      askWhileSending(tokenHead("POST /api/x HTTP/1.1", "Transfer-Encoding: chunked\r\n"), chunk);
  EXPECT_EQ(testing::StatusOf(endless), 200);
  EXPECT_EQ(bodyOf(endless), "POST /api/x [] too large");

  // One chunk past the bound: not read.
  const std::string huge = askWhileSending(
      tokenHead("POST /api/x HTTP/1.1", "Transfer-Encoding: chunked\r\n"), "FFFFFFFFFFFF\r\nxxxx");
  EXPECT_EQ(testing::StatusOf(huge), 200);
  EXPECT_EQ(bodyOf(huge), "POST /api/x [] too large");
}

// Each read of a body had a fresh limit and the body
// none overall, so a body that trickles in held its connection without end.
// The whole request has one deadline (kRequestTimeLimit); the handler never
// runs for it.
TEST_F(LocalServerSocket, CutsARequestThatDoesNotComeWholeInTime) {
  testing::RawConnection c(server_->Port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(tokenHead("POST /api/toggle HTTP/1.1", "Content-Length: 1000000\r\n")));
  bool cut = false;
  // One byte of the body at each look: no single wait for a byte is long.
  ASSERT_TRUE(::velmora::testing::WaitUntil(
      [&] {
        cut = cut || c.ClosedByPeer() || !c.Send("a");
        return cut;
      },
      kGuard));
  EXPECT_EQ(calls_, 0);
}

// Senders without the token held
// every place the page needs (32 sending bodies a byte at a time left the page
// and the API unanswered as long as they lasted). With 64 that send bodies
// and 64 that send their heads a byte at a time, the control API's request
// with the token is answered while those senders still hold their
// connections.
// A sender without the token on a thread of its own: it connects, sends
// `head`, then one byte of `piece` every 50 ms until it stops or the
// connection fails.
class SlowSender {
 public:
  SlowSender(int port, std::string head, std::string piece)
      : thread_([this, port, head = std::move(head), piece = std::move(piece)] {
          testing::RawConnection c(port);
          if (!c.connected()) return;
          connected_ = true;
          c.Send(head);
          while (!stop_ && c.Send(piece)) {
            open_ = !c.ClosedByPeer();
            if (!open_) return;
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~SlowSender() {
    stop_ = true;
    thread_.join();
  }
  bool connected() const { return connected_; }
  // Connected, and the server has not closed the connection (as last seen).
  bool open() const { return connected_ && open_; }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<bool> connected_ = false;
  std::atomic<bool> open_ = true;
  std::thread thread_;
};

TEST_F(LocalServerSocket, AnswersTheTokensRequestWhileSendersWithoutItHoldTheirConnections) {
  constexpr int kSenders = 64;
  std::vector<std::unique_ptr<SlowSender>> bodies, heads;
  for (int i = 0; i < kSenders; ++i) {
    bodies.push_back(std::make_unique<SlowSender>(
        server_->Port(), "POST / HTTP/1.1\r\n" + host_ + "Content-Length: 1000000\r\n\r\n", "x"));
  }
  auto connected = [](const std::vector<std::unique_ptr<SlowSender>>& senders) {
    return std::count_if(senders.begin(), senders.end(), [](auto& s) { return s->connected(); });
  };
  // At least as many as the places, so that the places could all be theirs.
  ASSERT_TRUE(
      ::velmora::testing::WaitUntil([&] { return connected(bodies) >= kMaxConnections; }, kGuard));
  for (int i = 0; i < kSenders; ++i) {
    heads.push_back(std::make_unique<SlowSender>(server_->Port(),
                                                 "GET / HTTP/1.1\r\n" + host_ + "X-Slow: ", "a"));
  }
  // (A server that leaves them no room to connect fails below.)
  static_cast<void>(
      ::velmora::testing::WaitUntil([&] { return connected(heads) >= kMaxConnections; }, kGuard));

  testing::RawConnection user(server_->Port(), kGuard);
  EXPECT_TRUE(user.connected());
  user.SetReplyLimit(kGuard);
  user.Send(tokenHead("GET /api/status HTTP/1.1"));
  const std::string reply = user.Reply();
  const auto stillOpen =
      std::count_if(heads.begin(), heads.end(), [](auto& s) { return s->open(); });
  EXPECT_EQ(testing::StatusOf(reply), 200) << reply;
  EXPECT_EQ(bodyOf(reply), "GET /api/status []");
  // Senders were still holding their connections when the answer came: it
  // did not wait for their time limits to free the places.
  EXPECT_GT(stillOpen, 0);
  EXPECT_EQ(calls_, 1);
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

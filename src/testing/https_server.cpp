#include "testing/https_server.h"

#include <atomic>
#include <chrono>

#include "testing/https_server_backend.h"

namespace velmora::testing {
namespace {

// Idle keep-alive connections hold a server thread; this bounds how long
// Stop can wait for one that a client left open.
constexpr time_t kKeepAliveSeconds = 2;
// A client under sanitizers on a loaded machine can take seconds to finish
// its TLS handshake (it reads the whole system trust store): wait for it.
constexpr time_t kReadWriteSeconds = 30;

void configure(httplib::Server& server) {
  backend::ConfigureSocket(server);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_read_timeout(kReadWriteSeconds);
  server.set_write_timeout(kReadWriteSeconds);
}

}  // namespace

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {
  configure(*server_);
}

TestServer::TestServer(const TestTls& tls) : tls_(true) {
  Result<std::unique_ptr<httplib::Server>> server = backend::MakeTlsServer(tls);
  if (server) {
    server_ = std::move(*server);
  } else {
    setupError_ = server.error().message();
    server_ = std::make_unique<httplib::Server>();  // Start reports setupError_
  }
  configure(*server_);
}

TestServer::~TestServer() {
  Stop();
}

void TestServer::Handle(const std::string& method, const std::string& pattern, Handler handler) {
  if (method == "GET") {
    server_->Get(pattern, std::move(handler));
  } else if (method == "POST") {
    server_->Post(pattern, std::move(handler));
  } else if (method == "PUT") {
    server_->Put(pattern, std::move(handler));
  } else if (method == "PATCH") {
    server_->Patch(pattern, std::move(handler));
  } else if (method == "DELETE") {
    server_->Delete(pattern, std::move(handler));
  } else if (method == "OPTIONS") {
    server_->Options(pattern, std::move(handler));
  }
}

Status TestServer::Start(int port) {
  if (!setupError_.empty()) return Fail(setupError_);
  if (thread_.joinable()) return Fail("the test server is already running");
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return Fail("the test server could not bind a loopback port");
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) {
      return Fail("the test server could not bind 127.0.0.1:" + std::to_string(port));
    }
    port_ = port;
  }
  // The socket listens from here on: connections made before the thread runs
  // wait in the backlog.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([server = server_.get(), ended] {
    try {
      server->listen_after_bind();
    } catch (...) {
    }
    *ended = true;
  });
  // Stop only takes effect on a server that is running: wait for it, so that a
  // Stop right after Start cannot leave the thread blocked in accept.
  while (!server_->is_running()) {
    if (*ended) {
      thread_.join();
      return Fail("the test server stopped at once");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Result<int> reached = backend::PublicPort(tls_, port_);
  if (!reached) {
    Stop();
    return Fail(reached.error());
  }
  port_ = *reached;
  return Ok();
}

void TestServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string TestServer::BaseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://" + backend::HostName(tls_) + ":" +
         std::to_string(port_);
}

}  // namespace velmora::testing

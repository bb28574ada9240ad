/*
 * Serves canned HTTP answers on loopback and then drops each connection in the middle of an
 * exchange, for testing how a client copes with a kept connection that dies. The acceptor runs
 * serveConnection on a thread per connection; it answers the configured number of requests, reads
 * one more, logs it as unanswered and returns, whereupon the acceptor closes the socket. The
 * connection threads share the counter and the log under one mutex, and Log copies the log under
 * the same lock.
 */
#include "testing/closing_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>

#include "testing/loopback_acceptor.h"

namespace velmora::testing {

struct ClosingServer::Impl {
  // Read by the connection threads without the lock: it is set in the constructor, before Start
  // creates any thread.
  int answersPerConnection = 1;
  LoopbackAcceptor acceptor;

  // Guards the fields below.
  mutable std::mutex mu;
  int connections = 0;
  std::vector<std::string> log;
};

namespace {

constexpr int kPollMillis = 50;
constexpr size_t kMaxHead = 64 * 1024;

struct Request {
  std::string method;
  std::string target;
};

// Reads one request (its head and a Content-Length body) from `fd`; nothing
// when the client closed, the request is malformed or the server stops.
std::optional<Request> readRequest(ClosingServer::Impl& impl, int fd, std::string& buffered) {
  // Appends one chunk of at most 4096 bytes to `buffered`. Waiting in short polls lets a silent
  // client's thread notice Stopping() within about 50 ms.
  const auto fill = [&]() {
    char chunk[4096];
    while (!impl.acceptor.Stopping()) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, kPollMillis);
      if (ready < 0) return false;
      if (ready == 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffered.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  size_t end;
  while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
    if (buffered.size() > kMaxHead || !fill()) return std::nullopt;
  }
  const std::string head = buffered.substr(0, end);
  buffered.erase(0, end + 4);

  const size_t first = head.find(' ');
  const size_t second = head.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  // "GET /a HTTP/1.1" has its spaces at 3 and 6, so the method is "GET" and the target is
  // substr(4, 2), "/a".
  Request request{head.substr(0, first), head.substr(first + 1, second - first - 1)};

  size_t length = 0;
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    // This view runs to the end of the whole head, not of the line, so the digit loop below must
    // stop at '\r'.
    const std::string_view line = std::string_view(head).substr(at + 2);
    constexpr std::string_view kField = "content-length:";
    if (line.size() < kField.size()) continue;
    bool match = true;
    for (size_t i = 0; i < kField.size() && match; ++i) {
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kField[i];
    }
    if (!match) continue;
    for (char c : line.substr(kField.size())) {
      if (c >= '0' && c <= '9') length = length * 10 + static_cast<size_t>(c - '0');
      if (c == '\r') break;
    }
  }
  while (buffered.size() < length) {
    if (!fill()) return std::nullopt;
  }
  // Bytes past the body stay in `buffered`, where the next call finds a request sent early.
  buffered.erase(0, length);
  return request;
}

void record(ClosingServer::Impl& impl, int connection, const Request& request, bool answered) {
  std::lock_guard lock(impl.mu);
  impl.log.push_back(std::to_string(connection) + " " + request.method + " " + request.target +
                     (answered ? "" : " unanswered"));
}

void serveConnection(ClosingServer::Impl& impl, int fd) {
  int connection;
  {
    std::lock_guard lock(impl.mu);
    connection = ++impl.connections;
  }
  std::string buffered;
  for (int answered = 0; answered < impl.answersPerConnection; ++answered) {
    const std::optional<Request> request = readRequest(impl, fd, buffered);
    if (!request) return;
    // Logged before the answer goes out, so a client that has its answer already finds the request
    // in Log().
    record(impl, connection, *request, true);
    // A HEAD answer announces the length but carries no body; a client would take a stray "ok" for
    // the start of the next answer.
    const std::string_view answer = request->method == "HEAD"
                                        ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
                                        : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    if (!SendAll(fd, answer)) return;
  }
  if (const std::optional<Request> request = readRequest(impl, fd, buffered)) {
    record(impl, connection, *request, false);
  }
}

}  // namespace

ClosingServer::ClosingServer(int answersPerConnection) : impl_(std::make_shared<Impl>()) {
  impl_->answersPerConnection = answersPerConnection;
}

// The threads hold a plain pointer to Impl, whose log and mutex are destroyed before its acceptor,
// so they must be joined while all of it still exists.
ClosingServer::~ClosingServer() {
  Stop();
}

Status ClosingServer::Start() {
  return impl_->acceptor.Start(
      0, [impl = impl_.get()](int fd) { serveConnection(*impl, fd); }, "the closing server");
}

void ClosingServer::Stop() {
  impl_->acceptor.Stop();
}

std::string ClosingServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.Port());
}

std::vector<std::string> ClosingServer::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

}  // namespace velmora::testing

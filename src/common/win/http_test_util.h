#pragma once

// Loopback peers of the WinHTTP client's tests, on Winsock: an HTTP/1.1 server
// whose answers the test writes, and a SOCKS5 proxy (no authentication,
// CONNECT only) that records its targets. Each serves every connection on a
// thread of its own until it is destroyed.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velmora::http::testing {

// A socket on 127.0.0.1 whose connections are each served on a thread of
// their own. Every wait looks at the stop flag every 50 ms: closing a socket
// does not end a call blocked on it under wine.
class LoopbackListener {
 public:
  using Serve = std::function<void(SOCKET)>;

  LoopbackListener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  virtual ~LoopbackListener() {
    Stop();
    WSACleanup();
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }
  bool Stopping() const { return stopping_; }

  // Waits for `s` to have data; false once the listener stops.
  bool Readable(SOCKET s) {
    while (!stopping_) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      timeval wait{0, 50'000};
      const int ready = select(0, &set, nullptr, nullptr, &wait);
      if (ready < 0) return false;
      if (ready > 0) return true;
    }
    return false;
  }
  bool RecvExact(SOCKET s, char* out, size_t size) {
    while (size > 0) {
      if (!Readable(s)) return false;
      const int got = recv(s, out, static_cast<int>(size), 0);
      if (got <= 0) return false;
      out += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool SendAll(SOCKET s, std::string_view data) {
    while (!data.empty()) {
      const int sent = send(s, data.data(), static_cast<int>(data.size()), 0);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }
  // Sockets a serving thread opened itself, closed at the stop.
  void Track(SOCKET s) {
    std::lock_guard lock(mu_);
    open_.push_back(s);
  }

 protected:
  // Listens and starts serving; a subclass calls it last in its constructor
  // and Stop first in its destructor.
  void Listen(Serve serve) {
    serve_ = std::move(serve);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  void Stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mu_);
      connections = std::move(connections_);
    }
    for (std::thread& t : connections) t.join();
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    listener_ = INVALID_SOCKET;
    std::lock_guard lock(mu_);
    for (SOCKET s : open_) closesocket(s);
    open_.clear();
  }

 private:
  void acceptLoop() {
    while (Readable(listener_)) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::lock_guard lock(mu_);
      open_.push_back(client);
      connections_.emplace_back([this, client] { serve_(client); });
    }
  }

  Serve serve_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Guards open_ and connections_.
  std::mutex mu_;
  std::vector<SOCKET> open_;
  std::vector<std::thread> connections_;
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string head;
  std::string body;
};

// Serves HTTP/1.1; `answer` writes the whole reply, or nothing to leave the
// client waiting until the server stops.
class LoopbackServer : public LoopbackListener {
 public:
  using Answer = std::function<std::string(const SeenRequest&, int port)>;

  explicit LoopbackServer(Answer answer) : answer_(std::move(answer)) {
    Listen([this](SOCKET client) { converse(client); });
  }
  ~LoopbackServer() override { Stop(); }

  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", Port(), path);
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Connections accepted so far.
  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  // Requests on a connection are answered in turn until it closes; one left
  // unanswered holds it open until the server stops.
  void converse(SOCKET client) {
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    for (;;) {
      std::optional<SeenRequest> request = readRequest(client);
      if (!request) break;
      const std::string reply = answer_(*request, Port());
      {
        std::lock_guard lock(mu_);
        seen_.push_back(*request);
      }
      if (reply.empty()) {
        char ignored[256];
        while (Readable(client) && recv(client, ignored, sizeof ignored, 0) > 0) {
        }
        return;
      }
      SendAll(client, reply);
    }
    shutdown(client, SD_SEND);
  }

  std::optional<SeenRequest> readRequest(SOCKET client) {
    std::string data;
    char buffer[4096];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!Readable(client)) return std::nullopt;
      const int got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return std::nullopt;
      data.append(buffer, static_cast<size_t>(got));
    }
    SeenRequest request;
    request.head = data.substr(0, headEnd);
    const size_t space = request.head.find(' ');
    request.method = request.head.substr(0, space);
    request.target = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
    size_t length = 0;
    std::string lower = request.head;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 17));
    }
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < length) {
      if (!Readable(client)) return std::nullopt;
      const int got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return std::nullopt;
      request.body.append(buffer, static_cast<size_t>(got));
    }
    return request;
  }

  Answer answer_;
  // Guards seen_ and connections_.
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  int connections_ = 0;
};

// A SOCKS5 proxy: no authentication, CONNECT to an IPv4 address or a name
// (resolved here). kSilent never answers the greeting; kRefuse answers every
// CONNECT with "connection refused".
class TestSocksProxy : public LoopbackListener {
 public:
  enum class Mode { kRelay, kSilent, kRefuse };

  explicit TestSocksProxy(Mode mode = Mode::kRelay) : mode_(mode) {
    Listen([this](SOCKET client) { serve(client); });
  }
  ~TestSocksProxy() override { Stop(); }

  std::string Url(std::string_view scheme = "socks5h") const {
    return fmt::format("{}://127.0.0.1:{}", scheme, Port());
  }
  // Connections that asked for a target, and the targets as the client named
  // them ("localhost:8080", "127.0.0.1:8080"), in order.
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void serve(SOCKET client) {
    char greeting[3];
    if (!RecvExact(client, greeting, 3)) return;
    if (mode_ == Mode::kSilent) {
      while (Readable(client)) {
        char ignored[64];
        if (recv(client, ignored, sizeof ignored, 0) <= 0) return;
      }
      return;
    }
    if (!SendAll(client, std::string_view("\x05\x00", 2))) return;
    char request[4];
    if (!RecvExact(client, request, 4)) return;
    std::string host;
    if (request[3] == 0x01) {
      unsigned char v4[4];
      if (!RecvExact(client, reinterpret_cast<char*>(v4), 4)) return;
      host = fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    } else if (request[3] == 0x03) {
      char length = 0;
      if (!RecvExact(client, &length, 1)) return;
      host.resize(static_cast<unsigned char>(length));
      if (!RecvExact(client, host.data(), host.size())) return;
    } else {
      return;
    }
    unsigned char portBytes[2];
    if (!RecvExact(client, reinterpret_cast<char*>(portBytes), 2)) return;
    const int port = portBytes[0] << 8 | portBytes[1];
    {
      std::lock_guard lock(mu_);
      targets_.push_back(fmt::format("{}:{}", host, port));
    }
    const SOCKET upstream = mode_ == Mode::kRefuse ? INVALID_SOCKET : connectTo(host, port);
    if (upstream == INVALID_SOCKET) {
      SendAll(client, std::string_view("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return;
    }
    Track(upstream);
    if (!SendAll(client, std::string_view("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10))) return;
    relay(client, upstream);
  }

  static SOCKET connectTo(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
      return INVALID_SOCKET;
    }
    SOCKET s = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET &&
        connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
      closesocket(s);
      s = INVALID_SOCKET;
    }
    freeaddrinfo(found);
    return s;
  }

  // Copies both ways until either side ends.
  void relay(SOCKET a, SOCKET b) {
    for (;;) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(a, &set);
      FD_SET(b, &set);
      timeval wait{0, 50'000};
      const int ready = select(0, &set, nullptr, nullptr, &wait);
      if (ready < 0) return;
      if (ready == 0) {
        if (Stopping()) return;
        continue;
      }
      for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        if (!FD_ISSET(from, &set)) continue;
        char buffer[16 * 1024];
        const int got = recv(from, buffer, sizeof buffer, 0);
        if (got <= 0 || !SendAll(to, std::string_view(buffer, static_cast<size_t>(got)))) {
          shutdown(to, SD_SEND);
          return;
        }
      }
    }
  }

  Mode mode_;
  // Guards targets_.
  std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace velmora::http::testing

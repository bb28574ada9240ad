#include "app/local_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include <httplib.h>

#include "api/helpers.h"
#include "app/app.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "page_assets/page_assets.h"

namespace velmora::app {

namespace {

using namespace std::chrono_literals;
// Socket waits are real time, as the HTTP library's own are: a test's fake
// clock must not cut a connection or keep one open.
using SteadyClock = std::chrono::steady_clock;

// The socket's own waits last this long, so that Stop ends a connection that
// waits for bytes at once; the deadlines below are kept across them.
constexpr auto kReadSlice = 100ms;
// Once the head has come, each read of the rest of the request waits this long.
constexpr auto kReadTimeLimit = 5s;
// A request body is read at most this far before the host gives up on the
// connection; the control API itself reads only kMaxBodyBytes of it.
constexpr size_t kMaxPayloadBytes = 64 * 1024 * 1024;

// Runs every accepted connection on a thread of its own, so requests overlap as
// they do in the window, at most kMaxConnections at once: the accept loop waits
// for a free place (and the system holds the next connections meanwhile).
// shutdown waits until every connection has ended.
class ConnectionSlots : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    {
      std::unique_lock lock(state_->mu);
      state_->changed.wait(lock, [&] { return state_->running < kMaxConnections; });
      ++state_->running;
    }
    auto run = [state = state_, task] {
      try {
        (*task)();
      } catch (...) {
        log::Line("local server: a connection failed unexpectedly");
      }
      std::lock_guard lock(state->mu);
      --state->running;
      state->changed.notify_all();
    };
    try {
      std::thread(run).detach();
    } catch (...) {
      run();  // no thread to be had: serve it here rather than drop it
    }
  }

  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->running == 0; });
  }

 private:
  // Shared with the connection threads, which may outlive the queue object by
  // the last few instructions after their final notify.
  struct State {
    // Guards running.
    std::mutex mu;
    std::condition_variable changed;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

api::Reply plainText(int status, std::string text) {
  api::Reply reply;
  reply.status = status;
  api::SetHeader(reply, "Content-Type", "text/plain; charset=utf-8");
  reply.body = std::move(text);
  return reply;
}

// The page file a request path names, below the page folder: "/" and every
// path ending in "/" name index.html there; empty and "." segments are
// skipped. nullopt for a path that is not below the folder ("..", a NUL).
std::optional<std::string> pageFilePath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string relative;
  for (const std::string& segment : text::Split(std::string_view(path).substr(1), "/")) {
    if (segment == "..") return std::nullopt;
    if (segment.empty() || segment == ".") continue;
    if (!relative.empty()) relative += '/';
    relative += segment;
  }
  if (path.back() == '/') relative += relative.empty() ? "index.html" : "/index.html";
  return relative;
}

api::Reply pageFileReply(std::string_view relative, std::string body) {
  api::Reply reply;
  api::SetHeader(reply, "Content-Type", std::string(page_assets::ContentTypeFor(relative)));
  reply.body = std::move(body);
  return reply;
}

api::Reply servePage(const std::string& pageDir, const api::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return plainText(405, "method not allowed\n");
  }
  const std::optional<std::string> relative = pageFilePath(request.path);
  if (!relative) return plainText(400, "bad path\n");
  if (pageDir.empty()) {
    const page_assets::File* embedded = page_assets::Find(*relative);
    if (embedded == nullptr) return plainText(404, "not found\n");
    return pageFileReply(*relative, std::string(embedded->bytes));
  }
  const std::filesystem::path file = std::filesystem::path(pageDir) / *relative;

  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return plainText(404, "not found\n");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in && !in.eof()) return plainText(500, "cannot read the file\n");

  return pageFileReply(*relative, std::move(content).str());
}

void send(const api::Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  std::string contentType = "text/plain; charset=utf-8";
  for (const auto& [name, value] : reply.headers) {
    if (text::EqualFold(name, "Content-Type")) {
      contentType = value;
    } else {
      res.set_header(name, value);
    }
  }
  res.set_content(reply.body, contentType);
}

// Compares without an early exit, so the time taken says nothing of the token.
bool sameSecret(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return diff == 0;
}

// 48 hexadecimal digits of fresh randomness.
Result<std::string> randomHex() {
  Result<std::string> bytes = crypto::RandomBytes(24);
  if (!bytes) return Fail(bytes.error());
  return crypto::HexEncode(*bytes);
}

api::Reply refused(const std::string& method, const std::string& path, const std::string& reason) {
  log::Printf("local server: refused {} {}: {}", method, text::Quote(path), reason);
  return plainText(403, "forbidden: " + reason + "\n");
}

// ---- the head ----------------------------------------------------------------

bool isTokenChar(char c) {
  return text::IsAsciiAlnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// A control character other than the tab, or DEL.
bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "METHOD target HTTP/1.x", one blank between the three: the form in which
// the library reads the same method and path.
Status parseRequestLine(std::string_view line, RequestHead& head) {
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return Fail("the request line is not a method, a target and a version");
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!isToken(method)) return Fail("the method is not a name");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Fail("the version is not HTTP/1.x");
  if (target.empty() || target.front() != '/' ||
      std::any_of(target.begin(), target.end(), [](char c) { return c == ' ' || isControl(c); })) {
    return Fail("the target is not a path");
  }
  head.method = std::string(method);
  head.target = std::string(target);
  // As the library routes it: without the fragment and the query, decoded.
  std::string_view path = target.substr(0, target.find('#'));
  path = path.substr(0, path.find('?'));
  head.path = httplib::detail::decode_url(std::string(path), false);
  return Ok();
}

// Every value of the header `name`, in order.
std::vector<std::string_view> headerValues(const RequestHead& head, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : head.headers) {
    if (text::AsciiEqualFold(key, name)) values.push_back(value);
  }
  return values;
}

// ---- the connection --------------------------------------------------------------

// Reads from `stream`, whose own waits are slices, until bytes come (their
// count), the connection ends (0), or it fails, `deadline` has passed or the
// server stops (-1). The deadline counts also while bytes trickle in.
ssize_t readSliced(httplib::Stream& stream, char* into, size_t size,
                   SteadyClock::time_point deadline, const std::atomic<bool>& stopping) {
  for (;;) {
    const SteadyClock::time_point began = SteadyClock::now();
    if (stopping || began >= deadline) return -1;
    const ssize_t n = stream.read(into, size);
    if (n >= 0) return n;
    // A wait that ended well before its slice is a failed connection.
    if (SteadyClock::now() - began < kReadSlice / 2) return -1;
  }
}

// What the library reads: the head as it was judged, then the rest of the
// connection.
class ReplayStream : public httplib::Stream {
 public:
  ReplayStream(std::string head, httplib::Stream& rest, const std::atomic<bool>& stopping)
      : head_(std::move(head)), rest_(rest), stopping_(stopping) {}

  bool is_readable() const override { return offset_ < head_.size() || rest_.is_readable(); }
  bool is_writable() const override { return rest_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override {
    if (offset_ < head_.size()) {
      const size_t n = std::min(size, head_.size() - offset_);
      std::memcpy(ptr, head_.data() + offset_, n);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    return readSliced(rest_, ptr, size, SteadyClock::now() + kReadTimeLimit, stopping_);
  }
  ssize_t write(const char* ptr, size_t size) override { return rest_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    rest_.get_remote_ip_and_port(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    rest_.get_local_ip_and_port(ip, port);
  }
  socket_t socket() const override { return rest_.socket(); }

 private:
  const std::string head_;
  size_t offset_ = 0;
  httplib::Stream& rest_;
  const std::atomic<bool>& stopping_;
};

std::string_view statusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    default:
      return "Request Header Fields Too Large";
  }
}

// A refusal (400, 403 or 431) written straight to the connection, which then
// closes.
void writeRefusal(httplib::Stream& stream, int status, const std::string& text) {
  const std::string body = text + "\n";
  const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " +
                            std::string(statusText(status)) +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                            std::to_string(body.size()) +
                            "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store, "
                            "max-age=0\r\nConnection: close\r\n\r\n" +
                            body;
  for (size_t at = 0; at < reply.size();) {
    const ssize_t n = stream.write(reply.data() + at, reply.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// The head judged on this connection's thread: the library must route the
// method and path that were judged.
thread_local const RequestHead* judgedHead = nullptr;

}  // namespace

// ---- the server ------------------------------------------------------------------

// The library's server, which reads a connection only after its head was
// judged here.
class LocalServer::Guarded : public httplib::Server {
 public:
  Guarded(api::RequestHandler handler, std::string token)
      : handler_(std::move(handler)), token_(std::move(token)) {
    new_task_queue = [] { return new ConnectionSlots; };
    set_payload_max_length(kMaxPayloadBytes);
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (judgedHead != nullptr && req.method == judgedHead->method &&
          req.path == judgedHead->path) {
        return HandlerResponse::Unhandled;
      }
      res.status = 400;
      res.set_content("the request was not read as it was judged\n", "text/plain; charset=utf-8");
      return HandlerResponse::Handled;
    });
    // Bodies already read by the library (none: GET and OPTIONS have none).
    Handler whole = [this](const httplib::Request& req, httplib::Response& res) {
      send(answer(api::Request{.method = req.method, .path = req.path, .body = req.body}), res);
    };
    // Bodies read here: the first kMaxBodyBytes are kept, the rest is drained,
    // so that the connection closes without losing the reply.
    HandlerWithContentReader streamed = [this](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
      api::Request in{.method = req.method, .path = req.path};
      // Without a length a request has no body; the library would wait for
      // the end of the connection.
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        send(answer(in), res);
        return;
      }
      const bool read = reader([&](const char* data, size_t length) {
        if (in.bodyTooLarge) return true;
        if (length > api::kMaxBodyBytes - in.body.size()) {
          in.bodyTooLarge = true;
          std::string().swap(in.body);
        } else {
          in.body.append(data, length);
        }
        return true;
      });
      if (!read) {
        res.status = 400;
        res.set_content("the request body could not be read\n", "text/plain; charset=utf-8");
        return;
      }
      send(answer(in), res);
    };
    const std::string any = R"([\s\S]*)";
    Get(any, whole);
    Options(any, whole);
    Post(any, streamed);
    Put(any, streamed);
    Patch(any, streamed);
    Delete(any, streamed);
  }

  int port = 0;  // set once bound, before the first connection
  std::atomic<bool> stopping = false;

  // A fresh one-time code, waiting to be traded.
  Result<std::string> issueCode() {
    Result<std::string> code = randomHex();
    if (!code) return Fail("a one-time code", code.error());
    std::lock_guard lock(codesMu_);
    codes_.push_back(*code);
    if (codes_.size() > LocalServer::kOpenCodes) codes_.pop_front();
    return code;
  }

 private:
  // Past the head's judgement: the one-time code's exchange, or the handler.
  api::Reply answer(const api::Request& request) {
    return request.path == kCodeExchangePath ? tradeCode(request) : handler_(request);
  }

  // The token for a POST whose head brings, once, a code not traded before.
  api::Reply tradeCode(const api::Request& request) {
    if (request.method != "POST") {
      return refused(request.method, request.path, "a code is traded by POST only");
    }
    const std::vector<std::string_view> given =
        judgedHead == nullptr ? std::vector<std::string_view>{}
                              : headerValues(*judgedHead, kCodeHeader);
    bool traded = false;
    if (!token_.empty() && given.size() == 1) {
      std::lock_guard lock(codesMu_);
      for (auto it = codes_.begin(); it != codes_.end(); ++it) {
        if (sameSecret(given[0], *it)) {
          codes_.erase(it);
          traded = true;
          break;
        }
      }
    }
    if (!traded) return refused(request.method, request.path, "no valid one-time code");
    api::Reply reply;
    api::writeJSON(reply, 200, json::Value{{"token", token_}});
    return reply;
  }

  bool process_and_close_socket(socket_t sock) override {
    httplib::detail::process_client_socket(
        sock, 0, std::chrono::duration_cast<std::chrono::microseconds>(kReadSlice).count(),
        write_timeout_sec_, write_timeout_usec_, [this](httplib::Stream& stream) {
          serveConnection(stream);
          return true;
        });
    httplib::detail::close_socket(sock);
    return true;
  }

  // One request: its head read and judged, then what passed handed to the
  // library as it came.
  void serveConnection(httplib::Stream& stream) {
    if (stopping) return;
    const SteadyClock::time_point deadline = SteadyClock::now() + kHeadTimeLimit;
    std::string raw;
    size_t lineStart = 0;
    for (;;) {
      char c = 0;
      // Nothing is answered to a connection that ends, fails or is too slow.
      if (readSliced(stream, &c, 1, deadline, stopping) <= 0) return;
      raw += c;
      if (c == '\n') {
        const size_t length = raw.size() - 1 - lineStart;
        if (length == 0 || (length == 1 && raw[lineStart] == '\r')) break;  // the empty line
        lineStart = raw.size();
      }
      if (raw.size() > kMaxHeadBytes) {
        log::Line("local server: refused a request: its head is too large");
        writeRefusal(stream, 431, "the request head is too large");
        return;
      }
    }
    Result<RequestHead> head = ParseRequestHead(raw);
    if (!head) {
      log::Printf("local server: refused a request: {}", head.error().message());
      writeRefusal(stream, 400, "bad request: " + head.error().message());
      return;
    }
    if (const std::string reason = RefusalReason(*head, port, token_); !reason.empty()) {
      log::Printf("local server: refused {} {}: {}", head->method, text::Quote(head->path), reason);
      writeRefusal(stream, 403, "forbidden: " + reason);
      return;
    }
    ReplayStream replay(std::move(raw), stream, stopping);
    judgedHead = &*head;
    bool closed = false;
    process_request(replay, /*close_connection=*/true, closed, nullptr);
    judgedHead = nullptr;
  }

  const api::RequestHandler handler_;
  const std::string token_;
  // Guards codes_: issued by OneTimePageUrl, traded by the connections.
  std::mutex codesMu_;
  std::deque<std::string> codes_;
};

// ---- the interface -----------------------------------------------------------------

Result<RequestHead> ParseRequestHead(std::string_view raw) {
  RequestHead head;
  size_t at = 0;
  bool requestLine = true;
  for (;;) {
    const size_t lf = raw.find('\n', at);
    if (lf == std::string_view::npos) return Fail("the head does not end with an empty line");
    if (lf == at || raw[lf - 1] != '\r') return Fail("a line ends in a bare LF");
    const std::string_view line = raw.substr(at, lf - 1 - at);
    at = lf + 1;
    if (line.find('\r') != std::string_view::npos) return Fail("a line holds a bare CR");
    if (requestLine) {
      requestLine = false;
      if (Status read = parseRequestLine(line, head); !read) return Fail(read.error());
      continue;
    }
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return Fail("a header line is not a name and a value");
    }
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), isControl)) {
      return Fail("a header value holds a control character");
    }
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  if (at != raw.size()) return Fail("bytes follow the head");
  return head;
}

std::string RefusalReason(const RequestHead& head, int port, std::string_view token) {
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string_view> hosts = headerValues(head, "Host");
  const std::vector<std::string_view> origins = headerValues(head, "Origin");
  const std::vector<std::string_view> sites = headerValues(head, "Sec-Fetch-Site");
  // Nothing can say which of two counts.
  if (hosts.size() > 1 || origins.size() > 1 || sites.size() > 1) {
    return "repeated Host, Origin or Sec-Fetch-Site header";
  }
  if (hosts.empty() || hosts[0] != own) return "the Host is not " + own;
  if (!origins.empty() && origins[0] != "http://" + own) return "foreign Origin";
  if (!sites.empty() && sites[0] != "same-origin" && sites[0] != "none") {
    return "Sec-Fetch-Site " + text::Quote(sites[0]);
  }
  // The page's own files carry no secret and load before the page has the
  // token; everything the control API does needs it.
  if (!token.empty() && IsControlApiPath(head.path)) {
    const std::vector<std::string_view> given = headerValues(head, kTokenHeader);
    if (given.size() != 1 || !sameSecret(given[0], token)) return "no valid token";
  }
  return "";
}

api::RequestHandler PageFiles(std::string pageDir) {
  return [pageDir = std::move(pageDir)](const api::Request& request) {
    return servePage(pageDir, request);
  };
}

Result<std::string> NewToken() {
  Result<std::string> token = randomHex();
  if (!token) return Fail("the run's token", token.error());
  return token;
}

LocalServer::LocalServer(api::RequestHandler handler, std::string token)
    : server_(std::make_unique<Guarded>(std::move(handler), token)), token_(std::move(token)) {}

LocalServer::~LocalServer() {
  Stop();
}

Status LocalServer::Start() {
  if (thread_.joinable()) return Fail("the local server is already running");
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return Fail("the local server could not bind a loopback port");
  server_->port = port_;

  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([server = server_.get(), ended] {
    try {
      server->listen_after_bind();
    } catch (...) {
      log::Line("local server: the server stopped unexpectedly");
    }
    *ended = true;
  });
  // stop() only takes effect on a running server: wait until it runs, so a Stop
  // right after Start cannot leave the thread blocked in accept.
  while (!server_->is_running()) {
    if (*ended) {
      thread_.join();
      return Fail("the local server stopped at once");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Ok();
}

void LocalServer::Wait() {
  if (thread_.joinable()) thread_.join();
}

void LocalServer::Stop() {
  if (!thread_.joinable()) return;
  // Connections waiting for bytes end at their next slice.
  server_->stopping = true;
  server_->stop();
  thread_.join();
}

std::string LocalServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string LocalServer::PageUrl() const {
  if (token_.empty()) return BaseUrl() + "/";
  return BaseUrl() + "/" + std::string(kTokenFragment) + token_;
}

Result<std::string> LocalServer::OneTimePageUrl() {
  if (token_.empty()) return Fail("the local server has no token to trade a code for");
  Result<std::string> code = server_->issueCode();
  if (!code) return Fail(code.error());
  return BaseUrl() + "/" + std::string(kCodeFragment) + *code;
}

}  // namespace velmora::app

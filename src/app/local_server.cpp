#include "app/local_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include <httplib.h>

#include "app/app.h"
#include "api/helpers.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "page_assets/page_assets.h"

namespace velmora::app {

namespace {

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

std::optional<std::string> header(const httplib::Request& req, const char* name, bool& repeated) {
  const size_t count = req.get_header_value_count(name);
  if (count == 0) return std::nullopt;
  if (count > 1) repeated = true;
  return req.get_header_value(name);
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

// Whether the request carries the run's token in its header, once.
bool hasToken(const ServedRequest& request, const std::string& token) {
  return !request.tokenRepeated && request.token && sameSecret(*request.token, token);
}

api::Reply refused(const ServedRequest& request, const std::string& reason) {
  log::Printf("local server: refused {} {}: {}", request.request.method, request.request.path,
              reason);
  return plainText(403, "forbidden: " + reason + "\n");
}

// 48 hexadecimal digits of fresh randomness.
Result<std::string> randomHex() {
  Result<std::string> bytes = crypto::RandomBytes(24);
  if (!bytes) return Fail(bytes.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : *bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

}  // namespace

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

std::string RefusalReason(const RequestSource& source, int port) {
  const std::string own = "127.0.0.1:" + std::to_string(port);
  if (source.repeated) return "repeated Host, Origin or Sec-Fetch-Site header";
  if (!source.host || *source.host != own) return "the Host is not " + own;
  if (source.origin && *source.origin != "http://" + own) return "foreign Origin";
  if (source.fetchSite && *source.fetchSite != "same-origin" && *source.fetchSite != "none") {
    return "Sec-Fetch-Site " + *source.fetchSite;
  }
  return "";
}

// Why the server refuses `request`; "" when it may pass.
std::string refusal(const ServedRequest& request, int port, const std::string& token) {
  std::string reason = RefusalReason(request.source, port);
  // The page's own files carry no secret and load before the page has the
  // token; everything the control API does needs it.
  if (reason.empty() && !token.empty() && IsControlApiPath(request.request.path) &&
      !hasToken(request, token)) {
    reason = "no valid token";
  }
  return reason;
}

api::Reply Serve(const api::RequestHandler& handler, int port, const std::string& token,
                 const ServedRequest& request) {
  if (const std::string reason = refusal(request, port, token); !reason.empty()) {
    return refused(request, reason);
  }
  return handler(request.request);
}

LocalServer::LocalServer(api::RequestHandler handler, std::string token)
    : handler_(std::move(handler)),
      token_(std::move(token)),
      server_(std::make_unique<httplib::Server>()) {}

LocalServer::~LocalServer() {
  Stop();
}

Status LocalServer::Start() {
  if (thread_.joinable()) return Fail("the local server is already running");
  httplib::Server& server = *server_;
  server.new_task_queue = [] { return new ConnectionSlots; };
  // One request per connection: a refused request leaves no announced body
  // behind to be read as the next one, and no idle connection holds a place.
  server.set_keep_alive_max_count(1);
  server.set_payload_max_length(kMaxPayloadBytes);

  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return Fail("the local server could not bind a loopback port");

  auto toHost = [](const httplib::Request& req) {
    ServedRequest in;
    in.token = header(req, std::string(kTokenHeader).c_str(), in.tokenRepeated);
    in.code = header(req, std::string(kCodeHeader).c_str(), in.codeRepeated);
    in.source.host = header(req, "Host", in.source.repeated);
    in.source.origin = header(req, "Origin", in.source.repeated);
    in.source.fetchSite = header(req, "Sec-Fetch-Site", in.source.repeated);
    in.request.method = req.method;
    in.request.path = req.path;
    return in;
  };
  // The head alone is judged, before any of the body is read.
  server.set_pre_routing_handler([this, toHost](const httplib::Request& req,
                                                httplib::Response& res) {
    const ServedRequest in = toHost(req);
    const std::string reason = refusal(in, port_, token_);
    if (reason.empty()) return httplib::Server::HandlerResponse::Unhandled;
    send(refused(in, reason), res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Past the head's judgement: the one-time code's exchange, or the handler.
  auto answer = [this](const ServedRequest& in) {
    return in.request.path == kCodeExchangePath ? tradeCode(in) : handler_(in.request);
  };
  // Bodies already read by the library (GET, DELETE without a length, ...).
  httplib::Server::Handler whole = [toHost, answer](const httplib::Request& req,
                                                    httplib::Response& res) {
    ServedRequest in = toHost(req);
    in.request.body = req.body;
    send(answer(in), res);
  };
  // Bodies read here: the first kMaxBodyBytes are kept, the rest is drained so
  // that the connection stays usable.
  httplib::Server::HandlerWithContentReader streamed =
      [toHost, answer](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
        ServedRequest in = toHost(req);
        std::string& body = in.request.body;
        bool& tooLarge = in.request.bodyTooLarge;
        // Without a length a request has no body; the library would wait for
        // the end of the connection.
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
          send(answer(in), res);
          return;
        }
        const bool read = reader([&](const char* data, size_t length) {
          if (tooLarge) return true;
          if (length > api::kMaxBodyBytes - body.size()) {
            tooLarge = true;
            std::string().swap(body);
          } else {
            body.append(data, length);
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
  server.Get(any, whole);
  server.Options(any, whole);
  server.Delete(any, whole);
  server.Post(any, streamed);
  server.Put(any, streamed);
  server.Patch(any, streamed);
  server.Delete(any, streamed);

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
  Result<std::string> code = randomHex();
  if (!code) return Fail("a one-time code", code.error());
  {
    std::lock_guard lock(codesMu_);
    codes_.push_back(*code);
    if (codes_.size() > kOpenCodes) codes_.pop_front();
  }
  return BaseUrl() + "/" + std::string(kCodeFragment) + *code;
}

api::Reply LocalServer::tradeCode(const ServedRequest& request) {
  if (std::string reason = RefusalReason(request.source, port_); !reason.empty()) {
    return refused(request, reason);
  }
  if (request.request.method != "POST") return refused(request, "a code is traded by POST only");
  bool traded = false;
  if (!token_.empty() && request.code && !request.codeRepeated) {
    std::lock_guard lock(codesMu_);
    for (auto it = codes_.begin(); it != codes_.end(); ++it) {
      if (sameSecret(*request.code, *it)) {
        codes_.erase(it);
        traded = true;
        break;
      }
    }
  }
  if (!traded) return refused(request, "no valid one-time code");
  api::Reply reply;
  api::writeJSON(reply, 200, json::Value{{"token", token_}});
  return reply;
}

}  // namespace velmora::app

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
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include <httplib.h>
#ifndef _WIN32
#include <poll.h>
#endif

#include "api/helpers.h"
#include "app/app.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "page_assets/page_assets.h"

namespace velmora::app {

namespace {

using namespace std::chrono_literals;
// Socket waits are real time, as the HTTP library's own are: a test's fake
// clock must not cut a connection or keep one open. (The one-time codes'
// lifetime is on clock::Now.)
using SteadyClock = std::chrono::steady_clock;

// The socket's own waits last this long, so that Stop, or a connection's place
// taken by a newer one, ends a connection that waits at once; the deadlines
// below are kept across them.
constexpr auto kReadSlice = 100ms;
// A reply is written whole within this time.
constexpr auto kReplyTimeLimit = 10s;
// After a reply to a request whose body was not read, the connection is read
// (and what comes dropped) until the client closes it, at most this far, so
// that closing it with bytes unread does not reset it before the client has
// read the reply.
constexpr auto kLingerTimeLimit = 1s;
constexpr size_t kLingerBytes = 1024 * 1024;
// Bytes written to the socket at a time, so that the deadline is looked at
// between them.
constexpr size_t kWriteBlock = 64 * 1024;
// A chunk's size line, and all the trailer lines of a chunked body.
constexpr size_t kMaxChunkLineBytes = 1024;
// A connection that may be cut is left alone this long: a client that sends
// its request at once is answered in far less.
constexpr auto kCutGrace = 250ms;

void shutdownSocket(socket_t sock, bool both) {
#ifdef _WIN32
  ::shutdown(sock, both ? SD_BOTH : SD_SEND);
#else
  ::shutdown(sock, both ? SHUT_RDWR : SHUT_WR);
#endif
}

// ---- the places ------------------------------------------------------------------

// One accepted connection, as its thread and the accept loop share it.
struct Connection {
  socket_t sock;
  SteadyClock::time_point accepted = SteadyClock::now();
  // Set when a newer connection took its place: it ends at its next wait.
  std::atomic<bool> cut = false;
  // Guarded by Places::mu_: it holds one of the kMaxConnections places; it
  // may be cut (it is in Places::open_), since `since`.
  bool holds = true;
  bool mayBeCut = false;
  SteadyClock::time_point since;
};

// The kMaxConnections places: the accept loop takes one for each connection
// and, when all are held, cuts the connection that has been waiting longest
// (at least kCutGrace) among those that may be cut: those that are not the
// control API's, while they wait for their head or are being answered. It
// then ends at once. Connections that are the control API's, and every
// connection while its handler runs, are never cut. The threads of cut
// connections still ending are bounded too (as many again).
class Places {
 public:
  // For the accept loop: waits until a place is free or can be freed; false
  // when `stopping` came first.
  bool Take(const std::atomic<bool>& stopping) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping) return false;
      auto wait = kReadSlice;
      if (threads_ < 2 * kMaxConnections) {
        if (held_ < kMaxConnections) break;
        if (!open_.empty()) {
          const auto waited = SteadyClock::now() - open_.front()->since;
          if (waited >= kCutGrace) {
            cutOldest();
            continue;
          }
          wait = std::min(
              wait,
              std::chrono::duration_cast<std::chrono::milliseconds>(kCutGrace - waited) + 1ms);
        }
      }
      changed_.wait_for(lock, wait);
    }
    ++held_;
    ++threads_;
    return true;
  }
  // Gives back a place Take took for a connection that did not come.
  void Give() {
    std::lock_guard lock(mu_);
    --held_;
    --threads_;
    changed_.notify_all();
  }
  // The connection's thread, in the place Take took: it may be cut.
  void Enter(Connection& c) {
    std::lock_guard lock(mu_);
    insert(c);
    changed_.notify_all();
  }
  // It may no longer be cut (its handler runs, or it is the control API's).
  void Keep(Connection& c) {
    std::lock_guard lock(mu_);
    remove(c);
  }
  // It may be cut again (being answered, not the control API's).
  void Expose(Connection& c) {
    std::lock_guard lock(mu_);
    if (c.holds && !c.mayBeCut) insert(c);
    changed_.notify_all();
  }
  // Its socket is closed: the place (when it still held it) is free.
  void Leave(Connection& c) {
    std::lock_guard lock(mu_);
    remove(c);
    if (c.holds) --held_;
    c.holds = false;
    --threads_;
    changed_.notify_all();
  }
  // Waits until every connection has left.
  void WaitAllLeft() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  // Longest waiting first: the newest come last.
  void insert(Connection& c) {
    c.since = SteadyClock::now();
    open_.push_back(&c);
    c.mayBeCut = true;
  }
  void remove(Connection& c) {
    if (!c.mayBeCut) return;
    open_.remove(&c);
    c.mayBeCut = false;
  }
  void cutOldest() {
    Connection* oldest = open_.front();
    open_.pop_front();
    oldest->mayBeCut = false;
    oldest->holds = false;
    oldest->cut = true;
    // Its thread closes the socket only after leaving, under mu_: it is open.
    shutdownSocket(oldest->sock, /*both=*/true);
    --held_;
  }

  // Guards everything below and the connections' holds and mayBeCut.
  std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;
  int threads_ = 0;
  std::list<Connection*> open_;
};

// ---- sockets --------------------------------------------------------------------

// Waits at most `wait` for `sock` to be readable (a connection to accept);
// false when it is not.
bool readableWithin(socket_t sock, std::chrono::milliseconds wait) {
#ifdef _WIN32
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock, &set);
  timeval limit{0, static_cast<long>(wait.count() * 1000)};
  return ::select(0, &set, nullptr, nullptr, &limit) > 0;
#else
  pollfd entry{.fd = sock, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
#endif
}

// A blocking send waits at most this long for room (and recv as long), as
// the HTTP library's own servers do; every wait of this server is a slice of
// select or poll before it.
void setSocketLimits(socket_t sock) {
#ifdef _WIN32
  const DWORD limit = 5000;
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
#else
  const timeval limit{5, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
#endif
  // A reply's head and body go out without waiting for the client's
  // acknowledgement of the head.
  const int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// A socket listening on 127.0.0.1 and a port the system chooses, not
// inherited by child processes, with a queue of connections waiting to be
// accepted as long as the system allows (the HTTP library's is 5, and a
// connection beyond it waits a second or more for the client to try again).
Result<std::pair<socket_t, int>> listenOnLoopback() {
#ifdef _WIN32
  const socket_t sock = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  const socket_t sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
#endif
  if (sock == INVALID_SOCKET) return Fail("the local server could not make a socket");
#ifdef _WIN32
  // No other program may bind the same address over it.
  const int exclusive = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(sock, SOMAXCONN) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    httplib::detail::close_socket(sock);
    return Fail("the local server could not bind a loopback port");
  }
  return std::pair{sock, static_cast<int>(ntohs(address.sin_port))};
}

// The next connection on `listening`, INVALID_SOCKET when none came or
// accepting failed.
socket_t acceptOne(socket_t listening) {
#ifdef _WIN32
  return ::accept(listening, nullptr, nullptr);
#else
  return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

// ---- the page's files ------------------------------------------------------------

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

// A path as the log shows it: quoted, its first 100 bytes when it is longer.
std::string shown(std::string_view path) {
  constexpr size_t kShown = 100;
  if (path.size() <= kShown) return text::Quote(path);
  return text::Quote(path.substr(0, kShown)) + "... (" + std::to_string(path.size()) + " bytes)";
}

api::Reply refused(const std::string& method, const std::string& path, const std::string& reason) {
  log::Printf("local server: refused {} {}: {}", method, shown(path), reason);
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

// "METHOD target HTTP/1.x", one blank between the three.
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
  // Without the fragment and the query, decoded.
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

// The methods with a handler of their own on each route.
bool isPageMethod(std::string_view method) {
  return method == "GET" || method == "HEAD";
}
bool isControlApiMethod(std::string_view method) {
  return isPageMethod(method) || method == "OPTIONS" || method == "POST" || method == "PUT" ||
         method == "PATCH" || method == "DELETE";
}
// The control API's methods whose bodies are read.
bool readsBodyOf(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string_view allowedMethods(Route route) {
  switch (route) {
    case Route::kPage:
      return "GET, HEAD";
    case Route::kCodeExchange:
      return "POST";
    case Route::kControlApi:
      break;
  }
  return "GET, HEAD, OPTIONS, POST, PUT, PATCH, DELETE";
}

// A Content-Length value: decimal digits only.
std::optional<uint64_t> parseLength(std::string_view value) {
  if (value.empty() || value.size() > 18 ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t n = 0;
  for (char c : value) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

// Whether the head announces a body at all.
bool announcesBody(const RequestHead& head) {
  for (const auto& [name, value] : head.headers) {
    if (text::AsciiEqualFold(name, "Transfer-Encoding")) return true;
    if (text::AsciiEqualFold(name, "Content-Length") && value != "0") return true;
  }
  return false;
}

// Whether the client takes a Brotli reply: "br" in Accept-Encoding, without q=0.
bool acceptsBrotli(const RequestHead& head) {
  for (std::string_view value : headerValues(head, "Accept-Encoding")) {
    for (const std::string& item : text::Split(value, ",")) {
      std::string_view coding = item;
      std::string_view params;
      if (const size_t semi = coding.find(';'); semi != std::string_view::npos) {
        params = coding.substr(semi + 1);
        coding = coding.substr(0, semi);
      }
      if (!text::AsciiEqualFold(trimBlanks(coding), "br")) continue;
      std::string compact;
      for (char c : params) {
        if (c != ' ' && c != '\t') compact += c;
      }
      // q=0, q=0.0, q=0.000: not acceptable.
      const bool refusedByQ = text::HasPrefix(compact, "q=0") &&
                              compact.find_first_not_of("0.", 2) == std::string::npos;
      return !refusedByQ;
    }
  }
  return false;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return status < 400 ? "OK" : "Error";
  }
}

// ---- the connection --------------------------------------------------------------

// A connection's reads and writes, whose own waits are slices: each ends early
// when the connection was cut, and a read also when the server stops.
class Io {
 public:
  Io(httplib::Stream& stream, const Connection& connection, const std::atomic<bool>& stopping)
      : stream_(stream), connection_(connection), stopping_(stopping) {}

  // Reads until bytes come (their count), the connection ends (0), or it
  // fails, `deadline` has passed (late() then says so), it was cut or the
  // server stops (-1). The deadline counts also while bytes trickle in.
  ssize_t Read(char* into, size_t size, SteadyClock::time_point deadline) {
    for (;;) {
      const SteadyClock::time_point began = SteadyClock::now();
      if (ended()) return -1;
      if (began >= deadline) {
        late_ = true;
        return -1;
      }
      const ssize_t n = stream_.read(into, size);
      if (n >= 0) return n;
      // A wait that ended well before its slice is a failed connection.
      if (SteadyClock::now() - began < kReadSlice / 2) return -1;
    }
  }

  // Writes all of `bytes` by `deadline`; false when it could not. (A server
  // that stops still answers the requests it has handled.)
  bool Write(std::string_view bytes, SteadyClock::time_point deadline) {
    while (!bytes.empty()) {
      const SteadyClock::time_point began = SteadyClock::now();
      if (connection_.cut || began >= deadline) return false;
      const ssize_t n = stream_.write(bytes.data(), std::min(bytes.size(), kWriteBlock));
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n == 0 || SteadyClock::now() - began < kReadSlice / 2) {
        return false;
      }
    }
    return true;
  }

  // After a reply to a request whose rest was not read: no more is written,
  // and what the client still sends is read and dropped until it closes,
  // within kLingerTimeLimit and kLingerBytes.
  void Linger() {
    shutdownSocket(stream_.socket(), /*both=*/false);
    const SteadyClock::time_point deadline = SteadyClock::now() + kLingerTimeLimit;
    char buffer[16 * 1024];
    for (size_t dropped = 0; dropped < kLingerBytes;) {
      const ssize_t n = Read(buffer, sizeof buffer, deadline);
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  bool late() const { return late_; }

 private:
  bool ended() const { return stopping_ || connection_.cut; }

  httplib::Stream& stream_;
  const Connection& connection_;
  const std::atomic<bool>& stopping_;
  bool late_ = false;
};

// How reading a body ended.
enum class BodyEnd {
  kWhole,      // all of it read
  kBeyond,     // a chunked body went past kMaxPayloadBytes: not read further
  kMalformed,  // its chunks are not chunks
  kLate,       // it did not come whole by the deadline
  kFailed,     // the connection ended or failed, or the server stops
};

// Reads the body `verdict` announces into `into`: its first api::kMaxBodyBytes
// kept, or none and bodyTooLarge for a longer one, whose rest is read and
// dropped up to kMaxPayloadBytes in all.
class BodyReader {
 public:
  BodyReader(Io& io, SteadyClock::time_point deadline, api::Request& into)
      : io_(io), deadline_(deadline), into_(into) {}

  BodyEnd Read(const Verdict& verdict) {
    if (verdict.chunked) return readChunked();
    return readExactly(verdict.contentLength.value_or(0));
  }

 private:
  BodyEnd failed() const { return io_.late() ? BodyEnd::kLate : BodyEnd::kFailed; }

  void keep(const char* data, size_t length) {
    total_ += length;
    if (into_.bodyTooLarge) return;
    if (length > api::kMaxBodyBytes - into_.body.size()) {
      into_.bodyTooLarge = true;
      std::string().swap(into_.body);
    } else {
      into_.body.append(data, length);
    }
  }

  BodyEnd readExactly(uint64_t length) {
    char buffer[16 * 1024];
    while (length > 0) {
      const ssize_t n = io_.Read(
          buffer, static_cast<size_t>(std::min<uint64_t>(length, sizeof buffer)), deadline_);
      if (n <= 0) return failed();
      keep(buffer, static_cast<size_t>(n));
      length -= static_cast<uint64_t>(n);
    }
    return BodyEnd::kWhole;
  }

  // One line ended by CR LF, without it; nullopt when the connection fails or
  // the line is too long or ends otherwise.
  std::optional<std::string> readLine(BodyEnd& end) {
    std::string line;
    for (;;) {
      char c = 0;
      if (io_.Read(&c, 1, deadline_) <= 0) {
        end = failed();
        return std::nullopt;
      }
      if (c == '\n') {
        if (line.empty() || line.back() != '\r') break;
        line.pop_back();
        return line;
      }
      line += c;
      if (line.size() > kMaxChunkLineBytes) break;
    }
    end = BodyEnd::kMalformed;
    return std::nullopt;
  }

  BodyEnd readChunked() {
    BodyEnd end = BodyEnd::kWhole;
    for (;;) {
      std::optional<std::string> line = readLine(end);
      if (!line) return end;
      // The size in hexadecimal digits, then perhaps ";" and extensions.
      std::string_view digits = *line;
      digits = trimBlanks(digits.substr(0, digits.find(';')));
      if (digits.empty() || digits.size() > 15 ||
          !std::all_of(digits.begin(), digits.end(), text::IsHexDigit)) {
        return BodyEnd::kMalformed;
      }
      uint64_t size = 0;
      for (char c : digits) size = size * 16 + static_cast<uint64_t>(text::HexValue(c));
      if (size == 0) break;
      if (size > kMaxPayloadBytes - std::min<uint64_t>(total_, kMaxPayloadBytes)) {
        into_.bodyTooLarge = true;
        std::string().swap(into_.body);
        return BodyEnd::kBeyond;
      }
      if (BodyEnd data = readExactly(size); data != BodyEnd::kWhole) return data;
      std::optional<std::string> close = readLine(end);
      if (!close) return end;
      if (!close->empty()) return BodyEnd::kMalformed;
    }
    // Trailer lines, up to the empty line.
    size_t trailers = 0;
    for (;;) {
      std::optional<std::string> line = readLine(end);
      if (!line) return end;
      if (line->empty()) return BodyEnd::kWhole;
      trailers += line->size() + 2;
      if (trailers > kMaxHeadBytes) return BodyEnd::kMalformed;
    }
  }

  Io& io_;
  const SteadyClock::time_point deadline_;
  api::Request& into_;
  uint64_t total_ = 0;
};

// The head of `reply` on the wire, for a body of `bodyLength` bytes: the
// status line, its headers (without those that say how the body travels,
// which are this server's), `extra`, Content-Length and "Connection: close".
std::string replyHead(const api::Reply& reply, size_t bodyLength,
                      const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    std::string(statusText(reply.status)) + "\r\n";
  bool typed = false;
  auto line = [&](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  auto fit = [](std::string_view s) {
    return std::none_of(s.begin(), s.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  };
  for (const auto& [name, value] : reply.headers) {
    if (!isToken(name) || !fit(value)) continue;
    if (text::AsciiEqualFold(name, "Content-Length") ||
        text::AsciiEqualFold(name, "Transfer-Encoding") ||
        text::AsciiEqualFold(name, "Connection") ||
        text::AsciiEqualFold(name, "Content-Encoding")) {
      continue;
    }
    typed = typed || text::AsciiEqualFold(name, "Content-Type");
    line(name, value);
  }
  if (!typed) line("Content-Type", "text/plain; charset=utf-8");
  for (const auto& [name, value] : extra) line(name, value);
  line("Content-Length", std::to_string(bodyLength));
  line("Connection", "close");
  out += "\r\n";
  return out;
}

// A refusal of the head, with the security headers of the control API's
// replies.
api::Reply refusal(int status, const std::string& reason) {
  api::Reply reply = plainText(status, text::AsciiLower(statusText(status)) + ": " + reason + "\n");
  api::SetHeader(reply, "X-Content-Type-Options", "nosniff");
  api::SetHeader(reply, "Cache-Control", "no-store, max-age=0");
  return reply;
}

}  // namespace

// ---- the server ------------------------------------------------------------------

// The accept loop on its socket; each connection is read, judged and answered
// on a thread of its own (requests overlap, as they do in the window), in the
// places of Places.
class LocalServer::Guarded {
 public:
  Guarded(api::RequestHandler handler, std::string token)
      : handler_(std::move(handler)), token_(std::move(token)) {}
  ~Guarded() {
    if (listening_ != INVALID_SOCKET) httplib::detail::close_socket(listening_);
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Status Bind() {
    Result<std::pair<socket_t, int>> bound = listenOnLoopback();
    if (!bound) return Fail(bound.error());
    listening_ = bound->first;
    port = bound->second;
    return Ok();
  }

  // Accepts until stopping, then waits for every connection to end.
  void Run() {
    while (!stopping) {
      if (!readableWithin(listening_,
                          std::chrono::duration_cast<std::chrono::milliseconds>(kReadSlice))) {
        continue;
      }
      // A place first: the connection waits in the system's queue meanwhile.
      if (!places_->Take(stopping)) break;
      const socket_t sock = acceptOne(listening_);
      if (sock == INVALID_SOCKET) {
        places_->Give();
        // Out of descriptors, or a connection that went away: try again soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      setSocketLimits(sock);
      auto serve = [this, sock] { process_and_close_socket(sock); };
      try {
        std::thread(serve).detach();
      } catch (...) {
        serve();  // no thread to be had: serve it here rather than drop it
      }
    }
    httplib::detail::close_socket(listening_);
    listening_ = INVALID_SOCKET;
    places_->WaitAllLeft();
  }

  int port = 0;  // set once bound, before the first connection
  std::atomic<bool> stopping = false;

  // A fresh one-time code, waiting to be traded.
  Result<std::string> issueCode() {
    Result<std::string> code = randomHex();
    if (!code) return Fail("a one-time code", code.error());
    std::lock_guard lock(codesMu_);
    const clock::Monotonic now = clock::Now();
    std::erase_if(codes_, [&](const OpenCode& open) { return open.expires <= now; });
    codes_.push_back(OpenCode{*code, now + kCodeLifetime});
    if (codes_.size() > LocalServer::kOpenCodes) codes_.pop_front();
    return code;
  }

 private:
  struct OpenCode {
    std::string code;
    clock::Monotonic expires;
  };

  // The token for a POST whose head brings, once, a code not traded before
  // and not expired.
  api::Reply tradeCode(const RequestHead& head) {
    const std::vector<std::string_view> given = headerValues(head, kCodeHeader);
    if (token_.empty()) {
      return refused(head.method, head.path, "this server has no token to trade a code for");
    }
    if (given.size() != 1) {
      return refused(head.method, head.path,
                     "the request does not carry one code in " + std::string(kCodeHeader));
    }
    std::optional<OpenCode> found;
    {
      std::lock_guard lock(codesMu_);
      for (auto it = codes_.begin(); it != codes_.end(); ++it) {
        if (sameSecret(given[0], it->code)) {
          found = *it;
          codes_.erase(it);
          break;
        }
      }
    }
    if (!found) {
      return refused(head.method, head.path,
                     "the one-time code is not valid: it was traded already, newer codes "
                     "replaced it, or it was never given");
    }
    if (clock::Now() >= found->expires) {
      return refused(head.method, head.path,
                     "the one-time code has expired: a code is good for " +
                         std::to_string(kCodeLifetime.count()) + " s");
    }
    api::Reply reply;
    api::writeJSON(reply, 200, json::Value{{"token", token_}});
    return reply;
  }

  void process_and_close_socket(socket_t sock) {
    Connection connection{.sock = sock};
    places_->Enter(connection);
    try {
      httplib::detail::process_client_socket(
          sock, 0, std::chrono::duration_cast<std::chrono::microseconds>(kReadSlice).count(), 0,
          std::chrono::duration_cast<std::chrono::microseconds>(kReadSlice).count(),
          [&](httplib::Stream& stream) {
            serveConnection(stream, connection);
            return true;
          });
    } catch (...) {
      log::Line("local server: a connection failed unexpectedly");
    }
    // No newer connection may shut this socket down once it is closed (its
    // number may be another's then).
    places_->Keep(connection);
    httplib::detail::close_socket(sock);
    places_->Leave(connection);
  }

  // Writes `reply` to the request `head` (its body only when the method is not
  // HEAD), the carried page's files as compressed at build time when the
  // client takes it.
  void writeReply(Io& io, const RequestHead* head, Route route, const api::Reply& reply) {
    std::string_view body = reply.body;
    std::vector<std::pair<std::string, std::string>> extra;
    if (head != nullptr && route == Route::kPage && reply.status == 200) {
      // Only a reply of exactly the carried file's bytes has its compressed
      // form: whatever the handler answered otherwise goes as it is.
      const std::optional<std::string> relative = pageFilePath(head->path);
      const page_assets::File* file = relative ? page_assets::Find(*relative) : nullptr;
      if (file != nullptr && !file->brotli.empty() && reply.body == file->bytes) {
        extra.emplace_back("Vary", "Accept-Encoding");
        if (acceptsBrotli(*head)) {
          body = file->brotli;
          extra.emplace_back("Content-Encoding", "br");
        }
      }
    }
    if (reply.status == 405 && api::HeaderValue(reply, "Allow") == nullptr) {
      extra.emplace_back("Allow", std::string(allowedMethods(route)));
    }
    const bool headOnly = head != nullptr && head->method == "HEAD";
    const SteadyClock::time_point deadline = SteadyClock::now() + kReplyTimeLimit;
    if (!io.Write(replyHead(reply, body.size(), extra), deadline)) return;
    if (!headOnly) io.Write(body, deadline);
  }

  // A refusal written at once; the connection then closes.
  void refuse(Io& io, const RequestHead* head, Route route, int status, const std::string& reason) {
    writeReply(io, head, route, refusal(status, reason));
    io.Linger();
  }

  // One request: its head read and judged, its body read when its route reads
  // one, then answered.
  void serveConnection(httplib::Stream& stream, Connection& connection) {
    if (stopping) return;
    Io io(stream, connection, stopping);
    const SteadyClock::time_point headDeadline = connection.accepted + kHeadTimeLimit;
    const SteadyClock::time_point requestDeadline = connection.accepted + kRequestTimeLimit;
    std::string raw;
    size_t lineStart = 0;
    for (;;) {
      char c = 0;
      // Nothing is answered to a connection that ends, fails or is too slow.
      if (io.Read(&c, 1, headDeadline) <= 0) return;
      raw += c;
      if (c == '\n') {
        const size_t length = raw.size() - 1 - lineStart;
        if (length == 0 || (length == 1 && raw[lineStart] == '\r')) break;  // the empty line
        lineStart = raw.size();
      }
      if (raw.size() > kMaxHeadBytes) {
        log::Line("local server: refused a request: its head is too large");
        refuse(io, nullptr, Route::kPage, 431, "the request head is too large");
        return;
      }
    }
    Result<RequestHead> head = ParseRequestHead(raw);
    if (!head) {
      log::Printf("local server: refused a request: {}", head.error().message());
      refuse(io, nullptr, Route::kPage, 400, head.error().message());
      return;
    }
    const Verdict verdict = Judge(*head, port, token_);
    if (verdict.status != 0) {
      log::Printf("local server: refused {} {}: {}", text::Quote(head->method), shown(head->path),
                  verdict.reason);
      refuse(io, &*head, verdict.route, verdict.status, verdict.reason);
      return;
    }
    // The control API's requests (with the token, when there is one) keep
    // their place to the end.
    if (verdict.route == Route::kControlApi) places_->Keep(connection);

    api::Request in{.method = head->method, .path = head->path};
    bool restUnread = !verdict.readsBody && announcesBody(*head);
    if (verdict.readsBody) {
      bool expectsContinue = false;
      for (std::string_view value : headerValues(*head, "Expect")) {
        expectsContinue = expectsContinue || text::AsciiEqualFold(value, "100-continue");
      }
      if (expectsContinue && (verdict.chunked || verdict.contentLength.value_or(0) > 0) &&
          !io.Write("HTTP/1.1 100 Continue\r\n\r\n", requestDeadline)) {
        return;
      }
      switch (BodyReader(io, requestDeadline, in).Read(verdict)) {
        case BodyEnd::kWhole:
          break;
        case BodyEnd::kBeyond:
          restUnread = true;
          break;
        case BodyEnd::kMalformed:
          refuse(io, &*head, verdict.route, 400, "the chunked body is malformed");
          return;
        case BodyEnd::kLate:
          log::Printf("local server: refused {} {}: the request did not come whole in time",
                      text::Quote(head->method), shown(head->path));
          refuse(io, &*head, verdict.route, 408,
                 "the request did not come whole within " +
                     std::to_string(kRequestTimeLimit.count()) + " s");
          return;
        case BodyEnd::kFailed:
          return;
      }
    }
    places_->Keep(connection);  // a handler runs to its end
    const api::Reply reply =
        verdict.route == Route::kCodeExchange ? tradeCode(*head) : handler_(in);
    if (verdict.route != Route::kControlApi) places_->Expose(connection);
    writeReply(io, &*head, verdict.route, reply);
    if (restUnread) io.Linger();
  }

  const api::RequestHandler handler_;
  const std::string token_;
  socket_t listening_ = INVALID_SOCKET;
  const std::shared_ptr<Places> places_ = std::make_shared<Places>();
  // Guards codes_: issued by OneTimePageUrl, traded by the connections.
  std::mutex codesMu_;
  std::deque<OpenCode> codes_;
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

Verdict Judge(const RequestHead& head, int port, std::string_view token) {
  Verdict verdict;
  verdict.route = IsControlApiPath(head.path)      ? Route::kControlApi
                  : head.path == kCodeExchangePath ? Route::kCodeExchange
                                                   : Route::kPage;
  auto refuse = [&](int status, std::string reason) {
    verdict.status = status;
    verdict.reason = std::move(reason);
    verdict.readsBody = false;
    verdict.chunked = false;
    verdict.contentLength.reset();
    return verdict;
  };
  if (head.target.size() > kMaxTargetBytes) {
    return refuse(414, "the target is longer than " + std::to_string(kMaxTargetBytes) + " bytes");
  }
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string_view> hosts = headerValues(head, "Host");
  const std::vector<std::string_view> origins = headerValues(head, "Origin");
  const std::vector<std::string_view> sites = headerValues(head, "Sec-Fetch-Site");
  // Nothing can say which of two counts.
  if (hosts.size() > 1 || origins.size() > 1 || sites.size() > 1) {
    return refuse(403, "repeated Host, Origin or Sec-Fetch-Site header");
  }
  if (hosts.empty() || hosts[0] != own) return refuse(403, "the Host is not " + own);
  if (!origins.empty() && origins[0] != "http://" + own) return refuse(403, "foreign Origin");
  if (!sites.empty() && sites[0] != "same-origin" && sites[0] != "none") {
    return refuse(403, "Sec-Fetch-Site " + text::Quote(sites[0]));
  }
  // The page's own files carry no secret and load before the page has the
  // token; everything the control API does needs it.
  if (!token.empty() && verdict.route == Route::kControlApi) {
    const std::vector<std::string_view> given = headerValues(head, kTokenHeader);
    if (given.size() != 1 || !sameSecret(given[0], token)) return refuse(403, "no valid token");
  }
  // Every method without a handler of its own is refused here, before any of
  // its body could be read.
  if (!isControlApiMethod(head.method)) {
    return refuse(501, "no handler for the method " + text::Quote(head.method));
  }
  switch (verdict.route) {
    case Route::kPage:
      if (!isPageMethod(head.method)) {
        return refuse(405, "the page's files are read by GET or HEAD only");
      }
      return verdict;
    case Route::kCodeExchange:
      if (head.method != "POST") return refuse(405, "a code is traded by POST only");
      return verdict;
    case Route::kControlApi:
      break;
  }
  if (!readsBodyOf(head.method)) return verdict;
  const std::vector<std::string_view> lengths = headerValues(head, "Content-Length");
  const std::vector<std::string_view> codings = headerValues(head, "Transfer-Encoding");
  if (lengths.size() > 1 || codings.size() > 1) {
    return refuse(400, "repeated Content-Length or Transfer-Encoding header");
  }
  if (!lengths.empty() && !codings.empty()) {
    return refuse(400, "both Content-Length and Transfer-Encoding");
  }
  if (!codings.empty()) {
    if (!text::AsciiEqualFold(codings[0], "chunked")) {
      return refuse(501, "the transfer coding " + text::Quote(codings[0]) + " is not read here");
    }
    verdict.chunked = true;
  } else if (!lengths.empty()) {
    verdict.contentLength = parseLength(lengths[0]);
    if (!verdict.contentLength) return refuse(400, "Content-Length is not a number");
    if (*verdict.contentLength > kMaxPayloadBytes) {
      return refuse(413, "the body is longer than " + std::to_string(kMaxPayloadBytes) + " bytes");
    }
  }
  verdict.readsBody = verdict.chunked || verdict.contentLength.value_or(0) > 0;
  return verdict;
}

std::string RefusalReason(const RequestHead& head, int port, std::string_view token) {
  return Judge(head, port, token).reason;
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
  if (Status bound = server_->Bind(); !bound) return bound;
  port_ = server_->port;
  thread_ = std::thread([server = server_.get()] {
    try {
      server->Run();
    } catch (...) {
      log::Line("local server: the server stopped unexpectedly");
    }
  });
  return Ok();
}

void LocalServer::Wait() {
  if (thread_.joinable()) thread_.join();
}

void LocalServer::Stop() {
  if (!thread_.joinable()) return;
  // The accept loop and the connections waiting for bytes end at their next
  // slice.
  server_->stopping = true;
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

// The parts of the HTTP client that are the same on every system; the
// transfers themselves are common/linux's and common/win's.

#include "common/http_client.h"

#include <chrono>

#include <fmt/format.h>

#include "common/http_client_shared.h"
#include "common/text.h"

namespace velmora::http {
namespace {

class HttpErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int value) const override {
    switch (static_cast<ErrorKind>(value)) {
      case ErrorKind::kInvalidRequest:
        return "invalid request";
      case ErrorKind::kTransport:
        return "no response";
      case ErrorKind::kTimeout:
        return "timed out";
      case ErrorKind::kCanceled:
        return "canceled";
      case ErrorKind::kRedirectRefused:
        return "redirect refused";
      case ErrorKind::kBody:
        return "reading the body failed";
    }
    return "http error";
  }
};

// A token as HTTP defines it (method and field names).
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::AsciiEqualFold(key, name)) return &value;
  }
  return nullptr;
}

std::string Response::Header(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value != nullptr ? *value : std::string();
}

const std::error_category& ErrorCategory() {
  static const HttpErrorCategory category;
  return category;
}

std::error_code MakeErrorCode(ErrorKind kind) {
  return std::error_code(static_cast<int>(kind), ErrorCategory());
}

bool IsKind(const Error& error, ErrorKind kind) {
  return error.code() == MakeErrorCode(kind);
}

bool FailedBeforeResponse(const Error& error) {
  const std::error_code code = error.code();
  return code.category() == ErrorCategory() && code.value() != static_cast<int>(ErrorKind::kBody);
}

namespace shared {

std::unexpected<Error> FailKind(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(std::move(text), MakeErrorCode(kind)));
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string FormatDuration(clock::Duration d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  const int64_t hours = ms / 3'600'000;
  ms %= 3'600'000;
  const int64_t minutes = ms / 60'000;
  ms %= 60'000;
  std::string out;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  const int64_t seconds = ms / 1000;
  const int64_t fraction = ms % 1000;
  if (fraction == 0) return out + fmt::format("{}s", seconds);
  std::string digits = fmt::format("{:03}", fraction);
  while (digits.back() == '0') digits.pop_back();
  return out + fmt::format("{}.{}s", seconds, digits);
}

bool IsSafeFieldValue(std::string_view s) {
  // A line break or NUL would end the field early and let the rest of the
  // value pose as further fields.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int64_t ParseContentLength(const Headers& headers) {
  const std::string* value = FindHeader(headers, "Content-Length");
  if (value == nullptr || value->empty() || value->size() > 18) return -1;
  int64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

Result<ParsedUrl> CheckUrl(const std::string& url, bool httpsOnly, ErrorKind kind) {
  std::optional<ParsedUrl> parsed;
  if (!url.empty() && IsSafeFieldValue(url)) parsed = ParseUrl(url);
  if (!parsed) return FailKind(kind, "invalid URL");
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return FailKind(kind, fmt::format("unsupported URL scheme \"{}\"", parsed->scheme));
  }
  if (httpsOnly && parsed->scheme != "https") {
    return FailKind(kind, "only https addresses are allowed");
  }
  return *parsed;
}

Status CheckRequest(const Request& request) {
  if (!isToken(request.method)) return FailKind(ErrorKind::kInvalidRequest, "invalid method");
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || !IsSafeFieldValue(value)) {
      return FailKind(ErrorKind::kInvalidRequest, "invalid header field");
    }
  }
  if (!request.proxy.empty()) {
    const std::string_view proxy = request.proxy;
    bool known = false;
    for (std::string_view prefix : {"socks5h://", "socks5://", "http://"}) {
      if (proxy.size() > prefix.size() &&
          text::AsciiEqualFold(proxy.substr(0, prefix.size()), prefix)) {
        known = true;
      }
    }
    if (!known || !IsSafeFieldValue(proxy)) {
      return FailKind(ErrorKind::kInvalidRequest, "unsupported proxy address");
    }
  }
  return Ok();
}

bool HopReader::FinishHead() {
  headersDone = true;
  response.contentLength = ParseContentLength(response.headers);
  followable =
      IsRedirectStatus(response.status) && FindHeader(response.headers, "Location") != nullptr;
  if (!followable && request->sink.write && request->sink.begin) {
    Status begun = request->sink.begin(response);
    if (!begun) {
      sinkError = std::move(begun.error());
      stopped = BodyStop::kSinkFailed;
      return false;
    }
  }
  return true;
}

bool HopReader::TakeBody(std::string_view chunk) {
  if (followable) {
    redirectBodyBytes += static_cast<int64_t>(chunk.size());
    if (redirectBodyBytes > kMaxRedirectBody) {
      stopped = BodyStop::kRedirectBodyDropped;
      return false;
    }
    return true;
  }
  bool overCap = false;
  const int64_t cap = request->maxBody;
  if (cap >= 0 && response.bodyBytes + static_cast<int64_t>(chunk.size()) > cap) {
    chunk = chunk.substr(0, static_cast<size_t>(cap - response.bodyBytes));
    overCap = true;
  }
  if (!chunk.empty()) {
    if (request->sink.write) {
      Status written = request->sink.write(chunk);
      if (!written) {
        sinkError = std::move(written.error());
        stopped = BodyStop::kSinkFailed;
        return false;
      }
    } else {
      response.body.append(chunk);
    }
    response.bodyBytes += static_cast<int64_t>(chunk.size());
  }
  if (overCap) {
    response.bodyTooLarge = true;
    stopped = BodyStop::kCapReached;
    return false;
  }
  return true;
}

RedirectChain::RedirectChain(const Request& request, std::string firstHost)
    : request_(request),
      firstHost_(std::move(firstHost)),
      hop_{request.url, request.method, &request.body, &request.headers} {}

Status RedirectChain::Follow(int status, const std::string& nextUrl) {
  if (request_.redirectPolicy) {
    if (Status allowed = request_.redirectPolicy(requestsMade_, nextUrl); !allowed) {
      return FailKind(ErrorKind::kRedirectRefused, allowed.error().message());
    }
  } else if (requestsMade_ >= kDefaultMaxRequests) {
    return FailKind(ErrorKind::kRedirectRefused,
                    fmt::format("stopped after {} redirects", kDefaultMaxRequests));
  }
  Result<ParsedUrl> next = CheckUrl(nextUrl, request_.httpsOnly, ErrorKind::kRedirectRefused);
  if (!next) return std::unexpected(next.error());

  // 301, 302 and 303 turn a request with a body into a plain GET; 307 and 308
  // repeat it as it was.
  const bool becomesGet = (status == 301 || status == 302 || status == 303) &&
                          hop_.method != "GET" && hop_.method != "HEAD";
  Headers kept;
  for (const auto& field : request_.headers) {
    // Credentials are not handed to another host.
    if (!text::AsciiEqualFold(next->host, firstHost_) &&
        (text::AsciiEqualFold(field.first, "Authorization") ||
         text::AsciiEqualFold(field.first, "Cookie"))) {
      continue;
    }
    if (becomesGet && text::AsciiEqualFold(field.first, "Content-Type")) continue;
    kept.push_back(field);
  }
  redirectHeaders_ = std::move(kept);
  if (becomesGet) {
    hop_.method = "GET";
    redirectBody_.clear();
    hop_.body = &redirectBody_;
  }
  hop_.headers = &redirectHeaders_;
  hop_.url = nextUrl;
  return Ok();
}

}  // namespace shared
}  // namespace velmora::http

// Fuzz harness: the local server's checks of a request head, over any bytes.
//
// The input is a head as a client would send it. It is judged as the server
// on 127.0.0.1:4000 with the token "t0k" judges it.
//
// Properties: a head that is read at all has every line ended by CR LF, no
// other CR or LF, and ends with an empty line; its path is its target's path
// as the HTTP library decodes it. A head that passes carries, counted here
// line by line whatever the case of the names, exactly one Host, the
// server's own; at most one Origin, the server's own; at most one
// Sec-Fetch-Site, "same-origin" or "none"; and, for a control API path,
// exactly one token header with the token. It has a target of at most
// kMaxTargetBytes and a method with a handler of its own on its route (the
// page's files: GET or HEAD; the code's trade: POST); its body is read only
// on the control API, for POST, PUT, PATCH and DELETE, framed by one
// Content-Length of at most kMaxPayloadBytes or by chunks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "app/app.h"
#include "app/local_server.h"
#include "common/text.h"
#include "testing/fuzz_check.h"

namespace {

using namespace velmora;

// The lines of `raw` split at CR LF, without the last (empty) piece.
std::vector<std::string_view> crlfLines(std::string_view raw) {
  std::vector<std::string_view> lines;
  while (!raw.empty()) {
    const size_t end = raw.find("\r\n");
    if (end == std::string_view::npos) break;
    lines.push_back(raw.substr(0, end));
    raw.remove_prefix(end + 2);
  }
  return lines;
}

std::string_view blankTrimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The values of the header lines named `name` (any case).
std::vector<std::string_view> valuesOf(const std::vector<std::string_view>& lines,
                                       std::string_view name) {
  std::vector<std::string_view> values;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon != std::string_view::npos && text::AsciiEqualFold(lines[i].substr(0, colon), name)) {
      values.push_back(blankTrimmed(lines[i].substr(colon + 1)));
    }
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw = velmora::testing::FuzzText(data, size);
  const Result<app::RequestHead> head = app::ParseRequestHead(raw);
  if (!head) return 0;

  const std::string shown = text::Quote(raw);
  VELMORA_FUZZ_CHECK(raw.size() >= 4 && raw.substr(raw.size() - 4) == "\r\n\r\n", shown);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') VELMORA_FUZZ_CHECK(i + 1 < raw.size() && raw[i + 1] == '\n', shown);
    if (raw[i] == '\n') VELMORA_FUZZ_CHECK(i > 0 && raw[i - 1] == '\r', shown);
  }
  const std::vector<std::string_view> lines = crlfLines(raw);
  VELMORA_FUZZ_CHECK(!lines.empty() && lines.back().empty(), shown);
  VELMORA_FUZZ_CHECK(head->headers.size() + 2 == lines.size(), shown);
  std::string_view path = head->target;
  path = path.substr(0, path.find('#'));
  path = path.substr(0, path.find('?'));
  VELMORA_FUZZ_CHECK(head->path == httplib::detail::decode_url(std::string(path), false), shown);

  const app::Verdict verdict = app::Judge(*head, 4000, "t0k");
  VELMORA_FUZZ_CHECK(verdict.reason.empty() == (verdict.status == 0), shown);
  VELMORA_FUZZ_CHECK(app::RefusalReason(*head, 4000, "t0k") == verdict.reason, shown);
  if (verdict.status != 0) {
    VELMORA_FUZZ_CHECK(!verdict.readsBody, shown);
    return 0;
  }
  VELMORA_FUZZ_CHECK(head->target.size() <= app::kMaxTargetBytes, shown);
  const std::string& method = head->method;
  switch (verdict.route) {
    case app::Route::kPage:
      VELMORA_FUZZ_CHECK(!app::IsControlApiPath(head->path), shown);
      VELMORA_FUZZ_CHECK(method == "GET" || method == "HEAD", shown);
      VELMORA_FUZZ_CHECK(!verdict.readsBody, shown);
      break;
    case app::Route::kCodeExchange:
      VELMORA_FUZZ_CHECK(head->path == app::kCodeExchangePath && method == "POST", shown);
      VELMORA_FUZZ_CHECK(!verdict.readsBody, shown);
      break;
    case app::Route::kControlApi:
      VELMORA_FUZZ_CHECK(app::IsControlApiPath(head->path), shown);
      VELMORA_FUZZ_CHECK(method == "GET" || method == "HEAD" || method == "OPTIONS" ||
                             method == "POST" || method == "PUT" || method == "PATCH" ||
                             method == "DELETE",
                         shown);
      break;
  }
  if (verdict.readsBody) {
    VELMORA_FUZZ_CHECK(
        method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE", shown);
    const std::vector<std::string_view> lengths = valuesOf(lines, "Content-Length");
    const std::vector<std::string_view> codings = valuesOf(lines, "Transfer-Encoding");
    VELMORA_FUZZ_CHECK(lengths.size() + codings.size() == 1, shown);
    VELMORA_FUZZ_CHECK(verdict.chunked == (codings.size() == 1), shown);
    VELMORA_FUZZ_CHECK(
        verdict.chunked || (verdict.contentLength && *verdict.contentLength > 0 &&
                            *verdict.contentLength <= app::kMaxPayloadBytes &&
                            std::all_of(lengths[0].begin(), lengths[0].end(), text::IsAsciiDigit)),
        shown);
  }
  const std::vector<std::string_view> hosts = valuesOf(lines, "Host");
  VELMORA_FUZZ_CHECK(hosts.size() == 1 && hosts[0] == "127.0.0.1:4000", shown);
  const std::vector<std::string_view> origins = valuesOf(lines, "Origin");
  VELMORA_FUZZ_CHECK(
      origins.empty() || (origins.size() == 1 && origins[0] == "http://127.0.0.1:4000"), shown);
  const std::vector<std::string_view> sites = valuesOf(lines, "Sec-Fetch-Site");
  VELMORA_FUZZ_CHECK(
      sites.empty() || (sites.size() == 1 && (sites[0] == "same-origin" || sites[0] == "none")),
      shown);
  if (app::IsControlApiPath(head->path)) {
    const std::vector<std::string_view> tokens = valuesOf(lines, app::kTokenHeader);
    VELMORA_FUZZ_CHECK(tokens.size() == 1 && tokens[0] == "t0k", shown);
  }
  return 0;
}

// The HTTP client over WinHTTP, in its synchronous mode. Redirects are
// followed here, hop by hop; a watch thread closes the request handle when the
// call is cancelled or its overall limit runs out, which ends the blocking
// WinHTTP call under way. SOCKS5 proxies, which WinHTTP cannot speak, are
// reached through a loopback bridge of our own (socks_bridge.h).

#include "common/http_client.h"

#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/http_client_shared.h"
#include "common/text.h"
#include "common/url.h"
#include "common/win/socks_bridge.h"
#include "common/win/win_text.h"

namespace velmora::http {

namespace shared {

std::optional<ParsedUrl> ParseUrl(const std::string& text) {
  Result<url::Parts> parts = url::Scan(text);
  if (!parts || !parts->authority) return std::nullopt;
  std::optional<url::HostPort> hostPort = url::SplitHostPort(parts->hostPort);
  if (!hostPort || hostPort->host.empty()) return std::nullopt;
  if (hostPort->port && hostPort->port->size() > 5) return std::nullopt;
  return ParsedUrl{text::AsciiLower(parts->scheme), std::string(hostPort->host)};
}

}  // namespace shared

namespace {

using shared::FailKind;
using shared::FormatDuration;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kLongestWait{1000};
// What WinHTTP's time-outs are given beyond the end of the whole call.
constexpr milliseconds kOverallGrace{250};
// A step without any limit (WinHTTP takes at most 0x7fffffff ms).
constexpr std::chrono::hours kNoLimit{24 * 24};
constexpr DWORD kReadPiece = 64 * 1024;

using win::Narrow;
using win::Wide;

std::string systemMessage(DWORD code) {
  return win::SystemMessage(code, L"winhttp.dll", "WinHTTP");
}

struct StoreClose {
  void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
// Guards extraTrust.
std::mutex trustMu;
// The test authority's certificates in a memory store; null while none is set.
std::shared_ptr<void> extraTrust;

// The authorities in a PEM text, in a memory store; null when none reads.
std::shared_ptr<void> storeOfPem(const std::string& pem) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return nullptr;
  std::shared_ptr<void> holder(store, StoreClose{});
  bool any = false;
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                             CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                             nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      any = true;
    }
  }
  return any ? holder : nullptr;
}

// Whether the server's certificate chains to an authority of `extra` and
// names `host`. WinHTTP checked everything but the authority already.
bool chainsToExtraAuthority(PCCERT_CONTEXT cert, HCERTSTORE extra, const std::wstring& host) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain)) {
    return false;
  }
  bool trusted = false;
  const DWORD errors = chain->TrustStatus.dwErrorStatus & ~CERT_TRUST_IS_UNTRUSTED_ROOT;
  if (errors == CERT_TRUST_NO_ERROR && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT known =
        CertFindCertificateInStore(extra, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    if (known != nullptr) {
      CertFreeCertificateContext(known);
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      // The root is ours, not the system's: only that finding is waived.
      ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      trusted = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
                status.dwError == 0;
    }
  }
  CertFreeCertificateChain(chain);
  return trusted;
}

// Ends the blocking WinHTTP call of a hop when the call is cancelled or its
// overall limit runs out, by closing that hop's request handle.
class CallWatch {
 public:
  enum class Fired { kNo, kCanceled, kTimeout };

  CallWatch(std::stop_token stop, std::optional<SteadyClock::time_point> deadline)
      : stop_(std::move(stop)), deadline_(deadline) {
    if (stop_.stop_possible() || deadline_) thread_ = std::jthread([this] { watch(); });
  }
  ~CallWatch() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    wake_.notify_all();
  }
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // The hop's request handle, closed by the watch should it fire; false when
  // it has fired already (the handle is then closed at once).
  bool Arm(HINTERNET request) {
    std::lock_guard lock(mu_);
    if (fired_ != Fired::kNo) {
      WinHttpCloseHandle(request);
      return false;
    }
    current_ = request;
    return true;
  }
  // Takes the handle back: closes it unless the watch did.
  void Disarm() {
    std::lock_guard lock(mu_);
    if (current_ != nullptr) WinHttpCloseHandle(current_);
    current_ = nullptr;
  }
  Fired fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!finished_) {
      const auto now = SteadyClock::now();
      Fired reason = Fired::kNo;
      if (stop_.stop_requested()) {
        reason = Fired::kCanceled;
      } else if (deadline_ && now >= *deadline_) {
        reason = Fired::kTimeout;
      }
      if (reason != Fired::kNo) {
        fired_ = reason;
        if (current_ != nullptr) WinHttpCloseHandle(current_);
        current_ = nullptr;
        return;
      }
      auto wait = std::chrono::duration_cast<SteadyClock::duration>(kLongestWait);
      if (deadline_) wait = std::min(wait, *deadline_ - now);
      wake_.wait_for(lock, wait, [this] { return finished_; });
    }
  }

  std::stop_token stop_;
  std::optional<SteadyClock::time_point> deadline_;
  // Guards finished_, current_ and fired_.
  std::mutex mu_;
  std::condition_variable wake_;
  bool finished_ = false;
  HINTERNET current_ = nullptr;
  Fired fired_ = Fired::kNo;
  std::jthread thread_;
};

struct InternetHandle {
  HINTERNET value = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET v) : value(v) {}
  ~InternetHandle() { reset(); }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  void reset() {
    if (value != nullptr) WinHttpCloseHandle(value);
    value = nullptr;
  }
};

std::string environmentValue(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return {};
}

bool isSocks(std::string_view proxy) {
  return text::AsciiLower(proxy.substr(0, 5)) == "socks";
}

// The HTTP proxy a hop goes through ("host:port"), empty for none: the
// caller's, the SOCKS5 bridge standing in for the caller's SOCKS5 proxy, or
// the environment's. An error for a proxy WinHTTP cannot speak.
struct ProxyChoice {
  std::wstring server;
  std::wstring bypass;
  bool operator==(const ProxyChoice&) const = default;
};
Result<ProxyChoice> chooseProxy(const Request& request, const SocksBridge* bridge, bool https) {
  ProxyChoice choice;
  if (bridge != nullptr) {
    choice.server = Wide(bridge->ListenAddress());
    return choice;
  }
  std::string proxy = request.proxy;
  if (proxy.empty() && request.proxyFromEnvironment) {
    proxy = https ? environmentValue("https_proxy", "HTTPS_PROXY")
                  : environmentValue("http_proxy", "HTTP_PROXY");
    std::string bypass = environmentValue("no_proxy", "NO_PROXY");
    std::replace(bypass.begin(), bypass.end(), ',', ';');
    choice.bypass = Wide(bypass);
    if (isSocks(proxy)) {
      return FailKind(ErrorKind::kInvalidRequest,
                      "a SOCKS proxy from the environment is not supported");
    }
  }
  if (proxy.empty()) return choice;
  std::string_view rest = proxy;
  if (text::AsciiLower(proxy.substr(0, 7)) == "http://") rest.remove_prefix(7);
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return FailKind(ErrorKind::kInvalidRequest, "unsupported proxy address");
  choice.server = Wide(rest);
  return choice;
}

// A WinHTTP session whose requests go through `proxy`. The proxy is the
// session's, not each request's: wine ignores a request's own proxy option.
HINTERNET openSession(const ProxyChoice& proxy) {
  if (proxy.server.empty()) {
    return WinHttpOpen(L"Velmora", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, 0);
  }
  return WinHttpOpen(L"Velmora", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.server.c_str(),
                     proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str(), 0);
}

// What a Session keeps between its calls.
struct Pool {
  // The bridge to the SOCKS5 proxy of the last request that named one.
  // Declared before the session, so that WinHTTP's connections to it close
  // before it stops.
  std::unique_ptr<SocksBridge> bridge;
  // The WinHTTP session whose pool keeps connections between requests, and
  // the proxy it was opened for; made on first use.
  InternetHandle session;
  ProxyChoice proxy;
};

// An address of a Location field made absolute against the hop's address, as
// RFC 3986 section 5 resolves a reference.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t at = 0;
  const bool absolute = path.starts_with('/');
  if (absolute) at = 1;
  bool trailing = false;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, slash - at);
    trailing = slash == path.size() && (segment == "." || segment == "..");
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    at = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (trailing && !out.ends_with('/')) out += '/';
  return out;
}

std::optional<std::string> resolveLocation(const std::string& base, std::string_view ref) {
  ref = shared::TrimBlanks(ref);
  if (Result<url::Parts> absolute = url::Scan(ref); absolute && absolute->authority) {
    return std::string(ref);
  }
  Result<url::Parts> parts = url::Scan(base);
  if (!parts || !parts->authority) return std::nullopt;
  const std::string origin = std::string(parts->scheme) + "://" + std::string(*parts->authority);
  if (ref.starts_with("//")) return std::string(parts->scheme) + ":" + std::string(ref);
  const size_t hash = ref.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? "" : ref.substr(hash);
  ref = ref.substr(0, hash);
  std::string_view query;
  if (const size_t q = ref.find('?'); q != std::string_view::npos) {
    query = ref.substr(q);
    ref = ref.substr(0, q);
  }
  std::string path;
  if (ref.empty()) {
    // Only a query or a fragment: the same document.
    const std::string_view document = std::string_view(base).substr(0, base.find('#'));
    if (query.empty()) return std::string(document) + std::string(fragment);
    path = std::string(parts->path.empty() ? "/" : parts->path);
  } else if (ref.starts_with('/')) {
    path = removeDotSegments(ref);
  } else {
    const std::string_view dir = parts->path.substr(0, parts->path.rfind('/') + 1);
    path = removeDotSegments(std::string(dir.empty() ? "/" : dir) + std::string(ref));
  }
  return origin + path + std::string(query) + std::string(fragment);
}

struct Limits {
  std::optional<SteadyClock::time_point> deadline;
  clock::Duration timeout{};
};

int clampMillis(clock::Duration d) {
  const int64_t ms = std::chrono::duration_cast<milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, 0x7fffffff));
}

// What the certificate check of one hop found.
struct TlsCheck {
  HCERTSTORE extra = nullptr;
  std::wstring host;
  bool checked = false;
  bool trusted = false;
};

// Called by WinHTTP once the connection (and its TLS handshake) is ready, just
// before the request goes out: a server of the test authority is checked here,
// and a stranger's connection is closed before anything is sent to it.
void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void*, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* check = reinterpret_cast<TlsCheck*>(context);
  if (check->checked) return;
  check->checked = true;
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) &&
      cert != nullptr) {
    check->trusted = chainsToExtraAuthority(cert, check->extra, check->host);
    CertFreeCertificateContext(cert);
  }
}

// The call's end by its stop or its overall limit, when one of them came.
std::optional<std::unexpected<Error>> callEnded(bool headersDone, CallWatch& watch,
                                                const Limits& limits) {
  CallWatch::Fired fired = watch.fired();
  // WinHTTP's own time-outs stand in for the watch where closing a handle
  // does not end a blocked call (wine); they end a little after the deadline.
  if (fired == CallWatch::Fired::kNo && limits.deadline && SteadyClock::now() >= *limits.deadline) {
    fired = CallWatch::Fired::kTimeout;
  }
  switch (fired) {
    case CallWatch::Fired::kCanceled:
      return FailKind(ErrorKind::kCanceled, "request canceled");
    case CallWatch::Fired::kTimeout: {
      std::string text = fmt::format("timed out after {}", FormatDuration(limits.timeout));
      if (headersDone) return FailKind(ErrorKind::kBody, "reading the response body: " + text);
      return FailKind(ErrorKind::kTimeout, std::move(text));
    }
    case CallWatch::Fired::kNo:
      break;
  }
  return std::nullopt;
}

// Why the hop failed before its answer's fields: the call's end, else the
// SOCKS5 proxy's way to the server (not what WinHTTP made of the bridge's
// answer), else none.
std::optional<std::unexpected<Error>> hopEnded(CallWatch& watch, const Limits& limits,
                                               SocksBridge* bridge) {
  if (auto ended = callEnded(false, watch, limits)) return ended;
  if (bridge != nullptr) {
    if (std::optional<Error> failed = bridge->HopFailure()) return std::unexpected(*failed);
  }
  return std::nullopt;
}

std::unexpected<Error> transportFailure(DWORD code, bool headersDone, const Request& request,
                                        CallWatch& watch, const Limits& limits,
                                        SocksBridge* bridge) {
  if (auto ended = headersDone ? callEnded(true, watch, limits) : hopEnded(watch, limits, bridge)) {
    return *ended;
  }
  std::string detail = systemMessage(code);
  if (headersDone) return FailKind(ErrorKind::kBody, "reading the response body: " + detail);
  if (code == ERROR_WINHTTP_TIMEOUT) {
    if (request.headerTimeout > clock::Duration::zero()) {
      detail = fmt::format("timed out after {} awaiting response headers",
                           FormatDuration(request.headerTimeout));
    } else if (request.connectTimeout > clock::Duration::zero()) {
      detail = fmt::format("connection timed out after {}", FormatDuration(request.connectTimeout));
    }
    return FailKind(ErrorKind::kTimeout, std::move(detail));
  }
  if (code == ERROR_WINHTTP_INVALID_URL || code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) {
    return FailKind(ErrorKind::kInvalidRequest, std::move(detail));
  }
  return FailKind(ErrorKind::kTransport, std::move(detail));
}

void parseRawHeaders(std::wstring_view raw, Headers& headers) {
  const std::string text = Narrow(raw);
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (first) {  // the status line
      first = false;
      continue;
    }
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      std::string& value = headers.back().second;
      value += ' ';
      value += shared::TrimBlanks(line);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(shared::TrimBlanks(line.substr(0, colon))),
                         std::string(shared::TrimBlanks(line.substr(colon + 1))));
  }
}

bool setDword(HINTERNET handle, DWORD option, DWORD value) {
  return WinHttpSetOption(handle, option, &value, sizeof value);
}

// Runs one hop on `session`, opened for the hop's proxy (`bridge` when the
// caller's proxy is a SOCKS5 one); `reader` gets the answer.
Status runHop(HINTERNET session, SocksBridge* bridge, const Request& request,
              const shared::Hop& hop, const Limits& limits, CallWatch& watch,
              shared::HopReader& reader) {
  reader.request = &request;
  reader.response.finalUrl = hop.url;
  const std::wstring url = Wide(hop.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return FailKind(ErrorKind::kInvalidRequest, "invalid URL");
  }
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  if (host.size() > 2 && host.front() == L'[' && host.back() == L']') {
    host = host.substr(1, host.size() - 2);
  }
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (target.empty()) target = L"/";
  // The fragment stays here: it is never sent.
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  target += extra.substr(0, extra.find(L'#'));

  InternetHandle connect(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
  if (connect.value == nullptr) {
    return FailKind(ErrorKind::kTransport, systemMessage(GetLastError()));
  }
  const std::wstring method = Wide(hop.method);
  HINTERNET handle = WinHttpOpenRequest(connect.value, method.c_str(), target.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE);
  if (handle == nullptr) return FailKind(ErrorKind::kTransport, systemMessage(GetLastError()));
  if (!watch.Arm(handle)) return transportFailure(0, false, request, watch, limits, bridge);
  struct DisarmOnExit {
    CallWatch& watch;
    ~DisarmOnExit() { watch.Disarm(); }
  } disarm{watch};

  // Redirects are followed by fetchOn, so each target is checked first; no
  // cookies are kept or sent by WinHTTP itself.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!request.keepAlive) features |= WINHTTP_DISABLE_KEEP_ALIVE;
  setDword(handle, WINHTTP_OPTION_DISABLE_FEATURE, features);
  setDword(handle, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
  // Each step's own limit when it ends before the whole call; else a little
  // more than what is left of the call, whose end is the watch's to enforce.
  const auto bounded = [&](clock::Duration limit) {
    const clock::Duration left =
        limits.deadline ? *limits.deadline - SteadyClock::now() : clock::Duration(kNoLimit);
    if (limit > clock::Duration::zero() && limit < left) return clampMillis(limit);
    return clampMillis(left + kOverallGrace);
  };
  const int connectLimit = bounded(request.connectTimeout);
  // WinHTTP times the TLS handshake with the sending of the request.
  const int sendLimit = bounded(request.tlsHandshakeTimeout > clock::Duration::zero()
                                    ? request.tlsHandshakeTimeout
                                    : request.connectTimeout);
  WinHttpSetTimeouts(handle, connectLimit, connectLimit, sendLimit, bounded(request.headerTimeout));
  // The wait for the whole head of the answer has a limit of its own (90
  // seconds unless set).
  setDword(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, bounded(request.headerTimeout));
  // Through the bridge, reaching the SOCKS5 proxy and its way to the server
  // are the connection step.
  if (bridge != nullptr) {
    clock::Duration reach = request.connectTimeout;
    if (limits.deadline) {
      const clock::Duration left = *limits.deadline - SteadyClock::now();
      if (reach <= clock::Duration::zero() || reach > left) reach = left;
    }
    bridge->BeginHop(reach);
  }

  TlsCheck check;
  std::shared_ptr<void> trust;
  if (https) {
    std::lock_guard lock(trustMu);
    trust = extraTrust;
  }
  if (trust) {
    // The test authority is not in the system store: WinHTTP is told to pass
    // an unknown root only, and onStatus checks that the root is this one.
    check.extra = static_cast<HCERTSTORE>(trust.get());
    check.host = host;
    setDword(handle, WINHTTP_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_UNKNOWN_CA);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&check);
    WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(handle, onStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
  }

  std::wstring fields;
  for (const auto& [name, value] : *hop.headers) fields += Wide(name + ": " + value) + L"\r\n";
  const std::string& body = *hop.body;
  // A stranger's connection is closed in onStatus; the send then fails.
  if (!WinHttpSendRequest(handle, fields.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : fields.c_str(),
                          static_cast<DWORD>(fields.size()),
                          body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0)) {
    const DWORD code = GetLastError();
    if (trust && check.checked && !check.trusted) {
      return FailKind(ErrorKind::kTransport, "the server's certificate is not trusted");
    }
    return transportFailure(code, false, request, watch, limits, bridge);
  }
  if (trust && !check.trusted) {
    return FailKind(ErrorKind::kTransport, "the server's certificate is not trusted");
  }
  if (!WinHttpReceiveResponse(handle, nullptr)) {
    return transportFailure(GetLastError(), false, request, watch, limits, bridge);
  }

  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  reader.response.status = static_cast<int>(status);
  if (bridge != nullptr) {
    if (auto ended = hopEnded(watch, limits, bridge)) return *ended;
  }
  size = 0;
  WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
  if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    raw.resize(size / sizeof(wchar_t));
    parseRawHeaders(raw, reader.response.headers);
  }
  if (!reader.FinishHead()) return std::unexpected<Error>(std::move(reader.sinkError));

  // The header limit is over; the body has only what is left of the call,
  // which each read is given anew.
  std::string piece(kReadPiece, '\0');
  for (;;) {
    setDword(handle, WINHTTP_OPTION_RECEIVE_TIMEOUT, bounded({}));
    DWORD got = 0;
    if (!WinHttpReadData(handle, piece.data(), kReadPiece, &got)) {
      return transportFailure(GetLastError(), true, request, watch, limits, bridge);
    }
    if (got == 0) break;
    if (!reader.TakeBody(std::string_view(piece.data(), got))) break;
  }
  if (reader.stopped == shared::BodyStop::kSinkFailed) {
    return std::unexpected<Error>(std::move(reader.sinkError));
  }
  return Ok();
}

}  // namespace

struct Session::Impl {
  Options options;
  // Guards pool: one request at a time runs on a session.
  std::mutex mu;
  Pool pool;
};

Session::Session() : Session(Options{}) {}

Session::Session(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
}

Session::~Session() = default;

namespace {

// The bridge for the request's SOCKS5 proxy (the one held when it serves
// that proxy, else a new one in its place); null for any other request.
Result<SocksBridge*> bridgeFor(std::unique_ptr<SocksBridge>& held, const Request& request) {
  if (!isSocks(request.proxy)) return nullptr;
  if (held && held->proxy() == request.proxy) return held.get();
  held.reset();
  Result<std::unique_ptr<SocksBridge>> started = SocksBridge::Start(request.proxy);
  if (!started) return std::unexpected(started.error());
  held = std::move(*started);
  return held.get();
}

Result<Response> fetchOn(Pool& pool, const Request& request) {
  if (Status valid = shared::CheckRequest(request); !valid) return std::unexpected(valid.error());
  Result<shared::ParsedUrl> first =
      shared::CheckUrl(request.url, request.httpsOnly, ErrorKind::kInvalidRequest);
  if (!first) return std::unexpected(first.error());
  Result<SocksBridge*> bridge = bridgeFor(pool.bridge, request);
  if (!bridge) return std::unexpected(bridge.error());

  Limits limits;
  limits.timeout = request.timeout;
  if (request.timeout > clock::Duration::zero()) {
    limits.deadline = SteadyClock::now() + request.timeout;
  }
  CallWatch watch(request.stop, limits.deadline);
  shared::RedirectChain chain(request, first->host);
  for (;;) {
    if (request.stop.stop_requested()) return FailKind(ErrorKind::kCanceled, "request canceled");
    if (limits.deadline && SteadyClock::now() >= *limits.deadline) {
      return FailKind(ErrorKind::kTimeout,
                      fmt::format("timed out after {}", FormatDuration(limits.timeout)));
    }
    // Only a read may go out on a kept connection (WinHTTP sends a request
    // again when a kept connection was closed under it): anything else gets a
    // WinHTTP session, and so a connection, of its own.
    const shared::Hop& hop = chain.hop();
    const std::optional<shared::ParsedUrl> target = shared::ParseUrl(hop.url);
    Result<ProxyChoice> proxy =
        chooseProxy(request, *bridge, target.has_value() && target->scheme == "https");
    if (!proxy) return std::unexpected(proxy.error());
    const bool isRead = hop.method == "GET" || hop.method == "HEAD";
    InternetHandle own;
    HINTERNET session = nullptr;
    if (request.keepAlive && isRead) {
      if (pool.session.value == nullptr || pool.proxy != *proxy) {
        pool.session.reset();
        pool.session.value = openSession(*proxy);
        pool.proxy = *proxy;
      }
      session = pool.session.value;
    } else {
      own.value = openSession(*proxy);
      session = own.value;
    }
    if (session == nullptr) {
      return FailKind(ErrorKind::kTransport, "could not open WinHTTP: " + systemMessage(GetLastError()));
    }
    shared::HopReader reader;
    if (Status done = runHop(session, *bridge, request, hop, limits, watch, reader); !done) {
      return std::unexpected(done.error());
    }
    chain.HopDone();
    if (!reader.followable) return std::move(reader.response);
    std::optional<std::string> next =
        resolveLocation(hop.url, reader.response.Header("Location"));
    if (!next) return FailKind(ErrorKind::kRedirectRefused, "invalid redirect location");
    if (Status followed = chain.Follow(reader.response.status, *next); !followed) {
      return std::unexpected(followed.error());
    }
  }
}

}  // namespace

Result<Response> Session::Fetch(const Request& request) {
  std::lock_guard lock(impl_->mu);
  return fetchOn(impl_->pool, request);
}

void Session::CloseIdleConnections() {
  std::lock_guard lock(impl_->mu);
  impl_->pool.session.reset();
}

Result<Response> Fetch(const Request& request) {
  Session session(Session::Options{.maxIdleConnections = 1});
  return session.Fetch(request);
}

void SetExtraCAForTest(std::string pem) {
  std::shared_ptr<void> store = pem.empty() ? nullptr : storeOfPem(pem);
  std::lock_guard lock(trustMu);
  extraTrust = std::move(store);
}

}  // namespace velmora::http

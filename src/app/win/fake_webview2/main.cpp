// The fake WebView2 runtime of the Windows tests, built as WebView2Loader.dll:
// no real runtime can run under wine. It exports the loader's two functions
// that Velmora calls and implements, from the SDK's WebView2.h, the
// interfaces Velmora uses (the environment, the controller, the web view and
// its settings, WebResourceRequested with its request, response and deferral,
// the navigation events, new windows). Like the runtime it answers later,
// through the calling thread's message loop (a message-only window of its
// own on that thread), never inside the call. It records every call, one JSON
// object a line, in the file named by VELMORA_FAKE_WEBVIEW2_LOG, and paints,
// in a child window of the one it was given, what it was asked to show: it
// renders no page.
//
// What it does is read from the environment at each step:
//   VELMORA_FAKE_WEBVIEW2: "" (a runtime that works), "missing" (none is
//     installed: the version query fails), "environment-fails",
//     "environment-never" (never answers), "controller-fails",
//     "controller-never".
//   VELMORA_FAKE_WEBVIEW2_REQUESTS: what the page asks for once its first
//     navigation has completed, all at once: entries separated by "|", each
//     "TAG METHOD URI [BODY-IN-HEX]". METHOD "NAVIGATE" is a navigation (a
//     link the user follows), "NEWWINDOW" a window.open.
//   VELMORA_FAKE_WEBVIEW2_ON_ASK: the same, asked for each time the web
//     view's window (class VelmoraFakeWebView) gets the message WM_APP + 5, as
//     the page would when the user clicks.
//
// Each request handed to WebResourceRequested ends in a record
//   {"event":"response","tag":...,"method":...,"uri":...,"status":N or null,
//    "reason":...,"headers":"Name: value\r\n...","body":"<hex>"}
// (status null: no response was given).

#include <windows.h>
#include <objidl.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "WebView2.h"

namespace {

// ---- text -------------------------------------------------------------------

std::string utf8(std::wstring_view text) {
  if (text.empty()) return "";
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return L"";
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string env(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
  if (length == 0 || length >= 32768) return "";
  return utf8(std::wstring_view(buffer, length));
}

std::string mode() {
  return env(L"VELMORA_FAKE_WEBVIEW2");
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string quoted(const wchar_t* text) {
  return text == nullptr ? "null" : quoted(utf8(text));
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(value(text[i]) << 4 | value(text[i + 1]));
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find(by, start);
    const std::string_view part =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

LPWSTR taskString(std::wstring_view text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = L'\0';
  return out;
}

std::string hwndText(HWND window) {
  return std::to_string(reinterpret_cast<uintptr_t>(window));
}

// ---- the record -------------------------------------------------------------

std::mutex recordMu;

// One JSON object, the fields given as `"name":value` text.
void record(const std::string& fields) {
  std::lock_guard lock(recordMu);
  const std::wstring path = wide(env(L"VELMORA_FAKE_WEBVIEW2_LOG"));
  if (path.empty()) return;
  FILE* file = _wfopen(path.c_str(), L"ab");
  if (file == nullptr) return;
  const std::string line = "{" + fields + "}\n";
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

void recordCall(const char* call, const std::string& more = "") {
  record("\"call\":" + quoted(call) + (more.empty() ? "" : "," + more));
}

HRESULT unexpected(const char* name) {
  recordCall("unexpected", "\"name\":" + quoted(name));
  return E_NOTIMPL;
}

#define STUB(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return unexpected(#name); }
#define STUB0(name) \
  HRESULT STDMETHODCALLTYPE name() override { return unexpected(#name); }

// ---- later, on the calling thread -------------------------------------------

constexpr UINT kRunMessage = WM_APP + 1;

LRESULT CALLBACK laterProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunMessage) {
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lParam));
    (*work)();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// This thread's message-only window, through which work comes back to it.
HWND laterWindow() {
  thread_local HWND window = nullptr;
  if (window != nullptr && IsWindow(window)) return window;
  static const bool registered = [] {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = laterProc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"VelmoraFakeWebView2Later";
    return RegisterClassExW(&cls) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  if (!registered) return nullptr;
  window = CreateWindowExW(0, L"VelmoraFakeWebView2Later", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
  return window;
}

void later(HWND on, std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  if (!PostMessageW(on, kRunMessage, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
}

// ---- COM --------------------------------------------------------------------

template <class Interface>
class Unknown : public Interface {
 public:
  explicit Unknown(std::vector<const IID*> iids) : iids_(std::move(iids)) {}
  virtual ~Unknown() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    bool known = IsEqualIID(riid, IID_IUnknown);
    for (const IID* iid : iids_) known = known || IsEqualIID(riid, *iid);
    if (!known) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Interface*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::vector<const IID*> iids_;
};

// A counted reference of ours.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}  // takes over a reference
  Ref(const Ref& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  Ref& operator=(Ref other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() {
    if (p_ != nullptr) p_->Release();
  }
  static Ref share(T* p) {
    if (p != nullptr) p->AddRef();
    return Ref(p);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// An add_*: records the call, keeps the handler and answers its token (its
// place in the list; nothing is ever removed).
template <class Handler>
HRESULT subscribe(const char* call, std::vector<Ref<Handler>>& handlers, Handler* handler,
                  EventRegistrationToken* token) {
  recordCall(call);
  handlers.push_back(Ref<Handler>::share(handler));
  token->value = static_cast<int64_t>(handlers.size());
  return S_OK;
}

std::string readStream(IStream* stream) {
  std::string bytes;
  if (stream == nullptr) return bytes;
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  char buffer[65536];
  for (;;) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
    if (FAILED(hr) || got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

// ---- what the web view shows ------------------------------------------------

// What the child window paints, kept on the window's thread.
struct Shown {
  COREWEBVIEW2_COLOR background{255, 255, 255, 255};
  std::wstring navigated;
  std::vector<std::wstring> lines;
  std::function<void()> ask;  // the page asks for VELMORA_FAKE_WEBVIEW2_ON_ASK's entries
};

constexpr UINT kAskMessage = WM_APP + 5;

LRESULT CALLBACK viewProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* shown = reinterpret_cast<Shown*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_PAINT && shown != nullptr) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT area;
    GetClientRect(window, &area);
    HBRUSH brush = CreateSolidBrush(
        RGB(shown->background.R, shown->background.G, shown->background.B));
    FillRect(dc, &area, brush);
    DeleteObject(brush);
    SetBkMode(dc, TRANSPARENT);
    HGDIOBJ font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    int y = 16;
    auto line = [&](const std::wstring& text, COLORREF colour) {
      SetTextColor(dc, colour);
      RECT at{16, y, area.right - 16, y + 20};
      DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &at,
                DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
      y += 20;
    };
    line(L"Fake WebView2 runtime of Velmora's tests: it renders no page, it shows what it was "
         L"asked to.",
         RGB(0x8b, 0x9c, 0xff));
    line(L"Navigated to: " + shown->navigated, RGB(0xe6, 0xe8, 0xf0));
    y += 8;
    for (const std::wstring& text : shown->lines) line(text, RGB(0xc0, 0xc4, 0xd0));
    SelectObject(dc, font);
    EndPaint(window, &paint);
    return 0;
  }
  if (message == WM_ERASEBKGND) return 1;
  if (message == kAskMessage && shown != nullptr) {
    if (shown->ask) shown->ask();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND makeView(HWND parent, Shown* shown) {
  static const bool registered = [] {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = viewProc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    cls.lpszClassName = L"VelmoraFakeWebView";
    return RegisterClassExW(&cls) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  if (!registered) return nullptr;
  HWND view = CreateWindowExW(0, L"VelmoraFakeWebView", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0,
                              parent, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (view != nullptr) SetWindowLongPtrW(view, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(shown));
  return view;
}

// ---- the objects ------------------------------------------------------------


const IID kFakeResponseIid = {0x5e1f0a77, 0x1b2c, 0x4d3e, {0x9f, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76}};

class Response final : public Unknown<ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, LPCWSTR reason, LPCWSTR headers)
      : Unknown({&IID_ICoreWebView2WebResourceResponse}),
        content_(Ref<IStream>::share(content)),
        status_(status),
        reason_(reason != nullptr ? reason : L""),
        headers_(headers != nullptr ? headers : L"") {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out != nullptr && IsEqualIID(riid, kFakeResponseIid)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return Unknown::QueryInterface(riid, out);
  }

  STUB(get_Content, IStream**)
  STUB(put_Content, IStream*)
  STUB(get_Headers, ICoreWebView2HttpResponseHeaders**)
  STUB(get_StatusCode, int*)
  STUB(put_StatusCode, int)
  STUB(get_ReasonPhrase, LPWSTR*)
  STUB(put_ReasonPhrase, LPCWSTR)

  Ref<IStream> content_;
  int status_;
  std::wstring reason_, headers_;
};

class Deferral final : public Unknown<ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> onComplete)
      : Unknown({&IID_ICoreWebView2Deferral}), onComplete_(std::move(onComplete)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (!onComplete_) return E_UNEXPECTED;  // completed twice
    std::function<void()> done = std::move(onComplete_);
    onComplete_ = nullptr;
    done();
    return S_OK;
  }

 private:
  std::function<void()> onComplete_;
};

class Request final : public Unknown<ICoreWebView2WebResourceRequest> {
 public:
  Request(std::wstring method, std::wstring uri, std::string body, bool hasBody)
      : Unknown({&IID_ICoreWebView2WebResourceRequest}),
        method_(std::move(method)),
        uri_(std::move(uri)),
        body_(std::move(body)),
        hasBody_(hasBody) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = taskString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = taskString(method_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    // The runtime gives no stream for a request without a body.
    *content = hasBody_ ? SHCreateMemStream(reinterpret_cast<const BYTE*>(body_.data()),
                                            static_cast<UINT>(body_.size()))
                        : nullptr;
    return S_OK;
  }
  STUB(put_Uri, LPCWSTR)
  STUB(put_Method, LPCWSTR)
  STUB(put_Content, IStream*)
  STUB(get_Headers, ICoreWebView2HttpRequestHeaders**)

 private:
  std::wstring method_, uri_;
  std::string body_;
  bool hasBody_;
};

class RequestArgs final : public Unknown<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  RequestArgs(Ref<Request> request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
              std::function<void()> onDone)
      : Unknown({&IID_ICoreWebView2WebResourceRequestedEventArgs}),
        request_(std::move(request)),
        context_(context),
        onDone_(std::move(onDone)) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    request_->AddRef();
    *request = request_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    if (response_) response_->AddRef();
    *response = response_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = Ref<ICoreWebView2WebResourceResponse>::share(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    deferred_ = true;
    std::function<void()> done = onDone_;
    HWND on = laterWindow();
    // The runtime takes the response after the deferral, not inside the call.
    *deferral = new Deferral([on, done] { later(on, done); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    *context = context_;
    return S_OK;
  }

  bool deferred_ = false;
  Ref<ICoreWebView2WebResourceResponse> response_;

 private:
  Ref<Request> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
  std::function<void()> onDone_;
};

class NavigationArgs final : public Unknown<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::wstring uri, UINT64 id)
      : Unknown({&IID_ICoreWebView2NavigationStartingEventArgs}), uri_(std::move(uri)), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = taskString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }
  STUB(get_IsUserInitiated, BOOL*)
  STUB(get_IsRedirected, BOOL*)
  STUB(get_RequestHeaders, ICoreWebView2HttpRequestHeaders**)

  BOOL cancel_ = FALSE;

 private:
  std::wstring uri_;
  UINT64 id_;
};

class CompletedArgs final : public Unknown<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  CompletedArgs(bool success, UINT64 id)
      : Unknown({&IID_ICoreWebView2NavigationCompletedEventArgs}), success_(success), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    *success = success_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    *status = success_ ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                       : COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }

 private:
  bool success_;
  UINT64 id_;
};

class NewWindowArgs final : public Unknown<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri)
      : Unknown({&IID_ICoreWebView2NewWindowRequestedEventArgs}), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = taskString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    *handled = handled_;
    return S_OK;
  }
  STUB(put_NewWindow, ICoreWebView2*)
  STUB(get_NewWindow, ICoreWebView2**)
  STUB(get_IsUserInitiated, BOOL*)
  STUB(GetDeferral, ICoreWebView2Deferral**)
  STUB(get_WindowFeatures, ICoreWebView2WindowFeatures**)

  BOOL handled_ = FALSE;

 private:
  std::wstring uri_;
};

class Settings final : public Unknown<ICoreWebView2Settings> {
 public:
  Settings() : Unknown({&IID_ICoreWebView2Settings}) {}

#define SETTING(name, initial)                                        \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override {        \
    *value = values_.count(#name) ? values_[#name] : (initial);        \
    return S_OK;                                                      \
  }                                                                   \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {         \
    values_[#name] = value;                                           \
    recordCall("put_" #name, "\"value\":" + std::string(value ? "true" : "false")); \
    return S_OK;                                                      \
  }
  SETTING(IsScriptEnabled, TRUE)
  SETTING(IsWebMessageEnabled, TRUE)
  SETTING(AreDefaultScriptDialogsEnabled, TRUE)
  SETTING(IsStatusBarEnabled, TRUE)
  SETTING(AreDevToolsEnabled, TRUE)
  SETTING(AreDefaultContextMenusEnabled, TRUE)
  SETTING(AreHostObjectsAllowed, TRUE)
  SETTING(IsZoomControlEnabled, TRUE)
  SETTING(IsBuiltInErrorPageEnabled, TRUE)
#undef SETTING

 private:
  std::map<std::string, BOOL> values_;
};

// One request entry of VELMORA_FAKE_WEBVIEW2_REQUESTS.
struct Entry {
  std::string tag, method, uri, body;
  bool hasBody = false;
};

class WebView final : public Unknown<ICoreWebView2> {
 public:
  WebView(std::shared_ptr<Shown> shown, HWND view)
      : Unknown({&IID_ICoreWebView2}), shown_(std::move(shown)), view_(view) {
    shown_->ask = [this] { askFor(L"VELMORA_FAKE_WEBVIEW2_ON_ASK"); };
  }
  ~WebView() override { shown_->ask = nullptr; }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    recordCall("get_Settings");
    settings_->AddRef();
    *settings = settings_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    recordCall("Navigate", "\"uri\":" + quoted(uri));
    const std::wstring target = uri != nullptr ? uri : L"";
    Ref<WebView> self = Ref<WebView>::share(this);
    later(laterWindow(), [self, target] { self->navigate(target, true); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return subscribe("add_NavigationStarting", starting_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    return subscribe("add_NavigationCompleted", completed_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return subscribe("add_NewWindowRequested", newWindow_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    return subscribe("add_WebResourceRequested", requested_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    recordCall("AddWebResourceRequestedFilter",
               "\"uri\":" + quoted(uri) + ",\"context\":" + std::to_string(context));
    if (uri != nullptr) filters_.emplace_back(uri);
    return S_OK;
  }

  STUB(get_Source, LPWSTR*)
  STUB(NavigateToString, LPCWSTR)
  STUB(remove_NavigationStarting, EventRegistrationToken)
  STUB(add_ContentLoading, ICoreWebView2ContentLoadingEventHandler*, EventRegistrationToken*)
  STUB(remove_ContentLoading, EventRegistrationToken)
  STUB(add_SourceChanged, ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*)
  STUB(remove_SourceChanged, EventRegistrationToken)
  STUB(add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*)
  STUB(remove_HistoryChanged, EventRegistrationToken)
  STUB(remove_NavigationCompleted, EventRegistrationToken)
  STUB(add_FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*)
  STUB(remove_FrameNavigationStarting, EventRegistrationToken)
  STUB(add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*)
  STUB(remove_FrameNavigationCompleted, EventRegistrationToken)
  STUB(add_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler*, EventRegistrationToken*)
  STUB(remove_ScriptDialogOpening, EventRegistrationToken)
  STUB(add_PermissionRequested, ICoreWebView2PermissionRequestedEventHandler*, EventRegistrationToken*)
  STUB(remove_PermissionRequested, EventRegistrationToken)
  STUB(add_ProcessFailed, ICoreWebView2ProcessFailedEventHandler*, EventRegistrationToken*)
  STUB(remove_ProcessFailed, EventRegistrationToken)
  STUB(AddScriptToExecuteOnDocumentCreated, LPCWSTR,
       ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*)
  STUB(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  STUB(ExecuteScript, LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*)
  STUB(CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
       ICoreWebView2CapturePreviewCompletedHandler*)
  STUB0(Reload)
  STUB(PostWebMessageAsJson, LPCWSTR)
  STUB(PostWebMessageAsString, LPCWSTR)
  STUB(add_WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler*, EventRegistrationToken*)
  STUB(remove_WebMessageReceived, EventRegistrationToken)
  STUB(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
  STUB(get_BrowserProcessId, UINT32*)
  STUB(get_CanGoBack, BOOL*)
  STUB(get_CanGoForward, BOOL*)
  STUB0(GoBack)
  STUB0(GoForward)
  STUB(GetDevToolsProtocolEventReceiver, LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**)
  STUB0(Stop)
  STUB(remove_NewWindowRequested, EventRegistrationToken)
  STUB(add_DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler*, EventRegistrationToken*)
  STUB(remove_DocumentTitleChanged, EventRegistrationToken)
  STUB(get_DocumentTitle, LPWSTR*)
  STUB(AddHostObjectToScript, LPCWSTR, VARIANT*)
  STUB(RemoveHostObjectFromScript, LPCWSTR)
  STUB0(OpenDevToolsWindow)
  STUB(add_ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler*,
       EventRegistrationToken*)
  STUB(remove_ContainsFullScreenElementChanged, EventRegistrationToken)
  STUB(get_ContainsFullScreenElement, BOOL*)
  STUB(remove_WebResourceRequested, EventRegistrationToken)
  STUB(RemoveWebResourceRequestedFilter, const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT)
  STUB(add_WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler*, EventRegistrationToken*)
  STUB(remove_WindowCloseRequested, EventRegistrationToken)

  // After the controller's Close: nothing more is raised.
  void close() {
    closed_ = true;
    shown_->ask = nullptr;
    starting_.clear();
    completed_.clear();
    newWindow_.clear();
    requested_.clear();
  }

 private:
  bool filtered(const std::wstring& uri) const {
    for (const std::wstring& filter : filters_) {
      const std::wstring prefix =
          !filter.empty() && filter.back() == L'*' ? filter.substr(0, filter.size() - 1) : filter;
      if (uri.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }

  void repaint(std::wstring line) {
    shown_->lines.push_back(std::move(line));
    if (shown_->lines.size() > 30) shown_->lines.erase(shown_->lines.begin());
    if (view_ != nullptr) InvalidateRect(view_, nullptr, TRUE);
  }

  // A navigation: NavigationStarting (which may cancel it), the document's
  // request, NavigationCompleted; the first one's page then asks for the
  // entries of VELMORA_FAKE_WEBVIEW2_REQUESTS.
  void navigate(const std::wstring& uri, bool first) {
    if (closed_) return;
    const UINT64 id = ++navigations_;
    Ref<NavigationArgs> args(new NavigationArgs(uri, id));
    for (const auto& handler : std::vector(starting_)) handler->Invoke(this, args.get());
    if (args->cancel_) {
      record("\"event\":\"navigation-cancelled\",\"uri\":" + quoted(uri.c_str()));
      return;
    }
    record("\"event\":\"navigation-started\",\"uri\":" + quoted(uri.c_str()));
    shown_->navigated = uri;
    Ref<WebView> self = Ref<WebView>::share(this);
    request(Entry{"document", "GET", utf8(uri), "", false}, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT,
            [self, id, first](int status) {
              const bool success = status >= 200 && status < 300;
              Ref<CompletedArgs> done(new CompletedArgs(success, id));
              for (const auto& handler : std::vector(self->completed_)) {
                handler->Invoke(self.get(), done.get());
              }
              record("\"event\":\"navigation-completed\",\"success\":" +
                     std::string(success ? "true" : "false"));
              if (first) self->askFor(L"VELMORA_FAKE_WEBVIEW2_REQUESTS");
            });
  }

  void askFor(const wchar_t* variable) {
    if (closed_) return;
    for (const std::string& text : split(env(variable), '|')) {
      const std::vector<std::string> fields = split(text, ' ');
      if (fields.size() < 3) continue;
      Entry entry{fields[0], fields[1], fields[2], "", fields.size() > 3};
      if (entry.hasBody) entry.body = unhex(fields[3]);
      if (entry.method == "NAVIGATE") {
        navigate(wide(entry.uri), false);
      } else if (entry.method == "NEWWINDOW") {
        Ref<NewWindowArgs> args(new NewWindowArgs(wide(entry.uri)));
        for (const auto& handler : std::vector(newWindow_)) handler->Invoke(this, args.get());
        record("\"event\":\"new-window\",\"uri\":" + quoted(entry.uri) +
               ",\"handled\":" + (args->handled_ ? "true" : "false"));
      } else {
        request(entry, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, nullptr);
      }
    }
  }

  // One request through WebResourceRequested; `done` gets the status of the
  // response (0: none).
  void request(const Entry& entry, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
               std::function<void(int)> done) {
    const std::wstring uri = wide(entry.uri);
    if (!filtered(uri)) {
      record("\"event\":\"unfiltered\",\"tag\":" + quoted(entry.tag) + ",\"uri\":" + quoted(entry.uri));
      if (done) done(0);
      return;
    }
    Ref<Request> request(new Request(wide(entry.method), uri, entry.body, entry.hasBody));
    auto holder = std::make_shared<RequestArgs*>(nullptr);
    Ref<WebView> self = Ref<WebView>::share(this);
    auto finish = [self, holder, entry, done] {
      RequestArgs* args = *holder;
      const int status = self->takeResponse(entry, args);
      args->Release();
      if (done) done(status);
    };
    auto* args = new RequestArgs(request, context, finish);
    *holder = args;
    for (const auto& handler : std::vector(requested_)) handler->Invoke(this, args);
    // Without a deferral the response is taken once the handlers returned.
    if (!args->deferred_) later(laterWindow(), finish);
  }

  int takeResponse(const Entry& entry, RequestArgs* args) {
    std::string fields = "\"event\":\"response\",\"tag\":" + quoted(entry.tag) +
                         ",\"method\":" + quoted(entry.method) + ",\"uri\":" + quoted(entry.uri);
    Response* response = nullptr;
    if (args->response_) {
      args->response_->QueryInterface(kFakeResponseIid, reinterpret_cast<void**>(&response));
    }
    if (response == nullptr) {
      record(fields + ",\"status\":null");
      repaint(wide(entry.method + " " + entry.uri + "  →  no response"));
      return 0;
    }
    const std::string body = readStream(response->content_.get());
    const int status = response->status_;
    const std::string headers = utf8(response->headers_);
    record(fields + ",\"status\":" + std::to_string(status) +
           ",\"reason\":" + quoted(utf8(response->reason_)) + ",\"headers\":" + quoted(headers) +
           ",\"body\":" + quoted(hex(body)));
    std::string type;
    for (const std::string& line : split(headers, '\n')) {
      if (_strnicmp(line.c_str(), "Content-Type:", 13) == 0) type = line.substr(13);
    }
    while (!type.empty() && (type.back() == '\r' || type.front() == ' ')) {
      type = type.back() == '\r' ? type.substr(0, type.size() - 1) : type.substr(1);
    }
    std::string what = std::to_string(body.size()) + " bytes";
    if (const size_t at = body.find("<title>"); at != std::string::npos) {
      const size_t end = body.find("</title>", at);
      if (end != std::string::npos) what += ", title \"" + body.substr(at + 7, end - at - 7) + "\"";
    } else if (type.find("json") != std::string::npos) {
      what += ": " + body.substr(0, 120);
    }
    repaint(wide(entry.method + " " + entry.uri + "  →  " + std::to_string(status) + " " +
                 utf8(response->reason_) + ", " + type + ", " + what));
    response->Release();
    return status;
  }

  std::shared_ptr<Shown> shown_;
  HWND view_;
  Ref<Settings> settings_{new Settings()};
  std::vector<Ref<ICoreWebView2NavigationStartingEventHandler>> starting_;
  std::vector<Ref<ICoreWebView2NavigationCompletedEventHandler>> completed_;
  std::vector<Ref<ICoreWebView2NewWindowRequestedEventHandler>> newWindow_;
  std::vector<Ref<ICoreWebView2WebResourceRequestedEventHandler>> requested_;
  std::vector<std::wstring> filters_;
  UINT64 navigations_ = 0;
  bool closed_ = false;
};

class Controller final : public Unknown<ICoreWebView2Controller2> {
 public:
  explicit Controller(HWND parent)
      : Unknown({&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2}),
        view_(makeView(parent, shown_.get())),
        webView_(new WebView(shown_, view_)) {}
  ~Controller() override {
    if (view_ != nullptr && IsWindow(view_)) DestroyWindow(view_);
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
    *visible = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    recordCall("put_IsVisible", "\"value\":" + std::string(visible ? "true" : "false"));
    visible_ = visible;
    if (view_ != nullptr) ShowWindow(view_, visible ? SW_SHOW : SW_HIDE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    *bounds = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    recordCall("put_Bounds", "\"left\":" + std::to_string(bounds.left) +
                                 ",\"top\":" + std::to_string(bounds.top) +
                                 ",\"right\":" + std::to_string(bounds.right) +
                                 ",\"bottom\":" + std::to_string(bounds.bottom));
    bounds_ = bounds;
    if (view_ != nullptr) {
      MoveWindow(view_, bounds.left, bounds.top, bounds.right - bounds.left,
                 bounds.bottom - bounds.top, TRUE);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    if (view_ != nullptr) SetFocus(view_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    recordCall("Close");
    webView_->close();
    if (view_ != nullptr && IsWindow(view_)) DestroyWindow(view_);
    view_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webView) override {
    webView_->AddRef();
    *webView = webView_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* colour) override {
    *colour = shown_->background;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR colour) override {
    recordCall("put_DefaultBackgroundColor",
               "\"a\":" + std::to_string(colour.A) + ",\"r\":" + std::to_string(colour.R) +
                   ",\"g\":" + std::to_string(colour.G) + ",\"b\":" + std::to_string(colour.B));
    shown_->background = colour;
    if (view_ != nullptr) InvalidateRect(view_, nullptr, TRUE);
    return S_OK;
  }

  STUB(get_ZoomFactor, double*)
  STUB(put_ZoomFactor, double)
  STUB(add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*)
  STUB(remove_ZoomFactorChanged, EventRegistrationToken)
  STUB(SetBoundsAndZoomFactor, RECT, double)
  STUB(add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*, EventRegistrationToken*)
  STUB(remove_MoveFocusRequested, EventRegistrationToken)
  STUB(add_GotFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
  STUB(remove_GotFocus, EventRegistrationToken)
  STUB(add_LostFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
  STUB(remove_LostFocus, EventRegistrationToken)
  STUB(add_AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*)
  STUB(remove_AcceleratorKeyPressed, EventRegistrationToken)
  STUB(get_ParentWindow, HWND*)
  STUB(put_ParentWindow, HWND)

 private:
  std::shared_ptr<Shown> shown_ = std::make_shared<Shown>();
  HWND view_;
  Ref<WebView> webView_;
  BOOL visible_ = TRUE;
  RECT bounds_{};
};

class Environment final : public Unknown<ICoreWebView2Environment> {
 public:
  Environment() : Unknown({&IID_ICoreWebView2Environment}) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    wchar_t cls[64] = {};
    GetClassNameW(parent, cls, 64);
    recordCall("CreateCoreWebView2Controller",
               "\"parent\":" + hwndText(parent) + ",\"parentClass\":" + quoted(cls));
    if (handler == nullptr) return E_POINTER;
    const std::string how = mode();
    if (how == "controller-never") return S_OK;
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> answer =
        Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
    later(laterWindow(), [answer, parent, how] {
      if (how == "controller-fails") {
        answer->Invoke(E_FAIL, nullptr);
        return;
      }
      Ref<Controller> controller(new Controller(parent));
      answer->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    if (response == nullptr) return E_POINTER;
    *response = new Response(content, status, reason, headers);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    *version = taskString(L"120.0.0.0 (Velmora's fake)");
    return S_OK;
  }
  STUB(add_NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler*,
       EventRegistrationToken*)
  STUB(remove_NewBrowserVersionAvailable, EventRegistrationToken)
};

}  // namespace

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserExecutableFolder,
                                                    LPWSTR* versionInfo) {
  recordCall("GetAvailableCoreWebView2BrowserVersionString",
             "\"browserFolder\":" + quoted(browserExecutableFolder));
  if (versionInfo == nullptr) return E_POINTER;
  if (mode() == "missing") {
    *versionInfo = nullptr;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  *versionInfo = taskString(L"120.0.0.0 (Velmora's fake)");
  return S_OK;
}

STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
    ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
  recordCall("CreateCoreWebView2EnvironmentWithOptions",
             "\"browserFolder\":" + quoted(browserExecutableFolder) +
                 ",\"userDataFolder\":" + quoted(userDataFolder) + ",\"options\":" +
                 (environmentOptions != nullptr ? "true" : "false") +
                 ",\"thread\":" + std::to_string(GetCurrentThreadId()));
  if (environmentCreatedHandler == nullptr) return E_POINTER;
  const std::string how = mode();
  if (how == "environment-never") return S_OK;
  HWND on = laterWindow();
  if (on == nullptr) return E_FAIL;
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> answer =
      Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(
          environmentCreatedHandler);
  later(on, [answer, how] {
    if (how == "environment-fails") {
      answer->Invoke(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), nullptr);
      return;
    }
    Ref<Environment> environment(new Environment());
    answer->Invoke(S_OK, environment.get());
  });
  return S_OK;
}

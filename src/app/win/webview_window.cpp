#include "app/win/webview_window.h"

#include <windows.h>

#include <utility>

#include "common/log.h"

#if defined(VELMORA_WEBVIEW2)

#include <objidl.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

// The SDK's header (from .tools/webview2, cmake/windows_targets.cmake), with
// our EventToken.h (src/app/win/sdk/) for mingw.
#include "WebView2.h"

#include "app/win/file_dialog.h"
#include "common/url.h"
#include "platform/win/wide.h"

namespace velmora::app::win_shell {

namespace {

using platform::win::Narrow;
using platform::win::Wide;

// The window's own messages besides the system's.
constexpr UINT kShowMessage = WM_APP + 20;
constexpr UINT kQuitMessage = WM_APP + 21;
constexpr UINT kLoadMessage = WM_APP + 22;
// lParam: a Completion the window's thread takes over.
constexpr UINT kCompleteMessage = WM_APP + 23;
constexpr UINT_PTR kQuitTimer = 1;
// How long a quit waits for the open-file dialogs to close.
constexpr auto kDialogCloseLimit = std::chrono::seconds(3);

using GetVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

std::string hresultText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return code;
}

// Holds a COM interface pointer; releases it when it goes.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}  // takes over a reference
  Com(const Com& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  Com& operator=(Com other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() { reset(); }
  static Com share(T* p) {
    if (p != nullptr) p->AddRef();
    return Com(p);
  }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// One of the runtime's completion or event handler interfaces, answered by a
// function. Its Invoke is what the interface declares, so Args are deduced
// from the function given.
template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return fn_(args...);
    } catch (...) {
      log::Line("window: a web view callback failed");
      return E_FAIL;
    }
  }

 private:
  std::atomic<ULONG> refs_{1};
  const IID& iid_;
  std::function<HRESULT(Args...)> fn_;
};

template <class Interface, class... Args>
Com<Interface> makeHandler(const IID& iid, std::function<HRESULT(Args...)> fn) {
  return Com<Interface>(new Handler<Interface, Args...>(iid, std::move(fn)));
}

// A string the runtime allocated (CoTaskMemAlloc), in UTF-8.
std::string takeString(LPWSTR text) {
  if (text == nullptr) return "";
  std::string out = Narrow(text);
  CoTaskMemFree(text);
  return out;
}

// The path of `uri` below the page's origin ("/api/status" of
// "https://velmora.invalid/api/status?x#y"), percent-decoded as the local
// server decodes it; nullopt for another origin or a path that does not decode.
std::optional<std::string> pagePath(std::string_view uri) {
  if (uri.size() < kPageOrigin.size() || uri.substr(0, kPageOrigin.size()) != kPageOrigin) {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(kPageOrigin.size());
  if (rest.empty()) return "/";
  if (rest.front() != '/') return std::nullopt;  // "https://velmora.invalid.example/"
  rest = rest.substr(0, rest.find_first_of("?#"));
  return url::PercentDecode(rest);
}

// The body of a request, read up to one byte past the limit, so that the
// handler sees a body over the limit as such.
void readBody(IStream* stream, api::Request& out) {
  if (stream == nullptr) return;
  std::string body;
  char buffer[65536];
  while (body.size() <= api::kMaxBodyBytes) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
    if (FAILED(hr) || got == 0) break;
    body.append(buffer, got);
    if (hr == S_FALSE) break;
  }
  if (body.size() > api::kMaxBodyBytes) {
    out.bodyTooLarge = true;
    body.resize(api::kMaxBodyBytes);
  }
  out.body = std::move(body);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    default: return status < 400 ? "OK" : "Error";
  }
}

// The reply's headers as the runtime takes them: "Name: value" lines joined by
// CR LF, with a Content-Type (plain text unless the reply set one). A header
// holding a line break is left out, as it would split into another.
std::wstring responseHeaders(const api::Reply& reply) {
  std::string headers;
  bool typed = false;
  for (const auto& [name, value] : reply.headers) {
    if (name.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    if (_stricmp(name.c_str(), "Content-Type") == 0) typed = true;
    if (!headers.empty()) headers += "\r\n";
    headers += name + ": " + value;
  }
  if (!typed) {
    if (!headers.empty()) headers += "\r\n";
    headers += "Content-Type: text/plain; charset=utf-8";
  }
  return Wide(headers);
}

// A finished request on its way to the window's thread.
struct Completion {
  uint64_t id = 0;
  api::Reply reply;
};

// What the workers of the requests share with the window: where to send an
// answer, as long as there is a window to take it.
struct Mailbox {
  std::mutex mu;
  HWND window = nullptr;

  void post(std::unique_ptr<Completion> done) {
    std::lock_guard lock(mu);
    if (window != nullptr &&
        PostMessageW(window, kCompleteMessage, 0, reinterpret_cast<LPARAM>(done.get()))) {
      (void)done.release();  // the window's thread owns it now
    }
  }
  void post(UINT message) {
    std::lock_guard lock(mu);
    if (window != nullptr) PostMessageW(window, message, 0, 0);
  }
};

// The start of the web view: what its two completions leave behind. Shared
// with the handlers, which may come after Open has given up.
struct StartState {
  bool abandoned = false;
  bool failed = false;
  std::string failure;
  Com<ICoreWebView2Environment> environment;
  Com<ICoreWebView2Controller> controller;
};

// The runtime answers on this thread, through its messages: served until
// `done` holds or `deadline` passes.
void serveUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  bool quitSeen = false;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        quitSeen = true;
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  if (quitSeen) PostQuitMessage(0);
}

}  // namespace

class EmbeddedWindow::Impl {
 public:
  explicit Impl(EmbeddedWindowOptions options) : options_(std::move(options)) {}
  ~Impl();

  Status openWindow();
  Status startWebView(CreateEnvironmentFn create);
  Status setUpWebView();
  void load();
  void show();
  void beginQuit();
  void onQuitTimer();
  void complete(std::unique_ptr<Completion> done);
  void onWebResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args);
  LRESULT onMessage(UINT message, WPARAM wParam, LPARAM lParam);
  int scaled(int size) const;

  const EmbeddedWindowOptions options_;
  HWND window_ = nullptr;
  HBRUSH background_ = nullptr;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::shared_ptr<StartState> start_ = std::make_shared<StartState>();
  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> webView_;

  // Set by Load on any thread, read on the window's.
  std::mutex handlerMu_;
  api::RequestHandler handler_;

  // The window's thread only: the requests being answered, by id.
  struct Pending {
    Com<ICoreWebView2WebResourceRequestedEventArgs> args;
    Com<ICoreWebView2Deferral> deferral;
  };
  std::map<uint64_t, Pending> pending_;
  uint64_t nextId_ = 1;
  bool quitting_ = false;
  std::chrono::steady_clock::time_point quitAsked_;
};

namespace {

LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* impl = reinterpret_cast<EmbeddedWindow::Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (impl == nullptr || impl->window_ == nullptr) {
    return DefWindowProcW(window, message, wParam, lParam);
  }
  try {
    return impl->onMessage(message, wParam, lParam);
  } catch (...) {
    log::Line("window: handling a window message failed");
    return DefWindowProcW(window, message, wParam, lParam);
  }
}

bool registerMainClass(HBRUSH background) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.style = CS_HREDRAW | CS_VREDRAW;
  cls.lpfnWndProc = mainWindowProc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  cls.hbrBackground = background;
  // The program's icon (velmora.rc), where the module has one.
  cls.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  cls.lpszClassName = kMainWindowClass.data();
  // One class for the process: a second window (the tests') takes the first's,
  // painting with the brush it was registered with.
  return RegisterClassExW(&cls) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

int EmbeddedWindow::Impl::scaled(int size) const {
  const UINT dpi = window_ != nullptr ? GetDpiForWindow(window_) : GetDpiForSystem();
  return MulDiv(size, dpi == 0 ? 96 : static_cast<int>(dpi), 96);
}

Status EmbeddedWindow::Impl::openWindow() {
  const Rgba& c = options_.background;
  background_ = CreateSolidBrush(RGB(c.r, c.g, c.b));
  if (!registerMainClass(background_)) {
    return Fail("the window's class could not be registered (error " +
                std::to_string(GetLastError()) + ")");
  }
  // Sizes are the page's pixels at the monitor's scale.
  const DPI_AWARENESS_CONTEXT before =
      SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // In the middle of the primary monitor's work area, and no larger than it.
  RECT work{0, 0, scaled(options_.width), scaled(options_.height)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int workWidth = static_cast<int>(work.right - work.left);
  const int workHeight = static_cast<int>(work.bottom - work.top);
  const int width = std::min(scaled(options_.width), workWidth);
  const int height = std::min(scaled(options_.height), workHeight);
  const int x = work.left + (workWidth - width) / 2;
  const int y = work.top + (workHeight - height) / 2;
  HWND made = CreateWindowExW(0, kMainWindowClass.data(), Wide(options_.title).c_str(),
                              WS_OVERLAPPEDWINDOW, x, y, width, height, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
  if (before != nullptr) SetThreadDpiAwarenessContext(before);
  if (made == nullptr) {
    return Fail("the window could not be made (error " + std::to_string(GetLastError()) + ")");
  }
  window_ = made;
  {
    std::lock_guard lock(mailbox_->mu);
    mailbox_->window = made;
  }
  ShowWindow(made, SW_SHOWNORMAL);
  UpdateWindow(made);
  return Ok();
}

Status EmbeddedWindow::Impl::startWebView(CreateEnvironmentFn create) {
  std::shared_ptr<StartState> state = start_;
  HWND parent = window_;
  auto onController = makeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      std::function<HRESULT(HRESULT, ICoreWebView2Controller*)>(
          [state](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
            if (state->abandoned) {
              if (controller != nullptr) controller->Close();
              return S_OK;
            }
            if (FAILED(result) || controller == nullptr) {
              state->failed = true;
              state->failure = "the web view's controller failed (" + hresultText(result) + ")";
              return S_OK;
            }
            state->controller = Com<ICoreWebView2Controller>::share(controller);
            return S_OK;
          }));
  auto onEnvironment = makeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      std::function<HRESULT(HRESULT, ICoreWebView2Environment*)>(
          [state, parent, onController](HRESULT result,
                                        ICoreWebView2Environment* environment) -> HRESULT {
            if (state->abandoned) return S_OK;
            if (FAILED(result) || environment == nullptr) {
              state->failed = true;
              state->failure = "the web view's environment failed (" + hresultText(result) + ")";
              return S_OK;
            }
            state->environment = Com<ICoreWebView2Environment>::share(environment);
            const HRESULT asked =
                environment->CreateCoreWebView2Controller(parent, onController.get());
            if (FAILED(asked)) {
              state->failed = true;
              state->failure = "the web view's controller could not be asked for (" +
                               hresultText(asked) + ")";
            }
            return S_OK;
          }));
  const HRESULT asked =
      create(nullptr, Wide(options_.userDataFolder).c_str(), nullptr, onEnvironment.get());
  if (FAILED(asked)) {
    return Fail("the web view's environment could not be asked for (" + hresultText(asked) + ")");
  }
  serveUntil([&] { return state->failed || static_cast<bool>(state->controller); },
             std::chrono::steady_clock::now() + options_.startLimit);
  if (state->failed) return Fail(state->failure);
  if (!state->controller) {
    state->abandoned = true;
    return Fail(fmt::format("the web view's {} did not come within {:g} s",
                            state->environment ? "controller" : "environment",
                            static_cast<double>(options_.startLimit.count()) / 1000));
  }
  environment_ = state->environment;
  controller_ = state->controller;
  return setUpWebView();
}

Status EmbeddedWindow::Impl::setUpWebView() {
  HRESULT hr = controller_->get_CoreWebView2(webView_.put());
  if (FAILED(hr) || !webView_) return Fail("the web view could not be had (" + hresultText(hr) + ")");
  {
    Com<ICoreWebView2Controller2> colours;
    if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                              reinterpret_cast<void**>(colours.put())))) {
      const Rgba& c = options_.background;
      colours->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{c.a, c.r, c.g, c.b});
    }
  }
  {
    Com<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webView_->get_Settings(settings.put())) && settings) {
      // The page's one confirmation (before the Npcap install) is the web
      // view's own box.
      settings->put_AreDefaultScriptDialogsEnabled(TRUE);
      // The page talks to the program through its requests only.
      settings->put_AreHostObjectsAllowed(FALSE);
      settings->put_IsWebMessageEnabled(FALSE);
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
    }
  }
  const std::wstring filter = Wide(std::string(kPageOrigin) + "/*");
  hr = webView_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(hr)) return Fail("the page's requests could not be taken over (" + hresultText(hr) + ")");
  EventRegistrationToken token{};
  auto onRequest = makeHandler<ICoreWebView2WebResourceRequestedEventHandler>(
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      std::function<HRESULT(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*)>(
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
            onWebResourceRequested(args);
            return S_OK;
          }));
  hr = webView_->add_WebResourceRequested(onRequest.get(), &token);
  if (FAILED(hr)) return Fail("the page's requests could not be taken over (" + hresultText(hr) + ")");
  // Only the program's own page: any navigation elsewhere is refused, and so
  // is every new window.
  auto onNavigation = makeHandler<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      std::function<HRESULT(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*)>(
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            LPWSTR raw = nullptr;
            const std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? takeString(raw) : "";
            const std::string own = std::string(kPageOrigin) + "/";
            if (uri.compare(0, own.size(), own) != 0) {
              log::Printf("window: navigation refused: {}", uri);
              args->put_Cancel(TRUE);
            }
            return S_OK;
          }));
  hr = webView_->add_NavigationStarting(onNavigation.get(), &token);
  if (FAILED(hr)) return Fail("the web view's navigation could not be watched (" + hresultText(hr) + ")");
  auto onNewWindow = makeHandler<ICoreWebView2NewWindowRequestedEventHandler>(
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      std::function<HRESULT(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*)>(
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            LPWSTR raw = nullptr;
            const std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? takeString(raw) : "";
            log::Printf("window: new window refused: {}", uri);
            args->put_Handled(TRUE);
            return S_OK;
          }));
  hr = webView_->add_NewWindowRequested(onNewWindow.get(), &token);
  if (FAILED(hr)) return Fail("the web view's new windows could not be watched (" + hresultText(hr) + ")");
  auto onCompleted = makeHandler<ICoreWebView2NavigationCompletedEventHandler>(
      IID_ICoreWebView2NavigationCompletedEventHandler,
      std::function<HRESULT(ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*)>(
          [](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
            BOOL success = FALSE;
            COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
            args->get_IsSuccess(&success);
            if (!success) {
              args->get_WebErrorStatus(&status);
              log::Printf("window: the page did not load (web error {})", static_cast<int>(status));
            }
            return S_OK;
          }));
  (void)webView_->add_NavigationCompleted(onCompleted.get(), &token);

  RECT bounds{};
  GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
  controller_->put_IsVisible(IsWindowVisible(window_) ? TRUE : FALSE);
  return Ok();
}

void EmbeddedWindow::Impl::onWebResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  LPWSTR raw = nullptr;
  const std::string uri = SUCCEEDED(request->get_Uri(&raw)) ? takeString(raw) : "";
  const std::optional<std::string> path = pagePath(uri);
  // The filter asks for the page's origin only: anything else is left to the
  // web view, which finds no such host.
  if (!path) return;
  api::Request in;
  raw = nullptr;
  in.method = SUCCEEDED(request->get_Method(&raw)) ? takeString(raw) : "";
  if (in.method.empty()) in.method = "GET";
  in.path = *path;
  {
    Com<IStream> content;
    if (SUCCEEDED(request->get_Content(content.put()))) readBody(content.get(), in);
  }
  api::RequestHandler handler;
  {
    std::lock_guard lock(handlerMu_);
    handler = handler_;
  }
  if (!handler) return;
  Pending entry;
  entry.args = Com<ICoreWebView2WebResourceRequestedEventArgs>::share(args);
  if (FAILED(args->GetDeferral(entry.deferral.put())) || !entry.deferral) return;
  const uint64_t id = nextId_++;
  pending_.emplace(id, std::move(entry));
  // Each request on a task of its own; its answer goes back to this thread.
  std::thread([id, handler = std::move(handler), in = std::move(in), mailbox = mailbox_] {
    auto done = std::make_unique<Completion>();
    done->id = id;
    try {
      done->reply = handler(in);
    } catch (...) {
      done->reply.status = 500;
      done->reply.body = "internal error\n";
    }
    mailbox->post(std::move(done));
  }).detach();
}

void EmbeddedWindow::Impl::complete(std::unique_ptr<Completion> done) {
  auto found = pending_.find(done->id);
  if (found == pending_.end()) return;
  Pending entry = std::move(found->second);
  pending_.erase(found);
  const api::Reply& reply = done->reply;
  Com<IStream> stream(SHCreateMemStream(reinterpret_cast<const BYTE*>(reply.body.data()),
                                        static_cast<UINT>(reply.body.size())));
  Com<ICoreWebView2WebResourceResponse> response;
  const HRESULT hr = environment_->CreateWebResourceResponse(
      stream.get(), reply.status, Wide(reasonPhrase(reply.status)).c_str(),
      responseHeaders(reply).c_str(), response.put());
  if (SUCCEEDED(hr) && response) {
    entry.args->put_Response(response.get());
  } else {
    log::Printf("window: a response could not be made ({})", hresultText(hr));
  }
  entry.deferral->Complete();
}

void EmbeddedWindow::Impl::load() {
  if (!webView_) return;
  const HRESULT hr = webView_->Navigate(Wide(kPageStart).c_str());
  if (FAILED(hr)) log::Printf("window: the page could not be opened ({})", hresultText(hr));
}

void EmbeddedWindow::Impl::show() {
  if (quitting_) return;
  ShowWindow(window_, SW_SHOW);
  if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  if (controller_) controller_->put_IsVisible(TRUE);
  SetForegroundWindow(window_);
}

void EmbeddedWindow::Impl::beginQuit() {
  if (quitting_) return;
  quitting_ = true;
  quitAsked_ = std::chrono::steady_clock::now();
  // The dialogs over this window close first: they need its thread to end.
  if (CloseFileDialogs() == 0) {
    PostQuitMessage(0);
    return;
  }
  SetTimer(window_, kQuitTimer, 50, nullptr);
}

void EmbeddedWindow::Impl::onQuitTimer() {
  const bool late = std::chrono::steady_clock::now() - quitAsked_ > kDialogCloseLimit;
  if (CloseFileDialogs() != 0 && !late) return;
  if (late) log::Line("window: an open-file dialog did not close; the window ends all the same");
  KillTimer(window_, kQuitTimer);
  PostQuitMessage(0);
}

LRESULT EmbeddedWindow::Impl::onMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kShowMessage:
      show();
      return 0;
    case kQuitMessage:
      beginQuit();
      return 0;
    case kLoadMessage:
      load();
      return 0;
    case kCompleteMessage:
      complete(std::unique_ptr<Completion>(reinterpret_cast<Completion*>(lParam)));
      return 0;
    case WM_TIMER:
      if (wParam == kQuitTimer) {
        onQuitTimer();
        return 0;
      }
      break;
    case WM_CLOSE:
      if (options_.hideOnClose) {
        ShowWindow(window_, SW_HIDE);
        if (controller_) controller_->put_IsVisible(FALSE);
      } else {
        beginQuit();
      }
      return 0;
    case WM_SIZE:
      if (controller_) {
        RECT bounds{};
        GetClientRect(window_, &bounds);
        controller_->put_Bounds(bounds);
      }
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      info->ptMinTrackSize.x = scaled(options_.minWidth);
      info->ptMinTrackSize.y = scaled(options_.minHeight);
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(window_, message, wParam, lParam);
}

EmbeddedWindow::Impl::~Impl() {
  {
    std::lock_guard lock(mailbox_->mu);
    mailbox_->window = nullptr;
  }
  start_->abandoned = true;
  // Answers that never came: their requests end with the web view.
  for (auto& [id, entry] : pending_) entry.deferral->Complete();
  pending_.clear();
  webView_.reset();
  if (controller_) controller_->Close();
  controller_.reset();
  environment_.reset();
  start_->controller.reset();
  start_->environment.reset();
  if (window_ != nullptr) {
    HWND window = window_;
    window_ = nullptr;
    DestroyWindow(window);
  }
  // Messages still queued for the window (answers) are dropped with it.
  MSG message;
  while (PeekMessageW(&message, nullptr, kCompleteMessage, kCompleteMessage, PM_REMOVE)) {
    delete reinterpret_cast<Completion*>(message.lParam);
  }
  if (background_ != nullptr) DeleteObject(background_);
}

bool HasWebView2() {
  return true;
}

Result<std::unique_ptr<EmbeddedWindow>> EmbeddedWindow::Open(EmbeddedWindowOptions options) {
  const std::wstring loaderPath = Wide(options.loaderPath);
  // From its own folder (the bin folder), its own imports from the system's.
  HMODULE loader = LoadLibraryExW(loaderPath.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loader == nullptr) {
    return Fail("the WebView2 loader " + options.loaderPath + " could not be loaded (error " +
                std::to_string(GetLastError()) + ")");
  }
  // The loader stays loaded: the runtime's answers may still come to it.
  auto getVersion = reinterpret_cast<GetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  auto create = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (getVersion == nullptr || create == nullptr) {
    return Fail("the WebView2 loader " + options.loaderPath + " lacks its functions");
  }
  LPWSTR version = nullptr;
  const HRESULT found = getVersion(nullptr, &version);
  if (FAILED(found) || version == nullptr) {
    if (version != nullptr) CoTaskMemFree(version);
    return Fail("no WebView2 runtime is installed (" + hresultText(found) + ")");
  }
  log::Printf("window: WebView2 runtime {}", takeString(version));

  auto impl = std::make_unique<Impl>(std::move(options));
  if (Status made = impl->openWindow(); !made) return Fail(made.error());
  if (Status started = impl->startWebView(create); !started) return Fail(started.error());
  return std::unique_ptr<EmbeddedWindow>(new EmbeddedWindow(std::move(impl)));
}

}  // namespace velmora::app::win_shell

#else  // no WebView2 SDK in this build

namespace velmora::app::win_shell {

class EmbeddedWindow::Impl {};

bool HasWebView2() {
  return false;
}

Result<std::unique_ptr<EmbeddedWindow>> EmbeddedWindow::Open(EmbeddedWindowOptions) {
  return Fail("this build has no WebView2 window (built without the WebView2 SDK)");
}

}  // namespace velmora::app::win_shell

#endif

namespace velmora::app::win_shell {

EmbeddedWindow::EmbeddedWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EmbeddedWindow::~EmbeddedWindow() = default;

void EmbeddedWindow::Load(api::RequestHandler handler) {
#if defined(VELMORA_WEBVIEW2)
  {
    std::lock_guard lock(impl_->handlerMu_);
    impl_->handler_ = std::move(handler);
  }
  impl_->mailbox_->post(kLoadMessage);
#else
  (void)handler;
#endif
}

void EmbeddedWindow::Show() {
#if defined(VELMORA_WEBVIEW2)
  impl_->mailbox_->post(kShowMessage);
#endif
}

void EmbeddedWindow::Quit() {
#if defined(VELMORA_WEBVIEW2)
  impl_->mailbox_->post(kQuitMessage);
#endif
}

void* EmbeddedWindow::Handle() const {
#if defined(VELMORA_WEBVIEW2)
  std::lock_guard lock(impl_->mailbox_->mu);
  return impl_->mailbox_->window;
#else
  return nullptr;
#endif
}

void EmbeddedWindow::Run() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace velmora::app::win_shell

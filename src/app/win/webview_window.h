#pragma once

// The window of the Windows program: a top-level window of our own hosting a
// Microsoft Edge WebView2 controller. The page comes from the
// window's own origin, kPageOrigin, which no network serves: the web view
// hands every request for it to WebResourceRequested, and each one goes to the
// handler the window was loaded with (the request middleware: /api/ to the
// control API inside the process, the rest to the carried page files) on a
// task of its own, its answer completed through the request's deferral on the
// window's thread. No port is listened on and no token is needed: nothing
// outside the process can reach the handler.
//
// The loader (WebView2Loader.dll) is loaded at run time from the path it is
// given (the bin folder, where the program writes the copy it carries), so
// that Velmora.exe imports only system DLLs. A build without the WebView2 SDK
// has no embedded window: Open then always fails, and the shell falls back to
// the browser's window (page_window.h).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/handler.h"
#include "app/window.h"
#include "common/error.h"

namespace velmora::app::win_shell {

// The page's origin and the address the window opens. ".invalid" is a name no
// resolver answers (RFC 2606): a request the web view did not hand over goes
// nowhere.
inline constexpr std::string_view kPageOrigin = "https://velmora.invalid";
inline constexpr std::string_view kPageStart = "https://velmora.invalid/";
inline constexpr std::wstring_view kMainWindowClass = L"VelmoraWindow";
inline constexpr std::string_view kWebView2LoaderName = "WebView2Loader.dll";
// How long the web view's environment and controller may take to come.
inline constexpr std::chrono::seconds kWebViewStartLimit{20};

// Whether this build has the embedded window at all (built with the SDK).
bool HasWebView2();

struct EmbeddedWindowOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  bool hideOnClose = false;
  Rgba background;
  std::string loaderPath;      // the WebView2 loader DLL to load
  std::string userDataFolder;  // the web view's profile
  std::chrono::milliseconds startLimit = kWebViewStartLimit;
};

// Made and used on one thread, the window's, which must be in a
// single-threaded apartment and serve the window's messages (Run); Show, Quit,
// Load and Handle may be called from any thread.
class EmbeddedWindow {
 public:
  // Loads the loader, asks for the installed runtime, makes the window (shown
  // at once, in the background colour) and the web view's environment and
  // controller in it, serving the window's messages meanwhile. An error says
  // why there is no embedded window: the loader cannot be loaded, no runtime
  // is installed, the environment or the controller failed, or they did not
  // come within the start limit.
  static Result<std::unique_ptr<EmbeddedWindow>> Open(EmbeddedWindowOptions options);
  ~EmbeddedWindow();
  EmbeddedWindow(const EmbeddedWindow&) = delete;
  EmbeddedWindow& operator=(const EmbeddedWindow&) = delete;

  // The page's requests go to `handler`; then the start page is opened.
  void Load(api::RequestHandler handler);
  // Shows the window (also when hidden or minimised) and brings it forward.
  void Show();
  // Ends Run: first the open-file dialogs of the process are closed (waiting
  // up to a few seconds for them), so that none outlives the window.
  void Quit();
  // The window, which owns the dialogs shown over it.
  void* Handle() const;

  // Serves the window's messages until Quit.
  void Run();

  class Impl;

 private:
  explicit EmbeddedWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::app::win_shell

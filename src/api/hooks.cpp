#include "api/hooks.h"

#include <mutex>
#include <utility>

namespace velmora::api {

namespace {

// Guards the four slots below. A leaf lock: held only to copy a slot in or out,
// never while a hook runs.
std::mutex hooksMu;
std::shared_ptr<const AppContext> storedContext;
std::string storedVersion;
std::function<void()> storedCleanup;
std::function<void()> storedQuit;

}  // namespace

void SetAppContext(AppContext context) {
  auto stored = std::make_shared<const AppContext>(std::move(context));
  std::lock_guard lock(hooksMu);
  storedContext = std::move(stored);
}

void SetAppVersion(std::string version) {
  std::lock_guard lock(hooksMu);
  storedVersion = std::move(version);
}

void SetCleanupNetwork(std::function<void()> cleanup) {
  std::lock_guard lock(hooksMu);
  storedCleanup = std::move(cleanup);
}

void SetQuitApp(std::function<void()> quit) {
  std::lock_guard lock(hooksMu);
  storedQuit = std::move(quit);
}

std::shared_ptr<const AppContext> appContext() {
  std::lock_guard lock(hooksMu);
  return storedContext;
}

std::string appVersion() {
  std::lock_guard lock(hooksMu);
  return storedVersion.empty() ? std::string("0.0.0") : storedVersion;
}

std::function<void()> cleanupNetworkHook() {
  std::lock_guard lock(hooksMu);
  return storedCleanup;
}

std::function<void()> quitAppHook() {
  std::lock_guard lock(hooksMu);
  return storedQuit;
}

void quitWindow() {
  // Copied out first: the framework's quit may call back into the API.
  const auto context = appContext();
  if (context && context->quit) context->quit();
}

void ResetHooksForTest() {
  std::lock_guard lock(hooksMu);
  storedContext.reset();
  storedVersion.clear();
  storedCleanup = nullptr;
  storedQuit = nullptr;
}

}  // namespace velmora::api

#include "app/win/headless.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <utility>

#include "app/headless.h"
#include "app/win/console_quit.h"
#include "app/win/single_instance.h"
#include "platform/win/wide.h"

namespace velmora::app::win_shell {

Status RunHeadless(const WindowOptions& options) {
  HeadlessSystem system;
  system.watchQuitEvents = [](std::function<void()> onQuit) -> Held {
    return std::make_shared<ConsoleQuitWatcher>(std::move(onQuit));
  };
  system.acquireSingleInstance = AcquireHeld<SingleInstance>;
  return app::RunHeadless(options, system);
}

std::vector<std::string> ProcessArguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(platform::win::Narrow(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace velmora::app::win_shell

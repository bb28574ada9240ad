#pragma once

// The window framework as the shell sees it: a small interface of our own with
// one implementation per kind of window (the GTK window on Linux, the headless
// loopback server when no display can be opened).

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/handler.h"
#include "api/hooks.h"
#include "common/error.h"

namespace velmora::app {

// The tray facility of a framework. `run` shows the icon, calls `onReady` once
// it can take items, and returns only when `quit` is called; a click on an item
// calls the `onClick` given to `run` with that item's id.
struct TrayFacility {
  std::function<void(std::function<void()> onReady, std::function<void(int id)> onClick)> run;
  std::function<void(const std::string& tooltip)> setTooltip;
  std::function<void(std::string_view ico)> setIcon;
  std::function<void(int id, const std::string& title, const std::string& tooltip)> addItem;
  std::function<void()> addSeparator;
  std::function<void()> quit;
};

// The running window application, handed to the start-up callback. `done` is
// requested when the application ends; waits of the start-up end early then.
struct WindowContext {
  std::function<void()> show;        // un-minimise the window, then show it
  std::function<void()> quit;        // ask the framework to end the application
  std::function<Result<std::string>(const api::OpenFileDialog&)> openFile;  // may be empty
  std::stop_token done;
  std::shared_ptr<TrayFacility> tray;  // nullptr: no tray (it is a no-op)
};
using WindowContextPtr = std::shared_ptr<const WindowContext>;

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Everything a framework needs to run the application.
struct WindowOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  bool hideOnClose = false;  // the close button only hides the window
  Rgba background;
  // One instance per user: a second start hands over to the first and ends.
  std::string singleInstanceId;
  std::function<void()> onSecondLaunch;
  // Called once with the framework's handler of page files; answers the
  // handler of every request of the page.
  std::function<api::RequestHandler(api::RequestHandler assets)> middleware;
  // Called once when the application starts; the page is loaded only after it
  // has returned. Then the framework runs until it is asked to quit, and calls
  // `shutdown` as the application ends, for whatever reason.
  std::function<void(WindowContextPtr)> startup;
  std::function<void(WindowContextPtr)> shutdown;
  // The process was asked to end (SIGINT, SIGTERM, SIGHUP): quit as the tray's exit does.
  std::function<void()> onQuitSignal;
};

// Runs the application to its end. An error when the framework could not start
// or ended with one.
using WindowFramework = std::function<Status(const WindowOptions&)>;

}  // namespace velmora::app

#include "common/log.h"

#include <fmt/chrono.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "common/clock.h"

namespace velmora::log {
namespace {

// Guards gSink and serialises every write, so whole lines go out one at a time.
std::mutex gMu;
std::function<void(std::string_view)> gSink;  // guarded by gMu

// "2006/01/02 15:04:05 " in local time.
std::string prefix() {
  const auto now = static_cast<std::time_t>(clock::UnixNow());
  try {
    return fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::localtime(now));
  } catch (...) {
    // A time the C library cannot convert; the line itself still matters more.
    return "0000/00/00 00:00:00 ";
  }
}

}  // namespace

void Line(std::string_view text) {
  std::string line = prefix();
  line.append(text);
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(gMu);
  if (gSink) {
    gSink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(gMu);
  gSink = std::move(sink);
}

}  // namespace velmora::log

#include "xray/core_run.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "config/store.h"
#include "platform/tcp.h"

namespace velmora::xray {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 150ms;
constexpr auto kReleasePollInterval = 75ms;
constexpr auto kReadyPollInterval = 100ms;

}  // namespace

bool ExitSignal::WaitFor(clock::Duration limit) const {
  if (Fired()) return true;
  clock::SleepFor(limit, source_.get_token());
  return Fired();
}

winutil::Cmd coreCommand(const std::string& documentPath) {
  const std::string binDir = config::BinDir();
  winutil::Cmd cmd = winutil::Command(config::BinPath("xray.exe"), {"run", "-c", documentPath});
  cmd.spec.workingFolder = binDir;
  cmd.spec.environment = {"XRAY_LOCATION_ASSET=" + binDir};
  cmd.spec.stdinMode = platform::StreamMode::Null;
  cmd.spec.stdoutMode = platform::StreamMode::Null;
  cmd.spec.stderrMode = platform::StreamMode::Null;
  return cmd;
}

Result<platform::Process> startProcess(const std::string& documentPath) {
  winutil::Cmd cmd = coreCommand(documentPath);
  if (auto started = cmd.Start(); !started) return Fail(started.error());
  if (auto joined = winutil::AddProcessToJob(cmd.Pid()); !joined) {
    log::Printf("xray Job Object assignment (pid {}): {}", cmd.Pid(), joined.error().message());
  }
  return cmd.process();
}

void watchProcess(platform::Process process, std::shared_ptr<ExitSignal> exited,
                  std::function<void()> onExit) {
  // The watcher lives exactly as long as its process; it holds no lock while it
  // waits.
  std::thread([process, exited = std::move(exited), onExit = std::move(onExit)]() mutable {
    try {
      for (;;) {
        auto ended = process.Wait();
        if (!ended) {
          log::Printf("xray process watcher (pid {}): {}", process.Pid(), ended.error().message());
          break;
        }
        if (*ended) break;
      }
    } catch (const std::exception& e) {
      log::Printf("xray process watcher (pid {}): {}", process.Pid(), e.what());
    } catch (...) {
      log::Printf("xray process watcher (pid {}): unknown failure", process.Pid());
    }
    // The end is signalled before the slot is touched: a start that holds the
    // slot mutex may be waiting for exactly this signal.
    exited->Fire();
    try {
      if (onExit) onExit();
    } catch (const std::exception& e) {
      log::Printf("xray process watcher (pid {}): {}", process.Pid(), e.what());
    } catch (...) {
      log::Printf("xray process watcher (pid {}): unknown failure", process.Pid());
    }
  }).detach();
}

bool localPortListening(int port) {
  return platform::LoopbackPortAccepts(port, kConnectLimit);
}

bool waitForLocalPortRelease(int port, clock::Duration limit) {
  const auto deadline = clock::Now() + limit;
  for (;;) {
    if (!localPortListening(port)) return true;
    if (clock::Now() >= deadline) return false;
    clock::SleepFor(kReleasePollInterval);
  }
}

Status waitForLocalPortOrExit(int port, const ExitSignal& exited, clock::Duration limit) {
  const auto deadline = clock::Now() + limit;
  while (clock::Now() < deadline) {
    if (localPortListening(port)) return Ok();
    if (exited.Fired()) return Fail(fmt::format("процесс завершился до открытия порта {}", port));
    clock::SleepFor(kReadyPollInterval);
  }
  return Fail(fmt::format("порт {} не открылся", port));
}

void waitForProcessExit(const std::shared_ptr<ExitSignal>& exited, clock::Duration limit) {
  if (exited) exited->WaitFor(limit);
}

}  // namespace velmora::xray

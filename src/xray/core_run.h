#pragma once

// The core as the system runs it: one child process of the bin folder's
// xray.exe per core instance (primary, gateway, corporate bridge, probe), each
// from its own JSON document, and the loopback port tests that tell when an
// instance is ready or its port is free again.
//
// A core process is started hidden, with "run", "-c" and the document's full
// path, in the bin folder, with XRAY_LOCATION_ASSET naming the bin folder (where
// its data files lie), and with its output discarded; it is added to the
// process-wide job so that it ends with the system. It is stopped by killing it.
// An instance is ready once its SOCKS inbound accepts a TCP connection on
// 127.0.0.1.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "platform/process.h"
#include "winutil/process.h"

namespace velmora::xray {

// A one-shot notification that one started process has ended. Fired by that
// process's watcher; may be waited for with a limit or tested without waiting.
class ExitSignal {
 public:
  void Fire() { source_.request_stop(); }
  bool Fired() const { return source_.stop_requested(); }
  // True when the signal has fired, at the latest when `limit` passes.
  bool WaitFor(clock::Duration limit) const;

 private:
  std::stop_source source_;
};

// The description of the core process for the document at `documentPath`.
winutil::Cmd coreCommand(const std::string& documentPath);

// Starts a core process from the document; a start failure is returned
// unchanged. A failure to add it to the job is only logged.
Result<platform::Process> startProcess(const std::string& documentPath);

// Starts the watcher of a started process: a task that waits for the process to
// end, fires `exited`, and only then calls `onExit`, which may take a slot
// mutex (a start can wait for the signal while holding that mutex).
void watchProcess(platform::Process process, std::shared_ptr<ExitSignal> exited,
                  std::function<void()> onExit);

// True when 127.0.0.1 accepts a TCP connection at `port` within 150 ms.
bool localPortListening(int port);

// Tests the port every 75 ms until it no longer answers (true) or `limit` has
// passed with the port still answering (false).
bool waitForLocalPortRelease(int port, clock::Duration limit);

// Waits until the port answers (success), the process has ended ("процесс
// завершился до открытия порта %d") or `limit` has passed ("порт %d не
// открылся"), testing every 100 ms.
Status waitForLocalPortOrExit(int port, const ExitSignal& exited, clock::Duration limit);

// Returns when the signal has fired or `limit` has passed; at once without a
// signal.
void waitForProcessExit(const std::shared_ptr<ExitSignal>& exited, clock::Duration limit);

}  // namespace velmora::xray

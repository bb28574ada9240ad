#pragma once

// The core as the system runs it: one child process of the bin folder's
// xray.exe per core instance (primary, gateway, corporate bridge, probe), each
// from its own JSON document. The exit watcher, the slots and the loopback port
// tests that tell when an instance is ready or its port is free again are
// winutil's (winutil/exit_watcher.h, winutil/port_wait.h).
//
// A core process is started hidden, with "run", "-c" and the document's full
// path, in the bin folder, with XRAY_LOCATION_ASSET naming the bin folder (where
// its data files lie), and with its output discarded; it is added to the
// process-wide job so that it ends with the system. It is stopped by killing it.
// An instance is ready once its SOCKS inbound accepts a TCP connection on
// 127.0.0.1.

#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/process.h"
#include "winutil/process.h"

namespace velmora::xray {

// The name of the core's children in the process helpers' log lines.
inline constexpr std::string_view kCoreOwner = "xray";

// Starts a core process from the document; a start failure is returned
// unchanged. A failure to add it to the job is only logged.
Result<platform::Process> startProcess(const std::string& documentPath);

}  // namespace velmora::xray

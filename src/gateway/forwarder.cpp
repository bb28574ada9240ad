/*
 * Runs one external capture process at a time and answers for it from the process slot, the last
 * error text and the log file. Enable checks its preconditions, saves the configuration, ends
 * leftover copies, recreates the log and then starts the process with its output sent there. When
 * the process exits by itself, a callback turns the end of that log into lastError, which Status
 * reports until a successful start or Disable clears it. GetDiagnostics parses the same log under
 * a mutex of its own. Disable empties the slot first and waits for the process afterwards, with
 * stateMu released.
 */
#include "gateway/forwarder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/ip.h"
#include "common/log.h"
#include "common/text.h"
#include "config/store.h"
#include "gateway/lan.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/services.h"
#include "winutil/exit_watcher.h"
#include "winutil/process.h"

namespace velmora::gateway {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProgram = "go-pcap2socks.exe";
constexpr std::string_view kInstaller = "npcap-installer.exe";
constexpr std::string_view kConfigName = "pcap2socks-config.json";
constexpr std::string_view kLogName = "pcap2socks.log";
constexpr int kMtu = 1486;
constexpr size_t kErrorTailBytes = 1200;
constexpr uint64_t kDiagnosticsTailBytes = 65536;
constexpr auto kStopWait = 2s;

// The name of the forwarder in the process helpers' log lines.
constexpr std::string_view kOwner = "gateway";

// Serialises Enable and Disable. Taken before stateMu, never after it.
std::mutex operationMu;

std::mutex stateMu;
// Guarded by stateMu: the current forwarder (empty when none) with its exit
// signal, and the last error text (empty when none).
winutil::ProcessSlot<> forwarderSlot(stateMu, std::string(kOwner));
std::string lastError;

struct DiagnosticsCache {
  bool valid = false;
  std::string path;
  uint64_t size = 0;
  std::filesystem::file_time_type modified{};
  Diagnostics result;
};

std::mutex diagnosticsMu;
// Guarded by diagnosticsMu: the last parse of the log and what it was keyed on.
DiagnosticsCache diagnosticsCache;

Outcome failure(std::string message) {
  return {false, std::move(message)};
}

// A present file with a size above 0.
bool nonEmptyFile(const std::string& path) {
  auto info = platform::StatPath(path);
  return info && info->regular && info->size > 0;
}

// Either trace is enough, the folder or a service named npcap. A query that fails counts as
// finding nothing on that side.
bool npcapInstalled() {
  if (auto system32 = platform::System32Directory(); system32) {
    auto folder = platform::StatPath(platform::JoinPath({*system32, "Npcap"}));
    if (folder && folder->directory) return true;
  }
  auto service = platform::ServiceInstalled("npcap");
  return service && *service;
}

json::Value forwarderConfig(std::string_view socksPort, const LanInfo& lan) {
  json::Value socks = json::Value::object();
  socks["address"] = "127.0.0.1:" + std::string(socksPort);
  json::Value outbounds = json::Value::array();
  outbounds.push_back({{"socks", socks}, {"tag", ""}});
  outbounds.push_back({{"direct", json::Value::object()}, {"tag", "direct"}});
  outbounds.push_back({{"reject", json::Value::object()}, {"tag", "block"}});
  json::Value pcap = json::Value::object();
  pcap["interfaceGateway"] = lan.ip;
  pcap["localIP"] = lan.ip;
  pcap["mtu"] = kMtu;
  pcap["network"] = lan.network;
  json::Value doc = json::Value::object();
  doc["outbounds"] = std::move(outbounds);
  doc["pcap"] = std::move(pcap);
  return doc;
}

// Creates the log empty, owner-only; the forwarder's output is then sent to it.
velmora::Status createLog(const std::string& path) {
  // A log that does not exist is no error for remove, so the first start passes. Removing an old
  // one frees the name for the exclusive creation below.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return Fail(Error("remove " + path + ": " + ec.message(), ec));
  auto file = platform::WritableFile::CreateExclusive(path);
  if (!file) return Fail(file.error());
  return file->Close();
}

// The last `maxBytes` of the file (all of it when shorter); `start` is where
// the read began.
Result<std::string> readTail(const std::string& path, uint64_t maxBytes, uint64_t& start) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": cannot read the file");
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return Fail("seek " + path + ": cannot query the size");
  // 5000 bytes with a limit of 1200 start at 3800; 800 bytes start at 0 and are read whole.
  start = static_cast<uint64_t>(size) > maxBytes ? static_cast<uint64_t>(size) - maxBytes : 0;
  in.seekg(static_cast<std::streamoff>(start), std::ios::beg);
  std::string out(static_cast<size_t>(std::min<uint64_t>(maxBytes, static_cast<uint64_t>(size))),
                  '\0');
  // The file can have become shorter since its size was taken. Such a read does not set bad, so
  // the bytes that arrived are kept and the string is cut to their count.
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad()) return Fail("read " + path + ": read failed");
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// The text that a forwarder ending with a failure leaves as the last error.
std::string failureText(const platform::ExitStatus& status) {
  // An unreadable log, or one whose tail is blank, falls back to the text of the exit status.
  uint64_t start = 0;
  auto tail = readTail(config::Path(kLogName), kErrorTailBytes, start);
  if (tail) {
    std::string trimmed = text::TrimSpace(*tail);
    if (!trimmed.empty()) return trimmed;
  }
  return status.text;
}

// What a forwarder that ended by itself leaves behind; runs under stateMu.
void endedByItselfLocked(platform::ProcessId pid,
                         const std::optional<platform::ExitStatus>& status) {
  // Exit code 0 gets a fixed text without a look at the log. A missing status is treated as a
  // failure with code -1, whose text serves when the log has nothing to say.
  lastError = status && status->Success()
                  ? std::string("раздача остановлена неожиданно")
                  : failureText(status.value_or(platform::ExitStatus{-1, "process wait failed"}));
  log::Printf("gateway forwarder (pid {}) ended by itself: {}", pid,
              status ? status->text : std::string("unknown status"));
}

void killStrays(const std::string& program) {
  (void)winutil::KillProcessesByExactImagePath(program);
}

bool isIP(std::string_view s) {
  return ip::ParseAddress(s).has_value();
}

// The host of "host:port" or "[host]:port"; nullopt when it is neither.
std::optional<std::string_view> hostOf(std::string_view hostPort) {
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hostPort.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // too many colons
  }
  const std::string_view port = hostPort.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The first white-space-separated field of `s` (empty when there is none).
std::string_view firstField(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size() && isSpace(s[begin])) ++begin;
  size_t end = begin;
  while (end < s.size() && !isSpace(s[end])) ++end;
  return s.substr(begin, end - begin);
}

void addOnce(std::vector<std::string>& list, std::string_view value) {
  for (const auto& v : list) {
    if (v == value) return;
  }
  list.emplace_back(value);
}

}  // namespace

Diagnostics detail::parseDiagnostics(std::string_view log) {
  Diagnostics out;
  size_t pos = 0;
  // The bound includes the size: text without a final line feed ends at log.size(), which sets pos
  // one past it and stops the loop.
  while (pos <= log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string_view::npos) end = log.size();
    const std::string_view line = log.substr(pos, end - pos);
    pos = end + 1;

    constexpr std::string_view kInterface = "interface=";
    constexpr std::string_view kDevice = "Device ";
    constexpr std::string_view kSource = "source=";
    if (line.find("Using ethernet interface") != std::string_view::npos) {
      if (size_t at = line.find(kInterface); at != std::string_view::npos) {
        const std::string rest = text::TrimSpace(line.substr(at + kInterface.size()));
        // field points into rest, so it is copied into the result before rest goes out of scope.
        std::string_view field = firstField(rest);
        while (field.starts_with('"')) field.remove_prefix(1);
        while (field.ends_with('"')) field.remove_suffix(1);
        out.adapter = std::string(field);
        continue;
      }
    }
    if (size_t at = line.find(kDevice); at != std::string_view::npos) {
      const std::string_view rest = line.substr(at + kDevice.size());
      if (size_t space = rest.find(' '); space != std::string_view::npos) {
        const std::string address = text::TrimSpace(rest.substr(0, space));
        if (isIP(address)) addOnce(out.devices, address);
      }
      continue;
    }
    if (size_t at = line.find(kSource); at != std::string_view::npos) {
      if (auto host = hostOf(firstField(line.substr(at + kSource.size()))); host && isIP(*host)) {
        addOnce(out.forwarded, *host);
      }
    }
  }
  return out;
}

Outcome Enable(std::string_view socksPort) {
  std::lock_guard operation(operationMu);
  std::lock_guard state(stateMu);
  // A running forwarder keeps its port: Enable("22099") after Enable("22083") succeeds, but
  // configuration and process stay with 22083.
  if (forwarderSlot.FilledLocked()) return {true, ""};

  const std::string program = config::BinPath(kProgram);
  if (!nonEmptyFile(program))
    return failure("go-pcap2socks.exe не найден (переустановите Velmora)");
  if (!npcapInstalled()) return failure("npcap_required");
  // Lists the adapters afresh, where LocalNetworkInfo could answer with a LAN found up to 10
  // seconds ago.
  const LanInfo lan = ReadyLocalNetworkInfo();
  if (lan.empty()) return failure("не удалось определить локальную сеть");
  if (auto saved = config::SaveJSON(kConfigName, forwarderConfig(socksPort, lan)); !saved) {
    return failure("не удалось создать конфиг: " + saved.error().message());
  }
  const std::string configPath = config::Path(kConfigName);
  // Comes before the log is recreated: on Windows a leftover copy that still has the file open can
  // keep it from being removed.
  killStrays(program);

  const std::string logPath = config::Path(kLogName);
  if (auto created = createLog(logPath); !created) {
    return failure("не удалось открыть журнал раздачи: " + created.error().message());
  }
  winutil::Cmd cmd = winutil::Command(program, {configPath});
  cmd.spec.workingFolder = config::BinDir();
  cmd.spec.stdinMode = platform::StreamMode::Null;
  cmd.spec.stdoutMode = platform::StreamMode::File;
  cmd.spec.stdoutPath = logPath;
  cmd.spec.stderrMode = platform::StreamMode::Stdout;
  if (auto started = winutil::StartInJob(cmd, kOwner); !started) {
    return failure("не удалось запустить раздачу: " + started.error().message());
  }
  const platform::ProcessId pid = cmd.Pid();
  // The exit callback needs stateMu, held here until the return, so even a process that exits at
  // once sets lastError after this line and not before it.
  lastError.clear();
  forwarderSlot.Watch(forwarderSlot.FillLocked(cmd.process()),
                      [pid](const std::optional<platform::ExitStatus>& status) {
                        endedByItselfLocked(pid, status);
                      });
  return {true, ""};
}

void Disable() {
  std::lock_guard operation(operationMu);
  std::optional<winutil::ProcessSlot<>::Entry> taken;
  {
    std::lock_guard state(stateMu);
    // Emptying the slot first makes IsRunning false at once and keeps the exit caused by the Kill
    // below from being recorded as an unexpected one.
    taken = forwarderSlot.TakeLocked();
    lastError.clear();
  }
  if (taken) {
    // A failed Kill is logged and the wait still runs. stateMu is free by now, so Status and
    // IsRunning can answer meanwhile.
    if (auto killed = taken->process.Kill(); !killed) {
      log::Printf("gateway forwarder stop (pid {}): {}", taken->process.Pid(),
                  killed.error().message());
    }
    winutil::waitForProcessExit(taken->exited, kStopWait);
  }
  // Runs even when the slot was empty, so copies left from elsewhere are ended too, and one that
  // survived Kill gets a second attempt.
  killStrays(config::BinPath(kProgram));
}

bool IsRunning() {
  return forwarderSlot.Filled();
}

ForwarderStatus Status() {
  std::lock_guard state(stateMu);
  if (forwarderSlot.FilledLocked()) return {"active", ""};
  // Set by a forwarder that ended by itself; a failed Enable reports through its Outcome alone and
  // leaves this text as it was.
  if (!lastError.empty()) return {"error", lastError};
  return {"inactive", ""};
}

Diagnostics GetDiagnostics() {
  std::lock_guard lock(diagnosticsMu);
  const std::string path = config::Path(kLogName);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The time is queried only after the size was read, so a second call cannot reset ec and hide
  // the first failure.
  const auto modified =
      ec ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(path, ec);
  if (ec) {
    diagnosticsCache.valid = false;
    return {};
  }
  if (diagnosticsCache.valid && diagnosticsCache.path == path && diagnosticsCache.size == size &&
      diagnosticsCache.modified == modified) {
    return diagnosticsCache.result;
  }
  // Size and time were taken before this read. If the log grows in between, the result is stored
  // under the old size, and the next call sees a difference and reads again.
  uint64_t start = 0;
  auto tail = readTail(path, kDiagnosticsTailBytes, start);
  if (!tail) return {};
  std::string_view body = *tail;
  if (start > 0) {
    // The first line may be cut: only whole lines count.
    const size_t feed = body.find('\n');
    // A tail without a line feed is one long cut line and yields nothing.
    body = feed == std::string_view::npos ? std::string_view{} : body.substr(feed + 1);
  }
  diagnosticsCache = {true, path, size, modified, detail::parseDiagnostics(body)};
  return diagnosticsCache.result;
}

// Takes no lock, so the other calls go on while the user answers the installer. Success means that
// Run reported no error; whether Npcap is then present is tested by the next Enable.
Outcome InstallNpcap() {
  const std::string installer = config::BinPath(kInstaller);
  if (!nonEmptyFile(installer)) return failure("установщик Npcap не найден");
  winutil::Cmd cmd = winutil::Command(installer, {"/winpcap_mode=yes"});
  // An interactive installer: its window must reach the user, or the wait
  // below would never end.
  cmd.spec.hideWindow = false;
  cmd.spec.noConsoleWindow = false;
  cmd.spec.workingFolder = config::BinDir();
  if (auto ran = cmd.Run(); !ran) {
    return failure("ошибка установки Npcap: " + ran.error().message());
  }
  return {true, ""};
}

}  // namespace velmora::gateway

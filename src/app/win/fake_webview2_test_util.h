#pragma once

// The fake WebView2 runtime of the tests (src/app/win/fake_webview2/main.cpp
// says what it does and records) as a test sets it up: its mode and request
// lists in the process's environment (which a Velmora.exe the test starts
// inherits), its record in a file of the test's own, read back as JSON
// objects; and the TCP ports listened on.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/win/temp_folder_test_util.h"
#include "platform/win/wide.h"

// The build names the fake and the SDK's own loader where it has the SDK.
#ifndef VELMORA_WIN_FAKE_WEBVIEW2
#define VELMORA_WIN_FAKE_WEBVIEW2 "programs/fake-webview2/WebView2Loader.dll"
#endif
#ifndef VELMORA_WIN_SDK_WEBVIEW2
#define VELMORA_WIN_SDK_WEBVIEW2 "programs/sdk-webview2/WebView2Loader.dll"
#endif

namespace velmora::app::win_shell {

// Where the build put a test program beside the test binary.
inline std::string BesideTests(std::string_view relative) {
  const std::string self = platform::ExecutablePath().value_or("");
  std::string path = platform::JoinPath({platform::DirName(self), relative});
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// An environment variable of this process, set while this lives.
class ScopedEnv {
 public:
  ScopedEnv(const std::wstring& name, const std::string& value) : name_(name) {
    wchar_t old[32768];
    const DWORD length = GetEnvironmentVariableW(name.c_str(), old, 32768);
    if (length > 0 && length < 32768) old_ = std::wstring(old, length);
    SetEnvironmentVariableW(name.c_str(), platform::win::Wide(value).c_str());
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

inline std::string Unhex(std::string_view text) {
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(value(text[i]) << 4 | value(text[i + 1]));
  }
  return out;
}

class FakeWebView2 {
 public:
  // `mode` as VELMORA_FAKE_WEBVIEW2 takes it; `requests` and `onAsk` as
  // VELMORA_FAKE_WEBVIEW2_REQUESTS and _ON_ASK take them.
  explicit FakeWebView2(const std::string& mode = "", const std::string& requests = "",
                        const std::string& onAsk = "")
      : mode_(L"VELMORA_FAKE_WEBVIEW2", mode),
        log_(L"VELMORA_FAKE_WEBVIEW2_LOG", folder_.At("fake-webview2.log")),
        requests_(L"VELMORA_FAKE_WEBVIEW2_REQUESTS", requests),
        onAsk_(L"VELMORA_FAKE_WEBVIEW2_ON_ASK", onAsk) {}

  // The fake, built under the loader's name.
  static std::string Loader() { return BesideTests(VELMORA_WIN_FAKE_WEBVIEW2); }

  // Every record so far, in order.
  std::vector<json::Value> Records() const {
    std::vector<json::Value> records;
    std::ifstream in(platform::win::FsPath(folder_.At("fake-webview2.log")), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      json::Value record = json::Value::parse(line, nullptr, false);
      if (!record.is_discarded()) records.push_back(std::move(record));
    }
    return records;
  }
  // The calls named `call`.
  std::vector<json::Value> Calls(std::string_view call) const {
    std::vector<json::Value> found;
    for (json::Value& record : Records()) {
      if (record.value("call", "") == call) found.push_back(std::move(record));
    }
    return found;
  }
  // The events named `event` (of request `tag`, when given).
  std::vector<json::Value> Events(std::string_view event, std::string_view tag = "") const {
    std::vector<json::Value> found;
    for (json::Value& record : Records()) {
      if (record.value("event", "") == event && (tag.empty() || record.value("tag", "") == tag)) {
        found.push_back(std::move(record));
      }
    }
    return found;
  }
  // The response to request `tag`, once there is one.
  std::optional<json::Value> Response(std::string_view tag) const {
    std::vector<json::Value> found = Events("response", tag);
    if (found.empty()) return std::nullopt;
    return found.front();
  }

 private:
  platform::win::TempFolder folder_;
  ScopedEnv mode_, log_, requests_, onAsk_;
};

// The TCP ports listened on (IPv4 and IPv6), by any process: wine gives no
// port an owning process.
inline std::set<int> ListeningTcpPorts() {
  std::set<int> ports;
  for (const ULONG family : {AF_INET, AF_INET6}) {
    DWORD size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<char> buffer(size + 4096);
    size = static_cast<DWORD>(buffer.size());
    if (GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0) !=
        NO_ERROR) {
      continue;
    }
    if (family == AF_INET) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        ports.insert(ntohs(static_cast<u_short>(table->table[i].dwLocalPort)));
      }
    } else {
      const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        ports.insert(ntohs(static_cast<u_short>(table->table[i].dwLocalPort)));
      }
    }
  }
  return ports;
}

}  // namespace velmora::app::win_shell

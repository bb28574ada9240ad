#include "platform/ras.h"

#include "platform/win/ras.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <ras.h>
#include <raserror.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/win/wide.h"
#include "platform/win/win_error.h"

// ras.h names the A/W pair of these by macros, which would rename ours.
#undef RasEnumEntries
#undef RasEnumConnections

namespace velmora::platform {
namespace {

// RASCONNW as 64-bit Windows lays it out (mingw-w64's declaration differs):
// Windows 7 and later take the record with the correlation id (1392 bytes),
// older systems only the one without it (1376 bytes).
struct RasConnRecord {
  DWORD dwSize;
  HRASCONN hrasconn;
  WCHAR szEntryName[257];
  WCHAR szDeviceType[17];
  WCHAR szDeviceName[129];
  WCHAR szPhonebook[MAX_PATH];
  DWORD dwSubEntry;
  GUID guidEntry;
  DWORD dwFlags;
  LUID luid;
  GUID guidCorrelationId;
};
static_assert(sizeof(RasConnRecord) == 1392 && offsetof(RasConnRecord, luid) == 1368);
constexpr DWORD kRasConnSizes[] = {sizeof(RasConnRecord), offsetof(RasConnRecord, guidCorrelationId)};
static_assert(sizeof(RASENTRYNAMEW) == 1048 && sizeof(RAS_STATS) == 60);

// rasapi32.dll is not there on a Windows without Remote Access: it is loaded by
// name on first use, from System32 only, so that the program starts all the
// same and only these calls fail.
struct RasProcs {
  decltype(&::RasEnumEntriesW) enumEntries = nullptr;
  decltype(&::RasEnumConnectionsW) enumConnections = nullptr;
  decltype(&::RasGetConnectionStatistics) connectionStatistics = nullptr;
  decltype(&::RasGetErrorStringW) errorString = nullptr;
};

std::mutex rasLibraryMu;
// Guarded by rasLibraryMu: the library the tests put in rasapi32's place (empty:
// rasapi32.dll itself), and once it is loaded its module and procedures.
std::wstring rasLibraryPath;
HMODULE rasModule = nullptr;
RasProcs rasProcs;

// The procedure `name` of `module` into `out`; its name when it is missing.
template <typename Proc>
const char* bindProc(HMODULE module, const char* name, Proc& out) {
  out = reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return out == nullptr ? name : nullptr;
}

// The procedures, loading the library on the first call. A load that fails is
// tried again at the next call (Remote Access may be installed meanwhile).
Result<RasProcs> ras() {
  std::lock_guard lock(rasLibraryMu);
  if (rasModule != nullptr) return rasProcs;
  HMODULE module = rasLibraryPath.empty()
                       ? LoadLibraryExW(L"rasapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)
                       : LoadLibraryExW(rasLibraryPath.c_str(), nullptr, 0);
  if (module == nullptr) return Fail(win::LastError("LoadLibraryExW rasapi32.dll"));
  RasProcs procs;
  const char* missing = bindProc(module, "RasEnumEntriesW", procs.enumEntries);
  if (!missing) missing = bindProc(module, "RasEnumConnectionsW", procs.enumConnections);
  if (!missing) {
    missing = bindProc(module, "RasGetConnectionStatistics", procs.connectionStatistics);
  }
  if (!missing) missing = bindProc(module, "RasGetErrorStringW", procs.errorString);
  if (missing) {
    Error failure = win::LastError(std::string("GetProcAddress ") + missing);
    FreeLibrary(module);
    return Fail(failure);
  }
  rasModule = module;
  rasProcs = procs;
  return rasProcs;
}

// "Call: <the system's text> (code)", the code kept as it is: RAS codes have
// no portable meaning. Their texts come from the RAS library (`procs`, absent
// for the interface calls), the others from the system.
Error rasError(const RasProcs* procs, std::string_view call, DWORD code) {
  wchar_t text[512] = {};
  std::string reason;
  if (procs != nullptr && code >= RASBASE && code <= RASBASEEND &&
      procs->errorString(code, text, 512) == 0) {
    reason = win::Narrow(text);
  } else if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            code, 0, text, 512, nullptr) > 0) {
    reason = win::Narrow(text);
  }
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = "system error";
  return Error(fmt::format("{}: {} ({})", call, reason, code),
               std::error_code(static_cast<int>(code), std::system_category()));
}

std::string nameOf(const wchar_t* text, size_t room) {
  return win::Narrow(std::wstring_view(text, wcsnlen(text, room)));
}

NET_LUID netLuid(uint64_t luid) {
  NET_LUID out;
  out.Value = luid;
  return out;
}

uint64_t luidValue(const LUID& luid) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
}

}  // namespace

Result<std::vector<std::string>> RasEnumEntries(const std::optional<std::string>& phonebook) {
  auto procs = ras();
  if (!procs) return Fail(procs.error());
  const std::wstring path = phonebook ? win::Wide(*phonebook) : std::wstring();
  std::vector<RASENTRYNAMEW> entries(1);
  for (int attempt = 0; attempt < 4; ++attempt) {
    for (RASENTRYNAMEW& e : entries) e.dwSize = sizeof(RASENTRYNAMEW);
    DWORD bytes = static_cast<DWORD>(entries.size() * sizeof(RASENTRYNAMEW));
    DWORD count = 0;
    const DWORD rc = procs->enumEntries(nullptr, phonebook ? path.c_str() : nullptr, entries.data(),
                                        &bytes, &count);
    if (rc == ERROR_BUFFER_TOO_SMALL && bytes > entries.size() * sizeof(RASENTRYNAMEW)) {
      entries.resize((bytes + sizeof(RASENTRYNAMEW) - 1) / sizeof(RASENTRYNAMEW));
      continue;
    }
    if (rc != 0) return Fail(rasError(&*procs, "RasEnumEntriesW", rc));
    std::vector<std::string> names;
    for (DWORD i = 0; i < count && i < entries.size(); ++i) {
      names.push_back(nameOf(entries[i].szEntryName, RAS_MaxEntryName + 1));
    }
    return names;
  }
  return Fail("RasEnumEntriesW: the phone book keeps growing");
}

Result<std::vector<RasConnection>> RasEnumConnections(size_t capacity) {
  auto procs = ras();
  if (!procs) return Fail(procs.error());
  const size_t records = capacity > 0 ? capacity : 1;
  // The larger layout first; the older one whenever that fails or finds no
  // connection (a system that takes only the older one may do either).
  bool answered = false;
  DWORD rc = 0;
  for (const DWORD size : kRasConnSizes) {
    std::vector<unsigned char> buffer(records * size);
    // Only the first record's size is set: it tells Windows the layout.
    reinterpret_cast<RasConnRecord*>(buffer.data())->dwSize = size;
    DWORD bytes = static_cast<DWORD>(buffer.size());
    DWORD count = 0;
    rc = procs->enumConnections(reinterpret_cast<RASCONNW*>(buffer.data()), &bytes, &count);
    if (rc == 0 && count > capacity) rc = kRasErrorBufferTooSmall;
    if (rc != 0 || count == 0) {
      answered |= rc == 0;
      continue;
    }
    std::vector<RasConnection> out;
    for (DWORD i = 0; i < count; ++i) {
      const auto* record = reinterpret_cast<const RasConnRecord*>(buffer.data() + i * size);
      RasConnection c;
      c.handle = reinterpret_cast<uintptr_t>(record->hrasconn);
      c.entryName = nameOf(record->szEntryName, RAS_MaxEntryName + 1);
      c.interfaceLuid = luidValue(record->luid);
      out.push_back(std::move(c));
    }
    return out;
  }
  if (answered) return std::vector<RasConnection>{};
  return Fail(rasError(&*procs, "RasEnumConnectionsW", rc));
}

Result<RasStatistics> RasGetConnectionStatistics(uint64_t handle) {
  auto procs = ras();
  if (!procs) return Fail(procs.error());
  RAS_STATS stats{};
  stats.dwSize = sizeof stats;
  const DWORD rc = procs->connectionStatistics(
      reinterpret_cast<HRASCONN>(static_cast<uintptr_t>(handle)), &stats);
  if (rc != 0) return Fail(rasError(&*procs, "RasGetConnectionStatistics", rc));
  return RasStatistics{stats.dwBytesXmited, stats.dwBytesRcved};
}

Result<uint32_t> ConvertInterfaceLuidToIndex(uint64_t luid) {
  const NET_LUID l = netLuid(luid);
  NET_IFINDEX index = 0;
  if (const DWORD rc = ::ConvertInterfaceLuidToIndex(&l, &index); rc != NO_ERROR) {
    return Fail(rasError(nullptr, "ConvertInterfaceLuidToIndex", rc));
  }
  return index;
}

Result<std::string> ConvertInterfaceLuidToAlias(uint64_t luid) {
  const NET_LUID l = netLuid(luid);
  wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
  if (const DWORD rc = ::ConvertInterfaceLuidToAlias(&l, alias, IF_MAX_STRING_SIZE + 1);
      rc != NO_ERROR) {
    return Fail(rasError(nullptr, "ConvertInterfaceLuidToAlias", rc));
  }
  return nameOf(alias, IF_MAX_STRING_SIZE + 1);
}

namespace detail {

void UseRasLibraryForTest(const std::string& path) {
  std::lock_guard lock(rasLibraryMu);
  if (rasModule != nullptr) FreeLibrary(rasModule);
  rasModule = nullptr;
  rasProcs = {};
  rasLibraryPath = win::Wide(path);
}

}  // namespace detail

}  // namespace velmora::platform

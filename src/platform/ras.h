#pragma once

// The Remote Access Service: the VPN entries of the phone books, the active
// connections with the interface each one runs on, and their byte counters
// (rasapi32's RasEnumEntriesW, RasEnumConnectionsW and
// RasGetConnectionStatistics; iphlpapi's ConvertInterfaceLuidToIndex and
// ConvertInterfaceLuidToAlias). Failures carry the RAS or Win32 error code as a
// std::system_category code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace velmora::platform {

// ERROR_BUFFER_TOO_SMALL: more connections than the caller's room.
inline constexpr int kRasErrorBufferTooSmall = 603;

struct RasConnection {
  uint64_t handle = 0;     // HRASCONN
  std::string entryName;   // the phone-book entry it was dialled from
  uint64_t interfaceLuid = 0;  // 0 when Windows gives none
};

struct RasStatistics {
  uint32_t bytesSent = 0;      // dwBytesXmited
  uint32_t bytesReceived = 0;  // dwBytesRcved
};

// The entry names of one phone book, in its order; nullopt names the default
// phone books (every entry the user can dial). A phone book that cannot be
// opened is an error.
Result<std::vector<std::string>> RasEnumEntries(const std::optional<std::string>& phonebook);

// The active connections, given room for `capacity` of them (the buffer of
// RASCONN records); more connections than that fail with
// kRasErrorBufferTooSmall.
Result<std::vector<RasConnection>> RasEnumConnections(size_t capacity);

// The counters of an active connection; a connection that has ended is an
// error.
Result<RasStatistics> RasGetConnectionStatistics(uint64_t handle);

// The interface index and alias of an interface LUID.
Result<uint32_t> ConvertInterfaceLuidToIndex(uint64_t luid);
Result<std::string> ConvertInterfaceLuidToAlias(uint64_t luid);

}  // namespace velmora::platform

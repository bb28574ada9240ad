#pragma once

// The current user's registry (HKEY_CURRENT_USER): opening a key with the
// access a caller needs, and reading, writing and deleting its REG_SZ and
// REG_DWORD values. Key paths are registry paths below HKEY_CURRENT_USER with
// backslashes ("Software\\Microsoft\\Windows\\CurrentVersion\\Run"); key and
// value names compare ignoring case, as Windows does.
//
// Errors carry a std::error_code so that callers can tell the cases apart:
// std::errc::no_such_file_or_directory for a missing key or value,
// std::errc::permission_denied for an access the key was not opened with,
// std::errc::invalid_argument for a value of another type than asked for.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace velmora::platform {

// Access rights asked for when opening a key (KEY_QUERY_VALUE, KEY_SET_VALUE).
enum RegistryAccess : uint32_t {
  kKeyQueryValue = 0x0001,
  kKeySetValue = 0x0002,
};

// An open key of the current user. Move-only; closes itself.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  bool Valid() const { return handle_ != 0; }
  // The key's path below HKEY_CURRENT_USER, as it was opened.
  const std::string& path() const { return path_; }
  uint32_t access() const { return access_; }
  // The system's handle of the open key (0 when not open), for the backend's
  // value functions.
  intptr_t handle() const { return handle_; }

 private:
  friend Result<RegistryKey> OpenCurrentUserKey(std::string_view path, uint32_t access);
  friend Result<RegistryKey> CreateCurrentUserKey(std::string_view path, uint32_t access);
  RegistryKey(intptr_t handle, std::string path, uint32_t access)
      : handle_(handle), path_(std::move(path)), access_(access) {}
  void close();

  intptr_t handle_ = 0;  // 0: not open
  std::string path_;
  uint32_t access_ = 0;
};

// Opens an existing key (RegOpenKeyEx); a missing key is
// std::errc::no_such_file_or_directory.
[[nodiscard]] Result<RegistryKey> OpenCurrentUserKey(std::string_view path, uint32_t access);
// Opens a key, creating it and its missing parents first (RegCreateKeyEx).
[[nodiscard]] Result<RegistryKey> CreateCurrentUserKey(std::string_view path, uint32_t access);

// Reading needs kKeyQueryValue. A REG_SZ value as text, a REG_DWORD value as
// its number.
[[nodiscard]] Result<std::string> QueryStringValue(const RegistryKey& key, std::string_view name);
[[nodiscard]] Result<uint32_t> QueryDwordValue(const RegistryKey& key, std::string_view name);

// Writing needs kKeySetValue. A value is created or replaced whole, its type
// included.
[[nodiscard]] Status SetStringValue(const RegistryKey& key, std::string_view name,
                                    std::string_view value);
[[nodiscard]] Status SetDwordValue(const RegistryKey& key, std::string_view name, uint32_t value);
// A missing value is std::errc::no_such_file_or_directory.
[[nodiscard]] Status DeleteValue(const RegistryKey& key, std::string_view name);

}  // namespace velmora::platform

// The simulated registry keeps every user's keys in <root>/sim-state/registry.json.
// A user seen for the first time has the keys every Windows account has
// (Software\Microsoft\Windows\CurrentVersion with Internet Settings and Run),
// without values. Faults are injected by function name ("OpenCurrentUserKey",
// "SetStringValue", ...); a value's own operation can be failed alone by the
// function name, a blank and the value name ("SetStringValue ProxyOverride").

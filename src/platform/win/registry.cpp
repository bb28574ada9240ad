#include "platform/registry.h"

#include <windows.h>

#include <cstring>
#include <system_error>
#include <utility>

#include "platform/win/wide.h"
#include "platform/win/win_error.h"

namespace velmora::platform {
namespace {

HKEY asKey(const RegistryKey& key) {
  return reinterpret_cast<HKEY>(key.handle());
}

Error wrongType() {
  return Error("unexpected key value type", std::make_error_code(std::errc::invalid_argument));
}

Error invalidHandle() {
  return Error("The handle is invalid.", std::make_error_code(std::errc::bad_file_descriptor));
}

// The path's elements without empty ones, joined with single backslashes: the
// system reads no doubled separators.
std::string normalizeKeyPath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      if (!out.empty()) out += '\\';
      out += path.substr(start, end - start);
    }
    start = end + 1;
  }
  return out;
}

// The value's type and bytes.
struct RawValue {
  DWORD type = REG_NONE;
  std::string bytes;
};

Result<RawValue> queryValue(const RegistryKey& key, std::string_view name) {
  if (!key.Valid()) return Fail(invalidHandle());
  auto wideName = win::WideArgument(name);
  if (!wideName) return Fail(wideName.error());
  RawValue value;
  DWORD size = 0;
  // The value may grow between asking for its size and reading it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    value.bytes.resize(size);
    const LSTATUS status =
        RegQueryValueExW(asKey(key), wideName->c_str(), nullptr, &value.type,
                         size == 0 ? nullptr : reinterpret_cast<BYTE*>(value.bytes.data()), &size);
    if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && size > value.bytes.size())) {
      continue;
    }
    if (status != ERROR_SUCCESS) {
      return Fail(win::WinError("RegQueryValueEx " + std::string(name), static_cast<uint32_t>(status)));
    }
    value.bytes.resize(size);
    return value;
  }
  return Fail("RegQueryValueEx " + std::string(name) + ": the value keeps growing");
}

Status setValue(const RegistryKey& key, std::string_view name, DWORD type, const void* data,
                size_t size) {
  if (!key.Valid()) return Fail(invalidHandle());
  auto wideName = win::WideArgument(name);
  if (!wideName) return Fail(wideName.error());
  const LSTATUS status = RegSetValueExW(asKey(key), wideName->c_str(), 0, type,
                                        static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  if (status != ERROR_SUCCESS) {
    return Fail(win::WinError("RegSetValueEx " + std::string(name), static_cast<uint32_t>(status)));
  }
  return Ok();
}

}  // namespace

void RegistryKey::close() {
  if (handle_ != 0) RegCloseKey(reinterpret_cast<HKEY>(std::exchange(handle_, 0)));
}

Result<RegistryKey> OpenCurrentUserKey(std::string_view path, uint32_t access) {
  std::string normalized = normalizeKeyPath(path);
  auto wide = win::WideArgument(normalized);
  if (!wide) return Fail(wide.error());
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, wide->c_str(), 0, access, &key);
  if (status != ERROR_SUCCESS) {
    return Fail(win::WinError("RegOpenKeyEx " + normalized, static_cast<uint32_t>(status)));
  }
  return RegistryKey(reinterpret_cast<intptr_t>(key), std::move(normalized), access);
}

Result<RegistryKey> CreateCurrentUserKey(std::string_view path, uint32_t access) {
  std::string normalized = normalizeKeyPath(path);
  auto wide = win::WideArgument(normalized);
  if (!wide) return Fail(wide.error());
  HKEY key = nullptr;
  const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, wide->c_str(), 0, nullptr,
                                         REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    return Fail(win::WinError("RegCreateKeyEx " + normalized, static_cast<uint32_t>(status)));
  }
  return RegistryKey(reinterpret_cast<intptr_t>(key), std::move(normalized), access);
}

Result<std::string> QueryStringValue(const RegistryKey& key, std::string_view name) {
  auto value = queryValue(key, name);
  if (!value) return Fail(value.error());
  if (value->type != REG_SZ || value->bytes.size() % sizeof(wchar_t) != 0) return Fail(wrongType());
  std::wstring text(value->bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), value->bytes.data(), value->bytes.size());
  // Stored with its terminator, or without one by a careless writer.
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return win::Narrow(text);
}

Result<uint32_t> QueryDwordValue(const RegistryKey& key, std::string_view name) {
  auto value = queryValue(key, name);
  if (!value) return Fail(value.error());
  if (value->type != REG_DWORD || value->bytes.size() != sizeof(DWORD)) return Fail(wrongType());
  DWORD number = 0;
  std::memcpy(&number, value->bytes.data(), sizeof number);
  return static_cast<uint32_t>(number);
}

Status SetStringValue(const RegistryKey& key, std::string_view name, std::string_view value) {
  // A NUL inside would end the text for every reader.
  auto wide = win::WideArgument(value);
  if (!wide) return Fail(wide.error());
  return setValue(key, name, REG_SZ, wide->c_str(), (wide->size() + 1) * sizeof(wchar_t));
}

Status SetDwordValue(const RegistryKey& key, std::string_view name, uint32_t value) {
  const DWORD number = value;
  return setValue(key, name, REG_DWORD, &number, sizeof number);
}

Status DeleteValue(const RegistryKey& key, std::string_view name) {
  if (!key.Valid()) return Fail(invalidHandle());
  auto wideName = win::WideArgument(name);
  if (!wideName) return Fail(wideName.error());
  const LSTATUS status = RegDeleteValueW(asKey(key), wideName->c_str());
  if (status != ERROR_SUCCESS) {
    return Fail(win::WinError("RegDeleteValue " + std::string(name), static_cast<uint32_t>(status)));
  }
  return Ok();
}

}  // namespace velmora::platform

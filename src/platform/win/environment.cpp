#include "platform/environment.h"

#include <windows.h>

#include <string>

#include "platform/win/wide.h"

namespace velmora::platform {

std::string EnvironmentValue(std::string_view name) {
  auto wideName = win::WideArgument(name);
  if (!wideName || wideName->empty()) return "";
  std::wstring value(256, L'\0');
  // The variable may grow between asking for its size and reading it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length = GetEnvironmentVariableW(wideName->c_str(), value.data(),
                                                 static_cast<DWORD>(value.size()));
    if (length == 0) return "";
    if (length < value.size()) return win::Narrow(std::wstring_view(value.data(), length));
    value.resize(length);
  }
  return "";
}

}  // namespace velmora::platform

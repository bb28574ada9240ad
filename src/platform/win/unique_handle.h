#pragma once

// An owned kernel handle (file, event, token), closed when it goes out of scope.

#include <windows.h>

#include <memory>

namespace velmora::platform::win {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// What a call such as CreateFileW returned; empty when it failed.
inline UniqueHandle OwnHandle(HANDLE handle) {
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

}  // namespace velmora::platform::win

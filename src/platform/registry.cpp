// What an open registry key does the same on every backend; opening and
// closing it are each backend's own.

#include "platform/registry.h"

#include <utility>

namespace velmora::platform {

RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)),
      path_(std::move(other.path_)),
      access_(std::exchange(other.access_, 0)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, 0);
    path_ = std::move(other.path_);
    access_ = std::exchange(other.access_, 0);
  }
  return *this;
}

RegistryKey::~RegistryKey() {
  close();
}

}  // namespace velmora::platform

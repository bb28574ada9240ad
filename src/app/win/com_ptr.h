#pragma once

// Holds a COM interface pointer and releases it at the end of its scope.

namespace velmora::app::win_shell {

template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p != nullptr) p->Release();
  }
  T* operator->() const { return p; }
};

}  // namespace velmora::app::win_shell

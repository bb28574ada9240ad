#include "platform/services.h"

#include <windows.h>

#include <memory>
#include <type_traits>

#include "platform/win/wide.h"
#include "platform/win/win_error.h"

namespace velmora::platform {
namespace {

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

}  // namespace

Result<bool> ServiceInstalled(std::string_view name) {
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Fail(win::LastError("OpenSCManager"));
  // A name the system cannot be given names no service.
  auto wide = win::WideArgument(name);
  if (!wide || wide->empty()) return false;
  const ServiceHandle service(OpenServiceW(manager.get(), wide->c_str(), SERVICE_QUERY_STATUS));
  return service != nullptr;
}

}  // namespace velmora::platform

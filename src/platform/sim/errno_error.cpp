#include "platform/sim/errno_error.h"

#include <string>
#include <system_error>
#include <utility>

#include "common/text.h"

namespace velmora::platform::sim {

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  std::error_code code(errnum, std::generic_category());
  std::string reason = code.message();
  if (!reason.empty()) reason[0] = text::AsciiLower(reason[0]);
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += reason;
  return Error(std::move(text), code);
}

}  // namespace velmora::platform::sim

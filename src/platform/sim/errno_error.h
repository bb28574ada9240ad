#pragma once

// The sim backend's form of a failed system call.

#include <string_view>

#include "common/error.h"

namespace velmora::platform::sim {

// A system error in the form "<op> <path>: <reason>" (the reason in lower case,
// as "no such file or directory"), carrying `errnum` as a std::generic_category
// code.
Error ErrnoError(std::string_view op, std::string_view path, int errnum);

}  // namespace velmora::platform::sim

#pragma once

// The answer of a corporate operation that always says something to the user.

#include <string>

namespace velmora::corp {

// ok: the operation did what was asked (or found it done); text: the Russian
// message for the user, also on success.
struct Outcome {
  bool ok = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

}  // namespace velmora::corp

#pragma once

// The simulated Windows splits a child's command line the way the C runtime and
// CommandLineToArgvW do, so that a child of the simulation receives what it
// would receive on Windows.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::sim {

// The arguments of a command line, the program name first. The program name
// runs to the next blank or tab, or, when it starts with a double quote, to the
// next double quote, with no escapes. The arguments after it are separated by
// blanks and tabs outside quotes; 2n backslashes before a double quote give n
// backslashes and the quote opens or closes a quoted part, 2n+1 give n
// backslashes and a literal quote; other backslashes are literal; inside a
// quoted part, two double quotes give one.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace velmora::platform::sim

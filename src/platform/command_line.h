#pragma once

// Windows hands a child one command line, not a list of arguments; the child's
// C runtime (or CommandLineToArgvW) splits it again. A backend that starts a
// process composes that line here, so that every argument reaches the child
// exactly as given: a quote or a blank inside a value can never end it early or
// add a switch of its own.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// One argument written so that CommandLineToArgvW gives it back unchanged: as it
// is when it holds no blank, tab, line break or double quote and is not empty;
// otherwise in double quotes, with each quote escaped by a backslash and the
// backslashes before a quote or the closing quote doubled.
std::string QuoteCommandLineArgument(std::string_view arg);

// The whole command line: the program path in double quotes (a Windows path
// cannot hold one), then each argument as above, separated by blanks. It is
// written straight into one buffer of its final size, so that the line is the
// only copy of an argument made here (a password among them): the caller wipes
// it once the child has been started.
std::string ComposeCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace velmora::platform

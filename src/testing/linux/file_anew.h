#pragma once

// Test helpers that put a file, most often a script, where a tool or a program
// stands. A simulated Windows gets the built stand-ins as hard links to the
// build's own programs (platform/sim/standins.h), so writing through such a name
// changes the build's program for every later test. These helpers write a new
// file beside the name and rename it over, so the name ends as the new file
// whole and whatever stood there before, linked or not, is left as it was.
//
//   ASSERT_OK(testing::PutScriptAnew(*powershell, "echo disconnected"));

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::testing {

// Writes `bytes` as a new file of mode `mode` beside `path` (its folders made
// when missing) and renames it over `path`; never opens `path` itself.
Status WriteFileAnew(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// A shell script of `body` ("#!/bin/sh", the body, a line feed) at `path`,
// executable, written anew as WriteFileAnew does.
Status PutScriptAnew(const std::string& path, std::string_view body);

// A copy of the file `from` (its bytes and mode) at `to`, written anew.
Status CopyFileAnew(const std::string& from, const std::string& to);

}  // namespace velmora::testing

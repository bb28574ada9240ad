#include "platform/process_spec_check.h"

#include <string>
#include <string_view>

#include "common/text.h"

namespace velmora::platform {
namespace {

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

Status CheckProcessSpec(const ProcessSpec& spec, bool programIsAbsolute) {
  if (!programIsAbsolute) {
    return Fail("program path must be absolute: " + text::Quote(spec.program));
  }
  if (spec.program.find('"') != std::string::npos) {
    return Fail("program path cannot hold a double quote: " + text::Quote(spec.program));
  }
  if (hasNul(spec.program) || hasNul(spec.workingFolder)) {
    return Fail("program or working folder contains a NUL character");
  }
  for (const std::string& a : spec.args) {
    if (hasNul(a)) return Fail("argument contains a NUL character");
  }
  for (const std::string& e : spec.environment) {
    if (hasNul(e) || e.find('=') == std::string::npos || e[0] == '=') {
      return Fail("invalid environment entry " + text::Quote(e));
    }
  }
  if (spec.stdinMode != StreamMode::Null && spec.stdinMode != StreamMode::Pipe) {
    return Fail("standard input can only be empty or a pipe");
  }
  if (spec.stdoutMode == StreamMode::Stdout) {
    return Fail("standard output cannot follow itself");
  }
  if ((spec.stdoutMode == StreamMode::File && spec.stdoutPath.empty()) ||
      (spec.stderrMode == StreamMode::File && spec.stderrPath.empty())) {
    return Fail("an output file needs a path");
  }
  return Ok();
}

}  // namespace velmora::platform

/*
 * Describes a core child process for a given document path, starts it through winutil's job
 * helper, and hands the caller the process taken from that same command object.
 */
#include "xray/core_run.h"

#include "config/store.h"

namespace velmora::xray {
namespace {

// The description of the core process for the document at `documentPath`.
winutil::Cmd coreCommand(const std::string& documentPath) {
  const std::string binDir = config::BinDir();
  winutil::Cmd cmd = winutil::Command(config::BinPath("xray.exe"), {"run", "-c", documentPath});
  cmd.spec.workingFolder = binDir;
  cmd.spec.environment = {"XRAY_LOCATION_ASSET=" + binDir};
  cmd.spec.stdinMode = platform::StreamMode::Null;
  cmd.spec.stdoutMode = platform::StreamMode::Null;
  cmd.spec.stderrMode = platform::StreamMode::Null;
  return cmd;
}

}  // namespace

Result<platform::Process> startProcess(const std::string& documentPath) {
  winutil::Cmd cmd = coreCommand(documentPath);
  // No text is added to the error here; the caller supplies the context, as StartCorpBridge does.
  if (auto started = winutil::StartInJob(cmd, kCoreOwner); !started) return Fail(started.error());
  return cmd.process();
}

}  // namespace velmora::xray

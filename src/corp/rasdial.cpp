/*
 * Runs rasdial.exe under a time limit and overwrites the argument strings on both ways out,
 * including when the program's path can't be found.
 */
#include "corp/rasdial.h"

#include "common/crypto.h"

namespace velmora::corp {

winutil::RunOutput runRasdial(std::vector<std::string> args, clock::Duration limit) {
  auto program = winutil::System32Program({"rasdial.exe"});
  if (!program) {
    for (std::string& a : args) crypto::SecureZero(a);
    return winutil::RunOutput{"", Fail(program.error())};
  }
  winutil::Cmd cmd =
      winutil::CommandContext(winutil::Context::WithTimeout(limit), *program, std::move(args));
  winutil::RunOutput out = cmd.CombinedOutput();
  // The strings were moved into the command, so they are wiped there, after the run.
  for (std::string& a : cmd.spec.args) crypto::SecureZero(a);
  return out;
}

}  // namespace velmora::corp

#include "platform/sim/command_line.h"

#include "common/crypto.h"

namespace velmora::platform::sim {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  // The line may carry a password: the arguments are built in one scratch
  // buffer of the line's size, wiped at the end, and each is copied out once
  // into a list that never grows, so that no freed buffer keeps a piece of one.
  std::vector<std::string> args;
  size_t words = 1;
  for (size_t k = 0; k < line.size(); ++k) {
    if (!isBlank(line[k]) && (k == 0 || isBlank(line[k - 1]))) ++words;
  }
  args.reserve(words);
  std::string arg;
  arg.reserve(line.size());
  size_t i = 0;
  // The program name.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !isBlank(line[i])) program += line[i++];
  }
  args.push_back(std::move(program));

  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) break;
    arg.clear();
    bool quoted = false;
    while (i < line.size() && (quoted || !isBlank(line[i]))) {
      const char c = line[i];
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
          // With an even count the quote is read again below as a delimiter.
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.emplace_back(arg);
  }
  crypto::SecureZero(arg);
  return args;
}

}  // namespace velmora::platform::sim

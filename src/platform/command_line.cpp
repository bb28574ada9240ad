#include "platform/command_line.h"

namespace velmora::platform {
namespace {

bool needsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// Writes `arg` as CommandLineToArgvW reads it back, through put(count, c),
// which adds `count` copies of `c`: once to measure the text, once to write it.
template <typename Put>
void writeArgument(std::string_view arg, Put put) {
  if (!needsQuotes(arg)) {
    for (char c : arg) put(1, c);
    return;
  }
  put(1, '"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // 2n+1 backslashes before a quote give n backslashes and the quote itself.
    put(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    put(1, c);
  }
  // Before the closing quote every backslash is doubled, so none escapes it.
  put(backslashes * 2, '\\');
  put(1, '"');
}

size_t argumentSize(std::string_view arg) {
  size_t size = 0;
  writeArgument(arg, [&](size_t count, char) { size += count; });
  return size;
}

void appendArgument(std::string& out, std::string_view arg) {
  writeArgument(arg, [&](size_t count, char c) { out.append(count, c); });
}

}  // namespace

std::string QuoteCommandLineArgument(std::string_view arg) {
  std::string out;
  out.reserve(argumentSize(arg));
  appendArgument(out, arg);
  return out;
}

std::string ComposeCommandLine(std::string_view program, const std::vector<std::string>& args) {
  size_t size = program.size() + 2;
  for (const std::string& arg : args) size += 1 + argumentSize(arg);
  std::string line;
  line.reserve(size);
  line += '"';
  line += program;
  line += '"';
  for (const std::string& arg : args) {
    line += ' ';
    appendArgument(line, arg);
  }
  return line;
}

}  // namespace velmora::platform

// powershell.exe of the simulated Windows. It runs no PowerShell: it takes the
// command line the system uses (-NoLogo, -NoProfile, -NonInteractive,
// -ExecutionPolicy <policy>, -EncodedCommand <Base64 of UTF-16LE text>), reads
// the script from standard input when the encoded command is the stdin script
// wrapper, and answers the script kinds of scripts.cpp. Every other script gets
// the error marker line "VELMORA_ERROR|not available on this platform" and exit
// code 1, so no caller ever mistakes it for a success.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/text.h"
#include "scripts.h"

namespace {

using velmora::standin::powershell::kErrorMarker;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

int notAvailable() {
  writeAll(1, std::string(kErrorMarker) + "not available on this platform\n");
  return 1;
}

int invalidCommandLine(std::string_view why) {
  writeAll(2, "powershell: " + std::string(why) + "\n");
  return 1;
}

using velmora::text::AsciiEqualFold;

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (AsciiEqualFold(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

// UTF-16 little-endian bytes as UTF-8; nullopt for an odd length or an unpaired
// surrogate.
std::optional<std::string> utf16LEToUtf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 2);
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8);
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      velmora::text::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      velmora::text::AppendRune(out, u);
    }
  }
  return out;
}

std::string readStdin() {
  std::string all;
  char buffer[16384];
  ssize_t n;
  while ((n = ::read(0, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> encoded;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (AsciiEqualFold(arg, "-NoLogo") || AsciiEqualFold(arg, "-NoProfile") ||
        AsciiEqualFold(arg, "-NonInteractive")) {
      continue;
    }
    if (AsciiEqualFold(arg, "-ExecutionPolicy") && i + 1 < argc) {
      ++i;
      continue;
    }
    if (AsciiEqualFold(arg, "-EncodedCommand") && i + 1 < argc) {
      encoded = argv[++i];
      continue;
    }
    // -Command, -File and the rest: nothing the system runs that way is known.
    return notAvailable();
  }
  if (!encoded) return notAvailable();

  auto bytes = velmora::base64::Decode(*encoded);
  if (!bytes) return invalidCommandLine("-EncodedCommand is not valid Base64");
  auto command = utf16LEToUtf8(*bytes);
  if (!command) return invalidCommandLine("-EncodedCommand is not valid UTF-16LE text");

  // The stdin script wrapper runs whatever standard input holds.
  std::string script = containsIgnoringCase(*command, "[Console]::In.ReadToEnd()")
                           ? readStdin()
                           : std::move(*command);
  auto answer = velmora::standin::powershell::AnswerScript(script);
  if (!answer) return notAvailable();
  writeAll(1, answer->output);
  return answer->exitCode;
}

#pragma once

// Support for the libFuzzer harnesses (*_fuzz.cpp). A harness states what must
// hold for every input with VELMORA_FUZZ_CHECK; a check that fails prints what
// broke and aborts, so libFuzzer keeps the input as a finding and the seed
// replay fails its test on it.
//
// Every harness defines the libFuzzer entry point
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// and returns 0 from it. The same file builds against libFuzzer (fuzz build)
// or against the replay driver that runs it over its seed folder (every other
// build).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velmora::testing {

[[noreturn]] inline void FuzzCheckFailed(const char* condition, const char* file, int line,
                                         std::string_view detail) {
  std::fprintf(stderr, "%s:%d: fuzz property broken: %s\n", file, line, condition);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::fflush(stderr);
  std::abort();
}

// The input as text.
inline std::string_view FuzzText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace velmora::testing

// Aborts with the condition's text (and the optional detail, anything a
// std::string_view takes) when `condition` is false.
#define VELMORA_FUZZ_CHECK(condition, ...)                                        \
  do {                                                                            \
    if (!(condition)) {                                                           \
      ::velmora::testing::FuzzCheckFailed(#condition, __FILE__, __LINE__,         \
                                          std::string_view{__VA_ARGS__});         \
    }                                                                             \
  } while (false)

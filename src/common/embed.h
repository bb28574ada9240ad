#pragma once

// Files put into an object by the assembler at build time: VELMORA_EMBED(sym,
// "path") carries the file's bytes between sym_start and sym_end (with one zero
// byte after them), and VELMORA_EMBEDDED_BYTES(sym) reads them. A source that
// embeds includes almost nothing else, so a change of the file costs only that
// object's quick rebuild. The symbols stay inside the program.

#include <cstddef>
#include <string_view>

// PE objects have no section stack: the bytes go to the read-only data section
// and the assembler is sent back to the code section, where a translation
// unit's top-level asm runs.
#if defined(_WIN32)
#define VELMORA_EMBED_BEGIN ".section .rdata,\"dr\"\n"
#define VELMORA_EMBED_END ".text\n"
#define VELMORA_EMBED_HIDDEN(sym) ""
#define VELMORA_EMBED_VISIBILITY
#else
#define VELMORA_EMBED_BEGIN ".pushsection .rodata.velmora_embedded,\"a\"\n"
#define VELMORA_EMBED_END ".popsection\n"
#define VELMORA_EMBED_HIDDEN(sym) ".hidden " #sym "\n"
#define VELMORA_EMBED_VISIBILITY __attribute__((visibility("hidden")))
#endif

// clang-format off
#define VELMORA_EMBED(sym, file)                                    \
  __asm__(VELMORA_EMBED_BEGIN                                       \
          ".balign 16\n"                                            \
          ".globl " #sym "_start\n"                                 \
          VELMORA_EMBED_HIDDEN(sym##_start)                         \
          #sym "_start:\n"                                          \
          ".incbin \"" file "\"\n"                                  \
          ".globl " #sym "_end\n"                                   \
          VELMORA_EMBED_HIDDEN(sym##_end)                           \
          #sym "_end:\n"                                            \
          ".byte 0\n"                                               \
          VELMORA_EMBED_END);                                       \
  extern "C" VELMORA_EMBED_VISIBILITY const unsigned char sym##_start[]; \
  extern "C" VELMORA_EMBED_VISIBILITY const unsigned char sym##_end[];
// clang-format on

#define VELMORA_EMBEDDED_BYTES(sym)                            \
  std::string_view(reinterpret_cast<const char*>(sym##_start), \
                   static_cast<size_t>(sym##_end - sym##_start))

#include "app/tray.h"

#include <cstddef>

// The icon file, put into this object by the assembler at build time (.incbin
// of the file the build names in VELMORA_TRAY_ICON).
#ifndef VELMORA_TRAY_ICON
#error "the build names the tray icon file in VELMORA_TRAY_ICON"
#endif

__asm__(".pushsection .rodata.velmora_tray_icon,\"a\"\n"
        ".balign 16\n"
        ".globl velmora_tray_icon_start\n"
        ".hidden velmora_tray_icon_start\n"
        "velmora_tray_icon_start:\n"
        ".incbin \"" VELMORA_TRAY_ICON "\"\n"
        ".globl velmora_tray_icon_end\n"
        ".hidden velmora_tray_icon_end\n"
        "velmora_tray_icon_end:\n"
        ".byte 0\n"
        ".popsection\n");
extern "C" __attribute__((visibility("hidden"))) const unsigned char velmora_tray_icon_start[];
extern "C" __attribute__((visibility("hidden"))) const unsigned char velmora_tray_icon_end[];

namespace velmora::app {

std::string_view TrayIcon() {
  return std::string_view(reinterpret_cast<const char*>(velmora_tray_icon_start),
                          static_cast<size_t>(velmora_tray_icon_end - velmora_tray_icon_start));
}

}  // namespace velmora::app

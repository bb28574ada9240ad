#include "app/tray.h"

#include "common/embed.h"

// The icon file, put into this object by the assembler at build time from the
// file the build names in VELMORA_TRAY_ICON.
#ifndef VELMORA_TRAY_ICON
#error "the build names the tray icon file in VELMORA_TRAY_ICON"
#endif

VELMORA_EMBED(velmora_tray_icon, VELMORA_TRAY_ICON)

namespace velmora::app {

std::string_view TrayIcon() {
  return VELMORA_EMBEDDED_BYTES(velmora_tray_icon);
}

}  // namespace velmora::app

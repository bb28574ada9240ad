#include "xray/assets.h"

#include <cstddef>
#include <vector>

// The carried files, put into this object by the assembler at build time
// (.incbin of the files the build names in VELMORA_ASSET_* definitions). This
// source includes almost nothing, so a change of a carried file costs only its
// quick rebuild.
#if defined(_WIN32)
#define VELMORA_ASSET_SECTION ".rdata,\"dr\""
#define VELMORA_ASSET_HIDDEN(sym) ""
#define VELMORA_ASSET_VISIBILITY
#else
#define VELMORA_ASSET_SECTION ".rodata.velmora_assets,\"a\""
#define VELMORA_ASSET_HIDDEN(sym) ".hidden " #sym "\n"
#define VELMORA_ASSET_VISIBILITY __attribute__((visibility("hidden")))
#endif

// clang-format off
#define VELMORA_EMBED(sym, file)                                    \
  __asm__(".pushsection " VELMORA_ASSET_SECTION "\n"                \
          ".balign 16\n"                                            \
          ".globl " #sym "_start\n"                                 \
          VELMORA_ASSET_HIDDEN(sym##_start)                         \
          #sym "_start:\n"                                          \
          ".incbin \"" file "\"\n"                                  \
          ".globl " #sym "_end\n"                                   \
          VELMORA_ASSET_HIDDEN(sym##_end)                           \
          #sym "_end:\n"                                            \
          ".byte 0\n"                                               \
          ".popsection\n");                                         \
  extern "C" VELMORA_ASSET_VISIBILITY const unsigned char sym##_start[]; \
  extern "C" VELMORA_ASSET_VISIBILITY const unsigned char sym##_end[];
// clang-format on

#define VELMORA_ASSET_BYTES(sym)                               \
  std::string_view(reinterpret_cast<const char*>(sym##_start), \
                   static_cast<size_t>(sym##_end - sym##_start))

// The core, its data files and the Wintun library are carried on every
// platform. The forwarder and the Npcap installer are carried where the build
// provides them (always on Windows).
#if !defined(VELMORA_ASSET_XRAY_EXE) || !defined(VELMORA_ASSET_GEOIP_DAT) || \
    !defined(VELMORA_ASSET_GEOSITE_DAT) || !defined(VELMORA_ASSET_WINTUN_DLL)
#error "the build must name the carried files (VELMORA_ASSET_* definitions)"
#endif
#if defined(_WIN32) && \
    (!defined(VELMORA_ASSET_GO_PCAP2SOCKS_EXE) || !defined(VELMORA_ASSET_NPCAP_INSTALLER_EXE))
#error "the Windows build carries the forwarder and the Npcap installer"
#endif

VELMORA_EMBED(velmora_asset_xray_exe, VELMORA_ASSET_XRAY_EXE)
VELMORA_EMBED(velmora_asset_geoip_dat, VELMORA_ASSET_GEOIP_DAT)
VELMORA_EMBED(velmora_asset_geosite_dat, VELMORA_ASSET_GEOSITE_DAT)
VELMORA_EMBED(velmora_asset_wintun_dll, VELMORA_ASSET_WINTUN_DLL)
#if defined(VELMORA_ASSET_GO_PCAP2SOCKS_EXE)
VELMORA_EMBED(velmora_asset_go_pcap2socks_exe, VELMORA_ASSET_GO_PCAP2SOCKS_EXE)
#endif
#if defined(VELMORA_ASSET_NPCAP_INSTALLER_EXE)
VELMORA_EMBED(velmora_asset_npcap_installer_exe, VELMORA_ASSET_NPCAP_INSTALLER_EXE)
#endif

namespace velmora::xray {
namespace {

// Minimum sizes of the carried files. The Windows programs and data files are
// large; the simulation carries stand-ins (a small program and data files of a
// few bytes), for which only an empty or cut copy is caught.
#if defined(_WIN32)
constexpr uint64_t kMinXray = 1000000;
constexpr uint64_t kMinGeoip = 100000;
constexpr uint64_t kMinGeosite = 100000;
constexpr uint64_t kMinWintun = 50000;
constexpr uint64_t kMinForwarder = 500000;
constexpr uint64_t kMinInstaller = 500000;
#else
constexpr uint64_t kMinXray = 10000;
constexpr uint64_t kMinGeoip = 16;
constexpr uint64_t kMinGeosite = 16;
constexpr uint64_t kMinWintun = 16;
[[maybe_unused]] constexpr uint64_t kMinForwarder = 10000;
[[maybe_unused]] constexpr uint64_t kMinInstaller = 10000;
#endif

const std::vector<EmbeddedAsset>& assetTable() {
  static const std::vector<EmbeddedAsset> table = {
    {"xray.exe", kMinXray, 0755, VELMORA_ASSET_BYTES(velmora_asset_xray_exe)},
    {"geoip.dat", kMinGeoip, 0644, VELMORA_ASSET_BYTES(velmora_asset_geoip_dat)},
    {"geosite.dat", kMinGeosite, 0644, VELMORA_ASSET_BYTES(velmora_asset_geosite_dat)},
    {"wintun.dll", kMinWintun, 0644, VELMORA_ASSET_BYTES(velmora_asset_wintun_dll)},
#if defined(VELMORA_ASSET_GO_PCAP2SOCKS_EXE)
    {"go-pcap2socks.exe", kMinForwarder, 0755,
     VELMORA_ASSET_BYTES(velmora_asset_go_pcap2socks_exe)},
#endif
#if defined(VELMORA_ASSET_NPCAP_INSTALLER_EXE)
    {"npcap-installer.exe", kMinInstaller, 0755,
     VELMORA_ASSET_BYTES(velmora_asset_npcap_installer_exe)},
#endif
  };
  return table;
}

}  // namespace

std::span<const EmbeddedAsset> EmbeddedAssets() {
  return assetTable();
}

}  // namespace velmora::xray

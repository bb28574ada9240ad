#include "xray/assets.h"

#include <cstddef>
#include <vector>

#include "common/embed.h"

// The carried files, put into this object by the assembler at build time from
// the files the build names in VELMORA_ASSET_* definitions.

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
// large; a build that carries stand-ins (the simulation's small programs and
// data files of a few bytes, or the Windows build made here, which has not the
// makers' programs) catches only an empty or cut copy.
#if defined(_WIN32) && !defined(VELMORA_CARRIED_STANDINS)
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
    {"xray.exe", kMinXray, 0755, VELMORA_EMBEDDED_BYTES(velmora_asset_xray_exe)},
    {"geoip.dat", kMinGeoip, 0644, VELMORA_EMBEDDED_BYTES(velmora_asset_geoip_dat)},
    {"geosite.dat", kMinGeosite, 0644, VELMORA_EMBEDDED_BYTES(velmora_asset_geosite_dat)},
    {"wintun.dll", kMinWintun, 0644, VELMORA_EMBEDDED_BYTES(velmora_asset_wintun_dll)},
#if defined(VELMORA_ASSET_GO_PCAP2SOCKS_EXE)
    {"go-pcap2socks.exe", kMinForwarder, 0755,
     VELMORA_EMBEDDED_BYTES(velmora_asset_go_pcap2socks_exe)},
#endif
#if defined(VELMORA_ASSET_NPCAP_INSTALLER_EXE)
    {"npcap-installer.exe", kMinInstaller, 0755,
     VELMORA_EMBEDDED_BYTES(velmora_asset_npcap_installer_exe)},
#endif
  };
  return table;
}

}  // namespace

std::span<const EmbeddedAsset> EmbeddedAssets() {
  return assetTable();
}

}  // namespace velmora::xray

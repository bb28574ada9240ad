// velmora-testhost: the page and the control API on a loopback port, for the
// page's browser tests and for trying the page outside the window.
//
//   velmora-testhost [options] [page folder]
//
// Without a folder it serves the page carried in the program; with one, that
// folder's files (a page being worked on, without a rebuild of the program).
// Prints "http://127.0.0.1:PORT" as its first line on standard output once it
// accepts requests, then serves until it is killed. The control API works on
// the simulated Windows as the product does (VELMORA_SIM_ROOT).
//
// Options, each standing in for something the browser tests cannot have:
//   --pick-exe PATH       the open-file dialog answers PATH at once, as if the
//                         user had chosen it (the host has no window otherwise)
//   --lan ADDRESS/PREFIX  the simulated machine has one wired home network
//                         with that address, its gateway the network's first
//                         address (otherwise the sim lists this machine's own
//                         interfaces)
//   --update-offer VERSION
//                         a loopback HTTPS update server offering VERSION,
//                         signed by a key made for this run and trusted only by
//                         this process; its installer download holds at 42 %
//                         until the line "release-download" is read on
//                         standard input. The hand-off to the update helper and
//                         the quit are recorded, not carried out: each prints
//                         "event: update-helper" or "event: quit" on standard
//                         output.

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/endpoints.h"
#include "api/hooks.h"
#include "common/ip.h"
#include "config/store.h"
#include "platform/network_adapters.h"
#include "platform/paths.h"
#include "platform/process_identity.h"
#include "platform/sim/sim.h"
#include "testhost/host.h"
#include "testhost/update_server.h"
#include "updater/helper.h"
#include "xray/assets.h"

#ifndef VELMORA_TESTHOST_VERSION
#define VELMORA_TESTHOST_VERSION "0.0.0"
#endif

namespace {

using namespace velmora;

struct Options {
  std::string pageDir;
  std::optional<std::string> pickExe;
  std::optional<ip::IPv4Prefix> lan;  // the address as written, with its network's length
  std::optional<std::string> updateOffer;
};

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--pick-exe PATH] [--lan ADDRESS/PREFIX] [--update-offer VERSION] "
               "[page folder]\n",
               self);
  return 2;
}

// Nothing when the arguments cannot be read.
std::optional<Options> parse(int argc, char** argv) {
  Options out;
  bool havePage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--pick-exe" && hasValue) {
      out.pickExe = argv[++i];
    } else if (arg == "--lan" && hasValue) {
      out.lan = ip::ParseIPv4Prefix(argv[++i]);
      if (!out.lan || out.lan->bits == 0 || out.lan->bits > 30) return std::nullopt;
    } else if (arg == "--update-offer" && hasValue) {
      out.updateOffer = argv[++i];
    } else if (!arg.starts_with("--") && !havePage) {
      out.pageDir = std::string(arg);
      havePage = true;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Guards standard output after the address line.
std::mutex outputMu;

void event(std::string_view what) {
  std::lock_guard lock(outputMu);
  std::printf("event: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stdout);
}

// The self-updater of this process asks `server` and hands over to nothing:
// the helper start and the quit are only told on standard output.
void useUpdateServer(testhost::UpdateServer& server) {
  server.TrustForThisProcess();
  // The hand-off runs only from the product's executable name.
  platform::sim::SetExecutablePathForTest(
      platform::JoinPath({platform::sim::Root(), "Program Files", "Velmora", "Velmora.exe"}));
  platform::sim::SetProgramStarterForTest([](const platform::sim::ProgramStart& start) -> Status {
    if (start.elevated || start.args.empty() || start.args[0] != updater::kUpdateHelperFlag) {
      return Fail("the test host starts no program but the update helper");
    }
    event("update-helper");
    return Ok();
  });
  api::SetQuitApp([] { event("quit"); });
  std::thread([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "release-download") server.ReleaseDownload();
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  const char* self = argc > 0 ? argv[0] : "velmora-testhost";
  const std::optional<Options> options = parse(argc, argv);
  if (!options) return usage(self);
  // The folders and the carried core files, as the program's start-up leaves
  // them, so that a connection can start on the simulated Windows.
  if (auto dirs = config::EnsureDirs(); !dirs) {
    std::fprintf(stderr, "velmora-testhost: %s\n", dirs.error().message().c_str());
    return 1;
  }
  if (!xray::ExtractAssets()) {
    std::fprintf(stderr, "velmora-testhost: the carried core files could not be written\n");
    return 1;
  }
  // The one hook the page can see without a window: the version text.
  api::SetAppVersion(VELMORA_TESTHOST_VERSION);

  if (options->pickExe) {
    api::SetAppContext(api::AppContext{
        .openFile = [path = *options->pickExe](const api::OpenFileDialog&) -> Result<std::string> {
          return path;
        }});
  }
  if (options->lan) {
    // Its gateway is the network's first address.
    platform::sim::SetAdaptersForTest({platform::sim::HomeLanAdapterForTest(
        ip::FormatIPv4(options->lan->address), static_cast<uint8_t>(options->lan->bits),
        ip::FormatIPv4(options->lan->Network().address + 1))});
  }
  std::unique_ptr<testhost::UpdateServer> updates;
  if (options->updateOffer) {
    auto started = testhost::UpdateServer::Start(*options->updateOffer);
    if (!started) {
      std::fprintf(stderr, "velmora-testhost: %s\n", started.error().message().c_str());
      return 1;
    }
    updates = std::move(*started);
    useUpdateServer(*updates);
  }

  testhost::Host host(options->pageDir, api::Handler());
  if (auto started = host.Start(); !started) {
    std::fprintf(stderr, "velmora-testhost: %s\n", started.error().message().c_str());
    return 1;
  }
  {
    std::lock_guard lock(outputMu);
    std::printf("%s\n", host.BaseUrl().c_str());
    std::fflush(stdout);
  }
  host.Wait();
  return 0;
}

// velmora-testhost: the page and the control API on a loopback port, for the
// page's browser tests and for trying the page outside the window.
//
//   velmora-testhost [page folder]
//
// Without a folder it serves the page carried in the program; with one, that
// folder's files (a page being worked on, without a rebuild of the program).
// Prints "http://127.0.0.1:PORT" as its first line on standard output once it
// accepts requests, then serves until it is killed. The control API works on
// the simulated Windows as the product does (VELMORA_SIM_ROOT).

#include <cstdio>
#include <string>

#include "api/endpoints.h"
#include "api/hooks.h"
#include "config/store.h"
#include "testhost/host.h"
#include "xray/assets.h"

#ifndef VELMORA_TESTHOST_VERSION
#define VELMORA_TESTHOST_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [page folder]\n", argc > 0 ? argv[0] : "velmora-testhost");
    return 2;
  }
  // The folders and the carried core files, as the program's start-up leaves
  // them, so that a connection can start on the simulated Windows.
  if (auto dirs = velmora::config::EnsureDirs(); !dirs) {
    std::fprintf(stderr, "velmora-testhost: %s\n", dirs.error().message().c_str());
    return 1;
  }
  if (!velmora::xray::ExtractAssets()) {
    std::fprintf(stderr, "velmora-testhost: the carried core files could not be written\n");
    return 1;
  }
  // The one hook the page can see without a window: the version text.
  velmora::api::SetAppVersion(VELMORA_TESTHOST_VERSION);

  velmora::testhost::Host host(argc == 2 ? argv[1] : "", velmora::api::Handler());
  if (auto started = host.Start(); !started) {
    std::fprintf(stderr, "velmora-testhost: %s\n", started.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", host.BaseUrl().c_str());
  std::fflush(stdout);
  host.Wait();
  return 0;
}

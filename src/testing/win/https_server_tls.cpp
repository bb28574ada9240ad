// The test server on Windows: the server library has no TLS here, so an HTTPS
// test server is a plain one on loopback that the TLS front of the Linux side
// (scripts/tls_fixture.sh) stands before. The front is asked for through its
// folder: a file <name>.want holding the plain server's port, answered by
// <name>.port holding the port of the front's TLS listener for it.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "testing/https_server_backend.h"
#include "testing/https_server.h"
#include "testing/win/tls_front.h"

namespace velmora::testing::backend {
namespace {

constexpr auto kFrontAnswerLimit = std::chrono::seconds(10);

}  // namespace

Result<std::unique_ptr<httplib::Server>> MakeTlsServer(const TestTls&) {
  return std::make_unique<httplib::Server>();
}

// The library's own options.
void ConfigureSocket(httplib::Server&) {}

Result<int> PublicPort(bool tls, int boundPort) {
  if (!tls) return boundPort;
  Result<std::filesystem::path> folder = TlsFrontFolder();
  if (!folder) return std::unexpected(folder.error());
  static std::atomic<unsigned> counter{0};
  const std::string name = "front-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount64()) + "-" + std::to_string(++counter);
  const std::filesystem::path fronts = *folder / "fronts";
  std::error_code ec;
  std::filesystem::create_directories(fronts, ec);
  const std::filesystem::path want = fronts / (name + ".want");
  const std::filesystem::path answer = fronts / (name + ".port");
  // Written whole, then named: the front never reads half a request.
  {
    std::ofstream out(fronts / (name + ".partial"), std::ios::binary);
    out << boundPort;
    if (!out) return Fail("cannot ask the TLS front in " + fronts.string());
  }
  std::filesystem::rename(fronts / (name + ".partial"), want, ec);
  if (ec) return Fail("cannot ask the TLS front in " + fronts.string() + ": " + ec.message());
  const auto deadline = std::chrono::steady_clock::now() + kFrontAnswerLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(answer, std::ios::binary);
    const std::string port((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!port.empty()) return std::stoi(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail("the TLS front in " + folder->string() + " did not answer");
}

// By name: wine checks a certificate's names but not its addresses.
const char* HostName(bool tls) {
  return tls ? "localhost" : "127.0.0.1";
}

}  // namespace velmora::testing::backend

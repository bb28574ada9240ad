// Test certificates on Windows: there is no certificate maker here, so the
// authority is the one the Linux side's TLS front presents its certificate
// from, the same for every call.

#include "testing/tls_ca.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "testing/win/tls_front.h"

namespace velmora::testing {

Result<std::filesystem::path> TlsFrontFolder() {
  const char* dir = std::getenv("VELMORA_TEST_TLS_DIR");
  if (dir == nullptr || dir[0] == '\0') {
    return Fail("no TLS front: VELMORA_TEST_TLS_DIR must name its folder (scripts/tls_fixture.sh)");
  }
  return std::filesystem::path(dir);
}

Result<TestTls> MakeTestTls() {
  Result<std::filesystem::path> folder = TlsFrontFolder();
  if (!folder) return std::unexpected(folder.error());
  std::ifstream in(*folder / "ca.pem", std::ios::binary);
  TestTls tls;
  tls.caCertPem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (tls.caCertPem.empty()) return Fail("no authority in " + (*folder / "ca.pem").string());
  return tls;
}

}  // namespace velmora::testing

#pragma once

// The folder of the Linux side's TLS front (scripts/tls_fixture.sh), which
// VELMORA_TEST_TLS_DIR names: its authority's certificate (ca.pem), a second
// authority (other-ca.pem) and the requests for fronts (fronts/).

#include <filesystem>

#include "common/error.h"

namespace velmora::testing {

Result<std::filesystem::path> TlsFrontFolder();

}  // namespace velmora::testing

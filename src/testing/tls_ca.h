#pragma once

// Certificates made at test time: a certificate authority and a server
// certificate for the loopback address that it signed. Tests hand the
// authority's PEM to the code under test through its test-only trust setter.
//
// Note for test files: this namespace is velmora::testing; inside namespace
// velmora, GoogleTest's own namespace must be written ::testing.

#include <string>

#include "common/error.h"

namespace velmora::testing {

struct TestTls {
  // The authority's certificate (the one a client is told to trust).
  std::string caCertPem;
  // A server certificate for 127.0.0.1 and localhost (subject alternative names
  // IP 127.0.0.1, IP ::1 and DNS localhost), valid from a day ago for a week.
  std::string serverCertPem;
  std::string serverKeyPem;
};

// A fresh authority (P-256 keys) and a server certificate signed by it; each
// call gives a different authority, so one call's server is untrusted by a
// client that trusts another call's authority. On Windows: the authority of
// the Linux side's TLS front, the same for every call, without the server's
// certificate and key, which stay with the front.
Result<TestTls> MakeTestTls();

}  // namespace velmora::testing

#pragma once

// What the test server does differently on each system: on Linux the server
// speaks TLS itself (OpenSSL), on Windows, where the server library has no TLS,
// a plain server is reached through a TLS front on the Linux side
// (scripts/tls_fixture.sh). Only the implementations of TestServer include
// this.

#include <memory>

#include "common/error.h"
#include "testing/tls_ca.h"

namespace httplib {
class Server;
}

namespace velmora::testing::backend {

// The server that presents the server certificate of `tls` (or stands behind
// what presents it).
Result<std::unique_ptr<httplib::Server>> MakeTlsServer(const TestTls& tls);
// Sets the options of the listening socket.
void ConfigureSocket(httplib::Server& server);
// The port clients reach for a server bound to `boundPort`.
Result<int> PublicPort(bool tls, int boundPort);
// How clients name the server's host in its addresses.
const char* HostName(bool tls);

}  // namespace velmora::testing::backend

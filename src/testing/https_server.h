#pragma once

// A loopback HTTP or HTTPS server for tests, on 127.0.0.1 and a port the OS
// chooses, serving on a thread of its own from Start until Stop (or its
// destruction). Handlers are the server library's own: include this header,
// never <httplib.h> directly, so every test sees the library with the same
// build options.

#include <memory>
#include <string>
#include <thread>

// On Linux the server library is a compiled library: its header must be read
// with the options it was built with, which come with the velmora_testing
// target. On Windows it is the whole library in one header, without TLS.
#if !defined(_WIN32) && !defined(CPPHTTPLIB_OPENSSL_SUPPORT)
#error "link velmora_testing: it carries the server library's build options"
#endif
#include <httplib.h>

#include "common/error.h"
#include "testing/tls_ca.h"

namespace velmora::testing {

class TestServer {
 public:
  using Handler = httplib::Server::Handler;

  // A plain HTTP server.
  TestServer();
  // An HTTPS server presenting the server certificate of `tls` (on Windows,
  // the TLS front of MakeTestTls presents it).
  explicit TestServer(const TestTls& tls);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers requests with this method ("GET", "POST", "PUT", "PATCH", "DELETE"
  // or "OPTIONS"; others are ignored) whose path matches
  // `pattern` (a regular expression over the whole path). Register handlers
  // before Start.
  void Handle(const std::string& method, const std::string& pattern, Handler handler);

  // Binds 127.0.0.1:port (0: a free port) and starts serving.
  Status Start(int port = 0);
  // Stops serving and waits for the server thread; safe to call twice.
  void Stop();

  // The port clients reach (on Windows, an HTTPS server's TLS front's).
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a final slash
  // ("https://localhost:PORT" on Windows: wine checks a certificate's names
  // but not its addresses).
  std::string BaseUrl() const;
  // The server itself, for settings not covered here (before Start).
  httplib::Server& Raw() { return *server_; }

 private:
  bool tls_ = false;
  std::string setupError_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace velmora::testing

#pragma once

// A server profile for the server list's tests.

#include "config/server.h"

namespace velmora::config::test_files {

// Every field set, secrets included.
inline Server FullServer() {
  Server s;
  s.name = "Франкфурт <1>";
  s.address = "de.example.net";
  s.port = 443;
  s.protocol = "vless";
  s.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  s.username = "socks-user";
  s.password = "p@ss&word";
  s.method = "aes-128-gcm";
  s.encryption = "none";
  s.alter_id = 2;
  s.type = "ws";
  s.security = "reality";
  s.sni = "www.example.com";
  s.fp = "chrome";
  s.alpn = {"h2", "http/1.1"};
  s.allow_insecure = true;
  s.host = "cdn.example.com";
  s.path = "/Ws";
  s.service_name = "grpc-svc";
  s.authority = "auth.example";
  s.header_type = "http";
  s.mode = "auto";
  s.seed = "kcp-seed";
  s.quic_security = "aes-128-gcm";
  s.quic_key = "quic-secret";
  s.pbk = "pbk-value";
  s.sid = "6ba85179";
  s.spx = "/spider";
  s.flow = "xtls-rprx-vision";
  s.cc = "de";
  s.flag = "🇩🇪";
  return s;
}

}  // namespace velmora::config::test_files

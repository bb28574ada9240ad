// The QUIC block judges a profile's own traffic without building its core
// configuration; this keeps that judgement and the configuration builder in step.

#include <gtest/gtest.h>

#include <string>

#include "config/server.h"
#include "proxy/quic_block.h"
#include "xray/config_builder.h"

namespace velmora::xray {
namespace {

// The outbound's network is UDP-based exactly for the profiles judged so.
TEST(QuicBlockAgreement, JudgementFollowsTheCoreConfiguration) {
  struct Case {
    const char* protocol;
    const char* type;
  };
  const Case cases[] = {
      {"hysteria2", ""}, {"hysteria", ""},    {"HY2", "tcp"},      {"vless", ""},
      {"", "kcp"},       {"vless", " MKCP "}, {"vmess", "QUIC"},   {"trojan", "hy2"},
      {"vless", "grpc"}, {"vless", "xhttp"},  {"vless", "h2"},     {"vless", "httpupgrade"},
      {"socks", ""},     {"ss", "kcp"},       {"shadowsocks", ""}, {"vless", "raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " / " + c.type);
    config::Server p;
    p.name = "agreement";
    p.protocol = c.protocol;
    p.type = c.type;
    p.address = "vpn.example.org";
    p.port = 443;
    p.uuid = "6f1c2f6e-0000-4000-8000-000000000001";
    p.password = "secret";
    const json::Value outbound = detail::buildProxyOutbound(p);
    const std::string network = outbound.contains("streamSettings")
                                    ? outbound["streamSettings"].value("network", "")
                                    : std::string("tcp");
    const bool udp = network == "hysteria" || network == "kcp" || network == "quic";
    EXPECT_EQ(proxy::OwnTrafficIsUDP443(p), udp) << "network " << network;
    config::Server elsewhere = p;
    elsewhere.port = 4443;
    EXPECT_FALSE(proxy::OwnTrafficIsUDP443(elsewhere));
  }
}

}  // namespace
}  // namespace velmora::xray

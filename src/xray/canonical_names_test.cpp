#include "xray/canonical_names.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::xray {
namespace {

TEST(CanonicalNames, TransportAndSecurity) {
  const std::vector<std::pair<std::string, std::string>> transports = {
      {"", ""},
      {" NONE ", ""},
      {"raw", "tcp"},
      {"WebSocket", "ws"},
      {"gun", "grpc"},
      {"http", "h2"},
      {"mKCP", "kcp"},
      {"quic", "quic"},
      {"SplitHTTP", "xhttp"},
      {"http-upgrade", "httpupgrade"},
      {"hy2", "hysteria"},
      {"hysteria2", "hysteria"},
      {" Meek ", "meek"}};
  for (const auto& [in, out] : transports) EXPECT_EQ(normalizeTransport(in), out) << in;
  const std::vector<std::pair<std::string, std::string>> securities = {
      {"", "none"}, {"None", "none"}, {" XTLS ", "tls"}, {"reality", "reality"}, {"SSL", "ssl"}};
  for (const auto& [in, out] : securities) EXPECT_EQ(normalizeSecurity(in), out) << in;
}

TEST(CanonicalNames, SplitsListsAtCommasAndBars) {
  EXPECT_EQ(splitList(" h2 ,|http/1.1| ,h3"), (std::vector<std::string>{"h2", "http/1.1", "h3"}));
  EXPECT_TRUE(splitList("  ").empty());
  EXPECT_TRUE(splitList(",|").empty());
}

}  // namespace
}  // namespace velmora::xray

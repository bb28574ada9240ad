/*
 * Checks the config builder from the inside out: one outbound at a time, then the routing rules
 * and the LAN binding, then whole documents byte for byte. The table tests parse their expectation
 * with J and compare trees, so a failure there means different content, while the document tests
 * go through stored() and so also fix key order, indentation and number format. Documents are
 * built with detail::buildConfig and the option factories rather than BuildConfig and
 * BuildGatewayConfig, because those read the settings and the LAN address of the machine at call
 * time. The golden strings are fragments that the document tests join, so a change to one fragment
 * changes the expectation of each test that uses it.
 */
#include "xray/config_builder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/status_matchers.h"
#include "xray/canonical_names.h"

namespace velmora::xray {
namespace {

using config::Server;
using detail::buildConfig;
using detail::buildProxyOutbound;
using detail::buildRoutingRules;
using detail::buildStreamSettings;
using detail::pinPhysicalOutbounds;
using detail::serverSecurity;
using json::Value;

// The expectations are written with "tag" and "protocol" first for reading, whereas a document is
// stored with sorted keys. Comparing parsed trees makes that difference and the line breaks
// irrelevant; the order inside arrays still counts, which matters for rules, users and ALPN lists.
Value J(const char* text) {
  return Value::parse(text);
}

// ---------------------------------------------------------------------------
// The "proxy" outbound of every protocol, transport and security.

struct OutboundCase {
  // Shown through SCOPED_TRACE when the case fails, since the profiles themselves are hard to tell
  // apart in the output.
  const char* name;
  // Holds just the fields the case is about; the rest keep the defaults of Server. The designators
  // have to follow the declaration order of Server, so moving a member there stops this table from
  // compiling.
  Server profile;
  // The complete outbound as JSON text. Equality is on the whole tree, so a key that the builder
  // adds needlessly fails the case just as a missing one does.
  const char* want;
};

// clang-format off
const OutboundCase kOutboundCases[] = {
  {"vless_reality_vision",
   {.address = "a.example", .port = 443, .protocol = "vless", .uuid = "U", .encryption = "none", .type = "tcp", .security = "reality", .sni = "www.example.com", .fp = "chrome", .pbk = "PBK", .sid = "ab12", .spx = "/", .flow = "xtls-rprx-vision"},
   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443,"users":[{"id":"U","encryption":"none","flow":"xtls-rprx-vision"}]}]},
       "streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.example.com","fingerprint":"chrome","publicKey":"PBK","shortId":"ab12","spiderX":"/"}}})"},
  {"no_protocol_no_security_is_reality",
   {.address = "a", .port = 443, .uuid = "U"},
   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"U","encryption":"none","flow":""}]}]},
       "streamSettings":{"network":"tcp","security":"reality","realitySettings":{}}})"},
  {"vless_without_security_is_none",
   {.address = "a", .port = 443, .protocol = "vless", .uuid = "U"},
   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"U","encryption":"none","flow":""}]}]},
       "streamSettings":{"network":"tcp","security":"none"}})"},
  {"vless_short_id_only_is_partial_reality",
   {.address = "a", .port = 443, .protocol = "vless", .uuid = "U", .sni = " r.example ", .sid = "0f"},
   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"U","encryption":"none","flow":""}]}]},
       "streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"r.example","shortId":"0f"}}})"},
  {"vless_ws_tls",
   {.address = "a", .port = 443, .protocol = "vless", .uuid = "U", .type = "ws", .security = "tls", .sni = " cdn.example ", .fp = "firefox", .alpn = {"h2", "http/1.1"}, .allow_insecure = true, .host = "cdn.example", .path = "/ws"},
   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"U","encryption":"none","flow":""}]}]},
       "streamSettings":{"network":"ws","wsSettings":{"path":"/ws","host":"cdn.example","headers":{"Host":"cdn.example"}},
                         "security":"tls","tlsSettings":{"serverName":"cdn.example","fingerprint":"firefox","alpn":["h2","http/1.1"],"allowInsecure":true}}})"},
  {"vless_grpc_reality",
   {.address = "a", .port = 443, .protocol = "vless", .uuid = "U", .type = "gun", .security = "reality", .sni = "g.example", .service_name = " svc ", .authority = "auth.example", .pbk = "PBK"},
   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"U","encryption":"none","flow":""}]}]},
       "streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"svc","authority":"auth.example"},
                         "security":"reality","realitySettings":{"serverName":"g.example","publicKey":"PBK"}}})"},
  {"vless_xhttp_tls",
   {.address = "a", .port = 443, .protocol = "vless", .uuid = "U", .type = "splithttp", .security = "tls", .sni = "x.example", .host = "x.example", .path = "/x", .mode = "packet-up"},
   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"U","encryption":"none","flow":""}]}]},
       "streamSettings":{"network":"xhttp","xhttpSettings":{"path":"/x","host":"x.example","mode":"packet-up"},
                         "security":"tls","tlsSettings":{"serverName":"x.example"}}})"},
  {"vless_httpupgrade",
   {.address = "a", .port = 80, .protocol = "vless", .uuid = "U", .encryption = " none ", .type = "http-upgrade", .security = "none", .host = "u.example", .path = "/u"},
   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":80,"users":[{"id":"U","encryption":"none","flow":""}]}]},
       "streamSettings":{"network":"httpupgrade","httpupgradeSettings":{"path":"/u","host":"u.example"},"security":"none"}})"},
  {"vless_h2_host_list",
   {.address = "a", .port = 443, .protocol = "vless", .uuid = "U", .type = "http", .security = "tls", .host = "a.example, b.example|c.example", .path = "/h2"},
   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"U","encryption":"none","flow":""}]}]},
       "streamSettings":{"network":"h2","httpSettings":{"path":"/h2","host":["a.example","b.example","c.example"]},"security":"tls","tlsSettings":{}}})"},
  {"vmess_tcp_http_header",
   {.address = "a", .port = 443, .protocol = "vmess", .uuid = "V", .alter_id = 64, .type = "tcp", .security = "none", .header_type = "http"},
   R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"V","alterId":64,"security":"auto"}]}]},
       "streamSettings":{"network":"tcp","tcpSettings":{"header":{"type":"http"}},"security":"none"}})"},
  {"vmess_tcp_header_none",
   {.address = "a", .port = 443, .protocol = "vmess", .uuid = "V", .encryption = " aes-128-gcm ", .type = "raw", .security = "none", .header_type = "none"},
   R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"V","alterId":0,"security":"aes-128-gcm"}]}]},
       "streamSettings":{"network":"tcp","security":"none"}})"},
  {"vmess_kcp",
   {.address = "a", .port = 443, .protocol = "vmess", .uuid = "V", .type = "mkcp", .security = "none", .header_type = " wechat-video ", .seed = "s33d"},
   R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"V","alterId":0,"security":"auto"}]}]},
       "streamSettings":{"network":"kcp","kcpSettings":{"seed":"s33d","header":{"type":"wechat-video"}},"security":"none"}})"},
  {"vmess_quic_tls",
   {.address = "a", .port = 443, .protocol = "vmess", .uuid = "V", .type = "quic", .security = "tls", .sni = "q.example", .header_type = "srtp", .quic_security = "aes-128-gcm", .quic_key = "k"},
   R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"V","alterId":0,"security":"auto"}]}]},
       "streamSettings":{"network":"quic","quicSettings":{"security":"aes-128-gcm","key":"k","header":{"type":"srtp"}},
                         "security":"tls","tlsSettings":{"serverName":"q.example"}}})"},
  {"trojan_defaults_to_tls_and_keeps_flow",
   {.address = "a", .port = 443, .protocol = "trojan", .password = "P", .sni = "t.example", .flow = "xtls-rprx-direct"},
   R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"a","port":443,"password":"P","flow":"xtls-rprx-direct"}]},
       "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"t.example"}}})"},
  {"trojan_ws_without_flow",
   {.address = "a", .port = 443, .protocol = "trojan", .password = "P", .type = "ws", .security = "tls", .path = "/t"},
   R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"a","port":443,"password":"P"}]},
       "streamSettings":{"network":"ws","wsSettings":{"path":"/t"},"security":"tls","tlsSettings":{}}})"},
  {"hysteria2_defaults_to_tls",
   {.address = "a", .port = 8443, .protocol = "hy2", .password = "H", .sni = "h.example", .alpn = {"h3"}},
   R"({"tag":"proxy","protocol":"hysteria","settings":{"version":2,"address":"a","port":8443},
       "streamSettings":{"network":"hysteria","hysteriaSettings":{"version":2,"auth":"H"},
                         "security":"tls","tlsSettings":{"serverName":"h.example","alpn":["h3"]}}})"},
  {"shadowsocks_without_transport_has_no_stream",
   {.address = "a", .port = 8388, .protocol = "ss", .password = "S", .method = "aes-256-gcm", .security = "none"},
   R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"a","port":8388,"method":"aes-256-gcm","password":"S"}]}})"},
  {"shadowsocks_tcp",
   {.address = "a", .port = 8388, .protocol = "shadowsocks", .password = "S", .method = "aes-256-gcm", .type = "tcp", .security = "none"},
   R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"a","port":8388,"method":"aes-256-gcm","password":"S"}]},
       "streamSettings":{"network":"tcp","security":"none"}})"},
  {"socks_with_user_has_no_stream",
   {.address = "a", .port = 1080, .protocol = "socks", .username = "u", .password = "p"},
   R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"a","port":1080,"users":[{"user":"u","pass":"p"}]}]}})"},
  {"socks_tls_without_user",
   {.address = "a", .port = 1080, .protocol = "socks", .password = "ignored", .security = "tls"},
   R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"a","port":1080}]},
       "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{}}})"},
  {"unknown_transport_is_network_only",
   {.address = "a", .port = 443, .protocol = "vless", .uuid = "U", .type = " Foo ", .security = "none"},
   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"U","encryption":"none","flow":""}]}]},
       "streamSettings":{"network":"foo","security":"none"}})"},
  {"xtls_is_tls",
   {.address = "a", .port = 443, .protocol = "vless", .uuid = "U", .security = " XTLS "},
   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"U","encryption":"none","flow":""}]}]},
       "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{}}})"},
  {"unknown_security_is_written_none",
   {.address = "a", .port = 443, .protocol = "vless", .uuid = "U", .security = "weird", .pbk = "PBK"},
   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"U","encryption":"none","flow":""}]}]},
       "streamSettings":{"network":"tcp","security":"none"}})"},
  {"unknown_protocol_is_written_as_vless",
   {.address = "a", .port = 51820, .protocol = "WireGuard", .uuid = "U"},
   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"a","port":51820,"users":[{"id":"U","encryption":"none","flow":""}]}]},
       "streamSettings":{"network":"tcp","security":"none"}})"},
};
// clang-format on

TEST(OutboundTest, ProfileToProxyOutbound) {
  // Aliases are folded on the way: "gun" becomes "grpc", "splithttp" becomes "xhttp", "mkcp"
  // becomes "kcp" and "raw" becomes "tcp", while an unknown " Foo " is still written, as "foo".
  // Host "a.example, b.example|c.example" is split at commas and bars into three trimmed entries
  // for h2, but for ws a single host is written twice, as "host" and as the "Host" header.
  for (const OutboundCase& c : kOutboundCases) {
    SCOPED_TRACE(c.name);
    // Empty values are treated differently by protocol, and the cases hold that apart: vless
    // writes "flow":"" while trojan leaves the key out, and a missing encryption becomes "none"
    // for vless but "auto" for vmess. A SOCKS password without a username is dropped. For
    // hysteria2 the password is not in "settings" at all but in the stream, as
    // hysteriaSettings.auth.
    EXPECT_EQ(buildProxyOutbound(c.profile), J(c.want));
  }
}

// Transports whose settings object is written even when the profile gives
// nothing for it; "tcp" is the one that writes none.
TEST(OutboundTest, EmptyTransportSettings) {
  const struct {
    // A transport name that is already canonical, so these cases depend on no alias.
    const char* type;
    // The expected streamSettings alone, without the outbound around them.
    const char* want;
  } cases[] = {
      {"tcp", R"({"network":"tcp","security":"none"})"},
      {"ws", R"({"network":"ws","wsSettings":{},"security":"none"})"},
      {"h2", R"({"network":"h2","httpSettings":{},"security":"none"})"},
      {"grpc", R"({"network":"grpc","grpcSettings":{},"security":"none"})"},
      {"kcp", R"({"network":"kcp","kcpSettings":{},"security":"none"})"},
      {"quic", R"({"network":"quic","quicSettings":{},"security":"none"})"},
      {"xhttp", R"({"network":"xhttp","xhttpSettings":{},"security":"none"})"},
      {"httpupgrade", R"({"network":"httpupgrade","httpupgradeSettings":{},"security":"none"})"},
  };
  // An empty settings object and a missing one are different trees, so "wsSettings":{} has to be
  // present here, and a "tcpSettings":{} would fail the first case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The protocol is given because a profile without one would default to "reality" if its
    // security were ever left out. With "none" stated, no security settings object appears and the
    // result shows the transport part alone.
    const Server p{.address = "a",
                   .port = 1,
                   .protocol = "vless",
                   .uuid = "U",
                   .type = c.type,
                   .security = "none"};
    std::optional<Value> stream = buildStreamSettings(p);
    // The optional is dereferenced on the next line, which is undefined when it is empty, so this
    // has to be an ASSERT. It leaves the whole test, and the transports after the failing one are
    // then not checked.
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(*stream, J(c.want));
  }
}

// Covers the two normalising steps that the outbound depends on, fed with raw values in the mixed
// case, padding and aliases that a stored profile can hold.
TEST(OutboundTest, CanonicalProtocolAndSecurity) {
  const struct {
    const char* protocol;
    // The canonical name: trimmed, lower case, aliases folded and an empty protocol read as
    // "vless". An unknown protocol is kept, so " WireGuard " gives "wireguard"; writing it as
    // vless is left to buildProxyOutbound, as the case unknown_protocol_is_written_as_vless shows.
    const char* want;
  } protocols[] = {
      {"", "vless"},
      {" VLESS ", "vless"},
      {"ss", "shadowsocks"},
      {"Shadowsocks", "shadowsocks"},
      {"hy2", "hysteria2"},
      {"hysteria", "hysteria2"},
      {"HYSTERIA2", "hysteria2"},
      {" VMess ", "vmess"},
      {"trojan", "trojan"},
      {"socks", "socks"},
      {" WireGuard ", "wireguard"},
  };
  for (const auto& c : protocols) {
    // The input is printed in quotes so that an empty or padded protocol can be recognised in the
    // failure message.
    EXPECT_EQ(serverProtocol(Server{.protocol = c.protocol}), c.want) << '"' << c.protocol << '"';
  }

  const struct {
    // The raw protocol matters here, not the canonical one: "" and "vless" both become "vless",
    // yet with nothing else set the first gives "reality" and the second "none". A blank " "
    // counts as no protocol.
    const char* protocol;
    // A stored security wins over whatever the other fields suggest: trojan with "none" stays
    // "none" although trojan alone gives "tls".
    const char* security;
    // With no stored security, a key is enough to choose "reality" for a protocol that would
    // otherwise get "none".
    const char* pbk;
    // The short id has the same effect by itself, and not just for vless: the vmess row with "0f"
    // gives "reality".
    const char* sid;
    // "xtls" is folded into "tls". An unknown value comes back trimmed and in lower case, so "
    // Weird " gives "weird"; it turns into "none" later, when the stream is written.
    const char* want;
  } securities[] = {
      {"vless", "", "", "", "none"},
      {"", "", "", "", "reality"},
      {" ", "", "", "", "reality"},
      {"vless", "", "K", "", "reality"},
      {"vmess", "", "", "0f", "reality"},
      {"trojan", "", "", "", "tls"},
      {"hy2", "", "", "", "tls"},
      {"trojan", "none", "", "", "none"},
      {"", " TLS ", "", "", "tls"},
      {"vless", "xtls", "", "", "tls"},
      {"vless", "Reality", "", "", "reality"},
      {"vless", " Weird ", "", "", "weird"},
  };
  for (const auto& c : securities) {
    Server p{.protocol = c.protocol, .security = c.security, .pbk = c.pbk, .sid = c.sid};
    // These rows have no name, so the message carries all four inputs, with quotes around the two
    // that may be blank.
    EXPECT_EQ(serverSecurity(p), c.want)
        << '"' << c.protocol << "\" \"" << c.security << "\" " << c.pbk << ' ' << c.sid;
  }
}

// ---------------------------------------------------------------------------
// Routing rules and outbound binding.

// One rule of each origin, plus one whose markers are not boolean true.
std::vector<Value> sampleRules() {
  // The last rule is the edge case. Its markers are false, "yes" and 1, and since none is boolean
  // true it is scoped exactly like the unmarked rule before it, but its marker keys, "_note"
  // included, must still be gone from the result.
  return {
      J(R"({"type":"field","process":["game.exe"],"outboundTag":"direct","_proc":true})"),
      J(R"({"type":"field","domain":["domain:c.example"],"outboundTag":"proxy","_custom":true})"),
      J(R"({"type":"field","ip":["10.1.0.0/16"],"outboundTag":"corp","_corp":true})"),
      J(R"({"type":"field","ip":["geoip:private"],"outboundTag":"direct","_global":true})"),
      J(R"({"type":"field","ip":["geoip:ru"],"outboundTag":"direct"})"),
      J(R"({"type":"field","domain":["domain:o.example"],"outboundTag":"block","_proc":false,"_global":"yes","_note":1})"),
  };
}

TEST(ConfigBuilderRoutingTest, ScopesRulesByMarkers) {
  const struct {
    const char* name;
    // With TUN off, unmarked and "_custom" rules stay unscoped; with TUN on they are limited to
    // "socks" and "http". Process rules list the same three inbounds in both modes, "tun-in"
    // included.
    bool tun;
    // Rules as the builder receives them, markers still attached. The empty list is tested in both
    // modes because TUN mode adds its two own rules even when there is nothing to put between
    // them.
    std::vector<Value> rules;
    // The full rule list in order; a rule that moved fails the case even if its content is right.
    const char* want;
  } cases[] = {
      {"tun_off", false, sampleRules(), R"([
        {"type":"field","process":["game.exe"],"outboundTag":"direct","inboundTag":["tun-in","socks","http"]},
        {"type":"field","domain":["domain:c.example"],"outboundTag":"proxy"},
        {"type":"field","ip":["10.1.0.0/16"],"outboundTag":"corp"},
        {"type":"field","ip":["geoip:private"],"outboundTag":"direct"},
        {"type":"field","ip":["geoip:ru"],"outboundTag":"direct"},
        {"type":"field","domain":["domain:o.example"],"outboundTag":"block"}])"},
      {"tun_on", true, sampleRules(), R"([
        {"type":"field","outboundTag":"direct","process":["self/","xray/"]},
        {"type":"field","process":["game.exe"],"outboundTag":"direct","inboundTag":["tun-in","socks","http"]},
        {"type":"field","domain":["domain:c.example"],"outboundTag":"proxy","inboundTag":["socks","http"]},
        {"type":"field","ip":["10.1.0.0/16"],"outboundTag":"corp"},
        {"type":"field","ip":["geoip:private"],"outboundTag":"direct"},
        {"type":"field","ip":["geoip:ru"],"outboundTag":"direct","inboundTag":["socks","http"]},
        {"type":"field","domain":["domain:o.example"],"outboundTag":"block","inboundTag":["socks","http"]},
        {"type":"field","inboundTag":["tun-in"],"network":"tcp,udp","outboundTag":"direct"}])"},
      {"tun_on_empty", true, {}, R"([
        {"type":"field","outboundTag":"direct","process":["self/","xray/"]},
        {"type":"field","inboundTag":["tun-in"],"network":"tcp,udp","outboundTag":"direct"}])"},
      {"tun_off_empty", false, {}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrapping the returned vector in a Value makes it a JSON array, so that an empty list
    // compares equal to "[]" and the whole order is checked in one step.
    EXPECT_EQ(Value(buildRoutingRules(c.tun, c.rules)), J(c.want));
  }
}

TEST(ConfigBuilderRoutingTest, PinsOnlyProxyAndDirect) {
  // The padded " proxy " shows that tags are matched after trimming, and the entry without a tag
  // shows that a missing one is skipped rather than treated as an error.
  const Value outbounds = J(R"([{"tag":" proxy "},{"tag":"direct"},{"tag":"corp"},
                                {"tag":"block"},{"protocol":"freedom"}])");
  // pinPhysicalOutbounds changes its argument in place, so each half of the test works on a copy
  // and the original stays available as the expectation of the second half.
  Value pinned = outbounds;
  pinPhysicalOutbounds(pinned, " 192.168.1.20 ");
  // The address is written trimmed, but the tag that was matched keeps its spaces: the function
  // adds a key and leaves the others as they were.
  EXPECT_EQ(pinned, J(R"([{"tag":" proxy ","sendThrough":"192.168.1.20"},
                          {"tag":"direct","sendThrough":"192.168.1.20"},
                          {"tag":"corp"},{"tag":"block"},{"protocol":"freedom"}])"));

  Value blank = outbounds;
  // A space and a tab trim to nothing. The list must then be equal to the original, which also
  // rules out an empty "sendThrough" key.
  pinPhysicalOutbounds(blank, " \t");
  EXPECT_EQ(blank, outbounds);
}

// Repeats the blank-address rule at document level for the primary, gateway and probe builders,
// since each has to hand the address on by itself.
TEST(ConfigBuilderRoutingTest, BlankLanWritesNoSendThroughAnywhere) {
  const Server profile{.address = "a", .port = 443, .protocol = "vless", .uuid = "U"};
  // The three addresses are one space, an empty string and two spaces, so both "not known" and
  // "blank" are covered.
  for (const Value& doc :
       {buildConfig(sampleRules(), profile, PrimaryInstanceOptions(true, " ")),
        buildConfig({}, profile, GatewayInstanceOptions("")), buildProbeConfig("  ", profile)}) {
    // Searching the serialised text finds the key at any depth, without listing the outbounds
    // where it could turn up.
    EXPECT_EQ(doc.dump().find("sendThrough"), std::string::npos) << doc.dump();
  }
}

// ---------------------------------------------------------------------------
// Whole documents, as the store writes them.

const Server kGoldenProfile{.name = "Нидерланды",
                            .address = "nl.example.net",
                            .port = 443,
                            .protocol = "vless",
                            .uuid = "11111111-2222-3333-4444-555555555555",
                            .encryption = "none",
                            .type = "tcp",
                            .security = "reality",
                            .sni = "www.example.com",
                            .fp = "chrome",
                            .pbk = "PBK",
                            .sid = "ab",
                            .flow = "xtls-rprx-vision",
                            .cc = "nl",
                            .flag = "🇳🇱"};

// One rule for each of the four markers and none without a marker. The shared fragments below
// spell out these rules in this order, so a rule added or moved here needs the same change in
// them.
std::vector<Value> goldenRules() {
  return {
      J(R"({"type":"field","process":["game.exe"],"outboundTag":"direct","_proc":true})"),
      J(R"({"type":"field","domain":["domain:c.example"],"outboundTag":"proxy","_custom":true})"),
      J(R"({"type":"field","ip":["10.1.0.0/16"],"outboundTag":"corp","_corp":true})"),
      J(R"({"type":"field","ip":["geoip:private"],"outboundTag":"direct","_global":true})"),
  };
}

// Encodes a document with json::EncodeIndent, the form that the golden strings are written in: two
// spaces per level, sorted keys and no newline at the end.
std::string stored(const Value& doc) {
  auto bytes = json::EncodeIndent(doc);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(bytes.has_value());
  // After a failed encoding the empty string makes the caller's comparison fail too, instead of
  // reading a result that is not there.
  return bytes.value_or("");
}

// The proxy outbound of kGoldenProfile, bound to 192.168.1.20, at the nesting
// of the primary and gateway documents.
const std::string kGoldenProxyOutbound = R"json(    {
      "protocol": "vless",
      "sendThrough": "192.168.1.20",
      "settings": {
        "vnext": [
          {
            "address": "nl.example.net",
            "port": 443,
            "users": [
              {
                "encryption": "none",
                "flow": "xtls-rprx-vision",
                "id": "11111111-2222-3333-4444-555555555555"
              }
            ]
          }
        ]
      },
      "streamSettings": {
        "network": "tcp",
        "realitySettings": {
          "fingerprint": "chrome",
          "publicKey": "PBK",
          "serverName": "www.example.com",
          "shortId": "ab"
        },
        "security": "reality"
      },
      "tag": "proxy"
    },)json";

// Follows kGoldenProxyOutbound, which already ends with a comma, and closes the "outbounds" array.
// Of these three just "direct" is bound to the LAN address. The probe document does not use this
// fragment, as it has neither "direct" nor "corp".
const std::string kGoldenFixedOutbounds = R"json(
    {
      "protocol": "freedom",
      "sendThrough": "192.168.1.20",
      "tag": "direct"
    },
    {
      "protocol": "socks",
      "settings": {
        "servers": [
          {
            "address": "127.0.0.1",
            "port": 22084
          }
        ]
      },
      "tag": "corp"
    },
    {
      "protocol": "blackhole",
      "tag": "block"
    }
  ],)json";

// Indented for a member of an inbound, with a line break before it and a comma after it, because
// in sorted order "tag" comes next. The strings below are built from it while globals are
// initialised, which happens in order of definition, so it has to stay above them.
const std::string kGoldenSniffing = R"json(
      "sniffing": {
        "destOverride": [
          "http",
          "tls",
          "quic"
        ],
        "enabled": true
      },)json";

// Common to the primary, gateway and probe documents. It sits between "inbounds" and the next key
// in sorted order: "metrics" for a primary instance, "outbounds" for the others.
const std::string kGoldenLog = R"json(
  "log": {
    "access": "none",
    "loglevel": "warning"
  },)json";

// The start of a primary instance's document, up to its HTTP inbound.
const std::string kGoldenPrimaryInbounds = R"json({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": 22080,
      "protocol": "socks",
      "settings": {
        "udp": true
      },)json" + kGoldenSniffing + R"json(
      "tag": "socks"
    },
    {
      "listen": "127.0.0.1",
      "port": 22081,
      "protocol": "http",)json" + kGoldenSniffing +
                                           R"json(
      "tag": "http"
    })json";

// The statistics policy of a primary instance.
const std::string kGoldenPolicy = R"json(
  "policy": {
    "system": {
      "statsOutboundDownlink": true,
      "statsOutboundUplink": true
    }
  },)json";

// The corporate subnet's rule and the private addresses' rule of goldenRules().
const std::string kGoldenCorpAndPrivateRules = R"json(
      {
        "ip": [
          "10.1.0.0/16"
        ],
        "outboundTag": "corp",
        "type": "field"
      },
      {
        "ip": [
          "geoip:private"
        ],
        "outboundTag": "direct",
        "type": "field"
      })json";

// The process rule of goldenRules(), in and outside TUN mode.
const std::string kGoldenProcessRule = R"json(
      {
        "inboundTag": [
          "tun-in",
          "socks",
          "http"
        ],
        "outboundTag": "direct",
        "process": [
          "game.exe"
        ],
        "type": "field"
      },)json";

// The routing of goldenRules() outside TUN mode, and the document's end.
const std::string kGoldenRoutingAndStats = R"json(
  "routing": {
    "domainStrategy": "IPIfNonMatch",
    "rules": [)json" + kGoldenProcessRule + R"json(
      {
        "domain": [
          "domain:c.example"
        ],
        "outboundTag": "proxy",
        "type": "field"
      },)json" + kGoldenCorpAndPrivateRules +
                                           R"json(
    ]
  },
  "stats": {}
})json";

// The fragments follow the sorted top-level keys: inbounds, log, metrics, outbounds, policy,
// routing, stats. A new top-level key in the builder belongs at its sorted place here, not at the
// end.
TEST(ConfigBuilderDocumentTest, PrimaryWithoutTun) {
  // kGoldenPrimaryInbounds stops right after the closing brace of the HTTP inbound, without a
  // comma or bracket, so this test can close the array at once while the TUN test goes on with a
  // third entry.
  const std::string want = kGoldenPrimaryInbounds + R"json(
  ],)json" + kGoldenLog + R"json(
  "metrics": {
    "listen": "127.0.0.1:22082"
  },
  "outbounds": [
)json" + kGoldenProxyOutbound +
                           kGoldenFixedOutbounds + kGoldenPolicy + kGoldenRoutingAndStats;
  // The name, cc and flag of the profile appear nowhere in the expected bytes: they must not leak
  // into a document. The unset spx leaves no "spiderX" key either.
  EXPECT_EQ(stored(buildConfig(goldenRules(), kGoldenProfile,
                               PrimaryInstanceOptions(false, "192.168.1.20"))),
            want);
}

// Differs from the document without TUN in two places: the third inbound and the rule list. Log,
// metrics, outbounds and policy are the same fragments, so TUN mode must not alter them.
TEST(ConfigBuilderDocumentTest, PrimaryWithTun) {
  // The routing is spelled out because kGoldenRoutingAndStats does not fit: the list grows from
  // four rules to six, and the custom rule gains its inboundTag. The process, corporate and
  // private rules are the same in both modes and stay shared; the last of them ends without a
  // comma, which is why one is added before the catch-all.
  const std::string want = kGoldenPrimaryInbounds + R"json(,
    {
      "protocol": "tun",
      "settings": {
        "autoSystemRoutingTable": [
          "0.0.0.0/0"
        ],
        "gateway": [
          "172.18.0.1/30"
        ],
        "mtu": 1500,
        "name": "Velmora"
      },)json" + kGoldenSniffing +
                           R"json(
      "tag": "tun-in"
    }
  ],)json" + kGoldenLog + R"json(
  "metrics": {
    "listen": "127.0.0.1:22082"
  },
  "outbounds": [
)json" + kGoldenProxyOutbound +
                           kGoldenFixedOutbounds + kGoldenPolicy + R"json(
  "routing": {
    "domainStrategy": "IPIfNonMatch",
    "rules": [
      {
        "outboundTag": "direct",
        "process": [
          "self/",
          "xray/"
        ],
        "type": "field"
      },)json" + kGoldenProcessRule +
                           R"json(
      {
        "domain": [
          "domain:c.example"
        ],
        "inboundTag": [
          "socks",
          "http"
        ],
        "outboundTag": "proxy",
        "type": "field"
      },)json" + kGoldenCorpAndPrivateRules +
                           R"json(,
      {
        "inboundTag": [
          "tun-in"
        ],
        "network": "tcp,udp",
        "outboundTag": "direct",
        "type": "field"
      }
    ]
  },
  "stats": {}
})json";
  EXPECT_EQ(stored(buildConfig(goldenRules(), kGoldenProfile,
                               PrimaryInstanceOptions(true, "192.168.1.20"))),
            want);
}

// This instance has neither metrics nor policy, but "stats":{} is still written. Its routing
// equals that of a primary instance without TUN, and the process rule names "tun-in", "socks" and
// "http" but not "gateway-socks", so it does not match what enters through the one inbound here.
TEST(ConfigBuilderDocumentTest, Gateway) {
  const std::string want = R"json({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": 22083,
      "protocol": "socks",
      "settings": {
        "udp": true
      },)json" + kGoldenSniffing +
                           R"json(
      "tag": "gateway-socks"
    }
  ],)json" + kGoldenLog + R"json(
  "outbounds": [
)json" + kGoldenProxyOutbound +
                           kGoldenFixedOutbounds + kGoldenRoutingAndStats;
  // GatewayInstanceOptions takes no TUN flag, so the expected rules contain neither the leading
  // rule for the core's own connections nor the catch-all.
  EXPECT_EQ(
      stored(buildConfig(goldenRules(), kGoldenProfile, GatewayInstanceOptions("192.168.1.20"))),
      want);
}

// The probe document is much smaller than the other two: no sniffing, no statistics, no "direct"
// or "corp", and one fixed rule in place of the user's rules. buildProbeConfig takes no rule list,
// so nothing a user configures can send a probe anywhere but through the profile.
TEST(ConfigBuilderDocumentTest, Probe) {
  // Uses another protocol and transport than kGoldenProfile, so trojan, gRPC and TLS are also
  // checked in stored form. No flow is set, and the server entry therefore has no "flow" key.
  const Server profile{.address = "de.example.net",
                       .port = 443,
                       .protocol = "trojan",
                       .password = "secret",
                       .type = "grpc",
                       .security = "tls",
                       .sni = "de.example.net",
                       .service_name = "tunnel"};
  // Written out in full, apart from the log part, since its inbound, outbounds and routing match
  // none of the shared fragments. The rule looks at the inbound and the network alone, so "AsIs"
  // is enough: no domain has to be resolved to choose a route.
  const std::string want = R"json({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": 22085,
      "protocol": "socks",
      "settings": {
        "udp": false
      },
      "tag": "probe-socks"
    }
  ],)json" + kGoldenLog + R"json(
  "outbounds": [
    {
      "protocol": "trojan",
      "sendThrough": "10.0.0.7",
      "settings": {
        "servers": [
          {
            "address": "de.example.net",
            "password": "secret",
            "port": 443
          }
        ]
      },
      "streamSettings": {
        "grpcSettings": {
          "serviceName": "tunnel"
        },
        "network": "grpc",
        "security": "tls",
        "tlsSettings": {
          "serverName": "de.example.net"
        }
      },
      "tag": "proxy"
    },
    {
      "protocol": "blackhole",
      "tag": "block"
    }
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {
        "inboundTag": [
          "probe-socks"
        ],
        "network": "tcp",
        "outboundTag": "proxy",
        "type": "field"
      }
    ]
  }
})json";
  EXPECT_EQ(stored(buildProbeConfig(" 10.0.0.7 ", profile)), want);
}

}  // namespace
}  // namespace velmora::xray

#include "xray/share_link.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json.h"
#include "config/server.h"
#include "testing/status_matchers.h"

namespace velmora::xray {
namespace {

using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;

using config::Server;

std::string b64(std::string_view s) {
  return base64::Encode(s);
}
std::string b64url(std::string_view s) {
  return base64::Encode(s, base64::Alphabet::kUrlSafe, base64::Padding::kWithout);
}

std::string encoded(const Server& s) {
  auto text = json::EncodeIndent(s);
  return text ? *text : "<encode failed: " + text.error().message() + ">";
}

struct ValidCase {
  std::string label;
  std::string link;
  std::function<void(Server&)> expect;  // fills the fields the link must yield
};

// Every field of the parsed profile is compared, so a field set by mistake
// fails as surely as one left out. Country fields are checked on their own.
TEST(ShareLinkTest, ParsesEverySchemeAndForm) {
  const std::string vmessJSON =
      R"({"v":"2","ps":"PS name","add":" v.example ","port":"443","id":" uuid-2 ","aid":"3",)"
      R"("scy":"","net":"websocket","type":"none","host":"h.example","path":"/p","tls":"TLS",)"
      R"("sni":"s.example","alpn":"h2|http/1.1","fp":"chrome","allowInsecure":true})";
  const std::vector<ValidCase> cases = {
      {"vless reality with every field",
       "vless://uuid-1@example.com:443?type=tcp&security=reality"
       "&pbk=PBK&sid=ab&spx=%2F&fp=chrome&sni=www.example.org&flow=xtls-rprx-vision"
       "&encryption=none#My%20Server",
       [](Server& s) {
         s.name = "My Server", s.address = "example.com", s.port = 443, s.protocol = "vless";
         s.uuid = "uuid-1", s.encryption = "none", s.type = "tcp", s.security = "reality";
         s.sni = "www.example.org", s.fp = "chrome", s.pbk = "PBK", s.sid = "ab", s.spx = "/";
         s.flow = "xtls-rprx-vision";
       }},
      {"vless defaults", "vless://id@host.example:8443",
       [](Server& s) {
         s.name = "host.example", s.address = "host.example", s.port = 8443;
         s.protocol = "vless", s.uuid = "id", s.encryption = "none", s.type = "tcp";
         s.security = "none";
       }},
      {"vless aliases, IPv6 host, capital scheme",
       "VLESS://id@[2001:db8::1]:443?network=websocket&tls=xtls&serverName=s.example&host=h"
       "&path=%2Fws%3Fed%3D2048&alpn=h2,%20http/1.1&allowInsecure=YES&headerType=none"
       "&publicKey=K&shortId=S&spiderX=X#%20%20",
       [](Server& s) {
         s.name = "2001:db8::1", s.address = "2001:db8::1", s.port = 443, s.protocol = "vless";
         s.uuid = "id", s.encryption = "none", s.type = "ws", s.security = "tls";
         s.sni = "s.example", s.alpn = {"h2", "http/1.1"}, s.allow_insecure = true;
         s.host = "h", s.path = "/ws?ed=2048", s.header_type = "none", s.pbk = "K";
         s.sid = "S", s.spx = "X";
       }},
      {"first value of each key, empty ones fall through to the alias",
       "vless://id@h.example:1?sni=&sni=second&peer=p&SNI=upper&fp=+&fingerprint=ff",
       [](Server& s) {
         s.name = "h.example", s.address = "h.example", s.port = 1, s.protocol = "vless";
         s.uuid = "id", s.encryption = "none", s.type = "tcp", s.security = "none";
         s.sni = "p", s.fp = "ff";
       }},
      {"grpc path becomes the service name",
       "vless://id@g.example:443?type=gun&path=svc&security=tls&mode=multi&authority=a",
       [](Server& s) {
         s.name = "g.example", s.address = "g.example", s.port = 443, s.protocol = "vless";
         s.uuid = "id", s.encryption = "none", s.type = "grpc", s.security = "tls";
         s.service_name = "svc", s.authority = "a", s.mode = "multi";
       }},
      {"kcp and quic keys", "vless://id@k.example:9?type=mkcp&seed=sd&quicSecurity=aes&key=qk",
       [](Server& s) {
         s.name = "k.example", s.address = "k.example", s.port = 9, s.protocol = "vless";
         s.uuid = "id", s.encryption = "none", s.type = "kcp", s.security = "none";
         s.seed = "sd", s.quic_security = "aes", s.quic_key = "qk";
       }},
      {"vmess link form",
       "vmess://uuid-3@m.example:443?type=ws&security=tls&scy=aes-128-gcm"
       "&aid=2&path=%2Fv#Link%2BName",
       [](Server& s) {
         s.name = "Link+Name", s.address = "m.example", s.port = 443, s.protocol = "vmess";
         s.uuid = "uuid-3", s.encryption = "aes-128-gcm", s.alter_id = 2, s.type = "ws";
         s.security = "tls", s.path = "/v";
       }},
      {"vmess link form defaults", "vmess://u@m.example:80?aid=x",
       [](Server& s) {
         s.name = "m.example", s.address = "m.example", s.port = 80, s.protocol = "vmess";
         s.uuid = "u", s.encryption = "auto", s.type = "tcp", s.security = "none";
       }},
      {"vmess Base64 JSON", "vmess://" + b64(vmessJSON),
       [](Server& s) {
         s.name = "PS name", s.address = "v.example", s.port = 443, s.protocol = "vmess";
         s.uuid = "uuid-2", s.alter_id = 3, s.encryption = "auto", s.type = "ws";
         s.security = "tls", s.sni = "s.example", s.fp = "chrome", s.host = "h.example";
         s.path = "/p", s.header_type = "none", s.alpn = {"h2", "http/1.1"};
         s.allow_insecure = true;
       }},
      {"vmess URL-safe unpadded Base64 and a link name", "vmess://" + b64url(vmessJSON) + "#Own",
       [](Server& s) {
         s.name = "Own", s.address = "v.example", s.port = 443, s.protocol = "vmess";
         s.uuid = "uuid-2", s.alter_id = 3, s.encryption = "auto", s.type = "ws";
         s.security = "tls", s.sni = "s.example", s.fp = "chrome", s.host = "h.example";
         s.path = "/p", s.header_type = "none", s.alpn = {"h2", "http/1.1"};
         s.allow_insecure = true;
       }},
      {"vmess numbers as numbers, grpc remapping",
       "vmess://" + b64(R"({"add":"g.example","port":443,"id":"u","aid":1,"net":"grpc",)"
                        R"("host":"auth.example","path":"svc","scy":"none","allowInsecure":"1"})"),
       [](Server& s) {
         s.name = "g.example", s.address = "g.example", s.port = 443, s.protocol = "vmess";
         s.uuid = "u", s.alter_id = 1, s.encryption = "none", s.type = "grpc";
         s.security = "none", s.host = "auth.example", s.service_name = "svc";
         s.authority = "auth.example", s.allow_insecure = true;
       }},
      {"vmess quic remapping, a port written 443.0",
       "vmess://" + b64(R"({"add":"q.example","port":443.0,"id":"u","net":"quic",)"
                        R"("host":"aes-128-gcm","path":"qkey","ps":"  "})"),
       [](Server& s) {
         s.name = "q.example", s.address = "q.example", s.port = 443, s.protocol = "vmess";
         s.uuid = "u", s.encryption = "auto", s.type = "quic", s.security = "none";
         s.quic_security = "aes-128-gcm", s.quic_key = "qkey";
       }},
      {"vmess kcp carries its seed in the path",
       "vmess://" + b64(R"({"add":"k.example","port":"443","id":"u","net":"mkcp",)"
                        R"("type":"wechat-video","path":"seed-1","aid":"+-5"})"),
       [](Server& s) {
         s.name = "k.example", s.address = "k.example", s.port = 443, s.protocol = "vmess";
         s.uuid = "u", s.encryption = "auto", s.type = "kcp", s.security = "none";
         s.header_type = "wechat-video", s.seed = "seed-1";
       }},
      {"ss SIP002 with a Base64 user part",
       "ss://" + b64url("aes-256-gcm:pa:ss") + "@1.2.3.4:8388#SS%20one",
       [](Server& s) {
         s.name = "SS one", s.address = "1.2.3.4", s.port = 8388, s.protocol = "shadowsocks";
         s.method = "aes-256-gcm", s.password = "pa:ss", s.security = "none";
       }},
      {"ss legacy, all in Base64", "ss://" + b64("AES-256-GCM:pa:ss@1.2.3.4:8388") + "#SS%20one",
       [](Server& s) {
         s.name = "SS one", s.address = "1.2.3.4", s.port = 8388, s.protocol = "shadowsocks";
         s.method = "aes-256-gcm", s.password = "pa:ss", s.security = "none";
       }},
      {"ss plain user part, IPv6, trailing slash, other query keys ignored",
       "ss://chacha20-ietf-poly1305:p%40ss+word%20@[::1]:8388/?outline=1&plugin=",
       [](Server& s) {
         s.name = "::1", s.address = "::1", s.port = 8388, s.protocol = "shadowsocks";
         s.method = "chacha20-ietf-poly1305", s.password = "p@ss word ", s.security = "none";
       }},
      {"trojan gets tls when no security is given",
       "trojan://p%40ss+w@t.example:443?sni=s.example&flow=f&tls=none#T",
       [](Server& s) {
         s.name = "T", s.address = "t.example", s.port = 443, s.protocol = "trojan";
         s.password = "p@ss w", s.type = "tcp", s.security = "tls", s.sni = "s.example";
         s.flow = "f";
       }},
      {"trojan keeps an explicit security=none", "trojan://pw@t.example:443?security=none",
       [](Server& s) {
         s.name = "t.example", s.address = "t.example", s.port = 443, s.protocol = "trojan";
         s.password = "pw", s.type = "tcp", s.security = "none";
       }},
      {"trojan password with a raw @: the last one ends the user part",
       "trojan://p@ss@t.example:443#%D0%A2%D1%80%D0%BE%D1%8F%D0%BD",
       [](Server& s) {
         s.name = "Троян", s.address = "t.example", s.port = 443, s.protocol = "trojan";
         s.password = "p@ss", s.type = "tcp", s.security = "tls";
       }},
      {"hysteria2 with obfs=none",
       "hysteria2://a%3Ab@h.example:443?sni=s&obfs=none&insecure=1"
       "&security=none&type=ws#H",
       [](Server& s) {
         s.name = "H", s.address = "h.example", s.port = 443, s.protocol = "hysteria2";
         s.password = "a:b", s.type = "hysteria", s.security = "tls", s.sni = "s";
         s.allow_insecure = true;
       }},
      {"hy2 with auth in the query", "hy2://h.example:443/?auth=secret",
       [](Server& s) {
         s.name = "h.example", s.address = "h.example", s.port = 443, s.protocol = "hysteria2";
         s.password = "secret", s.type = "hysteria", s.security = "tls";
       }},
      {"socks with Base64 credentials", "socks://" + b64("user:pass") + "@1.2.3.4:1080#S",
       [](Server& s) {
         s.name = "S", s.address = "1.2.3.4", s.port = 1080, s.protocol = "socks";
         s.username = "user", s.password = "pass", s.security = "none";
       }},
      {"socks5 with plain credentials and an empty password",
       "socks5://us+er%21:@[fe80::1]:1080/?ignored=1",
       [](Server& s) {
         s.name = "fe80::1", s.address = "fe80::1", s.port = 1080, s.protocol = "socks";
         s.username = "us er!", s.security = "none";
       }},
      {"socks password with a raw @", "socks5://u:p@ss@h.example:1080",
       [](Server& s) {
         s.name = "h.example", s.address = "h.example", s.port = 1080, s.protocol = "socks";
         s.username = "u", s.password = "p@ss", s.security = "none";
       }},
      {"socks without credentials", "socks5://h.example:1080",
       [](Server& s) {
         s.name = "h.example", s.address = "h.example", s.port = 1080, s.protocol = "socks";
         s.security = "none";
       }},
      {"socks wholly in Base64", "socks://" + b64("u:p@h.example:1080") + "#N",
       [](Server& s) {
         s.name = "N", s.address = "h.example", s.port = 1080, s.protocol = "socks";
         s.username = "u", s.password = "p", s.security = "none";
       }},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = ParseShareLink(c.link);
    ASSERT_OK(parsed);
    Server want;
    c.expect(want);
    want.cc = parsed->cc;
    want.flag = parsed->flag;
    EXPECT_EQ(encoded(*parsed), encoded(want));
  }
}

TEST(ShareLinkTest, VmessBase64WithPlusAndPercentEscapes) {
  const std::string json = R"({"add":"v.example","port":"443","id":"u-1","ps":"n100>"})";
  const std::string text = b64(json);
  ASSERT_NE(text.find('+'), std::string::npos);
  std::string escaped;
  for (char c : text) escaped += c == '+' ? "%2B" : c == '=' ? "%3D" : std::string(1, c);
  for (const std::string& link : {"vmess://" + text, "vmess://" + escaped}) {
    SCOPED_TRACE(link);
    auto parsed = ParseShareLink(link);
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->name, "n100>");
    EXPECT_EQ(parsed->port, 443);
    EXPECT_EQ(parsed->uuid, "u-1");
  }
}

struct RefusedCase {
  std::string link;
  std::string message;
};

// A decimal integer is digits after at most one sign; anything else reads as 0.
TEST(ShareLinkTest, AlterIdTakesOnlyOneSign) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"5", 5}, {"%2B5", 5}, {"-5", -5}, {"%2B-5", 0}, {"-%2B5", 0}, {"%2B%2B5", 0}, {"+7+", 7}};
  for (const auto& [aid, want] : cases) {
    SCOPED_TRACE(aid);
    auto link = ParseShareLink("vmess://u@m.example:80?aid=" + aid);
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(link->alter_id, want);
  }
  for (const auto& [aid, want] : std::vector<std::pair<std::string, int>>{
           {"+5", 5}, {"-5", -5}, {"+-5", 0}, {"-+5", 0}, {"++5", 0}, {" 7 ", 7}}) {
    SCOPED_TRACE(aid);
    auto doc = ParseShareLink("vmess://" +
                              b64(R"({"add":"m","port":80,"id":"u","aid":")" + aid + "\"}"));
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->alter_id, want);
  }
}

// The Base64 JSON form is read like the stored files: a text cut inside a
// character reads with U+FFFD in its place, and a byte-order mark is refused.
TEST(ShareLinkTest, VmessJsonIsReadLikeTheStoredFiles) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {R"("ps":"Berlin \ud83c")", "Berlin \uFFFD"},
      {"\"ps\":\"Berlin \xf0\x9f\x87\"", "Berlin \uFFFD\uFFFD\uFFFD"},
      {R"("ps":"\ud83c\udde9\ud83c\uddea DE")", "\U0001F1E9\U0001F1EA DE"},
  };
  for (const auto& [ps, want] : names) {
    SCOPED_TRACE(ps);
    auto parsed = ParseShareLink("vmess://" + b64(R"({"add":"v.example","port":443,"id":"u",)" +
                                                  ps + "}"));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->name, want);
  }
  auto bom = ParseShareLink("vmess://" +
                            b64("\xEF\xBB\xBF" R"({"add":"v.example","port":443,"id":"u"})"));
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().message(), "VMess содержит некорректный JSON");
}

// Bytes that are not UTF-8 would be stored as U+FFFD: the stored profile would
// name another server and never match its own link again. Such a link is
// refused; only the name is mended, as the stored file would have it.
TEST(ShareLinkTest, InvalidUtf8OutsideTheNameRefusesTheLink) {
  const std::vector<RefusedCase> cases = {
      {"vless://id@h.example:443?sni=%FF#x", "некорректная ссылка vless"},
      {"vless://id@h.example:443?alpn=h2,%C3", "некорректная ссылка vless"},
      {"vmess://S3CRET%FE@h.example:443", "некорректная ссылка vmess"},
      {"trojan://S3CRET%FF@t.example:443", "некорректная ссылка trojan"},
      {"hy2://S3CRET@h.example:443?path=%ED%A0%80", "некорректная ссылка hy2"},
      {"socks5://h\xFD.example:1080", "некорректная ссылка socks5"},
      {"socks://" + b64("u:S3CRET\xff@h.example:1080"), "некорректная ссылка socks"},
      {"ss://" + b64url("aes-256-gcm:S3CRET\xc0") + "@h.example:8388", "некорректная ссылка ss"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.link);
    auto parsed = ParseShareLink(c.link);
    ASSERT_FALSE(parsed) << encoded(*parsed);
    EXPECT_EQ(parsed.error().message(), c.message);
  }

  auto named = ParseShareLink("vless://id@h.example:443#Berlin%20%F0%9F%87");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->name, "Berlin \uFFFD\uFFFD\uFFFD");
  // What is stored reads back unchanged.
  Server readBack;
  ASSERT_TRUE(json::Decode(encoded(*named), readBack));
  EXPECT_EQ(readBack, *named);
}

TEST(ShareLinkTest, BlanksByteOrderMarkAndCountry) {
  const std::string link =
      "vless://id@de.example:443?security=tls#%F0%9F%87%A9%F0%9F%87%AA%20Berlin";
  auto plain = ParseShareLink(link);
  auto padded = ParseShareLink("\xEF\xBB\xBF \t" + link + " \r\n");
  ASSERT_OK(plain);
  ASSERT_OK(padded);
  EXPECT_EQ(encoded(*plain), encoded(*padded));
  EXPECT_EQ(plain->name, "\U0001F1E9\U0001F1EA Berlin");
  EXPECT_EQ(plain->cc, "de");
  EXPECT_EQ(plain->flag, "\U0001F1E9\U0001F1EA");
}

TEST(ShareLinkTest, RefusesWithTheReason) {
  const std::string ssUser = b64url("aes-256-gcm:S3CRET");
  const std::vector<RefusedCase> cases = {
      {"", "не распознан формат ссылки"},
      {"just some text S3CRET", "не распознан формат ссылки"},
      {"://S3CRET@h:1", "не распознан формат ссылки"},
      {"WireGuard://S3CRET@h:51820", "схема wireguard пока не поддерживается"},
      {"happ://crypt2/S3CRET",
       "зашифрованную Happ-ссылку нельзя расшифровать без закрытого ключа приложения Happ; "
       "используйте исходную HTTPS-подписку"},
      // Link forms.
      {"vless://@h.example:443", "в VLESS отсутствует id"},
      {"vless://S3CRET@:443", "в vless отсутствует адрес сервера"},
      {"vless://S3CRET@[]:443", "в vless отсутствует адрес сервера"},
      {"vless://S3CRET@h.example", "в vless отсутствует корректный порт"},
      {"vless://S3CRET@h.example:0", "в vless отсутствует корректный порт"},
      {"vless://S3CRET@h.example:65536", "в vless отсутствует корректный порт"},
      {"vless://S3CRET@h.example:44x", "некорректная ссылка vless"},
      {"vless://S3CRET@h ex:443", "некорректная ссылка vless"},
      {"vless://S3CRET@2001:db8::1:443", "некорректная ссылка vless"},
      {"vless://S3%CRET@h.example:443", "некорректная ссылка vless"},
      {"vless://S3CRET@h.example:443#bad%zz", "некорректная ссылка vless"},
      {"vless:S3CRET@h.example:443", "не распознан формат ссылки"},
      {"vless://S3CRET@h.example:443?type=foo",
       "транспорт foo не поддерживается этой версией клиента"},
      {"vless://S3CRET@h.example:443?security=ssl", "защита транспорта ssl не поддерживается"},
      {"vless://%20@h.example:443", "отсутствует id"},
      // vmess.
      {"vmess://@h.example:443", "в VMess отсутствует id"},
      {"vmess://S3CRET@h.example", "в vmess отсутствует корректный порт"},
      {"vmess://not*base64", "VMess содержит некорректный base64"},
      {"vmess://" + b64("[\"S3CRET\"]"), "VMess содержит некорректный JSON"},
      {"vmess://" + b64("{\"id\":\"S3CRET\""), "VMess содержит некорректный JSON"},
      {"vmess://" + b64(R"({"add":"h","port":0,"id":"S3CRET"})"),
       "в VMess отсутствуют address, port или id"},
      {"vmess://" + b64(R"({"add":"h","port":"70000","id":"S3CRET"})"),
       "в VMess отсутствуют address, port или id"},
      {"vmess://" + b64(R"({"add":" ","port":443,"id":"S3CRET"})"),
       "в VMess отсутствуют address, port или id"},
      {"vmess://" + b64(R"({"add":"h","port":443,"id":" "})"),
       "в VMess отсутствуют address, port или id"},
      {"vmess://" + b64(R"({"add":"h","port":443,"id":"S3CRET","tls":"ssl"})"),
       "защита транспорта ssl не поддерживается"},
      // ss.
      {"ss://" + b64url("2022-blake3-aes-128-gcm:S3CRET") + "@h.example:1",
       "Shadowsocks 2022 пока не поддерживается этим профилем Xray"},
      {"ss://" + b64url("rc4-md5:S3CRET") + "@h.example:1",
       "метод Shadowsocks \"rc4-md5\" не поддерживается встроенным Xray"},
      {"ss://" + ssUser + "@h.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3DS3CRET",
       "Shadowsocks plugin=obfs-local требует внешний plugin и не поддерживается Xray"},
      {"ss://" + b64("aes-256-gcm:S3CRET"), "в Shadowsocks отсутствует адрес сервера"},
      {"ss://S3CRET!", "Shadowsocks содержит некорректный base64"},
      {"ss://" + b64url("aes-256-gcm:") + "@h.example:1",
       "в Shadowsocks отсутствуют method или password"},
      {"ss://" + b64url(":S3CRET") + "@h.example:1",
       "в Shadowsocks отсутствуют method или password"},
      {"ss://aes-256-gcm:S3%CRET@h.example:1", "в Shadowsocks отсутствуют method или password"},
      {"ss://" + ssUser + "@h.example:port", "Shadowsocks: некорректный адрес или порт"},
      {"ss://" + ssUser + "@:8388", "Shadowsocks: некорректный адрес или порт"},
      {"ss://" + ssUser + "@::1:8388", "Shadowsocks: некорректный адрес или порт"},
      // trojan.
      {"trojan://t.example:443", "в Trojan отсутствует password"},
      {"trojan://@t.example:443", "в Trojan отсутствует password"},
      {"trojan://S3CRET@t.example:443?type=meek",
       "транспорт meek не поддерживается этой версией клиента"},
      // hysteria2.
      {"hysteria2://S3CRET@h.example:443?obfs=salamander&obfs-password=S3CRET",
       "Hysteria2 obfs=salamander нельзя без потери настроек перенести в Xray"},
      {"hy2://S3CRET@h.example:443?obfs=None",
       "Hysteria2 obfs=None нельзя без потери настроек перенести в Xray"},
      {"hy2://S3CRET@h.example:443?mport=1000-2000",
       "Hysteria2 multi-port пока не поддерживается "
       "Xray-профилем"},
      {"hy2://S3CRET@h.example:443?pin_sha256=ab",
       "Hysteria2 pinSHA256 пока не поддерживается Xray-профилем"},
      {"hy2://h.example:443", "в Hysteria2 отсутствует auth"},
      {"hy2://S3CRET@:443", "в hy2 отсутствует адрес сервера"},
      {"HYSTERIA2://S3CRET@h.example", "в hysteria2 отсутствует корректный порт"},
      // socks.
      {"socks://:S3CRET@h.example:1080", "в SOCKS некорректные user/password"},
      {"socks5://S3CRET@h.example:1080", "в SOCKS некорректные user/password"},
      {"socks5://us%zz:S3CRET@h.example:1080", "в SOCKS некорректные user/password"},
      {"socks5://user:S3CRET@h.example", "SOCKS: некорректный адрес или порт"},
      {"socks5://user:S3CRET@h.example:99999", "SOCKS: некорректный адрес или порт"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.link);
    auto parsed = ParseShareLink(c.link);
    ASSERT_FALSE(parsed) << encoded(*parsed);
    EXPECT_THAT(parsed, ErrorIs(c.message));
    EXPECT_THAT(parsed, ErrorIs(::testing::Not(::testing::HasSubstr("S3CRET"))));
  }
}

TEST(ShareLinkTest, TakesTheSchemeBeforeTheFirstSeparator) {
  EXPECT_EQ(shareScheme(" VLess ://x"), "vless");
  EXPECT_EQ(shareScheme("ss://a://b"), "ss");
  EXPECT_EQ(shareScheme("://x"), "");
  EXPECT_EQ(shareScheme("vless:/x"), "");
}

TEST(ShareLinkTest, DecodesBase64OfAnyFormAfterTrimming) {
  const std::string bytes = "\xfb\xff\xfe sub?";
  auto decoded = decodeBase64("  " + b64url(bytes) + "\n");
  EXPECT_THAT(decoded, IsOkAndHolds(bytes));
  EXPECT_FALSE(decodeBase64("ab+_"));
}

}  // namespace
}  // namespace velmora::xray

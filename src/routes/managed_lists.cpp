#include "routes/managed_lists.h"

#include <iterator>

namespace velmora::routes {
namespace {

constexpr std::string_view kDomainTable[] = {
    // Social networks and a microblogging service (12).
    "facebook.com",
    "facebook.net",
    "fb.com",
    "fbcdn.net",
    "fbsbx.com",
    "instagram.com",
    "cdninstagram.com",
    "instagr.am",
    "twitter.com",
    "twimg.com",
    "x.com",
    "t.co",
    // A messenger (6).
    "telegram.org",
    "telegram.me",
    "t.me",
    "telesco.pe",
    "tdesktop.com",
    "telegra.ph",
    // A short-video service with its parent company's content-delivery and
    // programming-interface hosts (45).
    "tiktok.com",
    "tiktokv.com",
    "tiktokv.us",
    "tiktokv.eu",
    "tiktokw.us",
    "tiktokw.eu",
    "tiktokcdn.com",
    "tiktokcdn-us.com",
    "tiktokcdn-eu.com",
    "tiktokd.net",
    "tiktokd.org",
    "tik-tokapi.com",
    "tiktok-row.net",
    "tiktokrow-cdn.com",
    "tiktokmusic.app",
    "ttwstatic.com",
    "ttlivecdn.com",
    "ttoversea.net",
    "ttoverseaus.net",
    "musical.ly",
    "muscdn.com",
    "bytedance.com",
    "bytedance.net",
    "byteoversea.com",
    "byteoversea.net",
    "byteimg.com",
    "ibyteimg.com",
    "ibytedtos.com",
    "bytedapm.com",
    "byteglb.com",
    "bytegecko.com",
    "bytegecko-i18n.com",
    "bytegoofy.com",
    "bytetcdn.com",
    "byteintl.com",
    "byteintlapi.com",
    "bytefcdn-oversea.com",
    "bytefcdn-ttpeu.com",
    "ipstatp.com",
    "sgpstatp.com",
    "isnssdk.com",
    "sgsnssdk.com",
    "snssdk.com",
    "tiktokshop.com",
    "capcut.com",
    // An AI assistant service (6).
    "openai.com",
    "chatgpt.com",
    "chat.com",
    "oaistatic.com",
    "oaiusercontent.com",
    "openaiapi-site.azureedge.net",
};

constexpr std::string_view kNetworkTable[] = {
    "91.108.4.0/22",      "91.108.8.0/22",      "91.108.12.0/22",    "91.108.16.0/22",
    "91.108.20.0/22",     "91.108.56.0/22",     "149.154.160.0/20",  "185.76.151.0/24",
    "2001:b28:f23d::/48", "2001:b28:f23f::/48", "2001:67c:4e8::/48",
};

// The published arrays have fixed sizes; a table one entry short would be
// padded with an empty name, which the core reads as matching every domain.
static_assert(std::size(kDomainTable) == 69);
static_assert(std::size(kNetworkTable) == 11);

}  // namespace

const std::array<std::string_view, 69> kProxiedDomains = std::to_array(kDomainTable);
const std::array<std::string_view, 11> kProxiedNetworks = std::to_array(kNetworkTable);

}  // namespace velmora::routes

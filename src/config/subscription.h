#pragma once

// Subscription metadata (subscription.json).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace velmora::config {

inline constexpr std::string_view kSubscriptionFile = "subscription.json";

struct SubInfo {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t expire = 0;
  std::string title;
  std::string url;  // secret
  int64_t fetched = 0;

  // The stored form of `url` when it could not be unprotected (see KeptSecrets).
  std::string kept_url;

  bool operator==(const SubInfo&) const = default;
};
VELMORA_JSON(SubInfo, Opt("upload", &SubInfo::upload), Opt("download", &SubInfo::download),
             Opt("total", &SubInfo::total), Opt("expire", &SubInfo::expire),
             Opt("title", &SubInfo::title), Opt("url", &SubInfo::url),
             Opt("fetched", &SubInfo::fetched))

SubInfo GetSubInfo();
Status SaveSubInfo(const SubInfo& info);

}  // namespace velmora::config

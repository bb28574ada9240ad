#include "config/subscription.h"

#include "config/secrets.h"
#include "config/store.h"

namespace velmora::config {

SubInfo GetSubInfo() {
  SubInfo info;
  if (!LoadJSON(kSubscriptionFile, info)) return SubInfo{};
  UnprotectField(info.url, info.kept_url);
  return info;
}

Status SaveSubInfo(const SubInfo& info) {
  SubInfo stored = info;
  if (auto p = ProtectField(stored.url, stored.kept_url); !p) return p;
  return SaveJSON(kSubscriptionFile, stored);
}

}  // namespace velmora::config

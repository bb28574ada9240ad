/*
 * Small read-only helpers that derive a country, a protocol name or an element from stored
 * profiles.
 */
#include "api/profiles.h"

#include "common/text.h"
#include "config/countries.h"

namespace velmora::api {

std::string profileCountry(const config::Server& profile) {
  return profile.cc.empty() ? config::CCFromName(profile.name) : profile.cc;
}

std::string normalizedServerProtocol(std::string_view protocol) {
  std::string name = text::ToLower(text::TrimSpace(protocol));
  // Tested after trimming, so a protocol of blanks alone also becomes "vless".
  if (name.empty()) return "vless";
  if (name == "ss") return "shadowsocks";
  return name;
}

const config::Server* profileAt(const std::vector<config::Server>& servers, int index) {
  if (index < 0 || static_cast<size_t>(index) >= servers.size()) return nullptr;
  // Points into the caller's vector, so it lasts only until that vector is reallocated or
  // destroyed.
  return &servers[static_cast<size_t>(index)];
}

}  // namespace velmora::api

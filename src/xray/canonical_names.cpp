#include "xray/canonical_names.h"

#include "common/text.h"

namespace velmora::xray {

std::string serverProtocol(const config::Server& profile) {
  std::string p = text::ToLower(text::TrimSpace(profile.protocol));
  if (p.empty() || p == "vless") return "vless";
  if (p == "ss" || p == "shadowsocks") return "shadowsocks";
  if (p == "hy2" || p == "hysteria" || p == "hysteria2") return "hysteria2";
  return p;
}

std::string normalizeTransport(std::string_view textIn) {
  const std::string t = text::ToLower(text::TrimSpace(textIn));
  if (t.empty() || t == "none") return "";
  if (t == "tcp" || t == "raw") return "tcp";
  if (t == "ws" || t == "websocket") return "ws";
  if (t == "grpc" || t == "gun") return "grpc";
  if (t == "h2" || t == "http") return "h2";
  if (t == "kcp" || t == "mkcp") return "kcp";
  if (t == "quic") return "quic";
  if (t == "xhttp" || t == "splithttp") return "xhttp";
  if (t == "httpupgrade" || t == "http-upgrade") return "httpupgrade";
  if (t == "hysteria" || t == "hysteria2" || t == "hy2") return "hysteria";
  return t;
}

std::string normalizeSecurity(std::string_view textIn) {
  const std::string t = text::ToLower(text::TrimSpace(textIn));
  if (t.empty() || t == "none") return "none";
  if (t == "tls" || t == "xtls") return "tls";
  return t;
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> items;
  while (true) {
    size_t sep = 0;
    while (sep < s.size() && s[sep] != ',' && s[sep] != '|') ++sep;
    if (sep == s.size()) sep = std::string_view::npos;
    std::string item = text::TrimSpace(s.substr(0, sep));
    if (!item.empty()) items.push_back(std::move(item));
    if (sep == std::string_view::npos) break;
    s.remove_prefix(sep + 1);
  }
  return items;
}

}  // namespace velmora::xray

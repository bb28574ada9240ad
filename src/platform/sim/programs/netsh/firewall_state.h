#pragma once

// The simulated Windows firewall's rules, as the netsh stand-in keeps them in
// <root>/sim-state/firewall.json:
//
//   {"rules": [{"name": "...", "enabled": true, "dir": "out", "action": "block",
//               "protocol": "UDP", "localport": "Any", "remoteport": "443",
//               "remoteip": "Any"}]}
//
// Rules are kept in the order they were added; several rules may share a name,
// as on Windows. Header-only so that the stand-in and the tests that look at
// its state read the same form.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::platform::sim::firewall {

struct Rule {
  std::string name;
  bool enabled = true;
  std::string dir;       // "in" or "out"
  std::string action;    // "allow", "block" or "bypass"
  std::string protocol;  // "Any", "TCP", "UDP", ...
  std::string localport = "Any";
  std::string remoteport = "Any";
  std::string remoteip = "Any";  // "Any", or addresses and ranges separated by commas
};

inline std::string StateDir(const std::string& root) {
  return root + "/sim-state";
}
inline std::string StatePath(const std::string& root) {
  return StateDir(root) + "/firewall.json";
}
inline std::string LockPath(const std::string& root) {
  return StateDir(root) + "/firewall.lock";
}

// The rules of a state file's text ("" means no rules); nullopt when the text is
// not a state file.
inline std::optional<std::vector<Rule>> ParseRules(std::string_view text) {
  std::vector<Rule> rules;
  if (text.empty()) return rules;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto list = doc.find("rules");
  if (list == doc.end()) return rules;
  if (!list->is_array()) return std::nullopt;
  for (const nlohmann::json& item : *list) {
    if (!item.is_object()) return std::nullopt;
    auto text_of = [&item](const char* key, std::string fallback) {
      auto it = item.find(key);
      return it != item.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    Rule rule;
    rule.name = text_of("name", "");
    auto enabled = item.find("enabled");
    rule.enabled = enabled == item.end() || !enabled->is_boolean() || enabled->get<bool>();
    rule.dir = text_of("dir", "");
    rule.action = text_of("action", "");
    rule.protocol = text_of("protocol", "Any");
    rule.localport = text_of("localport", "Any");
    rule.remoteport = text_of("remoteport", "Any");
    rule.remoteip = text_of("remoteip", "Any");
    rules.push_back(std::move(rule));
  }
  return rules;
}

inline std::string FormatRules(const std::vector<Rule>& rules) {
  nlohmann::json list = nlohmann::json::array();
  for (const Rule& r : rules) {
    list.push_back({{"name", r.name},
                    {"enabled", r.enabled},
                    {"dir", r.dir},
                    {"action", r.action},
                    {"protocol", r.protocol},
                    {"localport", r.localport},
                    {"remoteport", r.remoteport},
                    {"remoteip", r.remoteip}});
  }
  return nlohmann::json{{"rules", std::move(list)}}.dump(2, ' ', false,
                                                         nlohmann::json::error_handler_t::replace);
}

// The rules kept under `root` (none when the state file does not exist);
// nullopt when the file cannot be read or parsed.
inline std::optional<std::vector<Rule>> LoadRules(const std::string& root) {
  std::error_code ec;
  if (!std::filesystem::exists(StatePath(root), ec)) {
    if (ec) return std::nullopt;
    return std::vector<Rule>{};
  }
  std::ifstream in(StatePath(root), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return ParseRules(text);
}

}  // namespace velmora::platform::sim::firewall

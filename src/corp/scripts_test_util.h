/*
 * Builds a table of labelled closures that take one string and return the finished script text. A
 * test calls the same closure with a plain value and with a hostile one and compares the results,
 * so everything apart from that string is fixed. A script with several text inputs appears once
 * per input. The table is made anew on each call, in a fixed order, so a position in it can serve
 * as an identifier.
 */
#pragma once

// The script builders of the corporate VPN, each with one value slot: the
// tests that check how values enter the scripts (by the tokenizer of
// scripts_test.cpp, and by PowerShell's own parser) build every script through
// this one list, with the plain value and with each hostile one.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "corp/scripts.h"

namespace velmora::corp {

// Every script of these Parts with one value slot filled.
struct Builder {
  // Labels repeat, for instance five times for the split profile, so a test that needs a unique
  // case name has to add the position in the table.
  const char* name;
  // Runs after builders() has returned, so a closure must capture by value whatever it uses from
  // there.
  std::function<std::string(const std::string&)> build;
  // The numbers the script is built with, each to stand as a number of its own.
  std::vector<int64_t> numbers = {};
};

// Slots 0, 1 and 2 put v into the prefix, the address or the next hop. A negative slot ignores v
// and changes the interface index from 12 to 9, which gives the scripts that take two routes a
// second, distinguishable one.
inline RouteScriptValues routeWith(const std::string& v, int slot) {
  RouteScriptValues r{"10.1.2.3/32", "10.1.2.3", "192.168.1.1", 12, 4242};
  if (slot == 0) r.prefix = v;
  if (slot == 1) r.address = v;
  if (slot == 2) r.nextHop = v;
  if (slot < 0) r.interfaceIndex = 9;
  return r;
}

inline std::vector<Builder> builders() {
  std::vector<Builder> out = {
      {"status", [](const std::string& v) { return vpnStatusScript(v); }},
      {"interface index", [](const std::string& v) { return vpnInterfaceIndexScript(v); }},
      {"interface alias", [](const std::string& v) { return vpnInterfaceAliasScript(v); }},
      {"scope", [](const std::string& v) { return vpnScopeScript(v); }},
      {"server address", [](const std::string& v) { return vpnServerAddressScript(v, ""); }},
      {"server address, all users",
       [](const std::string& v) { return vpnServerAddressScript(v, "-AllUserConnection "); }},
  };
  const std::vector<std::string> two = {"10.0.0.0/24", "10.1.0.0/16"};
  // The closure keeps only the pointer, which stays valid because both scopes are string literals.
  for (const char* scope : {"", "-AllUserConnection "}) {
    out.push_back({"split flag", [scope](const std::string& v) { return vpnSplitFlagScript(v, scope); }});
  }
  // Slots 0 and 2 are single strings, the profile name and the marker pattern; slots 1, 3 and 4
  // are lists: prefixes, host patterns and host lines.
  for (int slot = 0; slot < 5; ++slot) {
    out.push_back({"split profile", [slot, two](const std::string& v) {
                     auto in = [&](int s) { return slot == s ? v : std::string("x"); };
                     // The value goes between two ordinary elements, so a quote that leaks out of
                     // its literal would disturb a neighbour on either side.
                     auto list = [&](int s) {
                       return slot == s ? std::vector<std::string>{two[0], v, two[1]} : two;
                     };
                     return splitProfileScript(in(0), list(1), in(2), list(3), list(4));
                   }});
  }
  out.push_back({"full tunnel", [](const std::string& v) { return fullTunnelScript(v); }});
  out.push_back({"resolve host", [](const std::string& v) { return resolveHostScript(v); }});
  out.push_back({"discovery, name", [](const std::string& v) {
                   return discoveryScript(v, "Office", 12, true);
                 }, {12, 1}});
  out.push_back({"discovery, alias", [](const std::string& v) {
                   return discoveryScript("Office", v, 0, false);
                 }, {0}});
  // The 1 in the numbers is the true flag, which the script writes as a digit.
  out.push_back({"plane check, name", [two](const std::string& v) {
                   return planeCheckScript(v, 12, two, true);
                 }, {12, 1}});
  // Here the value is the whole list, so it has no separator beside it.
  out.push_back({"plane check, prefixes", [](const std::string& v) {
                   return planeCheckScript("Office", 0, {v}, false);
                 }});
  out.push_back({"active routes, name", [two](const std::string& v) {
                   return activeRouteScript(7, v, two);
                 }, {7}});
  out.push_back({"active routes, prefixes", [two](const std::string& v) {
                   return activeRouteScript(7, "Office", {two[0], v});
                 }, {7}});
  for (int slot = 0; slot < 3; ++slot) {
    out.push_back({"lookup", [slot](const std::string& v) {
                     return tunBypassLookupLine(routeWith(v, slot));
                   }, {12}});
    out.push_back({"lookup with metric", [slot](const std::string& v) {
                     return tunBypassRouteLookupScript(routeWith(v, slot));
                   }, {12, 4242}});
    // The flag alternates with the slot, true for 0 and 2 and false for 1, so both forms of the
    // script get built.
    out.push_back({"presence", [slot](const std::string& v) {
                     return tunBypassPresenceScript(routeWith(v, slot), slot % 2 == 0);
                   }});
    out.push_back({"add", [slot](const std::string& v) {
                     return tunBypassAddScript(routeWith(v, slot));
                   }, {12, 4242}});
    // The fixed route with index 9 comes first here and second in the removal below, so the value
    // is tried in both the last and the first element of a route list.
    out.push_back({"verify", [slot](const std::string& v) {
                     return tunBypassVerifyScript({routeWith("", -1), routeWith(v, slot)});
                   }, {9, 12}});
    out.push_back({"remove", [slot](const std::string& v) {
                     return tunBypassRemoveScript({routeWith(v, slot), routeWith("", -1)});
                   }, {9, 12, 4242}});
  }
  return out;
}

}  // namespace velmora::corp

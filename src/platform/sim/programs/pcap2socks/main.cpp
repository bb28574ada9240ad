// The simulation's go-pcap2socks.exe: takes the forwarder configuration as its
// only argument, checks what the system relies on in it, writes log lines of
// the forms the system's diagnostics read to standard error, and runs until it
// is killed. It forwards no packets.
//
// Tests steer it with go-pcap2socks-test.json beside the program (never read by
// the system):
//   {"devices": ["192.168.1.50"],           "Device <ip> ..." lines
//    "sources": ["192.168.1.50:51000"],     "... source=<ip:port> ..." lines
//    "fillerBytes": 5000,                   that many bytes of filler lines
//    "exitCode": 1}                         end at once with that code
// A configuration it cannot read ends it with 1 and says why.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

void logLine(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

int fail(const std::string& message) {
  logLine("fatal: " + message);
  return 1;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return true;
}

std::string ownFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string textAt(const nlohmann::json& doc, const nlohmann::json::json_pointer& ptr) {
  if (!doc.contains(ptr) || !doc.at(ptr).is_string()) return "";
  return doc.at(ptr).get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: go-pcap2socks.exe <config.json>");
  std::string data;
  if (!readFile(argv[1], data)) return fail(std::string("cannot read config ") + argv[1]);
  auto config = nlohmann::json::parse(data, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return fail("config is not a JSON object");
  using ptr = nlohmann::json::json_pointer;
  const std::string socks = textAt(config, ptr("/outbounds/0/socks/address"));
  const std::string localIP = textAt(config, ptr("/pcap/localIP"));
  const std::string network = textAt(config, ptr("/pcap/network"));
  if (socks.empty() || localIP.empty() || network.empty()) {
    return fail("config needs outbounds[0].socks.address, pcap.localIP and pcap.network");
  }

  nlohmann::json knobs = nlohmann::json::object();
  if (std::string raw; readFile(ownFolder() + "/go-pcap2socks-test.json", raw)) {
    knobs = nlohmann::json::parse(raw, nullptr, false);
    if (knobs.is_discarded() || !knobs.is_object())
      return fail("go-pcap2socks-test.json unreadable");
  }

  logLine("INFO Using ethernet interface interface=\"\\Device\\NPF_{SIM-LAN-ADAPTER}\" ip=" +
          localIP + " network=" + network);
  logLine("INFO Forwarding to socks5 proxy address=" + socks);
  if (auto it = knobs.find("devices"); it != knobs.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (d.is_string()) logLine("INFO Device " + d.get<std::string>() + " joined the network");
    }
  }
  if (auto it = knobs.find("sources"); it != knobs.end() && it->is_array()) {
    for (const auto& s : *it) {
      if (s.is_string())
        logLine("INFO forwarding tcp source=" + s.get<std::string>() + " dest=" + socks);
    }
  }
  if (auto it = knobs.find("fillerBytes"); it != knobs.end() && it->is_number_unsigned()) {
    const size_t want = it->get<size_t>();
    std::string filler;
    for (size_t i = 0; filler.size() < want; ++i) {
      filler += "INFO filler line " + std::to_string(i) + "\n";
    }
    filler.resize(want);
    std::fwrite(filler.data(), 1, filler.size(), stderr);
    std::fflush(stderr);
  }
  if (auto it = knobs.find("exitCode"); it != knobs.end() && it->is_number_integer()) {
    return it->get<int>();
  }
  for (;;) ::pause();
}

// The simulation's netsh.exe: the firewall rule commands the system runs, over
// the rules kept in the sim root (firewall_state.h).
//
//   netsh advfirewall firewall add rule name=N dir=in|out action=allow|block|bypass
//         [protocol=any|tcp|udp|icmpv4|icmpv6|<number>] [localport=P] [remoteport=P]
//         [remoteip=any|<list of addresses and ranges a-b>] [enable=yes|no]
//   netsh advfirewall firewall delete rule name=N
//   netsh advfirewall firewall show rule name=N
//
// As on Windows, add always adds (a second add makes a second rule of the same
// name), delete removes every rule of that name, and delete and show exit 1
// with "No rules match the specified criteria." when there is none. Anything
// else exits 1 with a message that says what was not understood; nothing is
// changed then.
//
// The sim root is the folder the program was started from
// (<root>/Windows/System32/netsh.exe), else VELMORA_SIM_ROOT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/sim/programs/netsh/firewall_state.h"
#include "platform/sim/program_root.h"

namespace {

namespace fw = velmora::platform::sim::firewall;

// Compared with the end of argv[0]: started as /tmp/r/Windows/System32/netsh.exe, the program
// takes /tmp/r as its root.
constexpr std::string_view kProgramSuffix = "/Windows/System32/netsh.exe";

using velmora::text::AsciiEqualFold;
using velmora::text::AsciiLower;

// Errors go to standard output, not standard error. The returned 1 becomes the exit code, so
// commands finish with "return fail(...)".
int fail(const std::string& message) {
  std::fputs(message.c_str(), stdout);
  std::fputs("\n\n", stdout);
  std::fflush(stdout);
  return 1;
}

// A port list: "any", or numbers 1..65535 and ranges a-b separated by commas.
bool validPortList(std::string_view value) {
  if (AsciiEqualFold(value, "any")) return true;
  if (value.empty()) return false;
  auto validPort = [](std::string_view p) {
    // Five digits at most keep n at or below 99999, so it cannot overflow before the range check:
    // 65535 passes, 65536 and 0 do not.
    if (p.empty() || p.size() > 5) return false;
    int n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 65535;
  };
  size_t start = 0;
  // The bound includes size() so that a trailing comma is noticed: for "80," the second pass
  // starts at 3, finds an empty item and refuses the list.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view item = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Only the first dash splits the item. In "1-2-3" the right part is "2-3", which fails the
    // digit check, so a range has exactly two ends.
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (!validPort(item)) return false;
    } else if (!validPort(item.substr(0, dash)) || !validPort(item.substr(dash + 1))) {
      return false;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

// One address of either family in network byte order, tagged with its family
// so that addresses compare only within one family; nullopt for anything else.
std::optional<std::pair<int, std::array<unsigned char, 16>>> parseAddress(std::string_view text) {
  // inet_pton needs a terminated string, and the view may point into the middle of a longer list.
  const std::string s(text);
  // An IPv4 address fills only the first 4 of the 16 bytes. The zeros in the rest make two such
  // addresses compare by those 4 alone.
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, s.c_str(), bytes.data()) == 1) return std::pair(AF_INET, bytes);
  if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) return std::pair(AF_INET6, bytes);
  return std::nullopt;
}

// A remote address list: "any", or addresses and ranges low-high (one family,
// low not above high) separated by commas.
bool validAddressList(std::string_view value) {
  if (AsciiEqualFold(value, "any")) return true;
  if (value.empty()) return false;
  size_t start = 0;
  // Leaves only by return. An empty item, as from a doubled or trailing comma, is not an address
  // and refuses the list.
  for (;;) {
    const size_t comma = value.find(',', start);
    const std::string_view item = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (!parseAddress(item)) return false;
    } else {
      auto low = parseAddress(item.substr(0, dash));
      auto high = parseAddress(item.substr(dash + 1));
      if (!low || !high || low->first != high->first || low->second > high->second) return false;
    }
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// The protocol as the firewall shows it, or nullopt for a value it refuses.
std::optional<std::string> protocolName(std::string_view value) {
  const std::string v = AsciiLower(value);
  if (v == "any") return "Any";
  if (v == "tcp") return "TCP";
  if (v == "udp") return "UDP";
  if (v == "icmpv4") return "ICMPv4";
  if (v == "icmpv6") return "ICMPv6";
  // Any other value must be a number of one to three digits, which also bounds n at 999 before the
  // check against 255.
  if (v.empty() || v.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 255) return std::nullopt;
  // A number is kept as typed and not turned into a name: "6" stays "6" and does not become "TCP",
  // which matters for the port check in addRule.
  return v;
}

// The rules file of a root, locked against other copies of this program for
// as long as the object lives.
class LockedRules {
 public:
  // Touches no file; the lock is taken by Load.
  explicit LockedRules(std::string root) : root_(std::move(root)) {}
  ~LockedRules() {
    // Closing the descriptor releases the lock. The lock file itself stays, so that later copies
    // of the program lock the same file.
    if (fd_ >= 0) ::close(fd_);
  }

  // An error text, or "" once the rules are loaded.
  std::string Load() {
    const std::string dir = fw::StateDir(root_);
    struct stat st {};
    // The root must already exist. Only the state folder below it is created, so a mistyped root
    // gives an error instead of a new, empty firewall.
    if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return "The simulated Windows root " + root_ + " does not exist.";
    }
    // EEXIST is the normal case after the first run, and also covers another copy creating the
    // folder at the same moment.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return "Cannot create " + dir + ": " + std::strerror(errno);
    }
    // The lock needs a file of its own because Save replaces the state file by rename: a lock on
    // the old file would not hold back a program that opens the new one.
    const std::string lockPath = fw::LockPath(root_);
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return "Cannot open " + lockPath + ": " + std::strerror(errno);
    // Blocks until the current holder is done; a signal during the wait only starts it again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return "Cannot lock " + lockPath + ": " + std::strerror(errno);
    }
    // Read only once the lock is held. Two adds running together would otherwise start from the
    // same list, and the later Save would drop the other's rule.
    auto loaded = fw::LoadRules(root_);
    if (!loaded) return "The firewall state " + fw::StatePath(root_) + " cannot be read.";
    rules = std::move(*loaded);
    return "";
  }

  // An error text, or "" once the rules are stored (temporary file, flush, rename).
  std::string Save() {
    // Call only after Load has succeeded, while the lock it took is still held: the whole file is
    // replaced by what rules contains.
    const std::string path = fw::StatePath(root_);
    // In the same folder as the target, so the rename stays within one file system; the process id
    // keeps the name apart from that of another running copy.
    const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
    const std::string data = fw::FormatRules(rules);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "Cannot write " + temp + ": " + std::strerror(errno);
    size_t done = 0;
    while (done < data.size()) {
      // write may store only part of the data, so each pass continues from the bytes already done.
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The error number is saved first because close and unlink may change errno. A write of 0
        // bytes sets none, so it is reported as EIO instead of looping forever.
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(temp.c_str());
        return "Cannot write " + temp + ": " + std::strerror(err);
      }
      done += static_cast<size_t>(n);
    }
    // The rename comes last, after the flush, so a reader finds either the old rules or the
    // complete new ones under the final name.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return "Cannot store " + path + ": " + std::strerror(err);
    }
    return "";
  }

  // Filled by Load and edited directly by the commands; changes are lost unless Save is called.
  std::vector<fw::Rule> rules;

 private:
  std::string root_;
  // Stays -1 until Load opens the lock file, which tells the destructor that there is nothing to
  // close.
  int fd_ = -1;
};

// The name=value parameters after "rule", keys in lower case; an error text
// when one is malformed or repeated.
std::string parseParameters(int argc, char** argv, int first,
                            std::map<std::string, std::string>& out) {
  for (int i = first; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Splits at the first equals sign, so a value may contain more of them: "name=a=b" gives the
    // name "a=b". An empty value such as "dir=" passes here and is judged by the command.
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return "A specified value is not valid: " + std::string(arg) +
             " (parameters are written name=value).";
    }
    std::string key = AsciiLower(arg.substr(0, eq));
    // Keys are compared after lowering, so "Name=x name=y" counts as a repeat.
    if (out.contains(key)) return "The parameter " + key + " is given more than once.";
    out[key] = std::string(arg.substr(eq + 1));
  }
  return "";
}

std::string onlyParameters(const std::map<std::string, std::string>& params,
                           std::initializer_list<std::string_view> allowed) {
  // The map is sorted by key, so with several unknown parameters the alphabetically first is
  // reported, not the first one typed.
  for (const auto& [key, value] : params) {
    bool known = false;
    for (std::string_view a : allowed) known = known || key == a;
    if (!known) return "The parameter " + key + " is not supported by this netsh.";
  }
  return "";
}

// The rule name, or an error text.
std::string ruleName(const std::map<std::string, std::string>& params, std::string& name) {
  auto it = params.find("name");
  if (it == params.end() || it->second.empty()) return "The parameter name is required.";
  // Real netsh takes this word to mean every rule. Refusing it, in any letter case, keeps it from
  // being stored or matched as an ordinary name.
  if (AsciiEqualFold(it->second, "all")) {
    return "The rule name \"all\" is not supported by this netsh.";
  }
  name = it->second;
  return "";
}

int addRule(const std::string& root, const std::map<std::string, std::string>& params) {
  if (auto e = onlyParameters(params, {"name", "dir", "action", "protocol", "localport",
                                       "remoteport", "remoteip", "enable"});
      !e.empty()) {
    return fail(e);
  }
  // Everything is checked on this local rule before the state is locked, so a refused command
  // neither waits for the lock nor changes the file.
  fw::Rule rule;
  if (auto e = ruleName(params, rule.name); !e.empty()) return fail(e);
  auto get = [&params](const char* key) -> std::optional<std::string> {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
  auto dir = get("dir");
  if (!dir) return fail("The parameter dir is required.");
  rule.dir = AsciiLower(*dir);
  if (rule.dir != "in" && rule.dir != "out")
    return fail("A specified value is not valid: dir=" + *dir);
  auto action = get("action");
  if (!action) return fail("The parameter action is required.");
  rule.action = AsciiLower(*action);
  if (rule.action != "allow" && rule.action != "block" && rule.action != "bypass") {
    return fail("A specified value is not valid: action=" + *action);
  }
  auto protocol = protocolName(get("protocol").value_or("any"));
  // Reading the parameter again cannot hit an empty optional: the default "any" is accepted, so a
  // refusal means that a value was given.
  if (!protocol) return fail("A specified value is not valid: protocol=" + *get("protocol"));
  rule.protocol = *protocol;
  for (const char* key : {"localport", "remoteport"}) {
    auto value = get(key);
    if (!value) continue;
    // The protocol must be settled before this loop. With it left out or given as a number, even
    // "localport=any" is refused.
    if (rule.protocol != "TCP" && rule.protocol != "UDP") {
      return fail(std::string("The parameter ") + key + " needs protocol=tcp or protocol=udp.");
    }
    if (!validPortList(*value))
      return fail(std::string("A specified value is not valid: ") + key + "=" + *value);
    (key == std::string_view("localport") ? rule.localport : rule.remoteport) =
        AsciiEqualFold(*value, "any") ? "Any" : *value;
  }
  if (auto remoteip = get("remoteip")) {
    if (!validAddressList(*remoteip))
      return fail("A specified value is not valid: remoteip=" + *remoteip);
    // Spellings such as "ANY" are stored as "Any", the form that show prints; other lists are kept
    // as typed.
    rule.remoteip = AsciiEqualFold(*remoteip, "any") ? "Any" : *remoteip;
  }
  const std::string enable = AsciiLower(get("enable").value_or("yes"));
  if (enable != "yes" && enable != "no")
    return fail("A specified value is not valid: enable=" + *get("enable"));
  rule.enabled = enable == "yes";

  // The lock is held from Load until the function returns, so reading, adding and storing form one
  // step for other copies.
  LockedRules state(root);
  if (auto e = state.Load(); !e.empty()) return fail(e);
  // Appended without looking for the same name, so duplicates pile up and stay in the order they
  // were added.
  state.rules.push_back(std::move(rule));
  if (auto e = state.Save(); !e.empty()) return fail(e);
  std::fputs("Ok.\n\n", stdout);
  return 0;
}

int deleteRule(const std::string& root, const std::map<std::string, std::string>& params) {
  if (auto e = onlyParameters(params, {"name"}); !e.empty()) return fail(e);
  std::string name;
  if (auto e = ruleName(params, name); !e.empty()) return fail(e);
  LockedRules state(root);
  if (auto e = state.Load(); !e.empty()) return fail(e);
  std::vector<fw::Rule> kept;
  size_t deleted = 0;
  for (fw::Rule& r : state.rules) {
    // Names match without regard to ASCII case, so one delete can remove both "Web" and "web". The
    // rules kept stay in their order.
    if (AsciiEqualFold(r.name, name)) {
      ++deleted;
    } else {
      kept.push_back(std::move(r));
    }
  }
  // Returns before Save, so a delete that matches nothing leaves the file as it was.
  if (deleted == 0) return fail("\nNo rules match the specified criteria.");
  state.rules = std::move(kept);
  if (auto e = state.Save(); !e.empty()) return fail(e);
  std::printf("\nDeleted %zu rule(s).\nOk.\n\n", deleted);
  return 0;
}

// Raises only a leading ASCII letter, whatever the locale: the stored "block" is shown as "Block",
// and an empty text stays empty.
std::string titleCase(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

int showRule(const std::string& root, const std::map<std::string, std::string>& params) {
  if (auto e = onlyParameters(params, {"name"}); !e.empty()) return fail(e);
  std::string name;
  if (auto e = ruleName(params, name); !e.empty()) return fail(e);
  // Showing takes the same exclusive lock as the changing commands, so it waits for a running add
  // or delete to finish.
  LockedRules state(root);
  if (auto e = state.Load(); !e.empty()) return fail(e);
  size_t shown = 0;
  for (const fw::Rule& r : state.rules) {
    if (!AsciiEqualFold(r.name, name)) continue;
    ++shown;
    std::printf("\nRule Name:                            %s\n", r.name.c_str());
    std::printf("----------------------------------------------------------------------\n");
    std::printf("Enabled:                              %s\n", r.enabled ? "Yes" : "No");
    std::printf("Direction:                            %s\n", titleCase(r.dir).c_str());
    // Profiles and LocalIP are fixed text, since a stored rule has no fields for them and add
    // refuses such parameters.
    std::printf("Profiles:                             Domain,Private,Public\n");
    std::printf("LocalIP:                              Any\n");
    std::printf("RemoteIP:                             %s\n", r.remoteip.c_str());
    std::printf("Protocol:                             %s\n", r.protocol.c_str());
    std::printf("LocalPort:                            %s\n", r.localport.c_str());
    std::printf("RemotePort:                           %s\n", r.remoteport.c_str());
    std::printf("Action:                               %s\n", titleCase(r.action).c_str());
  }
  if (shown == 0) return fail("No rules match the specified criteria.");
  std::fputs("Ok.\n\n", stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Collected only for the error messages, which repeat the command as it was typed, without the
  // program name.
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    if (!joined.empty()) joined += ' ';
    joined += argv[i];
  }
  // The count is tested first, so argv[1] to argv[4] exist when they are read. Exactly 5 passes,
  // and the command itself then reports the missing name.
  if (argc < 5 || !AsciiEqualFold(argv[1], "advfirewall") || !AsciiEqualFold(argv[2], "firewall") ||
      !AsciiEqualFold(argv[4], "rule")) {
    return fail("The following command was not found: " + joined + ".");
  }
  const std::string verb = AsciiLower(argv[3]);
  if (verb != "add" && verb != "delete" && verb != "show") {
    return fail("The following command was not found: " + joined + ".");
  }
  std::map<std::string, std::string> params;
  // Parameters start at index 5, after the program name and the four command words. They are
  // parsed before the root is looked up, so a malformed one is reported even when no root is
  // known.
  if (auto e = parseParameters(argc, argv, 5, params); !e.empty()) return fail(e);
  auto root = velmora::platform::sim::ProgramRoot(argc > 0 ? argv[0] : nullptr, kProgramSuffix);
  if (!root) {
    return fail(
        "This netsh cannot tell the simulated Windows root: start it from "
        "<root>/Windows/System32/netsh.exe or set VELMORA_SIM_ROOT.");
  }
  if (verb == "add") return addRule(*root, params);
  if (verb == "delete") return deleteRule(*root, params);
  // Only "show" is left here, because other verbs were refused above; a new verb needs both that
  // check and a branch of its own.
  return showRule(*root, params);
}

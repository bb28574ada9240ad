/*
 * Parses security descriptor texts, rejects malformed ones, and applies the resulting DACL to a
 * real folder as mode 0700 owned by the process's effective user and group. A caller turns text
 * into a SecurityDescriptor, takes its Dacl, then hands that with a folder path to
 * SetFolderDaclAndOwner. Each of these steps runs the parser again on the text it receives, so a
 * struct filled in by hand gets the same checks. The entries are checked and recorded but do not
 * influence the folder's mode. Records live in one JSON object keyed by absolute path, and a mutex
 * covers each access to it.
 */
#include "platform/security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/paths.h"
#include "platform/sim/sim.h"

// Security descriptors in the simulation: SDDL texts are parsed and checked as
// Windows would (the parts the system uses: owner, group and a DACL of allow
// and deny entries), and a protected folder becomes owner-only. What was
// applied is recorded in <root>/sim-state/security.json for tests to check.

namespace velmora::platform {
namespace {

// SID aliases that SDDL accepts in place of a full SID.
constexpr std::string_view kSidAliases[] = {
    "AC", "AN", "AO", "AU", "BA", "BG", "BO", "BU", "CA", "CD", "CG", "CN", "CO", "CY",
    "DA", "DC", "DD", "DG", "DU", "EA", "ED", "ER", "ES", "HI", "IS", "IU", "LA", "LG",
    "LS", "LU", "LW", "ME", "MU", "NO", "NS", "NU", "OW", "PA", "PO", "PS", "PU", "RC",
    "RD", "RE", "RO", "RS", "RU", "SA", "SI", "SO", "SS", "SU", "SY", "WD"};

// Access right codes (generic, standard, directory-service, file and key rights).
constexpr std::string_view kRights[] = {"GA", "GR", "GW", "GX", "RC", "SD", "WD", "WO", "RP", "WP",
                                        "CC", "DC", "LC", "SW", "LO", "DT", "CR", "FA", "FR", "FW",
                                        "FX", "KA", "KR", "KW", "KX", "NR", "NW", "NX"};

// ACE flags: container and object inherit, no propagation, inherit only,
// inherited, and the two audit flags.
constexpr std::string_view kAceFlags[] = {"CI", "OI", "NP", "IO", "ID", "SA", "FA"};

template <size_t N>
bool contains(const std::string_view (&set)[N], std::string_view code) {
  return std::ranges::find(set, code) != std::end(set);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal digits only, at most `max`.
bool isDecimal(std::string_view digits, uint64_t max) {
  // The length cap also bounds runs of leading zeros, which the comparison with max would never
  // stop.
  if (digits.empty() || digits.size() > 20) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps value at or below max before the next multiplication. With
    // the limits used here, at most 48 bits wide, value * 10 + 9 therefore cannot overflow 64
    // bits.
    if (value > max) return false;
  }
  return true;
}

// Why `sid` (a two-letter alias or "S-1-<authority>-<sub>...") is not a SID, or
// "" when it is one.
std::string sidProblem(std::string_view sid) {
  if (sid.empty()) return "missing SID";
  if (!sid.starts_with("S-")) {
    if (sid.size() == 2 && contains(kSidAliases, sid)) return "";
    return "unknown SID \"" + std::string(sid) + "\"";
  }
  if (!sid.starts_with("S-1-")) return "unsupported SID revision";
  sid.remove_prefix(4);
  size_t dash = sid.find('-');
  // Without a dash, find gives npos and substr takes the whole rest. "S-1-5" thus passes this
  // check, skips the loop and is refused for having no sub-authority.
  if (!isDecimal(sid.substr(0, dash), UINT64_C(0xFFFFFFFFFFFF))) return "bad SID authority";
  int subAuthorities = 0;
  while (dash != std::string_view::npos) {
    sid.remove_prefix(dash + 1);
    dash = sid.find('-');
    if (!isDecimal(sid.substr(0, dash), UINT64_C(0xFFFFFFFF))) return "bad SID sub-authority";
    // The count is raised before the comparison, so the fifteenth sub-authority is accepted and
    // the sixteenth refused.
    if (++subAuthorities > 15) return "too many SID sub-authorities";
  }
  if (subAuthorities == 0) return "SID without sub-authority";
  return "";
}

// What one pass of the parser found. Owner and group are kept only as present or absent, since
// their SIDs are checked but not needed afterwards.
struct ParsedDescriptor {
  bool hasOwner = false;
  bool hasGroup = false;
  bool hasDacl = false;
  bool daclProtected = false;
  bool daclAutoInherited = false;
  bool daclAutoInheritRequired = false;
  // The DACL's entries as written: "(A;OICI;FA;;;SY)(...)".
  std::string daclEntries;
};

// Rebuilds the D: part with its flags in the fixed order P, AR, AI, so "D:AIP(...)" comes out as
// "D:PAI(...)". Protection is a separate argument because SetFolderDaclAndOwner lets the caller's
// choice override the flag in the text.
std::string daclText(const ParsedDescriptor& d, bool isProtected) {
  std::string text = "D:";
  if (isProtected) text += 'P';
  if (d.daclAutoInheritRequired) text += "AR";
  if (d.daclAutoInherited) text += "AI";
  return text + d.daclEntries;
}

// A single-use, left-to-right parser: pos_ is the next unread character and advances as pieces are
// accepted. It holds a view, so the text must outlive it.
class SddlParser {
 public:
  explicit SddlParser(std::string_view text) : text_(text) {}

  // Parts may come in any order, each at most once. A bare "D:" is valid and gives a DACL with no
  // entries, which differs from having no D: part at all.
  Result<ParsedDescriptor> Parse() {
    ParsedDescriptor out;
    if (text_.empty()) return fail("empty descriptor");
    while (pos_ < text_.size()) {
      if (!atPartStart()) return fail("expected O:, G:, D: or S:");
      const char part = text_[pos_];
      pos_ += 2;
      switch (part) {
        case 'O':
        case 'G': {
          bool& seen = part == 'O' ? out.hasOwner : out.hasGroup;
          if (seen) return fail(std::string("repeated ") + part + ": part");
          seen = true;
          if (auto sid = parseSid(); !sid) return Fail(sid.error());
          break;
        }
        case 'D': {
          if (out.hasDacl) return fail("repeated D: part");
          out.hasDacl = true;
          if (auto acl = parseDacl(out); !acl) return Fail(acl.error());
          break;
        }
        // atPartStart admits only O, G, D and S, so this case is reached for S alone.
        default:
          return fail("SACL parts are not supported");
      }
    }
    return out;
  }

 private:
  // The unexpected value converts to both Result and Status, so every parsing method can return
  // it. The offset is wherever pos_ stands: for a bad entry that is just past its opening
  // parenthesis, so "D:P(A;OICI;FA;;;ZZ)" reports offset 4.
  std::unexpected<Error> fail(std::string reason) const {
    return Fail("invalid SDDL \"" + std::string(text_) + "\" at offset " + std::to_string(pos_) +
                ": " + reason);
  }

  bool atPartStart() const {
    return pos_ + 1 < text_.size() && text_[pos_ + 1] == ':' &&
           std::string_view("OGDS").find(text_[pos_]) != std::string_view::npos;
  }
  bool startsWith(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  // The owner or group SID: "S-" and digits and dashes, or a two-letter alias.
  Status parseSid() {
    // The SID has no terminator of its own. In "O:BAG:SY" two characters are taken and G: starts
    // the next part; in "O:S-1-5-18G:SY" the scan stops at the G, which is neither digit nor dash.
    size_t end = pos_;
    if (startsWith("S-")) {
      end += 2;
      while (end < text_.size() && (isDigit(text_[end]) || text_[end] == '-')) ++end;
    } else {
      end = std::min(text_.size(), pos_ + 2);
    }
    if (std::string problem = sidProblem(text_.substr(pos_, end - pos_)); !problem.empty()) {
      return fail(problem);
    }
    pos_ = end;
    return Ok();
  }

  Status parseDacl(ParsedDescriptor& out) {
    // Flags are accepted in any order, and repeats have no further effect. AI and AR share their
    // first letter, so both characters are compared.
    for (;;) {
      if (startsWith("P")) {
        out.daclProtected = true;
        pos_ += 1;
      } else if (startsWith("AI")) {
        out.daclAutoInherited = true;
        pos_ += 2;
      } else if (startsWith("AR")) {
        out.daclAutoInheritRequired = true;
        pos_ += 2;
      } else {
        break;
      }
    }
    const size_t begin = pos_;
    while (pos_ < text_.size() && text_[pos_] == '(') {
      if (auto ace = parseAce(); !ace) return ace;
    }
    // The entries are copied verbatim once all have been checked, so order and spelling survive
    // into the rebuilt text.
    out.daclEntries = std::string(text_.substr(begin, pos_ - begin));
    if (pos_ < text_.size() && !atPartStart()) return fail("unexpected text in the DACL");
    return Ok();
  }

  // "(type;flags;rights;object;inherited object;sid)".
  Status parseAce() {
    ++pos_;  // '('
    const size_t close = text_.find(')', pos_);
    if (close == std::string_view::npos) return fail("unterminated entry");
    std::array<std::string_view, 6> fields;
    std::string_view body = text_.substr(pos_, close - pos_);
    // The first five fields must end in a semicolon and the last must contain none, which enforces
    // exactly six. "A;OICI;FA;;;SY" splits into A, OICI, FA, two empty fields and SY.
    for (size_t i = 0; i < fields.size(); ++i) {
      const size_t semi = body.find(';');
      if (i + 1 < fields.size()) {
        if (semi == std::string_view::npos) return fail("entry needs six fields");
        fields[i] = body.substr(0, semi);
        body.remove_prefix(semi + 1);
      } else {
        if (semi != std::string_view::npos) return fail("entry has more than six fields");
        fields[i] = body;
      }
    }
    if (fields[0] != "A" && fields[0] != "D") {
      return fail("unsupported entry type \"" + std::string(fields[0]) + "\"");
    }
    if (fields[1].size() % 2 != 0) return fail("bad entry flags");
    // Flags are read in pairs, so "OICI" is OI and CI. An empty field is allowed and means no
    // flags.
    for (size_t i = 0; i < fields[1].size(); i += 2) {
      if (!contains(kAceFlags, fields[1].substr(i, 2))) return fail("bad entry flags");
    }
    if (auto rights = checkRights(fields[2]); !rights) return rights;
    if (!fields[3].empty() || !fields[4].empty()) {
      return fail("object entries are not supported");
    }
    if (std::string problem = sidProblem(fields[5]); !problem.empty()) return fail(problem);
    // Only an accepted entry moves pos_ past its closing parenthesis.
    pos_ = close + 1;
    return Ok();
  }

  Status checkRights(std::string_view rights) const {
    if (rights.empty()) return fail("entry without rights");
    if (rights.starts_with("0x") || rights.starts_with("0X")) {
      std::string_view digits = rights.substr(2);
      // One to eight hex digits fit a 32-bit mask, so "0x1F01FF" passes and "0x" alone does not.
      if (digits.empty() || digits.size() > 8 ||
          !std::all_of(digits.begin(), digits.end(), text::IsHexDigit)) {
        return fail("bad entry rights");
      }
      return Ok();
    }
    if (rights.size() % 2 != 0) return fail("bad entry rights");
    for (size_t i = 0; i < rights.size(); i += 2) {
      if (!contains(kRights, rights.substr(i, 2))) return fail("bad entry rights");
    }
    return Ok();
  }

  std::string_view text_;
  size_t pos_ = 0;
};

std::mutex g_stateMu;  // Guards the read-modify-write of security.json.

// Writing and looking up must share this key, or a folder spelled "dir/./" would miss the record
// made for "dir".
std::string stateKey(const std::string& path) {
  return AbsPath(path);
}

Result<std::string> securityStatePath() {
  auto dir = sim::StateDir();
  if (!dir) return Fail(dir.error());
  return JoinPath({*dir, "security.json"});
}

// The caller must hold g_stateMu. A file that is missing or empty reads as an empty object, while
// a damaged one is an error, which keeps recordApplied from overwriting it with a single new
// entry.
Result<nlohmann::json> readStateLocked(const std::string& file) {
  auto text = sim::ReadStateFile(file);
  if (!text) return Fail(text.error());
  if (text->empty()) return nlohmann::json::object();
  nlohmann::json state = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (state.is_discarded() || !state.is_object()) {
    return Fail("sim security state " + file + " is damaged");
  }
  return state;
}

Status recordApplied(const std::string& path, const std::string& sddl) {
  auto file = securityStatePath();
  if (!file) return Fail(file.error());
  // Held from read to write; otherwise two threads could start from the same content and the later
  // write would drop the other's entry.
  std::lock_guard lock(g_stateMu);
  auto state = readStateLocked(*file);
  if (!state) return Fail(state.error());
  (*state)[stateKey(path)] = sddl;
  return sim::WriteStateFile(*file, state->dump(2));
}

}  // namespace

Result<SecurityDescriptor> SecurityDescriptorFromSddl(std::string_view sddl) {
  if (auto fault = sim::CheckFault("SecurityDescriptorFromSddl"); !fault) {
    return Fail(fault.error());
  }
  auto parsed = SddlParser(sddl).Parse();
  if (!parsed) return Fail(parsed.error());
  SecurityDescriptor descriptor;
  descriptor.sddl = std::string(sddl);
  descriptor.hasDacl = parsed->hasDacl;
  descriptor.daclProtected = parsed->daclProtected;
  return descriptor;
}

// Reads only the sddl text; the descriptor's hasDacl and daclProtected fields are not consulted.
Result<Dacl> DaclOf(const SecurityDescriptor& descriptor) {
  if (auto fault = sim::CheckFault("DaclOf"); !fault) return Fail(fault.error());
  auto parsed = SddlParser(descriptor.sddl).Parse();
  if (!parsed) return Fail(parsed.error());
  if (!parsed->hasDacl) return Fail("the security descriptor has no DACL");
  return Dacl{daclText(*parsed, parsed->daclProtected), parsed->daclProtected};
}

Status SetFolderDaclAndOwner(const std::string& path, const Dacl& dacl) {
  if (auto fault = sim::CheckFault("SetFolderDaclAndOwner"); !fault) return Fail(fault.error());
  auto parsed = SddlParser(dacl.sddl).Parse();
  if (!parsed) return Fail(parsed.error());
  // Everything is validated before the folder is opened, so a refused DACL leaves its owner and
  // mode untouched.
  if (!parsed->hasDacl || parsed->hasOwner || parsed->hasGroup) {
    return Fail("invalid DACL \"" + dacl.sddl + "\": not a lone D: part");
  }
  // Working on one open descriptor means the owner and the rights change on the
  // same folder even if its path is swapped meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(sim::ErrnoError("open", path, errno));
  // The owner first: changing it may clear mode bits, which the chmod then sets.
  if (::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return Fail(sim::ErrnoError("chown", path, err));
  }
  if (::fchmod(fd, 0700) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(sim::ErrnoError("chmod", path, err));
  }
  ::close(fd);
  // Recorded last, so a failed chown or chmod leaves no new record. If the recording itself fails,
  // the folder has already been changed. The owner is written as BA whatever user the process runs
  // as.
  return recordApplied(path, "O:BA" + daclText(*parsed, dacl.isProtected));
}

}  // namespace velmora::platform

namespace velmora::platform::sim {

Result<std::string> AppliedFolderSddlForTest(const std::string& path) {
  auto file = securityStatePath();
  if (!file) return Fail(file.error());
  std::lock_guard lock(g_stateMu);
  auto state = readStateLocked(*file);
  if (!state) return Fail(state.error());
  auto it = state->find(stateKey(path));
  // A value that is not a string counts as no record.
  if (it == state->end() || !it->is_string()) {
    return Fail("no security descriptor was applied to " + path);
  }
  return it->get<std::string>();
}

}  // namespace velmora::platform::sim

/*
 * The tests cover argument parsing, the watchdog's decision and the stop call inside the test
 * process, then the whole mode in a child process. Helpers build one valid payload, which tests
 * alter field by field, encode for the command line or write as the state file. The fixture sets
 * up a simulated network with the profile "Office" in split tunnelling, so a return to full tunnel
 * shows in that flag. The event and the state file have to exist before a watchdog starts, or it
 * leaves without acting.
 */
#include "corp/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base64.h"
#include "config/store.h"
#include "corp/corp_test_util.h"
#include "platform/named_event.h"
#include "platform/process_identity.h"

namespace velmora::corp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 32 digits in mixed case, since both cases are accepted.
constexpr std::string_view kGeneration = "0123456789abcdef0123456789ABCDEF";

// The event name is built from the generation, so the payload is consistent unless a test breaks
// it on purpose. The profile name matches the one the fixture adds.
splitWatchdogPayload payloadFor(uint32_t pid, uint64_t created,
                                std::string_view generation = kGeneration) {
  return splitWatchdogPayload{pid, created, "Office",
                              std::string(kWatchdogEventPrefix) + std::string(generation),
                              std::string(generation)};
}

// Built by hand as a JSON tree, so that tests can add keys or give a field a wrong type, which the
// struct could not hold. It also pins the key names independently of the struct's own JSON
// mapping.
json::Value tree(const splitWatchdogPayload& p) {
  return json::Value{{"parent_pid", p.parent_pid},
                     {"parent_created", p.parent_created},
                     {"profile", p.profile},
                     {"stop_event", p.stop_event},
                     {"generation", p.generation}};
}

// Takes raw bytes, so that text which is not valid JSON can be encoded too.
std::string encodeBytes(std::string_view bytes) {
  return base64::Encode(bytes, base64::Alphabet::kUrlSafe, base64::Padding::kWithout);
}

std::string encode(const json::Value& doc) {
  return encodeBytes(doc.dump());
}

std::vector<std::string> argsWith(std::string payload) {
  return {"C:\\Program Files\\Velmora\\Velmora.exe", std::string(kWatchdogFlag), std::move(payload)};
}

TEST(CorpWatchdogArgs, ArgumentTable) {
  const splitWatchdogPayload good = payloadFor(4242, 133'000'000'000'000'000ULL);
  // Each call starts from a fresh tree, so a change made for one case never reaches another.
  auto with = [&](auto change) {
    json::Value doc = tree(good);
    change(doc);
    return encode(doc);
  };
  // A payload whose standard and URL-safe forms differ, and one that needs
  // padding.
  std::string differing;
  // The two alphabets differ only in the characters for 62 and 63. A "?" is 0x3F, and as the third
  // byte of a group it gives 63, written "/" in the standard alphabet. Three fillers in a row are
  // sure to hit that place, so the loop ends.
  for (std::string filler; differing.empty(); filler += "?") {
    json::Value doc = tree(good);
    doc["x"] = filler;
    const std::string standard = base64::Encode(doc.dump(), base64::Alphabet::kStandard,
                                                base64::Padding::kWithout);
    if (standard.find_first_of("+/") != std::string::npos) differing = standard;
  }
  std::string padded;
  // Padding appears whenever the byte count is not a multiple of three, so one filler letter is
  // enough at the latest.
  for (std::string filler; padded.empty(); filler += "a") {
    json::Value doc = tree(good);
    doc["x"] = filler;
    const std::string p = base64::Encode(doc.dump(), base64::Alphabet::kUrlSafe);
    if (p.ends_with("=")) padded = p;
  }

  struct Case {
    const char* what;
    std::string payload;
    bool valid;
  };
  // Each invalid case breaks one thing and leaves the rest valid, so the refusal can be put down
  // to that. The size limit is for the decoded bytes, which 4100 filler letters exceed by
  // themselves. The id 1LL << 32 is 4294967296, one more than 32 bits can hold.
  const Case cases[] = {
      {"the payload", encode(tree(good)), true},
      {"unknown keys are ignored, hexadecimal in any case",
       with([](json::Value& d) { d["extra"] = {1, 2}; }), true},
      {"padded", padded, false},
      {"the standard alphabet", differing, false},
      {"not Base64", "%%%", false},
      {"more than 4096 bytes", with([](json::Value& d) { d["x"] = std::string(4100, 'a'); }), false},
      {"a JSON array", encode(json::Value::array({tree(good)})), false},
      {"not JSON", encodeBytes("{\"parent_pid\":"), false},
      {"JSON with trailing data", encodeBytes(tree(good).dump() + "x"), false},
      {"a field of the wrong type", with([](json::Value& d) { d["parent_pid"] = "4242"; }), false},
      {"the event of another generation",
       with([](json::Value& d) {
         // Well formed in itself; it is refused only because it does not repeat the payload's
         // generation.
         d["stop_event"] = std::string(kWatchdogEventPrefix) + "ffffffffffffffffffffffffffffffff";
       }),
       false},
      {"31 digits of generation",
       with([](json::Value& d) {
         // Dropping the first digit leaves 31. The event name is shortened along with it, so the
         // two still agree and only the length is wrong.
         d["generation"] = std::string(kGeneration.substr(1));
         d["stop_event"] = std::string(kWatchdogEventPrefix) + std::string(kGeneration.substr(1));
       }),
       false},
      {"no parent", with([](json::Value& d) { d["parent_pid"] = 0; }), false},
      {"a parent id beyond 32 bits", with([](json::Value& d) { d["parent_pid"] = 1LL << 32; }), false},
      {"no creation time", with([](json::Value& d) { d["parent_created"] = 0; }), false},
      {"a profile name with a control character",
       with([](json::Value& d) { d["profile"] = "Off\nice"; }), false},
  };
  for (const Case& c : cases) {
    auto parsed = parseWatchdogArgs(argsWith(c.payload));
    // The outer optional says that the flag was recognised, which holds for bad payloads too; the
    // inner result says whether the payload is valid.
    ASSERT_TRUE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed->has_value(), c.valid) << c.what;
    if (c.valid && *parsed) EXPECT_EQ(**parsed, good) << c.what;
  }

  // Not this mode, or this mode without its payload or with more.
  EXPECT_FALSE(parseWatchdogArgs({"Velmora.exe"}).has_value());
  // The flag must match the whole argument, so a form with "=" does not select the mode.
  EXPECT_FALSE(parseWatchdogArgs({"Velmora.exe", "--corp-split-watchdog=x"}).has_value());
  EXPECT_FALSE(parseWatchdogArgs({}).has_value());
  // Two or four arguments still select the mode but give an error, even when the payload among
  // them is good.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"Velmora.exe", "--corp-split-watchdog"},
        std::vector<std::string>{"Velmora.exe", "--corp-split-watchdog", encode(tree(good)), "x"}}) {
    auto parsed = parseWatchdogArgs(args);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->has_value());
  }
}

class CorpWatchdogTest : public CorpVpnTest {
 protected:
  void SetUp() override {
    CorpVpnTest::SetUp();
    ASSERT_TRUE(config::EnsureDirs());
    corpnet::Profile office = profile("Office");
    office.split_tunneling = true;
    office.routes = {"10.0.0.0/24"};
    addProfile(office);
    sleeper_ = root_.path() + "/Program Files/Velmora/Velmora.exe";
    ASSERT_TRUE(platform::sim::InstallSleeperForTest(sleeper_));
  }
  // Ends every started parent, also after a failed test. For parents that a test has already
  // ended, this is a second call with the same id.
  void TearDown() override {
    for (uint32_t pid : children_) platform::sim::EndChildForTest(pid);
    CorpVpnTest::TearDown();
  }

  // A parent process that lives until the test ends it, and its creation time.
  std::pair<uint32_t, uint64_t> parent() {
    auto pid = platform::sim::StartChildForTest(sleeper_, {"60"});
    // EXPECT rather than ASSERT, because an ASSERT can only be used in a function returning void.
    // A failed start gives {0, 0}, which makes the payload invalid.
    EXPECT_TRUE(pid) << pid.error().message();
    if (!pid) return {0, 0};
    children_.push_back(*pid);
    auto handle = platform::ProcessHandle::Open(*pid);
    EXPECT_TRUE(handle) << handle.error().message();
    return {*pid, handle ? handle->CreationTime().value_or(0) : 0};
  }
  // Writes the file directly, in the form that readWatchdogState expects.
  static void record(const splitWatchdogPayload& payload) {
    writeBytes(config::Path(kWatchdogStateFile), tree(payload).dump());
  }
  static bool recorded() { return fs::exists(config::Path(kWatchdogStateFile)); }
  static bool split() { return network().profiles.at(0).split_tunneling; }
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
  static void createEvent(const splitWatchdogPayload& payload) {
    ASSERT_TRUE(platform::sim::CreateNamedEventForTest(payload.stop_event));
  }
  static void setEvent(const splitWatchdogPayload& payload) {
    auto event = platform::NamedEvent::Open(payload.stop_event, platform::EventAccess::kModifyState);
    ASSERT_TRUE(event) << event.error().message();
    ASSERT_TRUE(event->Set());
  }
  // False both when the event cannot be opened and when it is not set.
  static bool eventSet(const splitWatchdogPayload& payload) {
    auto event = platform::NamedEvent::Open(payload.stop_event, platform::EventAccess::kSynchronize);
    return event && event->IsSet().value_or(false);
  }

  std::string sleeper_;
  std::vector<uint32_t> children_;
};

// Full tunnel comes only when the parent is gone while the state file holds the
// payload; the state file of this generation is gone afterwards in every case
// that got past the first check.
TEST_F(CorpWatchdogTest, DecisionTable) {
  // A valid generation, so the file decodes and is turned down only for naming another watchdog.
  constexpr std::string_view kOther = "ffffffffffffffffffffffffffffffff";
  enum class Parent { kGone, kIdReused };
  struct Case {
    const char* what;
    Parent parent;
    bool stateFile;
    // kGeneration here stands for the round's own payload, not for those literal digits; it is
    // looked at only when stateFile is true.
    std::string_view fileGeneration;
    bool event;
    bool eventSet;
    bool fullTunnel;
    bool fileLeft;
  };
  // The first two rows end at the first check, before any cleanup is armed, which is why the other
  // watchdog's file survives. In the row with the event set the parent is gone as well: the event
  // is tested first and wins.
  const Case cases[] = {
      {"no state file", Parent::kGone, false, kGeneration, true, false, false, false},
      {"a state file of another watchdog", Parent::kGone, true, kOther, true, false, false, true},
      {"the parent is gone", Parent::kGone, true, kGeneration, true, false, true, false},
      {"the parent's id belongs to another process", Parent::kIdReused, true, kGeneration, true,
       false, true, false},
      {"the stop event is set", Parent::kGone, true, kGeneration, true, true, false, false},
      {"no stop event", Parent::kGone, true, kGeneration, false, false, false, false},
  };
  char round = 'a';
  for (const Case& c : cases) {
    // An earlier round may have switched the profile to full tunnel, so split tunnelling is
    // restored.
    ASSERT_TRUE(corpnet::UpdateForTest([](corpnet::Network& net) {
      net.profiles.at(0).split_tunneling = true;
    }));
    // Each round has a generation of its own, so no event of an earlier round
    // is found set.
    std::string generation(kGeneration);
    // Six rounds use the letters a to f, all hexadecimal digits. A seventh row would get "g",
    // which makes the generation invalid and the state file unreadable.
    generation.back() = round++;
    auto [pid, created] = parent();
    // The parent ends before the call, so runSplitWatchdog, which runs on this thread, has nothing
    // to wait for.
    if (c.parent == Parent::kGone) {
      platform::sim::EndChildForTest(pid);
    } else {
      // With the true time the call would wait for the live parent; one unit more makes the id
      // look reused, and it goes on at once.
      ++created;  // what the payload says is not the live process's time
    }
    // The row without an event uses a generation for which no event is created, so opening it
    // fails after the first check and the file is still cleaned up.
    const splitWatchdogPayload payload =
        payloadFor(pid, created, c.event ? generation : "00000000000000000000000000000000");
    if (c.stateFile) {
      record(c.fileGeneration == kGeneration ? payload : payloadFor(pid, created, c.fileGeneration));
    }
    if (c.event) createEvent(payload);
    if (c.eventSet) setEvent(payload);
    runSplitWatchdog(payload);
    EXPECT_EQ(!split(), c.fullTunnel) << c.what;
    EXPECT_EQ(recorded(), c.fileLeft) << c.what;
    // Removes what the row with another watchdog's file leaves behind, so that the next round
    // starts without one.
    fs::remove(config::Path(kWatchdogStateFile));
  }
}

TEST_F(CorpWatchdogTest, StopSetsTheRecordedEventAndRemovesTheFiles) {
  // No such process is needed: stopping only requires a payload that passes validation and never
  // opens the parent.
  const splitWatchdogPayload payload = payloadFor(4242, 1);
  createEvent(payload);
  record(payload);
  writeBytes(config::Path(kWatchdogLegacyScript), "old");
  StopSplitWatchdog();
  EXPECT_TRUE(eventSet(payload));
  EXPECT_FALSE(recorded());
  EXPECT_FALSE(fs::exists(config::Path(kWatchdogLegacyScript)));
  // Nothing recorded: nothing to do, and no failure.
  StopSplitWatchdog();
  // A state file that is not valid is deleted all the same.
  writeBytes(config::Path(kWatchdogStateFile), "{\"parent_pid\": 1}");
  StopSplitWatchdog();
  EXPECT_FALSE(recorded());
}

// The mode in a process of its own, as the process entry runs it.
class CorpWatchdogProcessTest : public CorpWatchdogTest {
 protected:
  winutil::Cmd watchdog(std::vector<std::string> args) {
    // The time limit turns a watchdog that never ends into a test failure instead of a hang.
    winutil::Cmd cmd = winutil::CommandContext(winutil::Context::WithTimeout(60s),
                                               platform::sim::StandInProgramPath("sim-corp-watchdog"),
                                               std::move(args));
    // Points the child at this test's simulated system, so that both processes see the same files,
    // events and profiles.
    cmd.spec.environment = {"VELMORA_SIM_ROOT=" + root_.path()};
    return cmd;
  }
  // Records a watchdog for a live parent with its stop event, and starts it.
  void startWatchdog() {
    auto [pid, created] = parent();
    parentPid_ = pid;
    payload_ = payloadFor(pid, created);
    // Event and file come before the start, because the child returns at once when either is
    // missing.
    createEvent(payload_);
    record(payload_);
    child_ = watchdog({std::string(kWatchdogFlag), encode(tree(payload_))});
    ASSERT_TRUE(child_.Start());
  }
  void waitForTheWatchdog() {
    auto ended = child_.Wait();
    ASSERT_TRUE(ended) << ended.error().message();
  }

  uint32_t parentPid_ = 0;
  splitWatchdogPayload payload_;
  winutil::Cmd child_;
};

TEST_F(CorpWatchdogProcessTest, PutsTheProfileBackWhenTheParentEnds) {
  startWatchdog();
  // The watchdog waits for the parent; only its end lets it act.
  EXPECT_TRUE(split());
  // No delay is needed first. If the child has not opened the parent yet, it finds it gone; if it
  // is already waiting, the wait ends. Both lead to full tunnel.
  platform::sim::EndChildForTest(parentPid_);
  waitForTheWatchdog();
  EXPECT_FALSE(split());
  EXPECT_FALSE(recorded());
}

TEST_F(CorpWatchdogProcessTest, TheStopEventEndsItWithoutAChange) {
  startWatchdog();
  // The parent stays alive, so only the event can end the child. It is noticed either by the check
  // before the wait or by the wait itself, and the state file is removed in both cases.
  setEvent(payload_);
  waitForTheWatchdog();
  EXPECT_TRUE(split());
  EXPECT_FALSE(recorded());
}

TEST_F(CorpWatchdogProcessTest, OtherCommandLines) {
  // Not the mode: the program says so with its own exit code.
  winutil::Cmd normal = watchdog({});
  auto ran = normal.Run();
  // Run counts a nonzero exit code as a failure, so the code itself is checked next.
  ASSERT_FALSE(ran);
  EXPECT_EQ(normal.exitStatus()->code, 2);
  // The mode without a payload, or with a bad one, ends at once and quietly.
  for (std::vector<std::string> args : {std::vector<std::string>{std::string(kWatchdogFlag)},
                                        std::vector<std::string>{std::string(kWatchdogFlag), "x="}}) {
    // "x=" fails because the payload must be unpadded. Success here means the mode was taken and
    // ended with exit code 0 in spite of the error.
    winutil::Cmd cmd = watchdog(args);
    ASSERT_TRUE(cmd.Run()) << args.size();
  }
  // None of these runs got as far as touching the profile.
  EXPECT_TRUE(split());
}

}  // namespace
}  // namespace velmora::corp

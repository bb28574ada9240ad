// The VPN password stays in the record it came in: the record check of the
// elevated operations hands back no password, and neither it nor the
// operations built on it free a copy of the password unwiped. Seen through
// the address sanitizer's free hook, which looks into every block freed while
// a call runs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "config/corp.h"
#include "config/corp_validation.h"
#include "config/store.h"
#include "corp/corp_test_util.h"
#include "corp/plane.h"
#include "corp/split_tunnel.h"
#include "corp/validation.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_FREE_HOOK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VELMORA_FREE_HOOK)
#define VELMORA_FREE_HOOK 1
#endif

#ifdef VELMORA_FREE_HOOK
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#endif

namespace velmora::corp {
namespace {

// Longer than any string keeps in place, so that each copy is a block of its
// own.
const std::string kPassword = "correct horse battery staple 4711 пароль";

#ifdef VELMORA_FREE_HOOK
// The bytes looked for while a call runs, and how many freed blocks held them.
std::atomic<const std::string*> watched{nullptr};
std::atomic<int> freedHolding{0};

void onFree(const volatile void* block) {
  const std::string* needle = watched.load(std::memory_order_acquire);
  if (needle == nullptr || block == nullptr || __sanitizer_get_ownership(block) == 0) return;
  const auto* bytes = static_cast<const volatile char*>(block);
  size_t size = __sanitizer_get_allocated_size(block);
  // Only what may be read: a container may have marked its spare room.
  if (const void* poisoned =
          __asan_region_is_poisoned(const_cast<char*>(bytes), size)) {
    size = static_cast<size_t>(static_cast<const char*>(poisoned) - const_cast<const char*>(bytes));
  }
  for (size_t i = 0; i + needle->size() <= size; ++i) {
    size_t k = 0;
    while (k < needle->size() && bytes[i + k] == (*needle)[k]) ++k;
    if (k == needle->size()) {
      freedHolding.fetch_add(1);
      return;
    }
  }
}

void noteMalloc(const volatile void*, size_t) {}

// How many blocks freed while `call` ran held the password.
int freedWithPassword(const std::function<void()>& call) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(noteMalloc, onFree) != 0;
  EXPECT_TRUE(installed);
  freedHolding = 0;
  watched.store(&kPassword, std::memory_order_release);
  call();
  watched.store(nullptr, std::memory_order_release);
  return freedHolding.load();
}
#endif

class CorpPasswordCopiesTest : public CorpVpnTest {
 protected:
  void SetUp() override {
    CorpVpnTest::SetUp();
    ASSERT_TRUE(config::EnsureDirs());
    writeBytes(hostsPath(), "127.0.0.1 localhost\r\n");
    addProfile(profile("Office"));
    corp_.enabled = true;
    corp_.vpn_name = " Office ";
    corp_.user = "ivanov";
    corp_.pass = kPassword;
    corp_.kept_pass = "dpapi:" + kPassword;
    corp_.subnets = {"10.20.0.0/16"};
    corp_.hosts = {{"intranet.corp.example", "10.0.0.5"}};
    corp_.detected_dns = {"10.0.0.53"};
  }
  config::Corp corp_;
};

TEST_F(CorpPasswordCopiesTest, TheCheckedRecordHoldsNoPasswordAndTheRestAsChecked) {
  auto checked = validateCorpElevatedInput(corp_);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->pass, "");
  EXPECT_EQ(checked->kept_pass, "");
  // Everything else as the settings check leaves it, with the name trimmed.
  config::Corp without = corp_;
  without.pass.clear();
  without.kept_pass.clear();
  auto expected = config::ValidateCorpInput(without);
  ASSERT_TRUE(expected);
  expected->vpn_name = "Office";
  EXPECT_EQ(*checked, *expected);
  EXPECT_EQ(checked->user, "ivanov");
}

// Each operation that checks the record, run on the simulated Windows: none
// frees a block that held the password (each copy of the record it made did).
TEST_F(CorpPasswordCopiesTest, NoOperationFreesACopyOfThePassword) {
#ifndef VELMORA_FREE_HOOK
  GTEST_SKIP() << "needs the address sanitizer's free hook";
#else
  connect("Office");
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"the check", [&] { (void)validateCorpElevatedInput(corp_); }},
      {"the apply script", [&] { (void)buildCorpScript(corp_); }},
      {"the full-tunnel script", [&] { (void)buildFullTunnelScript(corp_); }},
      {"the apply", [&] { EXPECT_TRUE(ApplyRoutesNoReconnect(corp_).ok); }},
      {"the full tunnel", [&] { (void)SetFullTunnelChecked(corp_); }},
      {"the plane check", [&] { (void)ActivePlane(corp_); }},
      {"the active routes", [&] { (void)EnsureActiveRoutes(corp_); }},
  };
  for (const auto& [what, call] : calls) {
    EXPECT_EQ(freedWithPassword(call), 0) << what;
  }
  // The hook sees a copy that is freed.
  EXPECT_EQ(freedWithPassword([&] { config::Corp copy = corp_; }), 2);
#endif
}

}  // namespace
}  // namespace velmora::corp

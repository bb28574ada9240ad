#include "platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/status_matchers.h"

namespace velmora::platform {
namespace {

using ::velmora::testing::IsOkAndHolds;

TEST(WinDataProtection, RoundTripsAndRandomises) {
  using namespace std::string_literals;
  for (const std::string& plain :
       {"secret"s, ""s, "with\0nul\xff"s, "пароль"s, std::string(100000, 'p')}) {
    auto blob = ProtectForCurrentUser(plain);
    ASSERT_OK(blob);
    EXPECT_FALSE(blob->empty());
    EXPECT_EQ(blob->find("secret"), std::string::npos);
    EXPECT_THAT(UnprotectForCurrentUser(*blob), IsOkAndHolds(plain));
  }
  EXPECT_NE(ProtectForCurrentUser("same").value(), ProtectForCurrentUser("same").value());
}

// A blob another program protected with a secret of its own (entropy).
std::string ForeignBlob(std::string_view plain) {
  char secret[] = "another program's secret";
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB entropy{sizeof secret, reinterpret_cast<BYTE*>(secret)};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return "";
  }
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

TEST(WinDataProtection, RefusesForeignAndDamagedBlobs) {
  const std::string foreign = ForeignBlob("their password");
  ASSERT_FALSE(foreign.empty());
  EXPECT_FALSE(UnprotectForCurrentUser(foreign));

  const std::string blob = ProtectForCurrentUser("secret").value();
  auto flipped = [&](size_t at) {
    std::string b = blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  const std::string bad[] = {
      "",
      "not a blob",
      blob.substr(0, blob.size() - 1),
      // The version, the sealed text and its signature (the blob ends with
      // them; wine reads some fields of the header without checking them).
      flipped(0),
      flipped(blob.size() - 40),
      flipped(blob.size() - 1),
  };
  for (const std::string& b : bad) {
    EXPECT_FALSE(UnprotectForCurrentUser(b)) << "accepted a blob of " << b.size() << " bytes";
  }
}

}  // namespace
}  // namespace velmora::platform

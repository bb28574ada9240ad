#include "config/subscription.h"

#include <gtest/gtest.h>

#include "config/config_test_util.h"

namespace velmora::config {
namespace {

using test_files::ReadRawFile;
using test_files::WriteRawFile;

class RecordsSubInfoTest : public test_files::ConfigTest {};

TEST_F(RecordsSubInfoTest, UrlIsProtectedAndRestored) {
  const SubInfo info{.upload = 1,
                     .total = 3,
                     .title = "Мой VPN",
                     .url = "https://sub.example/token?k=secret",
                     .fetched = 1700000000};
  ASSERT_TRUE(SaveSubInfo(info));
  const std::string raw = ReadRawFile(kSubscriptionFile);
  EXPECT_EQ(raw.find("sub.example"), std::string::npos);
  EXPECT_NE(raw.find("\"url\": \"dpapi:"), std::string::npos);
  EXPECT_EQ(raw.find("download"), std::string::npos);  // zero is left out
  EXPECT_EQ(GetSubInfo(), info);
}

TEST_F(RecordsSubInfoTest, MissingOrBrokenFileGivesTheEmptyRecord) {
  EXPECT_EQ(GetSubInfo(), SubInfo{});
  // A load error gives the empty record, even with fields that did decode.
  WriteRawFile(kSubscriptionFile, R"({"title":"t","upload":"many"})");
  EXPECT_EQ(GetSubInfo(), SubInfo{});
}

}  // namespace
}  // namespace velmora::config

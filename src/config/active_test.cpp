#include "config/active.h"

#include <gtest/gtest.h>

#include "config/config_test_util.h"

namespace velmora::config {
namespace {

using test_files::ReadRawFile;
using test_files::WriteRawFile;

class RecordsActiveTest : public test_files::ConfigTest {};

TEST_F(RecordsActiveTest, MissingOrBrokenFileMeansNoneChosen) {
  EXPECT_EQ(GetActiveIndex(), -1);
  WriteRawFile(kActiveFile, "\"2\"");
  EXPECT_EQ(GetActiveIndex(), -1);
}

TEST_F(RecordsActiveTest, StoredAsABareNumberWithoutRangeCheck) {
  ASSERT_TRUE(SetActiveIndex(7));
  EXPECT_EQ(ReadRawFile(kActiveFile), "7");
  EXPECT_EQ(GetActiveIndex(), 7);
  ASSERT_TRUE(SetActiveIndex(-1));
  EXPECT_EQ(GetActiveIndex(), -1);
}

}  // namespace
}  // namespace velmora::config

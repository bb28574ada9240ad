#include "platform/environment.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/win/wide.h"

namespace velmora::platform {
namespace {

// Sets a variable of this process for one test, removing it afterwards.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, std::string_view value) : name_(std::move(name)) {
    SetEnvironmentVariableW(win::Wide(name_).c_str(), win::Wide(value).c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(win::Wide(name_).c_str(), nullptr); }

 private:
  std::string name_;
};

TEST(WinEnvironment, ReadsVariablesIgnoringCase) {
  const ScopedVariable folder("Velmora_Test_Папка", "D:\\Данные");
  EXPECT_EQ(EnvironmentValue("VELMORA_TEST_ПАПКА"), "D:\\Данные");
  EXPECT_EQ(EnvironmentValue("velmora_test_папка"), "D:\\Данные");

  // Longer than any first guess of the buffer.
  const std::string longValue(5000, 'v');
  const ScopedVariable path("VELMORA_TEST_LONG", longValue);
  const std::string read = EnvironmentValue("velmora_test_long");
  EXPECT_TRUE(read == longValue) << "read " << read.size() << " characters";

  EXPECT_FALSE(EnvironmentValue("SystemRoot").empty());
}

TEST(WinEnvironment, MissingAndMalformedNamesAreEmpty) {
  using namespace std::string_literals;
  const ScopedVariable set("VELMORA_TEST_SET", "x");
  EXPECT_EQ(EnvironmentValue("VELMORA_TEST_UNSET"), "");
  EXPECT_EQ(EnvironmentValue(""), "");
  // Cut at the NUL, the name would be a variable that is set.
  EXPECT_EQ(EnvironmentValue("VELMORA_TEST_SET\0X"s), "");
}

}  // namespace
}  // namespace velmora::platform

#include "common/log.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace velmora::log {
namespace {

class LogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSinkForTest([this](std::string_view line) { out_.append(line); });
  }
  void TearDown() override {
    SetSinkForTest({});
    clock::UseRealForTest();
  }
  std::string out_;  // written only by the sink, whose calls never overlap
};

TEST_F(LogSink, PrefixesLocalDateAndTime) {
  clock::UseFakeForTest(1'136'214'245, false);
  Line("core started");
  const std::string want = fmt::format("{:%Y/%m/%d %H:%M:%S} core started\n",
                                       fmt::localtime(std::time_t{1'136'214'245}));
  EXPECT_EQ(out_, want);
  EXPECT_TRUE(
      std::regex_match(out_, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d core started\n)")))
      << out_;
}

TEST_F(LogSink, OneLineFeedPerLine) {
  const struct {
    std::string text, tail;
  } cases[] = {
      {"", " \n"},
      {"plain", " plain\n"},
      {"ends\n", " ends\n"},
      {"two\nlines", " two\nlines\n"},  // one call is one write, even across lines
      {"bad \xff byte", " bad \xff byte\n"},
  };
  for (const auto& c : cases) {
    out_.clear();
    Line(c.text);
    ASSERT_GE(out_.size(), 19u);
    EXPECT_EQ(out_.substr(19), c.tail);
  }
  out_.clear();
  Printf("profile {} of {}: {}", 3, 7, "ok");
  EXPECT_EQ(out_.substr(19), " profile 3 of 7: ok\n");
}

TEST_F(LogSink, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) Printf("thread {} line {} {}", t, i, std::string(50, 'x'));
      });
    }
  }
  const std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread \d+ line \d+ x{50})");
  size_t count = 0, start = 0;
  for (size_t end; (end = out_.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
    EXPECT_TRUE(std::regex_match(out_.substr(start, end - start), whole));
  }
  EXPECT_EQ(start, out_.size());
  EXPECT_EQ(count, size_t{kThreads * kLines});
}

}  // namespace
}  // namespace velmora::log

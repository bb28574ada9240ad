/*
 * Pins down how the matchers for Status and Result values decide, what they say on a mismatch and
 * how such values print. Three small makers supply a success, an error wrapped in context and an
 * error with a code, and the tests run the matchers over them, plainly and negated. Explanations
 * and printed forms are compared as whole strings, so a change of wording fails here.
 */
#include "testing/status_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "common/error.h"

namespace velmora::testing {
namespace {

// What a matcher says about a value it is given.
template <class M, class R>
std::string explain(const M& matcher, const R& value) {
  ::testing::StringMatchResultListener listener;
  ::testing::ExplainMatchResult(matcher, value, &listener);
  // Only the listener's text comes back; whether the value matched is dropped, so tests assert
  // that separately.
  return listener.str();
}

Result<int> seven() {
  return 7;
}
Result<int> broken() {
  return Fail("reading the port", Error("disk gone"));
}
Status timedOut() {
  return Fail(Error("context deadline exceeded", std::make_error_code(std::errc::timed_out)));
}

TEST(StatusMatchers, IsOkPassesValuesAndNamesTheError) {
  ASSERT_OK(seven());
  EXPECT_OK(Ok());
  EXPECT_THAT(broken(), ::testing::Not(IsOk()));
  EXPECT_EQ(explain(IsOk(), broken()), "which is an error: reading the port: disk gone");
  // The macro captures the expected failure, which therefore does not fail this test; the
  // failure's message must contain the given text.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(timedOut()), "context deadline exceeded");
  EXPECT_FATAL_FAILURE(ASSERT_OK(broken()) << "while testing", "while testing");
}

TEST(StatusMatchers, IsOkAndHoldsChecksTheValue) {
  EXPECT_THAT(seven(), IsOkAndHolds(7));
  EXPECT_THAT(seven(), IsOkAndHolds(::testing::Gt(5)));
  EXPECT_THAT(seven(), ::testing::Not(IsOkAndHolds(8)));
  EXPECT_THAT(broken(), ::testing::Not(IsOkAndHolds(7)));
  EXPECT_EQ(explain(IsOkAndHolds(8), seven()), "which holds 7");
  EXPECT_EQ(explain(IsOkAndHolds(7), broken()), "which is an error: reading the port: disk gone");
  const Result<std::string> text = std::string("ok");
  EXPECT_THAT(text, IsOkAndHolds(::testing::StartsWith("o")));
}

TEST(StatusMatchers, ErrorIsMatchesTheWholeTextOrTheCode) {
  EXPECT_THAT(broken(), ErrorIs("reading the port: disk gone"));
  EXPECT_THAT(broken(), ErrorIs(std::string("reading the port: disk gone")));
  EXPECT_THAT(broken(), ErrorIs(::testing::HasSubstr("disk")));
  // The cause alone is not enough: a plain string has to equal the context and the cause together.
  EXPECT_THAT(broken(), ::testing::Not(ErrorIs("disk gone")));
  // Even the wildcard refuses a success, so ErrorIs asks for an error before it looks at the text.
  EXPECT_THAT(seven(), ::testing::Not(ErrorIs(::testing::_)));
  EXPECT_EQ(explain(ErrorIs("x"), seven()), "which is OK");
  EXPECT_EQ(explain(ErrorIs("x"), broken()), "which is the error \"reading the port: disk gone\"");

  EXPECT_THAT(timedOut(), ErrorIs(std::errc::timed_out));
  EXPECT_THAT(timedOut(), ::testing::Not(ErrorIs(std::errc::permission_denied)));
  EXPECT_THAT(broken(), ::testing::Not(ErrorIs(std::errc::timed_out)));
}

TEST(StatusMatchers, ResultsPrintAsValueOrError) {
  EXPECT_EQ(::testing::PrintToString(seven()), "OK(7)");
  EXPECT_EQ(::testing::PrintToString(Ok()), "OK");
  EXPECT_EQ(::testing::PrintToString(broken()), "error \"reading the port: disk gone\"");
}

}  // namespace
}  // namespace velmora::testing

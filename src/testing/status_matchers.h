#pragma once

// GoogleTest matchers for Result<T> and Status. Each failure message carries
// the error's text, so a test never spells `<< r.error().message()` by hand.
//
//   ASSERT_OK(config::EnsureDirs());
//   EXPECT_THAT(ParsePort("8080"), IsOkAndHolds(8080));
//   EXPECT_THAT(ParsePort("x"), ErrorIs("invalid port \"x\""));
//   EXPECT_THAT(Run(), ErrorIs(::testing::HasSubstr("exit status")));
//   EXPECT_THAT(Wait(), ErrorIs(std::errc::timed_out));
//
// Inside namespace velmora, GoogleTest's namespace is ::testing; these live in
// velmora::testing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace velmora {

// Results print as their value or their error's text in failure messages.
template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (!result.has_value()) {
    *os << "error \"" << result.error().message() << "\"";
  } else if constexpr (std::is_void_v<T>) {
    *os << "OK";
  } else {
    *os << "OK(" << ::testing::PrintToString(*result) << ")";
  }
}

namespace testing {
namespace detail {

template <class R>
using ValueOf = typename std::remove_cvref_t<R>::value_type;

// Matches a result that holds a value.
class IsOkMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) return true;
    *listener << "which is an error: " << result.error().message();
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "is OK"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

// Matches a result that holds a value matching the inner matcher.
template <class Inner>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(Inner inner) : inner_(std::move(inner)) {}

  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT: implicit by design
    return ::testing::Matcher<R>(new Impl<const R&>(inner_));
  }

 private:
  template <class R>
  class Impl : public ::testing::MatcherInterface<R> {
   public:
    explicit Impl(const Inner& inner)
        : inner_(::testing::SafeMatcherCast<const ValueOf<R>&>(inner)) {}
    bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
      if (!result.has_value()) {
        *listener << "which is an error: " << result.error().message();
        return false;
      }
      ::testing::StringMatchResultListener inner;
      const bool matched = inner_.MatchAndExplain(*result, &inner);
      *listener << "which holds " << ::testing::PrintToString(*result);
      if (!inner.str().empty()) *listener << ", " << inner.str();
      return matched;
    }
    void DescribeTo(std::ostream* os) const override {
      *os << "is OK and holds a value that ";
      inner_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "is an error or holds a value that ";
      inner_.DescribeNegationTo(os);
    }

   private:
    ::testing::Matcher<const ValueOf<R>&> inner_;
  };

  Inner inner_;
};

// Matches an error whose full text (causes included) matches the inner matcher.
class ErrorTextMatcher {
 public:
  explicit ErrorTextMatcher(::testing::Matcher<const std::string&> text) : text_(std::move(text)) {}
  template <class R>
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) {
      *listener << "which is OK";
      return false;
    }
    const std::string message = result.error().message();
    *listener << "which is the error \"" << message << "\"";
    return text_.Matches(message);
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error whose text ";
    text_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is OK or an error whose text ";
    text_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const std::string&> text_;
};

// Matches an error carrying this system error code somewhere along its chain.
class ErrorCodeMatcher {
 public:
  explicit ErrorCodeMatcher(std::errc code) : code_(code) {}
  template <class R>
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) {
      *listener << "which is OK";
      return false;
    }
    *listener << "which is the error \"" << result.error().message() << "\"";
    return result.error().Is(code_);
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error with code " << std::make_error_code(code_).message();
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is OK or an error without code " << std::make_error_code(code_).message();
  }

 private:
  std::errc code_;
};

}  // namespace detail

inline ::testing::PolymorphicMatcher<detail::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(detail::IsOkMatcher());
}

// A value (compared with ==) or a matcher for the held value.
template <class Inner>
detail::IsOkAndHoldsMatcher<Inner> IsOkAndHolds(Inner inner) {
  return detail::IsOkAndHoldsMatcher<Inner>(std::move(inner));
}

// A text the error's message must equal, or a string matcher for it.
inline ::testing::PolymorphicMatcher<detail::ErrorTextMatcher> ErrorIs(
    ::testing::Matcher<const std::string&> text) {
  return ::testing::MakePolymorphicMatcher(detail::ErrorTextMatcher(std::move(text)));
}
inline ::testing::PolymorphicMatcher<detail::ErrorTextMatcher> ErrorIs(const std::string& text) {
  return ErrorIs(::testing::Matcher<const std::string&>(text));
}
inline ::testing::PolymorphicMatcher<detail::ErrorTextMatcher> ErrorIs(const char* text) {
  return ErrorIs(std::string(text));
}
inline ::testing::PolymorphicMatcher<detail::ErrorTextMatcher> ErrorIs(std::string_view text) {
  return ErrorIs(std::string(text));
}
inline ::testing::PolymorphicMatcher<detail::ErrorCodeMatcher> ErrorIs(std::errc code) {
  return ::testing::MakePolymorphicMatcher(detail::ErrorCodeMatcher(code));
}

}  // namespace testing
}  // namespace velmora

#define ASSERT_OK(expr) ASSERT_THAT((expr), ::velmora::testing::IsOk())
#define EXPECT_OK(expr) EXPECT_THAT((expr), ::velmora::testing::IsOk())

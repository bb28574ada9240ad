/*
 * Checks how process routes are cleaned, merged, limited and refused, then how both getters treat
 * stored files. The normalizer tests pass lists directly and compare exact error texts, since
 * those reach the user. The fixture tests write raw JSON, so they also cover the step from file to
 * record.
 */
#include "config/routes.h"

#include <gtest/gtest.h>

#include "config/config_test_util.h"
#include "testing/status_matchers.h"

namespace velmora::config {
namespace {

using ::velmora::testing::ErrorIs;
using ::velmora::testing::IsOkAndHolds;

using test_files::WriteRawFile;

// Names differ by number, so the normalizer merges none of them and the count reaches its limits
// unchanged.
std::vector<ProcessRoute> distinctRoutes(int count) {
  std::vector<ProcessRoute> routes;
  for (int i = 0; i < count; ++i) routes.push_back({"app" + std::to_string(i) + ".exe", "home"});
  return routes;
}

TEST(ProcessRoutesNormalize, CleansNamesAndRoutes) {
  struct Case {
    std::string process, route, name, normalized;
  };
  // In the third case the outer spaces go first, then the quotes, then the spaces that were inside
  // them. The last case is 124 + 4 = 128 bytes, exactly the longest name allowed.
  const std::vector<Case> cases = {
      {"C:\\Program Files\\App\\APP.EXE", " Corp ", "app.exe", "corp"},
      {"\"C:\\Tools\\x.exe\"", "HOME", "x.exe", "home"},
      {"  \"\" spaced name.exe \"  ", "bypass", "spaced name.exe", "bypass"},
      {"D:/mixed\\sep/Tool.Exe", "block", "tool.exe", "block"},
      {"ПРОГРАММА.EXE", "\tblock\n", "программа.exe", "block"},
      {".exe", "home", ".exe", "home"},
      {std::string(124, 'a') + ".exe", "home", std::string(124, 'a') + ".exe", "home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process);
    auto out = NormalizeProcessRoutes({{c.process, c.route}});
    ASSERT_OK(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0], (ProcessRoute{c.name, c.normalized}));
  }
}

TEST(ProcessRoutesNormalize, RepeatedNameKeepsFirstPlaceAndLastRoute) {
  // The third entry reduces to a.exe, so it changes the first entry's route to block without
  // adding a third entry or moving it behind b.exe.
  auto out =
      NormalizeProcessRoutes({{"a.exe", "home"}, {"b.exe", "corp"}, {"C:\\x\\A.EXE", "block"}});
  EXPECT_THAT(out,
              IsOkAndHolds((std::vector<ProcessRoute>{{"a.exe", "block"}, {"b.exe", "corp"}})));
}

TEST(ProcessRoutesNormalize, RefusesBadEntriesWithTheirTexts) {
  struct Case {
    const char* what;
    std::vector<ProcessRoute> in;
    std::string error;
  };
  // 129 entries pass the raw limit of 256 and fail only when the 129th distinct name is added; 257
  // entries are refused before any is looked at.
  std::vector<ProcessRoute> tooMany = distinctRoutes(129);
  std::vector<ProcessRoute> tooLong = distinctRoutes(257);
  // Messages quote the text as given, not the cleaned name, so " app " keeps its spaces. In "first
  // error wins" the first entry's route fails before the second entry's bad name is reached.
  const std::vector<Case> cases = {
      {"129 bytes",
       {{std::string(125, 'a') + ".exe", "home"}},
       "некорректное имя приложения: \"" + std::string(125, 'a') + ".exe\""},
      {"no .exe", {{" app ", "home"}}, "некорректное имя приложения: \" app \""},
      {"tab", {{"ap\tp.exe", "home"}}, "некорректное имя приложения: \"ap\\tp.exe\""},
      {"C1 control",
       {{"ap\u0085p.exe", "home"}},
       "некорректное имя приложения: \"ap\\u0085p.exe\""},
      {"DEL", {{"ap\x7fp.exe", "home"}}, "некорректное имя приложения: \"ap\\x7fp.exe\""},
      {"folder only", {{"C:\\dir\\", "home"}}, "некорректное имя приложения: \"C:\\\\dir\\\\\""},
      {"empty", {{"", "home"}}, "некорректное имя приложения: \"\""},
      {"route", {{"a.exe", " Proxy "}}, "некорректный маршрут приложения: \" Proxy \""},
      {"name before route", {{"bad", "proxy"}}, "некорректное имя приложения: \"bad\""},
      {"first error wins",
       {{"a.exe", "proxy"}, {"bad", "home"}},
       "некорректный маршрут приложения: \"proxy\""},
      {"129 distinct", tooMany, "допустимо не более 128 правил по приложениям"},
      {"257 entries", tooLong, "слишком много правил по приложениям"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = NormalizeProcessRoutes(c.in);
    ASSERT_THAT(out, ErrorIs(c.error));
  }
}

TEST(ProcessRoutesNormalize, RepeatsDoNotCountTowardsTheLimit) {
  // 256 entries naming 128 applications twice.
  std::vector<ProcessRoute> in = distinctRoutes(128);
  // The second half brings the total to 256, exactly the raw limit, and arrives when the result
  // already holds 128 names.
  for (const ProcessRoute& r : distinctRoutes(128)) in.push_back({r.process, "block"});
  auto out = NormalizeProcessRoutes(in);
  ASSERT_OK(out);
  ASSERT_EQ(out->size(), 128u);
  // The last application keeps its place but carries the route from the second half.
  EXPECT_EQ(out->back(), (ProcessRoute{"app127.exe", "block"}));
}

class ProcessRoutesTest : public test_files::ConfigTest {};

TEST_F(ProcessRoutesTest, GetterNormalisesOrGivesEmptyList) {
  EXPECT_TRUE(GetProcessRoutes().empty());

  WriteRawFile(kProcessRoutesFile, R"([{"process":"C:\\A\\Tg.EXE","route":"Corp"}])");
  EXPECT_EQ(GetProcessRoutes(), (std::vector<ProcessRoute>{{"tg.exe", "corp"}}));

  // The name x lacks .exe, and that alone discards the valid tg.exe entry too.
  WriteRawFile(kProcessRoutesFile,
               R"([{"process":"tg.exe","route":"corp"},{"process":"x","route":"home"}])");
  EXPECT_TRUE(GetProcessRoutes().empty());
}

TEST_F(ProcessRoutesTest, CustomRoutesAreReadAsStored) {
  EXPECT_TRUE(GetCustomRoutes().empty());
  // The spaces, capitals and unknown route names would fail process route cleaning, yet they must
  // come back untouched here; the absent ip reads as empty.
  WriteRawFile(
      kCustomRoutesFile,
      R"([{"domain":" Example.COM ","route":"Proxy"},{"domain":"a","route":"b","ip":"1.2.3.4"}])");
  EXPECT_EQ(GetCustomRoutes(),
            (std::vector<CustomRoute>{{" Example.COM ", "Proxy", ""}, {"a", "b", "1.2.3.4"}}));
}

}  // namespace
}  // namespace velmora::config

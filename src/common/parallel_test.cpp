#include "common/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace velmora::parallel {
namespace {

// Every item is worked on exactly once, whatever the split; the failure
// reported is that of the lowest failing item.
template <class Run>
void checkRuns(Run run) {
  for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}, size_t{100003}}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> seen(count);
    ASSERT_TRUE(run(count, [&](size_t first, size_t last) -> Status {
      for (size_t i = first; i < last; ++i) ++seen[i];
      return Ok();
    }));
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i], 1) << i;
  }
  auto failed = run(50000, [](size_t first, size_t last) -> Status {
    for (size_t i = first; i < last; ++i) {
      if (i % 9000 == 8999) return Fail("item " + std::to_string(i));
    }
    return Ok();
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "item 8999");
}

TEST(Parallel, ChunksCoverEveryItemOnceAndReportTheFirstFailure) {
  checkRuns([](size_t count, auto work) { return ForEachChunk(count, 16, work); });
  Pool pool;
  // Many rounds on the same threads, some too small to need them.
  for (int round = 0; round < 20; ++round) {
    checkRuns([&](size_t count, auto work) { return pool.ForEachChunk(count, 16, work); });
  }
}

}  // namespace
}  // namespace velmora::parallel

// The watch over the engine's arrays: a stray write that stays short of the
// fences is found afterwards and named.
#include "driver/engine_watch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "matfile/memory/array_memory.h"
#include "matfile/memory/matrix.h"

namespace {

std::string strayLine(const char* where) {
  return std::string("test wrote ") + where + " a (2 x 3 doubles): check";
}

TEST(EngineWatch, AWriteIntoTheFillIsFoundAfterwards) {
  const bool previous = setArrayFences(true);
  // Only in front of an array: it ends where its fence begins, so that a
  // stray access past its end faults at once (fence_test).
  const struct {
    ptrdiff_t offset;  // from the array's start; the array is 48 bytes
    const char* where;
  } cases[] = {{-1, "before the start of"}, {-8, "before the start of"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    Matrix m(2, 3);
    auto* p = reinterpret_cast<unsigned char*>(m.data.get());
    const WatchedMatrix watched{"a", &m};
    ASSERT_TRUE(watchMatrices(&watched, 1, "test", ": check"));
    std::memset(p, 1, 48);
    EXPECT_EQ(unwatchMatrices(), "");
    ASSERT_TRUE(watchMatrices(&watched, 1, "test", ": check"));
    p[c.offset] = 0;
    EXPECT_EQ(unwatchMatrices(), strayLine(c.where));
  }
  setArrayFences(previous);
}

}  // namespace

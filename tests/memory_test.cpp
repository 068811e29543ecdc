// Fenced arrays: where they lie against their fences, the fill around them,
// and blocks kept for reuse under fencing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "matfile/memory.h"

namespace {

class FencedMemoryTest : public testing::Test {
 protected:
  FencedMemoryTest() : previous_(setArrayFences(true)) {}
  ~FencedMemoryTest() override { setArrayFences(previous_); }

 private:
  bool previous_;
};

std::string strayLine(const char* where) {
  return std::string("test wrote ") + where + " a (2 x 3 doubles): check";
}

TEST_F(FencedMemoryTest, ArraysAreAlignedAndEndJustBeforeTheirFence) {
  const size_t before = fencedArraysInUse();
  for (const size_t bytes : {size_t{8}, size_t{48}, size_t{64}, size_t{4096}, size_t{100000}}) {
    SCOPED_TRACE(bytes);
    size_t capacity = 0;
    auto* p = static_cast<unsigned char*>(platformAllocate(bytes, &capacity, true));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    EXPECT_EQ(fencedArraysInUse(), before + 1);
    for (size_t i = 0; i < bytes; ++i)
      ASSERT_EQ(p[i], 0) << i;
    std::memset(p, 0x5A, bytes);  // every byte of the array is usable
    platformFree(p, capacity);
  }
  EXPECT_EQ(fencedArraysInUse(), before);
}

TEST_F(FencedMemoryTest, AWriteIntoTheFillIsFoundAfterwards) {
  const struct {
    ptrdiff_t offset;  // from the array's start; the array is 48 bytes
    const char* where;
  } cases[] = {{48, "past the end of"}, {63, "past the end of"}, {-1, "before the start of"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    size_t capacity = 0;
    auto* p = static_cast<unsigned char*>(platformAllocate(48, &capacity, false));
    ASSERT_NE(p, nullptr);
    const WatchedArray watched{"a", p, capacity, 2, 3};
    ASSERT_TRUE(watchArrays(&watched, 1, "test", ": check"));
    std::memset(p, 1, 48);
    EXPECT_EQ(unwatchArrays(), "");
    ASSERT_TRUE(watchArrays(&watched, 1, "test", ": check"));
    p[c.offset] = 0;
    EXPECT_EQ(unwatchArrays(), strayLine(c.where));
    platformFree(p, capacity);
  }
}

TEST_F(FencedMemoryTest, AKeptBlockServesSmallerAndLargerArraysWhole) {
  const size_t large = size_t{6} << 20;
  size_t capacity = 0;
  auto* p = static_cast<unsigned char*>(platformAllocate(large, &capacity, false));
  ASSERT_NE(p, nullptr);
  std::memset(p, 7, large);
  platformFree(p, capacity);
  // A smaller array in the kept block (or a fresh one): zero-filled as asked,
  // aligned, with its fill intact.
  const size_t smaller = large - 8 * 12345;
  p = static_cast<unsigned char*>(platformAllocate(smaller, &capacity, true));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  for (size_t i = 0; i < smaller; i += 4093)
    ASSERT_EQ(p[i], 0) << i;
  const WatchedArray watched{"a", p, capacity, static_cast<uint32_t>(smaller / 8), 1};
  ASSERT_TRUE(watchArrays(&watched, 1, "test", ""));
  EXPECT_EQ(unwatchArrays(), "");
  platformFree(p, capacity);
  // The full size again: the pages given up to the fence are opened again.
  p = static_cast<unsigned char*>(platformAllocate(large, &capacity, true));
  ASSERT_NE(p, nullptr);
  std::memset(p, 9, large);
  platformFree(p, capacity);
}

TEST(FencedMemory, AFencedArrayIsFreedAfterFencingEnds) {
  const bool previous = setArrayFences(true);
  size_t capacity = 0;
  void* p = platformAllocate(100, &capacity, false);
  setArrayFences(false);
  ASSERT_NE(p, nullptr);
  platformFree(p, capacity);
  EXPECT_EQ(fencedArraysInUse(), 0u);
  setArrayFences(previous);
}

}  // namespace

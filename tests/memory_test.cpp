// Fenced arrays: where they lie against their fences, the fill around them,
// and blocks kept for reuse under fencing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "matfile/memory/array_memory.h"

namespace {

size_t pageSize() {
#ifdef _WIN32
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

const unsigned char* pageOf(const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<const unsigned char*>(a - a % pageSize());
}

// Whether the page holding p belongs to the process at all.
bool mapped(const void* p) {
#ifdef _WIN32
  MEMORY_BASIC_INFORMATION info;
  return VirtualQuery(p, &info, sizeof info) != 0 && info.State != MEM_FREE;
#else
  unsigned char resident = 0;
  return mincore(const_cast<unsigned char*>(pageOf(p)), 1, &resident) == 0;
#endif
}

// Whether the byte at p may be read: the system, not a fault, tells.
bool readable(const void* p) {
#ifdef _WIN32
  MEMORY_BASIC_INFORMATION info;
  return VirtualQuery(p, &info, sizeof info) != 0 && info.State == MEM_COMMIT &&
         (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0;
#else
  // A write from an inaccessible address fails with EFAULT.
  int fds[2];
  if (pipe(fds) != 0) return false;
  const bool ok = write(fds[1], p, 1) == 1;
  close(fds[0]);
  close(fds[1]);
  return ok;
#endif
}

// The process's address space in bytes: what it has mapped or reserved.
uint64_t addressSpaceBytes() {
#ifdef _WIN32
  uint64_t total = 0;
  MEMORY_BASIC_INFORMATION info;
  for (const char* p = nullptr; VirtualQuery(p, &info, sizeof info) != 0;
       p = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    if (info.State != MEM_FREE) total += info.RegionSize;
  }
  return total;
#else
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * pageSize();
#endif
}

class FencedMemoryTest : public testing::Test {
 protected:
  FencedMemoryTest() : previous_(setArrayFences(true)) {}
  ~FencedMemoryTest() override { setArrayFences(previous_); }

 private:
  bool previous_;
};

// Whether the fill around the fenced array of bytes at p is as it was made.
bool fillIntact(const void* p, size_t capacity, size_t bytes) {
  ArrayFence fence{};
  return arrayFence(p, capacity, &fence) && fenceFillChange(fence, p, bytes) == FillChange::kNone;
}

TEST_F(FencedMemoryTest, ArraysAreAlignedAndEndAtTheirFence) {
  const size_t before = fencedArraysInUse();
  // Odd and even numbers of doubles, whole 64-byte lines and pages, and a
  // size of no whole double.
  for (const size_t bytes : {size_t{8}, size_t{24}, size_t{48}, size_t{64}, size_t{4088},
                             size_t{4096}, size_t{100000}, size_t{100001}}) {
    SCOPED_TRACE(bytes);
    size_t capacity = 0;
    auto* p = static_cast<unsigned char*>(allocateBlock(bytes, &capacity, true));
    ASSERT_NE(p, nullptr);
    // As aligned as ending at the fence allows: 16 bytes for whole pairs of
    // doubles, 8 otherwise.
    const size_t span = (bytes + 7) / 8 * 8;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, span % 16);
    EXPECT_EQ(fencedArraysInUse(), before + 1);
    for (size_t i = 0; i < bytes; ++i)
      ASSERT_EQ(p[i], 0) << i;
    std::memset(p, 0x5A, bytes);  // every byte of the array is usable
    EXPECT_FALSE(readable(p + span)) << "the fence does not begin where the array ends";
    EXPECT_TRUE(fillIntact(p, capacity, bytes));
    if (span != bytes) {
      // The bytes short of a whole double keep the fill: a write there shows.
      p[bytes] = 0;
      ArrayFence fence{};
      ASSERT_TRUE(arrayFence(p, capacity, &fence));
      EXPECT_EQ(fenceFillChange(fence, p, bytes), FillChange::kBehind);
    }
    freeBlock(p, capacity);
    EXPECT_FALSE(mapped(p)) << "the block was not returned to the system";
  }
  EXPECT_EQ(fencedArraysInUse(), before);
}

#ifndef _WIN32
// An array a child hands over in a shared-memory file lies against its fence
// as one allocated here does.
TEST_F(FencedMemoryTest, AnAdoptedArrayEndsAtItsFence) {
  const size_t before = fencedArraysInUse();
  for (const size_t count : {size_t{1}, size_t{3}, size_t{6}, size_t{2100}}) {
    SCOPED_TRACE(count);
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i)
      values[i] = static_cast<double>(i) + 0.5;
    const size_t bytes = count * sizeof(double);
    const int fd = shareArray(values.data(), bytes);
    ASSERT_GE(fd, 0);
    size_t capacity = 0;
    auto* p = static_cast<double*>(adoptSharedArray(fd, bytes, &capacity));
    close(fd);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, values.data(), bytes), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, bytes % 16);
    EXPECT_FALSE(readable(p + count)) << "the fence does not begin where the array ends";
    EXPECT_TRUE(fillIntact(p, capacity, bytes));
    EXPECT_EQ(fencedArraysInUse(), before + 1);
    freeBlock(p, capacity);
  }
  EXPECT_EQ(fencedArraysInUse(), before);
}
#endif

#ifdef __linux__
// The parent owns what it adopts: a file still mapped writable elsewhere, or
// cut short, is refused, not memory; once adopted, the file can be neither
// written nor resized by whoever else holds it, and the array keeps its
// values.
TEST_F(FencedMemoryTest, AnAdoptedFileIsSealedAgainstItsOtherHolders) {
  std::vector<double> values(700, 2.5);
  const size_t bytes = values.size() * sizeof(double);
  const size_t fileBytes = sharedArrayFileBytes(bytes);
  for (const bool fenced : {true, false}) {
    SCOPED_TRACE(fenced ? "fenced" : "plain");
    const bool fencesBefore = setArrayFences(fenced);
    size_t capacity = 0;
    {
      const int fd = shareArray(values.data(), bytes);
      ASSERT_GE(fd, 0);
      void* writable = mmap(nullptr, fileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(writable, MAP_FAILED);
      EXPECT_EQ(adoptSharedArray(fd, bytes, &capacity), nullptr);
      EXPECT_EQ(errno, EBUSY);
      munmap(writable, fileBytes);
      close(fd);
    }
    {
      const int fd = shareArray(values.data(), bytes);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(fileBytes - pageSize())), 0);
      EXPECT_EQ(adoptSharedArray(fd, bytes, &capacity), nullptr);
      EXPECT_NE(errno, ENOMEM);
      close(fd);
    }
    const int fd = shareArray(values.data(), bytes);
    ASSERT_GE(fd, 0);
    auto* p = static_cast<double*>(adoptSharedArray(fd, bytes, &capacity));
    ASSERT_NE(p, nullptr);
    const std::vector<char> other(fileBytes, 'x');
    EXPECT_EQ(pwrite(fd, other.data(), other.size(), 0), -1);
    EXPECT_NE(ftruncate(fd, 0), 0);
    EXPECT_NE(ftruncate(fd, static_cast<off_t>(2 * fileBytes)), 0);
    EXPECT_EQ(mmap(nullptr, fileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    close(fd);
    EXPECT_EQ(std::memcmp(p, values.data(), bytes), 0);
    p[0] = -1;  // its own pages, written as a copy
    EXPECT_EQ(p[1], 2.5);
    freeBlock(p, capacity);
    setArrayFences(fencesBefore);
  }
}
#endif

TEST_F(FencedMemoryTest, AnOversizedRequestIsRefused) {
  const size_t before = fencedArraysInUse();
  for (const size_t bytes : {SIZE_MAX, SIZE_MAX - 200, SIZE_MAX / 4 + 1, size_t{1} << 50}) {
    SCOPED_TRACE(bytes);
    size_t capacity = 0;
    void* p = allocateBlock(bytes, &capacity, false);
    EXPECT_EQ(p, nullptr);
    if (p != nullptr) freeBlock(p, capacity);
  }
  EXPECT_EQ(fencedArraysInUse(), before);
}

TEST_F(FencedMemoryTest, EmptyPlacesAreFencesOfTheirOwn) {
  size_t capacities[2] = {};
  const unsigned char* places[2] = {};
  for (size_t i = 0; i < 2; ++i) {
    places[i] = static_cast<const unsigned char*>(fencedEmptyArray(&capacities[i]));
    ASSERT_NE(places[i], nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(places[i]) % 64, 0u);
    EXPECT_FALSE(readable(places[i]));
    EXPECT_FALSE(readable(places[i] - 1));
  }
  EXPECT_NE(pageOf(places[0]), pageOf(places[1]));
  for (size_t i = 0; i < 2; ++i) {
    freeBlock(const_cast<unsigned char*>(places[i]), capacities[i]);
    EXPECT_FALSE(mapped(places[i]));
  }
}

TEST_F(FencedMemoryTest, AKeptBlockServesSmallerAndLargerArraysWhole) {
  const size_t large = size_t{6} << 20;
  size_t capacity = 0;
  auto* p = static_cast<unsigned char*>(allocateBlock(large, &capacity, false));
  ASSERT_NE(p, nullptr);
  std::memset(p, 7, large);
  freeBlock(p, capacity);
  // A smaller array in the kept block (or a fresh one): zero-filled as asked,
  // aligned, with its fill intact.
  const unsigned char* const largeStart = p;
  const size_t smaller = large - 8 * 12345;
  p = static_cast<unsigned char*>(allocateBlock(smaller, &capacity, true));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 8u);  // an odd number of doubles
  EXPECT_FALSE(readable(p + smaller));
  // The pages in front of it fault: in the kept block, those the large array
  // had and the smaller one does not need have joined the leading fence.
  EXPECT_FALSE(readable(pageOf(p) - 1));
  if (p > largeStart && p < largeStart + large) {
    for (const unsigned char* q = pageOf(largeStart); q < pageOf(p); q += pageSize())
      ASSERT_FALSE(readable(q)) << "page " << (pageOf(p) - q) / pageSize() << " in front";
  }
  for (size_t i = 0; i < smaller; i += 4093)
    ASSERT_EQ(p[i], 0) << i;
  EXPECT_TRUE(fillIntact(p, capacity, smaller));
  freeBlock(p, capacity);
  // The full size again: the pages given up to the fence are opened again.
  p = static_cast<unsigned char*>(allocateBlock(large, &capacity, true));
  ASSERT_NE(p, nullptr);
  std::memset(p, 9, large);
  freeBlock(p, capacity);
}

TEST_F(FencedMemoryTest, BlocksPushedOutOfTheKeptOnesAreReleased) {
  // Each round the 5 MiB array gets a fresh block, which pushes itself out
  // of the kept blocks when the 7 MiB one is freed after it.
  uint64_t settled = 0;
  for (int round = 0; round < 20; ++round) {
    unsigned char* arrays[3] = {};
    size_t capacities[3] = {};
    for (const int mib : {7, 6, 5}) {
      arrays[mib - 5] = static_cast<unsigned char*>(
          allocateBlock(size_t(mib) << 20, &capacities[mib - 5], false));
      ASSERT_NE(arrays[mib - 5], nullptr);
      arrays[mib - 5][0] = 1;
    }
    for (size_t i = 0; i < 3; ++i)
      freeBlock(arrays[i], capacities[i]);
    if (round == 1) settled = addressSpaceBytes();
  }
  EXPECT_LT(addressSpaceBytes(), settled + (size_t{16} << 20));
}

TEST(FencedMemory, AFencedArrayIsFreedAfterFencingEnds) {
  const bool previous = setArrayFences(true);
  size_t capacity = 0;
  void* p = allocateBlock(100, &capacity, false);
  setArrayFences(false);
  ASSERT_NE(p, nullptr);
  freeBlock(p, capacity);
  EXPECT_EQ(fencedArraysInUse(), 0u);
  setArrayFences(previous);
}

}  // namespace

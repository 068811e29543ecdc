#include "matfile/memory/strided_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <numeric>
#include <vector>

#include "sanitizers.h"
#include "test_support.h"

// Every operator new of this test program is counted, and one can be made to
// fail, so that a test can see what a throwing call leaves allocated.
namespace {
// News minus deletes for the whole program, test framework included, so only the difference
// between two readings means anything.
std::atomic<int64_t> gLiveAllocations{0};
std::atomic<int64_t> gFailingAllocation{-1};  // allocations to go before one fails; -1: never
}  // namespace

void* operator new(size_t size) {
  // With the counter at 2, two allocations succeed and leave 0; the third takes it to -1 and
  // throws. The load comes first so that a disarmed counter stays at -1 instead of counting
  // further down.
  if (gFailingAllocation.load() >= 0 && gFailingAllocation.fetch_sub(1) == 0) {
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would be mistaken for exhausted memory, while operator new
  // must return a usable pointer even for size 0.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  ++gLiveAllocations;
  return p;
}

// Not inlined: g++ 12 would otherwise see std::free called on what operator
// new returned at a call site and warn (-Wmismatched-new-delete) of a
// mismatch that is none, since this operator new takes its memory from malloc.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void operator delete(void* p) noexcept {
  // Deleting null is legal and matches no counted allocation, so it must leave before the
  // decrement.
  if (p == nullptr) return;
  --gLiveAllocations;
  std::free(p);
}

// The compiler may call this sized form instead; forwarding keeps the live count balanced either
// way.
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}

namespace {

// Copies into a std::vector so that gtest can compare and print the contents; a count of 0 gives
// an empty vector.
std::vector<uint64_t> entries(const IndexVector& v) {
  return std::vector<uint64_t>(v.data.get(), v.data.get() + v.count);
}

// One index space with the offsets it should give. Where a test fills a table of its own, the
// length of expected also sets the number of slots.
struct OffsetCase {
  const char* label;
  uint64_t offset;
  IndexVector dims;
  IndexVector strides;
  std::vector<uint64_t> expected;
};

// For dims {2, 3} and strides {1, 2}, index (i, j) gives i + 2j: row 0 yields 0, 2, 4 and row 1
// yields 1, 3, 5. Empty dims, a zero extent or mismatched lengths give an empty table, not an
// error.
TEST(StridedIndexMap, EnumeratesMultiIndicesLastFastest) {
  const OffsetCase cases[] = {
      {"2x3 column-major", 0, {2, 3}, {1, 2}, {0, 2, 4, 1, 3, 5}},
      {"2x3 with offset", 10, {2, 3}, {1, 2}, {10, 12, 14, 11, 13, 15}},
      {"3x2 row-major to column-major", 0, {3, 2}, {1, 3}, {0, 3, 1, 4, 2, 5}},
      {"one dimension", 0, {4}, {3}, {0, 3, 6, 9}},
      {"three dimensions",
       0,
       {2, 2, 3},
       {100, 10, 1},
       {0, 1, 2, 10, 11, 12, 100, 101, 102, 110, 111, 112}},
      {"three dimensions with an extent of 1", 5, {2, 1, 2}, {7, 1000, 1}, {5, 6, 12, 13}},
      {"empty dims", 0, {}, {}, {}},
      {"an extent of 0", 0, {2, 0, 3}, {1, 2, 3}, {}},
      {"dims and strides of different lengths", 0, {2, 3}, {1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StridedIndexMapRef map(createStridedIndexMap(c.offset, c.dims, c.strides));
    EXPECT_EQ(map->refcount, 1);
    EXPECT_EQ(map->offset, c.offset);
    EXPECT_EQ(entries(map->dims), entries(c.dims));
    EXPECT_EQ(entries(map->offsets), c.expected);
  }
}

// Six indices exist but only four slots: the first row fills three and the second row is cut off
// after its first entry.
TEST(StridedIndexMap, FillStopsAtTheSlotsGiven) {
  IndexVector out(4);
  fillStridedOffsets(0, IndexVector{2, 3}, IndexVector{1, 2}, out);
  EXPECT_EQ(entries(out), (std::vector<uint64_t>{0, 2, 4, 1}));
}

// The first index has nothing to carry into, so it keeps growing. With dims {2, 3} and 8 slots,
// the last two entries belong to row 2: 2 + 0 = 2 and 2 + 2 = 4.
TEST(StridedIndexMap, ALongerTableRunsTheFirstIndexPastItsExtent) {
  constexpr uint64_t kUntouched = 777;
  const OffsetCase cases[] = {
      {"2x3, 8 slots", 0, {2, 3}, {1, 2}, {0, 2, 4, 1, 3, 5, 2, 4}},
      {"2x3, 12 slots", 10, {2, 3}, {1, 2}, {10, 12, 14, 11, 13, 15, 12, 14, 16, 13, 15, 17}},
      {"one dimension", 1, {4}, {3}, {1, 4, 7, 10, 13, 16}},
      {"three dimensions",
       0,
       {2, 2, 3},
       {100, 10, 1},
       {0, 1, 2, 10, 11, 12, 100, 101, 102, 110, 111, 112, 200, 201, 202, 210}},
      {"unsigned arithmetic wraps", UINT64_MAX - 1, {2}, {1}, {UINT64_MAX - 1, UINT64_MAX, 0, 1}},
      // Nothing to enumerate: the slots keep what they held.
      {"an extent of 0", 0, {2, 0, 3}, {1, 2, 3}, {kUntouched, kUntouched, kUntouched}},
      {"a last extent of 0", 0, {2, 0}, {1, 2}, {kUntouched, kUntouched}},
      {"a first extent of 0", 0, {0, 2}, {1, 2}, {kUntouched, kUntouched}},
      {"empty dims", 0, {}, {}, {kUntouched}},
      {"dims and strides of different lengths", 0, {2, 3}, {1}, {kUntouched, kUntouched}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    IndexVector out(c.expected.size());
    // A marker that no case produces as an offset tells a slot left alone from one written with 0.
    std::fill(out.data.get(), out.data.get() + out.count, kUntouched);
    fillStridedOffsets(c.offset, c.dims, c.strides, out);
    EXPECT_EQ(entries(out), c.expected);
  }
}

// The enumeration written out step by step, one entry at a time.
std::vector<uint64_t> odometer(uint64_t offset, const std::vector<uint64_t>& dims,
                               const std::vector<uint64_t>& strides, uint64_t slots) {
  // Needs at least one dimension, equally long dims and strides, and extents above 0, since n - 1
  // is used as an index and a counter starting at 0 would wrap.
  const size_t n = dims.size();
  std::vector<uint64_t> counters = dims;
  std::vector<uint64_t> out;
  uint64_t a = offset;
  for (uint64_t k = 0; k < slots; ++k) {
    out.push_back(a);
    --counters[n - 1];
    a += strides[n - 1];
    // Each counter holds the steps left in its dimension; one that reaches 0 is refilled and
    // carries to its left. Counter 0 is never tested, so it may wrap below 0 harmlessly when the
    // table is overlong.
    for (size_t i = n - 1; i > 0 && counters[i] == 0; --i) {
      counters[i] = dims[i];
      --counters[i - 1];
      // Takes back the full run of dimension i and makes one step in the dimension before it. For
      // dims {2, 3}, strides {1, 2} and offset 0, a has reached 6 after three steps, and 6 + 1 - 3
      // * 2 = 1 starts row 1. Unsigned wrapping in between cancels out.
      a += strides[i - 1] - dims[i] * strides[i];
    }
  }
  return out;
}

TEST(StridedIndexMap, EveryTableLengthFollowsTheStepByStepEnumeration) {
  // Includes extents of 1, which carry at every step, and a stride of UINT64_MAX, which acts as -1
  // in wrapping arithmetic.
  const std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> spaces = {
      {{5}, {2}},       {{1, 4}, {9, 1}},          {{4, 1}, {1, 4}},
      {{3, 5}, {1, 3}}, {{2, 3, 4}, {12, 4, 1}},   {{3, 1, 2, 2}, {1, 3, 3, 6}},
      {{7, 2}, {1, 7}}, {{2, 2}, {UINT64_MAX, 5}},
  };
  for (const auto& [dims, strides] : spaces) {
    const uint64_t product = std::accumulate(dims.begin(), dims.end(), uint64_t{1},
                                             [](uint64_t x, uint64_t y) { return x * y; });
    // One slot, one short of the full space, exactly full, one beyond it, and far enough beyond
    // for the first index to run well past its extent.
    for (const uint64_t slots : {uint64_t{1}, product - 1, product, product + 1, 3 * product + 2}) {
      SCOPED_TRACE(testing::PrintToString(dims) + " with " + std::to_string(slots) + " slots");
      IndexVector d(dims.size()), s(strides.size()), out(slots);
      std::copy(dims.begin(), dims.end(), d.data.get());
      std::copy(strides.begin(), strides.end(), s.data.get());
      fillStridedOffsets(3, d, s, out);
      EXPECT_EQ(entries(out), odometer(3, dims, strides, slots));
    }
  }
}

// The product is 2^65, which wraps to 0 in 64 bits and would then pass for an empty table.
TEST(StridedIndexMap, ProductBeyondMemoryThrowsBadAlloc) {
  EXPECT_THROW(
      createStridedIndexMap(0, IndexVector{1ull << 32, 1ull << 32, 2}, IndexVector{1, 1, 1}),
      std::bad_alloc);
}

TEST(StridedIndexMap, AFailedFillFreesTheMap) {
  // Each allocation in turn fails; whatever the call made before is freed.
  for (int64_t failing = 0;; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    // Built before the count is read and the failure armed, so their own allocations neither fail
    // nor disturb the balance.
    const IndexVector dims{2, 3};
    const IndexVector strides{1, 2};
    const int64_t before = gLiveAllocations.load();
    gFailingAllocation = failing;
    bool threw = false;
    try {
      releaseStridedIndexMap(createStridedIndexMap(0, dims, strides));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    // A negative counter means the chosen allocation was reached. It is read and reset before the
    // checks below, which may allocate themselves.
    const bool failed = gFailingAllocation.load() < 0;
    gFailingAllocation = -1;
    EXPECT_EQ(gLiveAllocations.load(), before);
    EXPECT_EQ(threw, failed);
    // The call needed no more than `failing` allocations, so every one of them has had its turn.
    if (!failed) break;
    // Keeps the loop from running on forever should the failure never stop being reached.
    ASSERT_LT(failing, 10);
  }
}

TEST(StridedIndexMap, LastHolderFreesTheMap) {
  StridedIndexMapRef first(createStridedIndexMap(0, IndexVector{2, 2}, IndexVector{1, 2}));
  {
    StridedIndexMapRef second = first;
    EXPECT_EQ(first->refcount, 2);
    StridedIndexMapRef third;
    third = second;
    EXPECT_EQ(first->refcount, 3);
  }
  EXPECT_EQ(first->refcount, 1);  // a leak or double free shows under the sanitizers
}

// The result has one element per index, and indices may repeat or go backwards: source[3],
// source[0], source[0], source[2].
TEST(StridedIndexMap, GatherPicksTheOffsets) {
  const double source[] = {10, 11, 12, 13};
  const Array<double> picked = gatherByIndex(source, IndexVector{3, 0, 0, 2});
  EXPECT_EQ(std::vector<double>(picked.get(), picked.get() + 4),
            (std::vector<double>{13, 10, 10, 12}));
}

TEST(Reordering, WorkedExample) {
  // Values show their row-major position: 11 is element (1, 1) in 1-based terms.
  const Matrix m = makeMatrix(2, 3, {11, 12, 13, 21, 22, 23});
  // Element (i, j), counted from 0, lands at j * 2 + i, so 12 at (0, 1) moves to position 2.
  const Array<double> columns = toColumnMajor(m);
  const std::vector<double> expectedColumns{11, 21, 12, 22, 13, 23};
  EXPECT_EQ(std::vector<double>(columns.get(), columns.get() + 6), expectedColumns);
  const Array<double> rows = fromColumnMajor(columns.get(), 2, 3);
  EXPECT_EQ(std::vector<double>(rows.get(), rows.get() + 6), values(m));
}

TEST(Reordering, RoundTripsEveryShape) {
  // The last shapes span several of the reorderings' tiles, and then several
  // of their blocks of tiles, with partial tiles and blocks at both edges.
  const std::pair<uint32_t, uint32_t> shapes[] = {
      {0, 3},  {3, 0},   {0, 0},    {1, 5},    {5, 1},    {2, 3},       {7, 13},
      {13, 7}, {64, 64}, {130, 70}, {70, 130}, {1000, 3}, {2100, 1100}, {1100, 2100}};
  for (const auto& [rows, cols] : shapes) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
    // Widened before multiplying, so the product is not formed in 32 bits.
    std::vector<double> v(uint64_t{rows} * cols);
    // Distinct values from 1 upwards make a swapped element show, and also one left at 0.
    std::iota(v.begin(), v.end(), 1.0);
    const Matrix m = makeMatrix(rows, cols, v);
    const Array<double> columns = toColumnMajor(m);
    for (uint32_t i = 0; i < rows; ++i) {
      for (uint32_t j = 0; j < cols; ++j) {
        ASSERT_EQ(columns[j * rows + i], v[i * cols + j]);
      }
    }
    const Array<double> back = fromColumnMajor(columns.get(), rows, cols);
    EXPECT_EQ(std::vector<double>(back.get(), back.get() + v.size()), v);
  }
}

// Assignment allocates only when the element counts differ. 2 x 2 and 1 x 4 both hold 4, so the
// array stays and pointers into it remain valid while the shape changes.
TEST(Matrix, CopiesAndAssignmentFollowTheCountRule) {
  Matrix empty;
  EXPECT_EQ(empty.count, 0u);
  EXPECT_NE(empty.data.get(), nullptr);

  const Matrix square = makeMatrix(2, 2, {1, 2, 3, 4});
  empty = square;  // counts differ: a new array
  EXPECT_EQ(values(empty), values(square));
  EXPECT_EQ(empty.rows, 2u);
  EXPECT_NE(empty.data.get(), square.data.get());

  Matrix reused = makeMatrix(2, 2, {0, 0, 0, 0});
  const double* before = reused.data.get();
  const Matrix row = makeMatrix(1, 4, {5, 6, 7, 8});
  reused = row;  // same count: the array is kept
  EXPECT_EQ(reused.data.get(), before);
  EXPECT_EQ(reused.rows, 1u);
  EXPECT_EQ(reused.cols, 4u);
  EXPECT_EQ(values(reused), (std::vector<double>{5, 6, 7, 8}));

  const Matrix& alias = reused;
  reused = alias;
  EXPECT_EQ(values(reused), (std::vector<double>{5, 6, 7, 8}));

  Matrix copy(square);
  EXPECT_EQ(values(copy), values(square));
  EXPECT_EQ(copy.rows, 2u);
  EXPECT_EQ(copy.cols, 2u);
  copy.data[0] = 100;
  EXPECT_EQ(square.data[0], 1);  // deep
}

// The sources are read after the move on purpose: a moved-from matrix must be a valid 0 x 0 one
// whose data pointer is still not null.
TEST(Matrix, MovesTakeTheArrayAndLeaveAnEmptyMatrix) {
  Matrix source = makeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
  const double* array = source.data.get();
  Matrix moved(std::move(source));
  EXPECT_EQ(moved.data.get(), array);
  EXPECT_EQ(moved.rows, 2u);
  EXPECT_EQ(source.count, 0u);
  EXPECT_EQ(source.rows, 0u);
  EXPECT_EQ(source.cols, 0u);
  EXPECT_NE(source.data.get(), nullptr);

  Matrix target = makeMatrix(1, 1, {7});
  target = std::move(moved);
  EXPECT_EQ(target.data.get(), array);
  EXPECT_EQ(target.rows, 2u);
  EXPECT_EQ(target.cols, 3u);
  EXPECT_EQ(moved.count, 0u);
  EXPECT_EQ(moved.rows, 0u);
  EXPECT_EQ(moved.cols, 0u);
  EXPECT_NE(moved.data.get(), nullptr);
}

TEST(IndexVector, CopiesAreDeepAndMovesLeaveAnEmptyVector) {
  const IndexVector source{4, 5, 6};
  IndexVector copy(source);
  EXPECT_EQ(entries(copy), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_NE(copy.data.get(), source.data.get());

  IndexVector assigned{1};
  assigned = source;
  EXPECT_EQ(entries(assigned), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_NE(assigned.data.get(), source.data.get());
  const IndexVector& alias = assigned;
  assigned = alias;
  EXPECT_EQ(entries(assigned), (std::vector<uint64_t>{4, 5, 6}));

  const uint64_t* array = copy.data.get();
  IndexVector moved(std::move(copy));
  EXPECT_EQ(moved.data.get(), array);
  EXPECT_EQ(moved.count, 3u);
  EXPECT_EQ(copy.count, 0u);
  EXPECT_NE(copy.data.get(), nullptr);

  IndexVector target{9, 9};
  target = std::move(moved);
  EXPECT_EQ(target.data.get(), array);
  EXPECT_EQ(entries(target), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(moved.count, 0u);
  EXPECT_NE(moved.data.get(), nullptr);
  IndexVector& self = target;
  // Self-move must keep the contents; taking the array and then emptying the source would lose
  // them.
  target = std::move(self);
  EXPECT_EQ(entries(target), (std::vector<uint64_t>{4, 5, 6}));
}

TEST(Matrix, ShapeConstructorZeroFills) {
  const Matrix m(3, 5);
  EXPECT_EQ(m.count, 15u);
  EXPECT_EQ(values(m), std::vector<double>(15, 0.0));
}

}  // namespace

namespace {

TEST(Allocation, AReusedLargeBlockIsZeroFilledWhenAskedFor) {
  if (NNEVAL_ASAN) GTEST_SKIP() << "blocks are not reused under AddressSanitizer";
  // 5 MB: large enough to be kept for reuse when freed.
  constexpr uint32_t kRows = 1024;
  constexpr uint32_t kCols = 640;
  const double* first = nullptr;
  {
    // Filled with 7.0 and freed at the end of the scope, so stale values are waiting in the block.
    Array<double> dirty = allocateDoubles(uint64_t{kRows} * kCols, false);
    for (uint64_t i = 0; i < uint64_t{kRows} * kCols; ++i)
      dirty[i] = 7.0;
    // Kept only to compare addresses; the block is freed by then and must not be read through it.
    first = dirty.get();
  }
  const Matrix m(kRows, kCols);
  // Without reuse the zeros below would prove little, since memory fresh from the system is
  // usually zero anyway.
  EXPECT_EQ(m.data.get(), first) << "the freed block was not reused";
  for (uint64_t i = 0; i < m.count; ++i)
    ASSERT_EQ(m.data[i], 0.0) << i;
}

}  // namespace

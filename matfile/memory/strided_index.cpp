#include "matfile/memory/strided_index.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

IndexVector::IndexVector() noexcept : count(0), data(allocateIndices(0, false)) {}

IndexVector::IndexVector(uint64_t n) : count(n), data(allocateIndices(n, true)) {}

IndexVector::IndexVector(std::initializer_list<uint64_t> values)
    : count(values.size()), data(allocateIndices(values.size(), false)) {
  std::copy(values.begin(), values.end(), data.get());
}

IndexVector::IndexVector(const IndexVector& other)
    : count(other.count), data(allocateIndices(other.count, false)) {
  if (count != 0) std::memcpy(data.get(), other.data.get(), count * sizeof(uint64_t));
}

IndexVector& IndexVector::operator=(const IndexVector& other) {
  if (this != &other) *this = IndexVector(other);
  return *this;
}

IndexVector::IndexVector(IndexVector&& other) noexcept
    : count(other.count), data(std::move(other.data)) {
  other.data = allocateIndices(0, false);
  other.count = 0;
}

IndexVector& IndexVector::operator=(IndexVector&& other) noexcept {
  if (this == &other) return *this;
  count = other.count;
  data = std::move(other.data);
  other.data = allocateIndices(0, false);
  other.count = 0;
  return *this;
}

namespace {

// Number of entries of the index space; throws when it cannot be allocated.
uint64_t elementCount(const IndexVector& dims) {
  if (dims.count == 0) return 0;
  uint64_t n = 1;
  for (uint64_t d = 0; d < dims.count; ++d) {
    const uint64_t extent = dims.data[d];
    if (extent == 0) return 0;
    if (n > UINT64_MAX / extent) throw std::bad_array_new_length();
    n *= extent;
  }
  return n;
}

}  // namespace

StridedIndexMap* createStridedIndexMap(uint64_t offset, const IndexVector& dims,
                                       const IndexVector& strides) {
  const uint64_t n = dims.count == strides.count ? elementCount(dims) : 0;
  // The fill writes every entry, so the table is not zero-filled first.
  IndexVector offsets;
  offsets.data = allocateIndices(n, false);
  offsets.count = n;
  // Owned before the fill, which may throw.
  std::unique_ptr<StridedIndexMap> map(
      new StridedIndexMap{1, offset, dims, strides, std::move(offsets)});
  fillStridedOffsets(offset, map->dims, map->strides, map->offsets);
  return map.release();
}

void retainStridedIndexMap(StridedIndexMap* map) noexcept {
  ++map->refcount;
}

void releaseStridedIndexMap(StridedIndexMap* map) noexcept {
  if (map != nullptr && --map->refcount == 0) delete map;
}

void fillStridedOffsets(uint64_t offset, const IndexVector& dims, const IndexVector& strides,
                        IndexVector& out) {
  const uint64_t n = dims.count;
  if (n == 0 || strides.count != n || out.count == 0) return;
  uint64_t product = 1;
  for (uint64_t d = 0; d < n; ++d) {
    if (dims.data[d] == 0) return;
    product = product > UINT64_MAX / dims.data[d] ? UINT64_MAX : product * dims.data[d];
  }
  const uint64_t* extent = dims.data.get();
  const uint64_t* stride = strides.data.get();
  uint64_t* slot = out.data.get();
  const uint64_t inner = extent[n - 1];
  const uint64_t innerStride = stride[n - 1];
  const uint64_t inSpace = std::min(product, out.count);

  // Odometer over the outer dimensions, most significant first; the last
  // dimension is written as one run per step.
  std::vector<uint64_t> counter(n, 0);
  uint64_t base = offset;
  uint64_t k = 0;
  for (;;) {
    const uint64_t run = std::min(inner, inSpace - k);
    uint64_t a = base;
    for (uint64_t j = 0; j < run; ++j) {
      slot[k + j] = a;
      a += innerStride;
    }
    k += run;
    if (k == inSpace) break;
    for (uint64_t d = n - 1; d-- > 0;) {
      base += stride[d];
      if (++counter[d] < extent[d]) break;
      base -= extent[d] * stride[d];
      counter[d] = 0;
    }
  }
  if (k == out.count) return;

  // A table longer than the index space: the first counter is never wrapped,
  // so the enumeration carries on past its last index with m0 = extent[0],
  // extent[0] + 1, ... Counted down from the extents, as the odometer does
  // when each entry is written with its own step.
  for (uint64_t d = 1; d < n; ++d)
    counter[d] = extent[d];
  counter[0] = 0;
  uint64_t a = offset + extent[0] * stride[0];
  for (; k < out.count; ++k) {
    slot[k] = a;
    --counter[n - 1];
    a += stride[n - 1];
    for (uint64_t i = n - 1; i > 0 && counter[i] == 0; --i) {
      counter[i] = extent[i];
      --counter[i - 1];
      a += stride[i - 1] - extent[i] * stride[i];
    }
  }
}

Array<double> gatherByIndex(const double* source, const IndexVector& offsets) {
  Array<double> result = allocateDoubles(offsets.count, false);
  double* out = result.get();
  const uint64_t* index = offsets.data.get();
  for (uint64_t k = 0; k < offsets.count; ++k)
    out[k] = source[index[k]];
  return result;
}

namespace {

Array<double> copyOf(const double* values, uint64_t count) {
  Array<double> result = allocateDoubles(count, false);
  if (count != 0) std::memcpy(result.get(), values, count * sizeof(double));
  return result;
}

static_assert(sizeof(double) == sizeof(uint64_t), "offsets and values share one block");

// Side of the square tiles in which a two-dimensional table is visited. A
// tile's source reads span at most kTile lines of either dimension and its
// destination writes kTile runs of kTile entries. At 32 x 32 doubles (8 KiB
// each way) both fit the first-level cache several times over, so a source
// line usually stays there from the first of its values a tile takes to the
// last. How the size was chosen is in docs/performance.md.
constexpr uint64_t kTile = 32;

// Side of the square blocks of tiles: a block's tiles are all visited before
// the next block's. Past a few thousand entries a side, each tile's source
// runs and destination runs lie on as many different pages as it has runs,
// and visiting tiles row after row across the whole table would look up
// every page's address translation again for nearly every tile. A 1024 x
// 1024 block touches few enough pages for the translation caches to keep
// them from its first tile to its last (docs/performance.md has the
// figures).
constexpr uint64_t kBlock = 1024;
static_assert(kBlock % kTile == 0, "blocks are made of whole tiles");

// Moves value k of source into slot k of block, which holds offset k until then.
inline void gatherEntry(const double* source, unsigned char* block, uint64_t k) {
  uint64_t index;
  std::memcpy(&index, block + k * sizeof index, sizeof index);
  std::memcpy(block + k * sizeof(double), &source[index], sizeof(double));
}

// Asks for every cache line of [first, first + bytes) ahead of its use.
inline void prefetchRun(const void* first, uint64_t bytes, bool forWriting) {
#if defined(__GNUC__) || defined(__clang__)
  const uintptr_t start = reinterpret_cast<uintptr_t>(first);
  for (uintptr_t line = start & ~uintptr_t{63}; line < start + bytes; line += 64) {
    if (forWriting) {
      __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
    } else {
      __builtin_prefetch(reinterpret_cast<const void*>(line), 0);
    }
  }
#else
  (void)first;
  (void)bytes;
  (void)forWriting;
#endif
}

// A tile of a two-dimensional table: rows [i0, i0 + kTile) and columns
// [j0, j0 + kTile) of the index space, clipped to its extents.
struct Tile {
  uint64_t i0;
  uint64_t j0;
};

// The tile after t: row by row within t's block, then the block to the right,
// then the first block of the next block row. The tile after the last has
// i0 >= outer.
Tile nextTile(Tile t, uint64_t outer, uint64_t inner) {
  const uint64_t blockI = t.i0 - t.i0 % kBlock;
  const uint64_t blockJ = t.j0 - t.j0 % kBlock;
  if (t.j0 + kTile < std::min(inner, blockJ + kBlock)) return Tile{t.i0, t.j0 + kTile};
  if (t.i0 + kTile < std::min(outer, blockI + kBlock)) return Tile{t.i0 + kTile, blockJ};
  if (blockJ + kBlock < inner) return Tile{blockI, blockJ + kBlock};
  return Tile{blockI + kBlock, 0};
}

// gatherByIndex into the offset table's own block: entry k is read before
// value k is written over it and is never needed again, so the spent table
// becomes the result without a second block of the same size. Every k is
// independent, so a two-dimensional table is visited tile by tile, in blocks
// of tiles, which keeps a transposition from missing the cache on nearly
// every element once a column no longer fits in it. A tile's runs are too
// short for the processor to see them coming, so while one tile is gathered
// the lines of the next are fetched: its table runs, and, where the outer
// index is the source's contiguous one (both reorderings), its source runs,
// whose addresses follow from the map's offset and strides. A prefetch is
// only a hint, so the values still come from the table alone. The map must
// have no other holder.
Array<double> gatherIntoOffsets(const double* source, StridedIndexMapRef map) {
  IndexVector& offsets = map->offsets;
  const uint64_t count = offsets.count;
  const size_t capacity = offsets.data.get_deleter().capacity;
  unsigned char* block = reinterpret_cast<unsigned char*>(offsets.data.release());
  offsets = IndexVector();
  const bool tiled = map->dims.count == 2 && count == map->dims.data[0] * map->dims.data[1];
  if (!tiled || count == 0) {
    for (uint64_t k = 0; k < count; ++k)
      gatherEntry(source, block, k);
    return Array<double>(reinterpret_cast<double*>(block), ArrayDeleter{capacity});
  }
  const uint64_t outer = map->dims.data[0];
  const uint64_t inner = map->dims.data[1];
  const uint64_t outerStride = map->strides.data[0];
  const uint64_t innerStride = map->strides.data[1];
  const bool sourceRuns = outerStride == 1;
  const uint64_t base = map->offset;
  for (Tile tile{0, 0}; tile.i0 < outer;) {
    const Tile next = nextTile(tile, outer, inner);
    const uint64_t nextRows = next.i0 < outer ? std::min(outer - next.i0, kTile) : 0;
    const uint64_t nextCols = std::min(inner - next.j0, kTile);
    const uint64_t iEnd = std::min(outer, tile.i0 + kTile);
    const uint64_t run = std::min(inner - tile.j0, kTile);
    for (uint64_t i = tile.i0; i < iEnd; ++i) {
      const uint64_t t = i - tile.i0;
      if (t < nextRows) {
        prefetchRun(block + ((next.i0 + t) * inner + next.j0) * sizeof(double),
                    nextCols * sizeof(double), true);
      }
      if (sourceRuns && nextRows != 0 && t < nextCols) {
        prefetchRun(source + base + next.i0 + (next.j0 + t) * innerStride,
                    nextRows * sizeof(double), false);
      }
      const uint64_t first = i * inner + tile.j0;
      for (uint64_t k = first; k < first + run; ++k)
        gatherEntry(source, block, k);
    }
    tile = next;
  }
  return Array<double>(reinterpret_cast<double*>(block), ArrayDeleter{capacity});
}

}  // namespace

Array<double> toColumnMajor(const Matrix& matrix) {
  if (matrix.rows == 1 || matrix.cols == 1) return copyOf(matrix.data.get(), matrix.count);
  return gatherIntoOffsets(matrix.data.get(), StridedIndexMapRef(createStridedIndexMap(
                                                  0, IndexVector{matrix.cols, matrix.rows},
                                                  IndexVector{1, matrix.cols})));
}

Array<double> fromColumnMajor(const double* values, uint32_t rows, uint32_t cols) {
  if (rows == 1 || cols == 1) return copyOf(values, uint64_t{rows} * cols);
  return gatherIntoOffsets(values, StridedIndexMapRef(createStridedIndexMap(
                                       0, IndexVector{rows, cols}, IndexVector{1, rows})));
}

Matrix matrixFromColumns(Array<double> columns, uint32_t rows, uint32_t cols) {
  // Vectors have the same element order in both layouts.
  if (rows == 1 || cols == 1) return Matrix(std::move(columns), rows, cols);
  Array<double> values = fromColumnMajor(columns.get(), rows, cols);
  columns.reset();
  return Matrix(std::move(values), rows, cols);
}

// Linear offsets of an N-dimensional strided index space, and the reorderings
// between row-major and column-major element order built on them.
#ifndef NNEVAL_MATFILE_MEMORY_STRIDED_INDEX_H
#define NNEVAL_MATFILE_MEMORY_STRIDED_INDEX_H

#include <cstdint>
#include <initializer_list>

#include "matfile/memory/matrix.h"

// A counted array of unsigned 64-bit numbers: dimension lists, stride lists
// and offset tables. Copies are deep; moves leave the source empty.
struct IndexVector {
  uint64_t count;
  Array<uint64_t> data;  // never null

  IndexVector() noexcept;
  // count zero-filled entries. Throws std::bad_alloc.
  explicit IndexVector(uint64_t count);
  IndexVector(std::initializer_list<uint64_t> values);
  IndexVector(const IndexVector& other);
  IndexVector& operator=(const IndexVector& other);
  IndexVector(IndexVector&& other) noexcept;
  IndexVector& operator=(IndexVector&& other) noexcept;
  ~IndexVector() = default;
};

// A shared, reference-counted offset table. offsets holds one entry per
// element of the index space (the product of dims; 0 when dims is empty):
// the offset of multi-index (m0, ..., m[n-1]), last index fastest, is
// offset + sum of m[d] * strides[d], in unsigned 64-bit arithmetic.
struct StridedIndexMap {
  int64_t refcount;
  uint64_t offset;
  IndexVector dims;
  IndexVector strides;
  IndexVector offsets;
};

// Creates a map with refcount 1 from copies of dims and strides, which must
// have the same length (when they differ, the offset table is empty). Throws
// std::bad_alloc, also when the product of dims does not fit in memory.
StridedIndexMap* createStridedIndexMap(uint64_t offset, const IndexVector& dims,
                                       const IndexVector& strides);
// Adds a holder.
void retainStridedIndexMap(StridedIndexMap* map) noexcept;
// Drops a holder; the last one frees the map. A null map is ignored.
void releaseStridedIndexMap(StridedIndexMap* map) noexcept;

// Holds one reference to a map for as long as it lives.
class StridedIndexMapRef {
 public:
  StridedIndexMapRef() noexcept = default;
  // Adopts the reference that createStridedIndexMap returned.
  explicit StridedIndexMapRef(StridedIndexMap* adopted) noexcept : map_(adopted) {}
  StridedIndexMapRef(const StridedIndexMapRef& other) noexcept : map_(other.map_) {
    if (map_ != nullptr) retainStridedIndexMap(map_);
  }
  StridedIndexMapRef& operator=(StridedIndexMapRef other) noexcept {
    StridedIndexMap* old = map_;
    map_ = other.map_;
    other.map_ = old;
    return *this;
  }
  ~StridedIndexMapRef() { releaseStridedIndexMap(map_); }

  StridedIndexMap* get() const noexcept { return map_; }
  StridedIndexMap* operator->() const noexcept { return map_; }

 private:
  StridedIndexMap* map_ = nullptr;
};

// Fills all out.count entries with the enumeration described above. When out
// has more entries than the product of dims, the first index runs on past its
// extent: dims (2, 3), strides (1, 2) and 8 entries give 0 2 4 1 3 5 2 4.
// With no dimensions, an extent of 0 or dims and strides of different lengths
// nothing is written. Throws std::bad_alloc.
void fillStridedOffsets(uint64_t offset, const IndexVector& dims, const IndexVector& strides,
                        IndexVector& out);

// A new array of offsets.count doubles: result[k] = source[offsets[k]]. Every
// offset must lie inside source. Throws std::bad_alloc.
Array<double> gatherByIndex(const double* source, const IndexVector& offsets);

// The matrix's count elements in column-major order: result[j * rows + i] is
// element (i, j). Requires count == rows * cols. Throws std::bad_alloc.
Array<double> toColumnMajor(const Matrix& matrix);

// rows * cols elements in row-major order from column-major values:
// result[i * cols + j] = values[i + j * rows]. Throws std::bad_alloc.
Array<double> fromColumnMajor(const double* values, uint32_t rows, uint32_t cols);

// The row-major matrix of rows x cols column-major values, as a reader has
// them from a file; vectors are taken over without a copy. Throws
// std::bad_alloc.
Matrix matrixFromColumns(Array<double> columns, uint32_t rows, uint32_t cols);

#endif

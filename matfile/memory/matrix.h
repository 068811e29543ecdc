// Dense real matrices of doubles, held in row-major order.
#ifndef NNEVAL_MATFILE_MEMORY_MATRIX_H
#define NNEVAL_MATFILE_MEMORY_MATRIX_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "matfile/memory/array_memory.h"

// Frees arrays made by allocateDoubles and allocateIndices; the shared
// zero-length array is never freed. Knows the capacity of the array's block,
// so that large blocks can be handed back to the allocator for reuse.
struct ArrayDeleter {
  size_t capacity = 0;
  void operator()(void* p) const noexcept;
};

// An owning array of T. Arrays of this program are never null: an empty one
// points at a shared zero-length allocation.
template <class T>
using Array = std::unique_ptr<T[], ArrayDeleter>;

// Allocates count doubles (or unsigned 64-bit indices), zero-filled when
// zeroed is true, otherwise uninitialised. count 0 gives the shared empty
// array. Throws std::bad_alloc (std::bad_array_new_length when count * size
// does not fit a size_t) when the memory cannot be had.
Array<double> allocateDoubles(uint64_t count, bool zeroed);
Array<uint64_t> allocateIndices(uint64_t count, bool zeroed);

// A rows x cols matrix. Element (i, j) is data[i * cols + j]. Wherever this
// program fills or allocates a matrix, count == rows * cols.
struct Matrix {
  uint64_t count;
  Array<double> data;  // never null
  uint32_t rows;
  uint32_t cols;

  // An empty matrix: count 0, rows 0, cols 0.
  Matrix() noexcept;
  // A zero-filled rows x cols matrix. Throws std::bad_alloc.
  Matrix(uint32_t rows, uint32_t cols);
  // Takes over values, which must hold rows * cols elements in row-major order.
  Matrix(Array<double> values, uint32_t rows, uint32_t cols) noexcept;

  // Deep copy.
  Matrix(const Matrix& other);
  // Takes rows, cols and values; reuses this matrix's array when the counts
  // are equal, otherwise replaces it with a new array of other.count.
  Matrix& operator=(const Matrix& other);

  // Moves leave the source empty and never allocate.
  Matrix(Matrix&& other) noexcept;
  Matrix& operator=(Matrix&& other) noexcept;
  ~Matrix() = default;
};

// The fence around m's array when it is a fenced one (see array_memory.h);
// false otherwise.
bool matrixFence(const Matrix& m, ArrayFence* fence) noexcept;

// An empty rows x cols matrix (rows or cols 0) whose array is a fenced place
// of its own: any access to it hits a fence. Where fences cannot be made, an
// empty 0 x 0 matrix.
Matrix fencedEmptyMatrix(uint32_t rows, uint32_t cols) noexcept;

#endif

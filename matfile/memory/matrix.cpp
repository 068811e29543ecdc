/*
 * Gives matrices their storage and keeps it valid through copies, moves and destruction. Each
 * array carries its block's capacity in its deleter, so the token that freeBlock needs travels
 * with the pointer. Zero-length arrays share one static address that the deleter recognises and
 * leaves alone.
 */
#include "matfile/memory/matrix.h"

#include <cstring>
#include <new>

#include "matfile/memory/array_memory.h"

namespace {

// Every empty array points here, so that data is never null and making or
// moving an empty matrix cannot fail.
alignas(64) unsigned char emptyStorage[64];

void* emptyArray() noexcept {
  return emptyStorage;
}

template <class T>
Array<T> allocateArray(uint64_t count, bool zeroed) {
  if (count == 0) return Array<T>(static_cast<T*>(emptyArray()), ArrayDeleter{0});
  // Tested before multiplying, which could wrap to a small size: with a 64-bit size_t and 8-byte
  // elements, a count of 2^61 throws.
  if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
  const size_t bytes = static_cast<size_t>(count * sizeof(T));
  size_t capacity = 0;
  void* p = allocateBlock(bytes, &capacity, zeroed);
  if (p == nullptr) throw std::bad_alloc();
  return Array<T>(static_cast<T*>(p), ArrayDeleter{capacity});
}

}  // namespace

void ArrayDeleter::operator()(void* p) const noexcept {
  if (p != emptyArray()) freeBlock(p, capacity);
}

Array<double> allocateDoubles(uint64_t count, bool zeroed) {
  return allocateArray<double>(count, zeroed);
}

Array<uint64_t> allocateIndices(uint64_t count, bool zeroed) {
  return allocateArray<uint64_t>(count, zeroed);
}

Matrix::Matrix() noexcept : count(0), data(allocateDoubles(0, false)), rows(0), cols(0) {}

// Widened before multiplying, since 65536 x 65536 would wrap to 0 in 32 bits.
Matrix::Matrix(uint32_t r, uint32_t c)
    : count(uint64_t{r} * c), data(allocateDoubles(uint64_t{r} * c, true)), rows(r), cols(c) {}

Matrix::Matrix(Array<double> values, uint32_t r, uint32_t c) noexcept
    : count(uint64_t{r} * c), data(std::move(values)), rows(r), cols(c) {}

Matrix::Matrix(const Matrix& other)
    : count(other.count),
      data(allocateDoubles(other.count, false)),
      rows(other.rows),
      cols(other.cols) {
  if (count != 0) std::memcpy(data.get(), other.data.get(), count * sizeof(double));
}

Matrix& Matrix::operator=(const Matrix& other) {
  if (this == &other) return *this;
  if (count != other.count) {
    // Allocated before any member changes, so a throw leaves this matrix as it was.
    data = allocateDoubles(other.count, false);
    count = other.count;
  }
  if (count != 0) std::memcpy(data.get(), other.data.get(), count * sizeof(double));
  rows = other.rows;
  cols = other.cols;
  return *this;
}

Matrix::Matrix(Matrix&& other) noexcept
    : count(other.count), data(std::move(other.data)), rows(other.rows), cols(other.cols) {
  // The move left a null pointer here; a count of 0 takes the path that cannot throw, as noexcept
  // requires.
  other.data = allocateDoubles(0, false);
  other.count = 0;
  other.rows = 0;
  other.cols = 0;
}

Matrix& Matrix::operator=(Matrix&& other) noexcept {
  if (this == &other) return *this;
  count = other.count;
  // Frees the old block with its own capacity before taking over the other's pointer and deleter.
  data = std::move(other.data);
  rows = other.rows;
  cols = other.cols;
  other.data = allocateDoubles(0, false);
  other.count = 0;
  other.rows = 0;
  other.cols = 0;
  return *this;
}

bool matrixFence(const Matrix& m, ArrayFence* fence) noexcept {
  return arrayFence(m.data.get(), m.data.get_deleter().capacity, fence);
}

Matrix fencedEmptyMatrix(uint32_t rows, uint32_t cols) noexcept {
  size_t capacity = 0;
  void* place = fencedEmptyArray(&capacity);
  if (place == nullptr) return Matrix();
  // The place's address differs from the shared empty one, so the deleter does pass it to
  // freeBlock.
  return Matrix(Array<double>(static_cast<double*>(place), ArrayDeleter{capacity}), rows, cols);
}

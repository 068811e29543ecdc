// The transposition of a rectangle of doubles between two strided tables, in
// tiles small enough for the first-level cache: the one step by which values
// move between column-major and row-major order a block at a time.
#ifndef NNEVAL_MATFILE_MEMORY_TILE_TRANSPOSE_H
#define NNEVAL_MATFILE_MEMORY_TILE_TRANSPOSE_H

#include <cstdint>

// dst[j * dstStride + i] = src[i * srcStride + j] for every i < rows and
// j < cols. The two tables must not overlap. Nothing is read or written when
// rows or cols is 0.
void transposeTiles(const double* src, uint64_t srcStride, uint64_t rows, uint64_t cols,
                    double* dst, uint64_t dstStride) noexcept;

#endif

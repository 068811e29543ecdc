#include "matfile/memory/tile_transpose.h"

#include <algorithm>

namespace {

// A tile's 32 source runs and 32 destination runs of 32 doubles (8 KiB each
// way) fit the first-level cache together, so every line a tile touches is
// fetched once however the two strides lie.
constexpr uint64_t kTile = 32;

// Asks for the cache line of p ahead of its use.
inline void prefetchLine(const double* p, bool forWriting) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  if (forWriting) {
    __builtin_prefetch(p, 1);
  } else {
    __builtin_prefetch(p, 0);
  }
#else
  (void)p;
  (void)forWriting;
#endif
}

// Asks for the cache lines of [first, first + count doubles) ahead of use.
inline void prefetchRun(const double* first, uint64_t count, bool forWriting) noexcept {
  for (uint64_t k = 0; k < count; k += 8)
    prefetchLine(first + k, forWriting);
  if (count != 0) prefetchLine(first + count - 1, forWriting);
}

void transposeTile(const double* src, uint64_t srcStride, uint64_t rows, uint64_t cols, double* dst,
                   uint64_t dstStride) noexcept {
  if (rows == kTile && cols == kTile) {
    // In 4 x 4 squares: four source runs are read and four destination runs
    // written at a time, with the values between them in registers.
    for (uint64_t j = 0; j < kTile; j += 4) {
      for (uint64_t i = 0; i < kTile; i += 4) {
        const double* in = src + i * srcStride + j;
        double* out = dst + j * dstStride + i;
        double a[4][4];
        for (int r = 0; r < 4; ++r) {
          for (int c = 0; c < 4; ++c)
            a[r][c] = in[r * srcStride + c];
        }
        for (int c = 0; c < 4; ++c) {
          for (int r = 0; r < 4; ++r)
            out[c * dstStride + r] = a[r][c];
        }
      }
    }
    return;
  }
  for (uint64_t j = 0; j < cols; ++j) {
    double* out = dst + j * dstStride;
    const double* in = src + j;
    for (uint64_t i = 0; i < rows; ++i)
      out[i] = in[i * srcStride];
  }
}

}  // namespace

void transposeTiles(const double* src, uint64_t srcStride, uint64_t rows, uint64_t cols,
                    double* dst, uint64_t dstStride) noexcept {
  for (uint64_t i0 = 0; i0 < rows; i0 += kTile) {
    const uint64_t tileRows = std::min(kTile, rows - i0);
    for (uint64_t j0 = 0; j0 < cols; j0 += kTile) {
      // A tile's runs are too short for the processor to see them coming:
      // the next tile's lines are asked for while this one is moved.
      uint64_t nextI = i0;
      uint64_t nextJ = j0 + kTile;
      if (nextJ >= cols) {
        nextI += kTile;
        nextJ = 0;
      }
      if (nextI < rows) {
        const uint64_t nextRows = std::min(kTile, rows - nextI);
        const uint64_t nextCols = std::min(kTile, cols - nextJ);
        for (uint64_t t = 0; t < nextRows; ++t)
          prefetchRun(src + (nextI + t) * srcStride + nextJ, nextCols, false);
        for (uint64_t t = 0; t < nextCols; ++t)
          prefetchRun(dst + (nextJ + t) * dstStride + nextI, nextRows, true);
      }
      transposeTile(src + i0 * srcStride + j0, srcStride, tileRows, std::min(kTile, cols - j0),
                    dst + j0 * dstStride + i0, dstStride);
    }
  }
}

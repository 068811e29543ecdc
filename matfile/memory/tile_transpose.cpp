#include "matfile/memory/tile_transpose.h"

#include <algorithm>

namespace {

// A tile's 32 source runs and 32 destination runs of 32 doubles (8 KiB each
// way) fit the first-level cache together, so every line a tile touches is
// fetched once however the two strides lie.
constexpr uint64_t kTile = 32;

void transposeTile(const double* src, uint64_t srcStride, uint64_t rows, uint64_t cols, double* dst,
                   uint64_t dstStride) noexcept {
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
      transposeTile(src + i0 * srcStride + j0, srcStride, tileRows, std::min(kTile, cols - j0),
                    dst + j0 * dstStride + i0, dstStride);
    }
  }
}

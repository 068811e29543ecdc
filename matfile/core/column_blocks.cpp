#include "matfile/core/column_blocks.h"

#include <algorithm>
#include <memory>

#include "matfile/core/byte_order.h"
#include "matfile/core/exact_io.h"
#include "matfile/memory/tile_transpose.h"

namespace {

// A block of 1 MiB stays in the second-level cache while its columns are
// placed. Each row of the matrix gets at least kMinWidth values of a block
// (two cache lines), as long as the block stays within its largest size.
constexpr uint64_t kMinWidth = 16;

// How the values are cut into blocks: whole columns, width at a time, or,
// for columns too long for any block, pieces of at most piece values that
// never cross from one column into the next.
struct BlockShape {
  uint64_t width;  // 0: pieces
  uint64_t piece;
  uint64_t capacity;
};

BlockShape blockShape(uint64_t rows, uint64_t cols, const ColumnBlockLimits& limits) {
  const uint64_t most = std::max<uint64_t>(limits.maxBlockValues, 1);
  if (rows > most) return BlockShape{0, most, most};
  uint64_t width = std::max<uint64_t>(limits.blockValues / rows, kMinWidth);
  width = std::min({width, most / rows, cols});
  width = std::max<uint64_t>(width, 1);
  return BlockShape{width, 0, width * rows};
}

// Values of the block that starts at value k.
uint64_t blockLength(const BlockShape& b, uint64_t k, uint64_t rows, uint64_t count) {
  if (b.width == 0) return std::min(b.piece, rows - k % rows);
  return std::min(b.capacity, count - k);
}

// Places n column-major values, the first of which is value k of the whole
// matrix, in the row-major out. A block is whole columns or a piece of one.
void placeBlock(const double* block, uint64_t k, uint64_t n, uint64_t rows, uint64_t cols,
                double* out) noexcept {
  const uint64_t i = k % rows;
  const uint64_t j = k / rows;
  if (i == 0 && n % rows == 0) {
    transposeTiles(block, rows, n / rows, rows, out + j, cols);
  } else {
    transposeTiles(block, n, 1, n, out + i * cols + j, cols);
  }
}

}  // namespace

VariableStatus readValuesInRows(ByteSource read, void* source, StoredType type, bool bigEndian,
                                double* out, uint32_t rows, uint32_t cols, std::string* refusal,
                                const ColumnBlockLimits& limits) {
  const uint64_t count = uint64_t{rows} * cols;
  if (rows <= 1 || cols <= 1) {
    return readValues(read, source, type, bigEndian, out, count, refusal);
  }
  const BlockShape shape = blockShape(rows, cols, limits);
  std::unique_ptr<double[]> block(new double[shape.capacity]);
  if (type == StoredType::kDouble && bigEndian != hostIsLittleEndian()) {
    for (uint64_t k = 0; k < count;) {
      const uint64_t n = blockLength(shape, k, rows, count);
      if (!read(source, block.get(), static_cast<size_t>(n * sizeof(double)))) {
        return VariableStatus::kDamaged;
      }
      placeBlock(block.get(), k, n, rows, cols, out);
      k += n;
    }
    return VariableStatus::kOk;
  }
  // The chunks are those readValues reads, counted from the first value; a
  // chunk's values may fill one block and begin the next.
  const unsigned size = storedBytes(type);
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunkBytes]);
  const uint64_t perChunk = kChunkBytes / size;
  uint64_t blockStart = 0;
  uint64_t blockEnd = blockLength(shape, 0, rows, count);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(perChunk, count - done);
    if (!read(source, chunk.get(), static_cast<size_t>(n * size))) return VariableStatus::kDamaged;
    for (uint64_t m = 0; m < n;) {
      const uint64_t k = done + m;
      const uint64_t t = std::min(n - m, blockEnd - k);
      if (!convertValues(chunk.get() + m * size, type, bigEndian, block.get() + (k - blockStart),
                         static_cast<size_t>(t), refusal)) {
        return VariableStatus::kUnsupported;
      }
      m += t;
      if (k + t == blockEnd) {
        placeBlock(block.get(), blockStart, blockEnd - blockStart, rows, cols, out);
        blockStart = blockEnd;
        if (blockStart < count) blockEnd += blockLength(shape, blockStart, rows, count);
      }
    }
    done += n;
  }
  return VariableStatus::kOk;
}

void placeColumns(const double* values, uint32_t rows, uint32_t cols, double* out,
                  const ColumnBlockLimits& limits) noexcept {
  const uint64_t count = uint64_t{rows} * cols;
  if (count == 0) return;
  const BlockShape shape = blockShape(rows, cols, limits);
  for (uint64_t k = 0; k < count;) {
    const uint64_t n = blockLength(shape, k, rows, count);
    placeBlock(values + k, k, n, rows, cols, out);
    k += n;
  }
}

bool writeValuesInColumns(const double* values, uint32_t rows, uint32_t cols, DoubleSink write,
                          void* sink, const ColumnBlockLimits& limits) {
  const uint64_t count = uint64_t{rows} * cols;
  if (rows <= 1 || cols <= 1) return write(sink, values, count);
  const BlockShape shape = blockShape(rows, cols, limits);
  std::unique_ptr<double[]> block(new double[shape.capacity]);
  for (uint64_t k = 0; k < count;) {
    const uint64_t n = blockLength(shape, k, rows, count);
    const uint64_t i = k % rows;
    const uint64_t j = k / rows;
    if (i == 0 && n % rows == 0) {
      transposeTiles(values + j, cols, rows, n / rows, block.get(), rows);
    } else {
      transposeTiles(values + i * cols + j, cols, n, 1, block.get(), n);
    }
    if (!write(sink, block.get(), n)) return false;
    k += n;
  }
  return true;
}

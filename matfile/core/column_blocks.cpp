#include "matfile/core/column_blocks.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "matfile/core/byte_order.h"
#include "matfile/core/exact_io.h"
#include "matfile/memory/tile_transpose.h"
#include "platform/platform.h"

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

// The blocks counted from 0 in file order: whole columns, width at a time,
// or the pieces of each column in turn.
uint64_t blockCount(const BlockShape& b, uint64_t rows, uint64_t cols) {
  if (b.width == 0) return cols * ((rows + b.piece - 1) / b.piece);
  return (cols + b.width - 1) / b.width;
}

// The first value of block index and how many it holds.
void blockAt(const BlockShape& b, uint64_t index, uint64_t rows, uint64_t count, uint64_t* k,
             uint64_t* n) {
  if (b.width == 0) {
    const uint64_t perColumn = (rows + b.piece - 1) / b.piece;
    const uint64_t i = index % perColumn * b.piece;
    *k = index / perColumn * rows + i;
    *n = std::min(b.piece, rows - i);
  } else {
    *k = index * b.capacity;
    *n = std::min(b.capacity, count - *k);
  }
}

// Threads' stacks: the work keeps little on its own.
constexpr size_t kStackBytes = size_t{256} << 10;

// Below this many bytes of values a second thread costs more than it saves.
constexpr uint64_t kThreadedBytes = uint64_t{4} << 20;

// More threads than this reading or writing one matrix gain nothing once
// the memory's bandwidth is taken.
constexpr unsigned kMostThreads = 4;

// The threads' blocks together take at most this much, but for one thread's
// when a single block is larger.
constexpr uint64_t kMostBufferBytes = uint64_t{32} << 20;

struct FileWorker {
  std::unique_ptr<unsigned char[]> stored;  // a block as the file holds it
  std::unique_ptr<double[]> block;          // converted; empty when stored is doubles
};

struct FileRead {
  int fd;
  uint64_t offset;
  StoredType type;
  bool bigEndian;
  bool asStored;  // doubles in the host's order: placed from the stored block
  bool direct;    // a vector of such doubles: read straight into out
  double* out;
  uint64_t rows;
  uint64_t cols;
  BlockShape shape;
  uint64_t blocks;
  std::vector<FileWorker>* workers;
  std::atomic<uint64_t> nextBlock{0};
  std::atomic<unsigned> nextWorker{0};
  std::atomic<bool> failed{false};
  bool timed = false;
  double deadline = 0;
  std::atomic<bool> late{false};
};

void readFileBlocks(void* context) {
  auto* r = static_cast<FileRead*>(context);
  FileWorker& w = (*r->workers)[r->nextWorker++];
  const unsigned size = storedBytes(r->type);
  const uint64_t count = r->rows * r->cols;
  std::string refusal;
  for (;;) {
    const uint64_t index = r->nextBlock++;
    if (index >= r->blocks || r->failed) return;
    if (r->timed && monotonicSeconds() > r->deadline) {
      r->late = true;
      r->failed = true;
      return;
    }
    uint64_t k = 0;
    uint64_t n = 0;
    blockAt(r->shape, index, r->rows, count, &k, &n);
    void* to = r->direct ? static_cast<void*>(r->out + k) : w.stored.get();
    if (!readFileAt(r->fd, r->offset + k * size, to, static_cast<size_t>(n * size))) {
      r->failed = true;
      return;
    }
    if (r->direct) continue;
    const double* values = reinterpret_cast<const double*>(w.stored.get());
    if (!r->asStored) {
      try {
        if (!convertValues(w.stored.get(), r->type, r->bigEndian, w.block.get(),
                           static_cast<size_t>(n), &refusal)) {
          r->failed = true;
          return;
        }
      } catch (const std::bad_alloc&) {  // the refusal's text
        r->failed = true;
        return;
      }
      values = w.block.get();
    }
    placeBlock(values, k, n, r->rows, r->cols, r->out);
  }
}

// Blocks [first, last) taken out of a row-major matrix into buffers, block
// first + b into buffer b.
struct ColumnTake {
  const double* values;
  uint64_t rows;
  uint64_t cols;
  BlockShape shape;
  std::vector<std::unique_ptr<double[]>>* buffers;
  uint64_t first;
  uint64_t last;
  std::atomic<uint64_t> next{0};
};

void takeColumnBlocks(void* context) {
  auto* t = static_cast<ColumnTake*>(context);
  const uint64_t count = t->rows * t->cols;
  for (;;) {
    const uint64_t index = t->next++;
    if (index >= t->last) return;
    double* block = (*t->buffers)[static_cast<size_t>(index - t->first)].get();
    uint64_t k = 0;
    uint64_t n = 0;
    blockAt(t->shape, index, t->rows, count, &k, &n);
    const uint64_t i = k % t->rows;
    const uint64_t j = k / t->rows;
    if (i == 0 && n % t->rows == 0) {
      transposeTiles(t->values + j, t->cols, t->rows, n / t->rows, block, t->rows);
    } else {
      transposeTiles(t->values + i * t->cols + j, t->cols, n, 1, block, n);
    }
  }
}

}  // namespace

bool readFileValuesInRows(int fd, uint64_t offset, StoredType type, bool bigEndian, double* out,
                          uint32_t rows, uint32_t cols, unsigned threads,
                          const ColumnBlockLimits& limits, double deadline, bool* late) noexcept {
  try {
    const uint64_t count = uint64_t{rows} * cols;
    const unsigned size = storedBytes(type);
    FileRead r;
    r.timed = late != nullptr;
    r.deadline = deadline;
    if (late != nullptr) *late = false;
    r.fd = fd;
    r.offset = offset;
    r.type = type;
    r.bigEndian = bigEndian;
    r.asStored = type == StoredType::kDouble && bigEndian != hostIsLittleEndian();
    r.out = out;
    r.rows = rows;
    r.cols = cols;
    // A vector is one column (or row) and needs no placing: pieces of it go
    // straight where they belong.
    r.direct = (rows <= 1 || cols <= 1) && r.asStored;
    if (rows <= 1 || cols <= 1) {
      const uint64_t piece = std::max<uint64_t>(limits.blockValues, 1);
      r.shape = BlockShape{0, piece, piece};
      r.rows = count;
      r.cols = 1;
    } else {
      r.shape = blockShape(rows, cols, limits);
    }
    r.blocks = count == 0 ? 0 : blockCount(r.shape, r.rows, r.cols);
    const uint64_t workerBytes = (r.direct ? 0 : r.shape.capacity * size) +
                                 (r.asStored ? 0 : r.shape.capacity * sizeof(double));
    const uint64_t valueBytes = count * sizeof(double);
    const unsigned wanted = valueBytes < kThreadedBytes
                                ? 1
                                : static_cast<unsigned>(std::min<uint64_t>(
                                      std::min(std::max(threads, 1u), kMostThreads), r.blocks));
    const auto workersCount = static_cast<unsigned>(
        std::min(allowedWorkers(std::max(wanted, 1u), workerBytes, valueBytes),
                 std::max<uint64_t>(1, kMostBufferBytes / std::max<uint64_t>(workerBytes, 1))));
    std::vector<FileWorker> workers(workersCount);
    for (FileWorker& w : workers) {
      if (!r.direct)
        w.stored.reset(new unsigned char[static_cast<size_t>(r.shape.capacity * size)]);
      if (!r.asStored) w.block.reset(new double[static_cast<size_t>(r.shape.capacity)]);
    }
    r.workers = &workers;
    if (r.blocks != 0) runOnThreads(workersCount, kStackBytes, readFileBlocks, &r);
    if (late != nullptr) *late = r.late;
    return !r.failed;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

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
                          void* sink, unsigned threads, const ColumnBlockLimits& limits) {
  const uint64_t count = uint64_t{rows} * cols;
  if (rows <= 1 || cols <= 1) return write(sink, values, count);
  ColumnTake take;
  take.values = values;
  take.rows = rows;
  take.cols = cols;
  take.shape = blockShape(rows, cols, limits);
  const uint64_t blocks = blockCount(take.shape, rows, cols);
  const uint64_t valueBytes = count * sizeof(double);
  const unsigned wanted = valueBytes < kThreadedBytes
                              ? 1
                              : static_cast<unsigned>(std::min<uint64_t>(
                                    std::min(std::max(threads, 1u), kMostThreads), blocks));
  const uint64_t blockBytes = take.shape.capacity * sizeof(double);
  const auto workers =
      static_cast<unsigned>(std::min(allowedWorkers(wanted, blockBytes, valueBytes),
                                     std::max<uint64_t>(1, kMostBufferBytes / blockBytes)));
  std::vector<std::unique_ptr<double[]>> buffers(workers);
  for (std::unique_ptr<double[]>& b : buffers)
    b.reset(new double[static_cast<size_t>(take.shape.capacity)]);
  take.buffers = &buffers;
  for (uint64_t first = 0; first < blocks; first += workers) {
    take.first = first;
    take.last = std::min(blocks, first + workers);
    take.next = first;
    if (workers == 1) {
      takeColumnBlocks(&take);
    } else {
      runOnThreads(workers, kStackBytes, takeColumnBlocks, &take);
    }
    for (uint64_t index = first; index < take.last; ++index) {
      uint64_t k = 0;
      uint64_t n = 0;
      blockAt(take.shape, index, rows, count, &k, &n);
      if (!write(sink, buffers[static_cast<size_t>(index - first)].get(), n)) return false;
    }
  }
  return true;
}

// Column-major values read from a file straight into a row-major matrix, a
// block of whole columns at a time: no column-major copy of the matrix and
// no table of its offsets. Internal to the library.
#ifndef NNEVAL_MATFILE_CORE_COLUMN_BLOCKS_H
#define NNEVAL_MATFILE_CORE_COLUMN_BLOCKS_H

#include <cstdint>
#include <string>

#include "matfile/core/mat_convert.h"
#include "matfile/core/mat_gate.h"

// How large blocks are: about blockValues values each, at least 16 columns
// while that stays within maxBlockValues, and columns longer than that in
// pieces of maxBlockValues. Tests make them small to reach every edge.
struct ColumnBlockLimits {
  uint64_t blockValues = uint64_t{1} << 17;     // 1 MiB of doubles
  uint64_t maxBlockValues = uint64_t{1} << 22;  // 32 MiB
};

// Reads rows * cols values of type, stored in column-major order, from
// source into out in row-major order (out[i * cols + j] is element (i, j)),
// with the same outcome as readValues into a column-major array followed by
// a reordering: the same bytes are asked of source in the same order, a
// chunk at a time, and each chunk is converted before the next is read, so
// that damage and a refused value are told in the same order. out holds
// garbage when the result is not kOk. Vectors are read as they lie. Beside
// out, takes a block of at most limits.maxBlockValues doubles and a chunk.
// Throws std::bad_alloc.
VariableStatus readValuesInRows(ByteSource read, void* source, StoredType type, bool bigEndian,
                                double* out, uint32_t rows, uint32_t cols, std::string* refusal,
                                const ColumnBlockLimits& limits = ColumnBlockLimits());

// The values readValuesInRows would read, where they lie at offset of the
// open file fd: each of up to threads threads (4 at most) reads whole
// blocks at their own offsets (readFileAt), converts and places them, so
// that reading one block overlaps placing another. True
// when every value was read and converted. False when any read or value
// failed or a buffer could not be had; out then holds garbage, and the
// caller reads the values again through readValuesInRows, which tells what
// is wrong as it always has. The threads' buffers take no more than the
// values (allowedWorkers), nor more than 32 MiB but for one thread's.
// Allocates before the threads start; never throws. With late, no block is
// read once the clock (monotonicSeconds) has passed deadline, and *late then
// says so.
bool readFileValuesInRows(int fd, uint64_t offset, StoredType type, bool bigEndian, double* out,
                          uint32_t rows, uint32_t cols, unsigned threads,
                          const ColumnBlockLimits& limits = ColumnBlockLimits(),
                          double deadline = 0, bool* late = nullptr) noexcept;

// out[i * cols + j] = values[i + j * rows]: column-major doubles in memory
// placed in row-major order a block of columns at a time.
void placeColumns(const double* values, uint32_t rows, uint32_t cols, double* out,
                  const ColumnBlockLimits& limits = ColumnBlockLimits()) noexcept;

// Hands the values of the row-major rows x cols matrix at values to write in
// column-major order, a block of whole columns (or a piece of one) at a
// time, in file order; false as soon as write returns false. Up to threads
// threads (4 at most) take the next blocks out of the matrix side by side,
// and then write hands them on in order: the blocks take at most 32 MiB,
// or one block when a single block is larger. Vectors go to write as they
// lie, in one call. Throws std::bad_alloc.
using DoubleSink = bool (*)(void* sink, const double* values, uint64_t count);
bool writeValuesInColumns(const double* values, uint32_t rows, uint32_t cols, DoubleSink write,
                          void* sink, unsigned threads = 1,
                          const ColumnBlockLimits& limits = ColumnBlockLimits());

#endif

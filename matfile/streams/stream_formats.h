// The stream formats' readers and the Level 4 writer, as the dispatcher
// (matfile.cpp) calls them. Nothing outside matfile/ includes it.
#ifndef NNEVAL_MATFILE_STREAMS_STREAM_FORMATS_H
#define NNEVAL_MATFILE_STREAMS_STREAM_FORMATS_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "matfile/core/mat_format.h"
#include "matfile/core/mat_gate.h"
#include "matfile/core/mat_variable_info.h"
#include "matfile/memory/matrix.h"

// ---------------------------------------------------------------------------
// The Level 4 writer (mat_level4.cpp).

// One variable as it is laid out on disk.
struct MatRecord {
  int32_t type;
  uint32_t rows;
  uint32_t cols;
  int32_t imagf;
  uint32_t namlen;
  std::string name;
  const Matrix& matrix;

  // type 0, imagf 0, rows and cols of matrix, namlen from the name's length
  // (which must be below 2^32 - 4 bytes).
  MatRecord(const std::string& name, const Matrix& matrix);

  // Writes header, zero-padded name and elements to stream. Returns false
  // with errno set when a write fails. Requires matrix.count == rows * cols.
  // Throws std::bad_alloc.
  bool write(std::FILE* stream) const;

  // The number of bytes write writes, or false when it does not fit in 64
  // bits.
  bool fileBytes(uint64_t* bytes) const;
};

// ---------------------------------------------------------------------------
// Each format's reader (mat_level4.cpp, mat_level5.cpp, mat_octave_text.cpp,
// mat_octave_binary.cpp).
//
// Each takes the open file (a regular file of fileSize bytes) and the name of
// the variable wanted (the file's own name: data in data.mat), fills matrix
// and info only on success and returns 0, or returns -1 after its messages:
// reportErrorState for a file that is corrupt, truncated or claims more than
// it can hold, reportUnsupported for a variable it cannot read
// (mat_gate.h). Nothing is allocated before the gate's rules pass. They throw std::bad_alloc when
// a matrix the file does hold cannot be allocated.

// Level 4: reads from the start of the file.
int32_t readLevel4(const std::string& path, const std::string& wanted, std::FILE* f,
                   uint64_t fileSize, Matrix& matrix, MatVariableInfo* info);

// Level 5: the 128-byte header has been checked (version 0x0100, endian
// indicator at bytes 126 and 127); reads the elements after it.
int32_t readLevel5(const std::string& path, const std::string& wanted, std::FILE* f,
                   uint64_t fileSize, bool bigEndian, Matrix& matrix, MatVariableInfo* info);

// Octave text: the file starts with "# Created by Octave" or "# name:";
// reads from the start of the file. The line of a damaged block is named in
// the reason.
int32_t readOctaveText(const std::string& path, const std::string& wanted, std::FILE* f,
                       uint64_t fileSize, Matrix& matrix, MatVariableInfo* info);

// Octave's binary format: the file starts with "Octave-1-L" or
// "Octave-1-B"; reads from the start of the file.
int32_t readOctaveBinary(const std::string& path, const std::string& wanted, std::FILE* f,
                         uint64_t fileSize, Matrix& matrix, MatVariableInfo* info);

// The memory left to the process under its limits where the temporary file
// holds the inflated bytes in memory, and that limit, in words that end a
// sentence.
struct InflateRoom {
  uint64_t memoryLeft = UINT64_MAX;
  std::string limit;
};

// gzip (mat_gzip.cpp): the file starts with the gzip signature. Inflates
// every member of the gzip stream in f (read from the start), checking each
// member's CRC-32 and length, and fills index (gzip_replay.h). The inflated
// bytes go to out while they stay within gzipReplayTuning().heldBytes and a
// third of room.memoryLeft (the values read from them take about as much
// again, and the text reader's reordering as much once more), with out left
// at its start; past that, where gzipReplayAvailable(), none are kept
// (index->held false) and the bytes are read again through openGzipReplay.
// Nothing inflates past allowedBytes(Backing::kCompressed, fileSize), nor,
// read through a replay, past half of room.memoryLeft. Returns 0, or -1 after
// reportErrorState for a damaged, cut-short or overlong stream, one that does
// not fit in room ("it inflates to more than <N> MB, which with its values
// would not fit in the <M> MB of memory left under <room.limit>"), bytes
// after it that are no gzip member (zero bytes to the end of the file are
// padding, and ignored), or a failed read or write. Throws std::bad_alloc.
struct GzipIndex;
int32_t inflateGzip(const std::string& path, std::FILE* f, uint64_t fileSize, std::FILE* out,
                    const InflateRoom& room, GzipIndex* index);

#endif

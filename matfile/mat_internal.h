// The library's private header: what its files offer one another, file by
// file. Nothing outside matfile/ includes it.
#ifndef NNEVAL_MATFILE_MAT_INTERNAL_H
#define NNEVAL_MATFILE_MAT_INTERNAL_H

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "matfile.h"
#include "messages.h"

// ---------------------------------------------------------------------------
// Messages of the readers (through the sink of messages.h).

// "input stream left in error state" and a line saying what is wrong with
// the file, in words its user can act on. Returns -1.
inline int32_t reportErrorState(const std::string& path, const std::string& reason) {
  printMessage("input stream left in error state\n" + path + ": " + reason + "\n");
  return -1;
}

// A variable the reader cannot read, and why. Returns -1.
inline int32_t reportUnsupported(const std::string& path, const std::string& what) {
  printMessage("unsupported MAT variable in " + path + ": " + what + "\n");
  return -1;
}

// ---------------------------------------------------------------------------
// Reading and writing exactly.

// Some C runtimes take at most 2^31 - 1 bytes per underlying call, so large
// reads and writes go in slices of 1 GiB.
constexpr size_t kSliceBytes = size_t{1} << 30;

// Values converted between a file's layout and doubles pass through a buffer
// of this size.
constexpr size_t kChunkBytes = 64 * 1024;

// Moves bytes through io (fread or fwrite) in slices; false at the first
// short one.
template <class Io>
bool inSlices(void* buffer, size_t bytes, Io io) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (bytes > 0) {
    const size_t n = std::min(bytes, kSliceBytes);
    if (io(p, n) != n) return false;
    p += n;
    bytes -= n;
  }
  return true;
}

// A short read is an error: the caller never sees zeros in place of data.
inline bool readExact(std::FILE* f, void* buffer, size_t bytes) {
  return inSlices(buffer, bytes, [f](void* p, size_t n) { return std::fread(p, 1, n, f); });
}

// Why a read of bytes the file's size promised failed.
inline std::string readFailure(std::FILE* f) {
  return std::ferror(f) != 0 ? std::string("it cannot be read: ") + std::strerror(errno)
                             : std::string("the file ends early");
}

inline bool writeExact(std::FILE* f, const void* buffer, size_t bytes) {
  return inSlices(const_cast<void*>(buffer), bytes,
                  [f](const void* p, size_t n) { return std::fwrite(p, 1, n, f); });
}

// ---------------------------------------------------------------------------
// Each format's reader (mat_level4.cpp, mat_level5.cpp, mat_octave_text.cpp).
//
// Each takes the open file (a regular file of fileSize bytes) and the name of
// the variable wanted (the file's own name: data in data.mat), fills matrix
// and info only on success and returns 0, or returns -1 after its messages:
// reportErrorState for a file that is corrupt, truncated or claims more than
// it can hold, reportUnsupported for a variable it cannot read. Nothing is
// allocated from a size the file cannot back. They throw std::bad_alloc when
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

// The HDF5 readers (mat_hdf5.cpp, mat_octave_hdf5.cpp), built where the HDF5
// library is (NNEVAL_HAVE_HDF5). The library opens path itself; f is the
// same file as opened and checked so far, and the library's must be it.

// MATLAB 7.3: the 128-byte header has been checked (version 0x0200); the
// HDF5 signature must follow the 512-byte user block.
int32_t readMatlab73(const std::string& path, const std::string& wanted, std::FILE* f,
                     uint64_t fileSize, Matrix& matrix, MatVariableInfo* info);

// Octave's HDF5 files: the HDF5 signature is at byte 0.
int32_t readOctaveHdf5(const std::string& path, const std::string& wanted, std::FILE* f,
                       uint64_t fileSize, Matrix& matrix, MatVariableInfo* info);

#endif

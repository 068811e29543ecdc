// Reads and writes of exactly the bytes asked for, as every reader and the
// writer make them: a short read is an error, never zeros.
#ifndef NNEVAL_MATFILE_CORE_EXACT_IO_H
#define NNEVAL_MATFILE_CORE_EXACT_IO_H

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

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

#endif

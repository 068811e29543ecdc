// Whole zlib streams inflated in one call into a buffer of known size, by
// libdeflate where the build has it (NNEVAL_HAVE_LIBDEFLATE). Readers that
// know where a stream ends and what it inflates to use this; zlib keeps the
// streams read a piece at a time. Internal to the library.
#ifndef NNEVAL_MATFILE_CORE_INFLATE_H
#define NNEVAL_MATFILE_CORE_INFLATE_H

#include <cstddef>
#include <cstdint>
#include <memory>

// What one inflater needs: made on one thread, used by one thread at a time.
struct InflaterFree {
  void operator()(void* p) const noexcept;
};
using WholeInflater = std::unique_ptr<void, InflaterFree>;

// A new inflater; throws std::bad_alloc. Only while wholeInflateAvailable().
WholeInflater makeWholeInflater();

// Whether whole streams are inflated in one call: the build has libdeflate
// and the seam below has not turned it off.
bool wholeInflateAvailable() noexcept;

// For tests and benchmarks: false makes the readers take the paths they
// take without libdeflate, so that both can be compared on the same files.
// Returns the previous setting.
bool setWholeInflate(bool on) noexcept;

// Whether fastAdler32 is there, and faster than zlib's own: the build has
// libdeflate. A stream inflated a piece at a time may then have its
// checksum taken by it.
bool fastAdler32Available() noexcept;

// The adler32 checksum of [p, p + n), continued from adler (1 for the first
// bytes). Only while fastAdler32Available().
uint32_t fastAdler32(uint32_t adler, const unsigned char* p, size_t n) noexcept;

enum class Inflated {
  kOk,       // the stream ended within the input, its checksum held
  kDamaged,  // not a valid stream, a wrong checksum, or it ended early
  kTooLong,  // it inflates to more than the output holds
};

// Inflates the zlib stream (header, deflate data, adler32 checksum) at the
// start of [in, in + inBytes) into [out, out + outBytes); bytes after the
// stream's end are ignored. kOk sets *produced to the bytes written.
Inflated inflateZlib(void* inflater, const unsigned char* in, size_t inBytes, unsigned char* out,
                     size_t outBytes, size_t* produced) noexcept;

#endif

/*
 * Puts libdeflate behind functions that exist in every build, so callers choose their path at run
 * time rather than with the preprocessor. A caller asks wholeInflateAvailable, makes an inflater
 * and passes its raw pointer to inflateZlib. Without the library the queries answer false, making
 * an inflater throws and inflating reports damage.
 */
#include "matfile/core/inflate.h"

#include <new>

#ifdef NNEVAL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

// Changes only what wholeInflateAvailable answers; the other functions never consult it. It is a
// plain bool, so set it while no other thread queries it.
bool wholeInflate = true;

}  // namespace

void InflaterFree::operator()(void* p) const noexcept {
#ifdef NNEVAL_HAVE_LIBDEFLATE
  libdeflate_free_decompressor(static_cast<libdeflate_decompressor*>(p));
#else
  (void)p;
#endif
}

WholeInflater makeWholeInflater() {
#ifdef NNEVAL_HAVE_LIBDEFLATE
  WholeInflater inflater(libdeflate_alloc_decompressor());
  if (inflater == nullptr) throw std::bad_alloc();
  return inflater;
#else
  throw std::bad_alloc();
#endif
}

bool wholeInflateAvailable() noexcept {
#ifdef NNEVAL_HAVE_LIBDEFLATE
  return wholeInflate;
#else
  return false;
#endif
}

bool setWholeInflate(bool on) noexcept {
  const bool previous = wholeInflate;
  wholeInflate = on;
  return previous;
}

bool fastAdler32Available() noexcept {
#ifdef NNEVAL_HAVE_LIBDEFLATE
  return true;
#else
  return false;
#endif
}

uint32_t fastAdler32(uint32_t adler, const unsigned char* p, size_t n) noexcept {
#ifdef NNEVAL_HAVE_LIBDEFLATE
  return libdeflate_adler32(adler, p, n);
#else
  (void)p, (void)n;
  return adler;
#endif
}

Inflated inflateZlib(void* inflater, const unsigned char* in, size_t inBytes, unsigned char* out,
                     size_t outBytes, size_t* produced) noexcept {
#ifdef NNEVAL_HAVE_LIBDEFLATE
  size_t consumed = 0;
  // Because produced is not null, a stream shorter than outBytes succeeds and leaves its length
  // there; with null, libdeflate would report a short output.
  const libdeflate_result r =
      libdeflate_zlib_decompress_ex(static_cast<libdeflate_decompressor*>(inflater), in, inBytes,
                                    out, outBytes, &consumed, produced);
  switch (r) {
    case LIBDEFLATE_SUCCESS:
      return Inflated::kOk;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return Inflated::kTooLong;
    default:
      return Inflated::kDamaged;
  }
#else
  (void)inflater, (void)in, (void)inBytes, (void)out, (void)outBytes, (void)produced;
  return Inflated::kDamaged;
#endif
}

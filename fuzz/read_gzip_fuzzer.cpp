// Any bytes as a gzip-compressed MAT variable file: inputs that lack the
// gzip signature get it in front, so that every input goes through the
// gzip layer and what it inflates to through the format recognition. On
// success the matrix must be whole and must survive a save and a second read
// bit for bit; on failure the caller's matrix must be untouched.
#include <cstdint>
#include <string>

#include "read_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const bool gzip = size >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
  checkRead(gzip ? std::string() : std::string("\x1F\x8B\x08"), bytes, size, "x.mat");
  return 0;
}

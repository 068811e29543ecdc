// Any bytes as a MAT variable file. On success the matrix must be whole and
// must survive a save and a second read bit for bit; on failure the caller's
// matrix must be untouched.
#include <cstdint>
#include <string>

#include "read_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  checkRead(std::string(), bytes, size);
  return 0;
}

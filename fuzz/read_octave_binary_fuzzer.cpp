// Any bytes as an Octave binary file, saved as data.mat so that the choice
// of the variable named like the file is taken too. On success the matrix
// must be whole and must survive a save and a second read bit for bit; on
// failure the caller's matrix must be untouched.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "read_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // Inputs that lost their header are still taken as Octave binary.
  const bool binary = size >= 10 && std::memcmp(bytes, "Octave-1-", 9) == 0;
  checkRead(binary ? std::string() : std::string("Octave-1-L\0", 11), bytes, size, "data.mat");
  return 0;
}

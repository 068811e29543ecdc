// Any bytes as Octave text, saved as data.mat so that the choice of the
// variable named like the file is taken too. On success the matrix must be
// whole and must survive a save and a second read bit for bit; on failure
// the caller's matrix must be untouched.
#include <cstddef>
#include <cstdint>
#include <string>

#include "read_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // Inputs that lost their first line are still taken as Octave text.
  const bool octave = size >= 2 && bytes[0] == '#';
  checkRead(octave ? std::string() : std::string("# name: "), bytes, size, "data.mat");
  return 0;
}

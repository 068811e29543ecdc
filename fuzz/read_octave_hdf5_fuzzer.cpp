// Any bytes as an HDF5 file of Octave's (save -hdf5). Inputs that do not
// begin with the HDF5 signature are given it, so that every input reaches
// the HDF5 library. The check is read_mat_fuzzer's.
#include <cstdint>
#include <cstring>
#include <string>

#include "read_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const char signature[] = "\x89HDF\r\n\x1a\n";
  const bool hasSignature = size >= 8 && std::memcmp(bytes, signature, 8) == 0;
  checkRead(hasSignature ? std::string() : std::string(signature, 8), bytes, size);
  return 0;
}

// Any bytes as the HDF5 part of a MATLAB 7.3 MAT-file: behind a fixed
// 512-byte user block that holds the MAT-file header, so that every input
// reaches the HDF5 library. The check is read_mat_fuzzer's.
#include <cstdint>
#include <string>

#include "read_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const std::string header = mat73UserBlock();
  checkRead(header, bytes, size);
  return 0;
}

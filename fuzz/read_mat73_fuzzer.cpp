// Any bytes as the HDF5 part of a MATLAB 7.3 MAT-file: behind a fixed
// 512-byte user block that holds the MAT-file header, so that every input
// reaches the HDF5 library. The check is read_mat_fuzzer's.
#include <cstdint>
#include <string>

#include "read_check.h"

namespace {

std::string userBlock() {
  std::string text = "MATLAB 7.3 MAT-file, Platform: GLNXA64, HDF5 schema 1.00 .";
  text.resize(116, ' ');
  std::string block = text + std::string(8, '\0') + std::string("\x00\x02IM", 4);
  block.resize(512, '\0');
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const std::string header = userBlock();
  checkRead(header, bytes, size);
  return 0;
}

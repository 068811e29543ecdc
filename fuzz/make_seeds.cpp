// Writes the seed corpora of the fuzz targets:
//   make_fuzz_seeds MAT_DIR CONFIG_DIR
// MAT seeds: files saved by the library (empty matrices, vectors, long
// names) and headers for every supported type code in both byte orders.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "matfile/matfile.h"

namespace {

void put32(std::string& s, uint32_t v, bool bigEndian) {
  for (int i = 0; i < 4; ++i) {
    s += static_cast<char>(v >> (8 * (bigEndian ? 3 - i : i)));
  }
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Matrix counting(uint32_t rows, uint32_t cols) {
  Matrix m(rows, cols);
  for (uint64_t i = 0; i < m.count; ++i)
    m.data[i] = static_cast<double>(i) + 0.5;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make_fuzz_seeds MAT_DIR CONFIG_DIR\n", stderr);
    return 2;
  }
  const std::string mat = argv[1];
  const std::string config = argv[2];
  const struct {
    const char* file;
    const char* name;
    uint32_t rows, cols;
  } saved[] = {
      {"scalar", "t", 1, 1},
      {"jv_2x3", "Jv", 2, 3},
      {"empty_0x3", "res", 0, 3},
      {"empty_3x0", "res", 3, 0},
      {"empty_0x0", "e", 0, 0},
      {"row_1x5", "v0", 1, 5},
      {"column_5x1", "d_v0", 5, 1},
      {"name_4_bytes", "data", 2, 2},
      {"long_name", "a_rather_long_variable_name_of_forty_chars", 3, 2},
  };
  int status = 0;
  for (const auto& s : saved) {
    if (saveMatFile(counting(s.rows, s.cols), s.name, mat + "/" + s.file + ".mat") != 0) status = 1;
  }

  // Every precision, byte order and class, 2 x 2, elements 1 to 4.
  const unsigned sizes[] = {8, 4, 4, 2, 2, 1};
  for (int m = 0; m <= 1; ++m) {
    for (int p = 0; p <= 5; ++p) {
      for (int t = 0; t <= 1; ++t) {
        const bool big = m == 1;
        const uint32_t type = static_cast<uint32_t>(1000 * m + 10 * p + t);
        std::string bytes;
        put32(bytes, type, big);
        put32(bytes, 2, big);
        put32(bytes, 2, big);
        put32(bytes, 0, big);
        put32(bytes, 4, big);
        bytes += std::string("abc\0", 4);
        for (int e = 1; e <= 4; ++e) {
          uint64_t bits = static_cast<uint64_t>(e);
          if (p == 0) {
            const double d = e;
            std::memcpy(&bits, &d, 8);
          } else if (p == 1) {
            const float f = static_cast<float>(e);
            uint32_t b32;
            std::memcpy(&b32, &f, 4);
            bits = b32;
          }
          for (unsigned i = 0; i < sizes[p]; ++i) {
            bytes += static_cast<char>(bits >> (8 * (big ? sizes[p] - 1 - i : i)));
          }
        }
        writeFile(mat + "/type_" + std::to_string(type) + ".mat", bytes);
      }
    }
  }

  writeFile(config + "/lf", "header\noutputs=3 gain=2\nmore\n");
  writeFile(config + "/crlf", "header\r\noutputs=3\r\n\r\nlast");
  writeFile(config + "/header_only", "header\n");
  writeFile(config + "/lone_cr", "h\nA\rB\r");
  writeFile(config + "/ctrl_z",
            "h\nA\x1A"
            "B\n");
  return status;
}

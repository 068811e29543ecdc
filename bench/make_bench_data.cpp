// Writes the whole-run benchmark's data directory:
//   make_bench_data DIR
// data 4000 x 4000, specs 10000 x 1, v0 50000 x 1, d_v0 50000 x 40, and a
// config.txt for the stand-in engine with outputs=10000 (R = 10000, K = 40).
#include <cstdio>
#include <fstream>
#include <string>

#include "matfile/matfile.h"

namespace {

int save(const std::string& dir, const char* name, uint32_t rows, uint32_t cols) {
  Matrix m(rows, cols);
  for (uint64_t i = 0; i < m.count; ++i)
    m.data[i] = static_cast<double>(i % 1000) * 0.001;
  return saveMatFile(m, name, dir + "/" + name + ".mat");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_bench_data DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  std::ofstream(dir + "/config.txt") << "benchmark\noutputs=10000\n";
  int status = 0;
  status |= save(dir, "data", 4000, 4000);
  status |= save(dir, "specs", 10000, 1);
  status |= save(dir, "v0", 50000, 1);
  status |= save(dir, "d_v0", 50000, 40);
  return status == 0 ? 0 : 1;
}

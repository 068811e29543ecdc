// Writes a benchmark data directory:
//   make_bench_data DIR [DATA_ROWS DATA_COLS R V K]
// data DATA_ROWS x DATA_COLS, specs R x 1, v0 V x 1, d_v0 V x K, and a
// config.txt for the stand-in engine with outputs=R. The defaults are the
// whole-run benchmark's: data 4000 x 4000, R = 10000, V = 50000, K = 40.
#include <cstdio>
#include <cstdlib>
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

bool parse(const char* text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t sizes[5] = {4000, 4000, 10000, 50000, 40};
  bool ok = argc == 2 || argc == 7;
  for (int i = 2; ok && i < argc; ++i)
    ok = parse(argv[i], &sizes[i - 2]);
  if (!ok) {
    std::fputs("usage: make_bench_data DIR [DATA_ROWS DATA_COLS R V K]\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  const auto [rows, cols, r, v, k] = sizes;
  std::ofstream(dir + "/config.txt") << "benchmark\noutputs=" << r << "\n";
  int status = 0;
  status |= save(dir, "data", rows, cols);
  status |= save(dir, "specs", r, 1);
  status |= save(dir, "v0", v, 1);
  status |= save(dir, "d_v0", v, k);
  return status == 0 ? 0 : 1;
}

// The parts of the whole-run floor that need a program of their own:
//   floor touch BYTES        allocate fresh memory and write every page once
//   floor touch-huge BYTES   the same, with the memory advised for huge pages
//   floor write FILE BYTES   write BYTES to FILE from a small reused buffer
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "touch" || mode == "touch-huge") && argc == 3) {
    const size_t huge = size_t{2} << 20;
    const size_t bytes = (std::strtoull(argv[2], nullptr, 10) + huge - 1) / huge * huge;
    auto* p = static_cast<volatile char*>(std::aligned_alloc(huge, bytes));
    if (p == nullptr) return 1;
#ifdef MADV_HUGEPAGE
    if (mode == "touch-huge") madvise(const_cast<char*>(p), bytes, MADV_HUGEPAGE);
#endif
    for (size_t i = 0; i < bytes; i += 4096)
      p[i] = 1;
    std::free(const_cast<char*>(p));
    return 0;
  }
  if (mode == "write" && argc == 4) {
    unsigned long long left = std::strtoull(argv[3], nullptr, 10);
    std::vector<char> buffer(1 << 20, 'x');
    std::FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr) return 1;
    while (left > 0) {
      const size_t n = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
      if (std::fwrite(buffer.data(), 1, n, f) != n) return 1;
      left -= n;
    }
    return std::fclose(f) == 0 ? 0 : 1;
  }
  std::fputs("usage: floor touch BYTES | floor touch-huge BYTES | floor write FILE BYTES\n",
             stderr);
  return 2;
}

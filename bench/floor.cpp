// The parts of the whole-run floor that need a program of their own:
//   floor touch BYTES        allocate fresh memory and write every page once
//   floor touch-huge BYTES   the same, with the memory advised for huge pages
//   floor write FILE BYTES   write BYTES to FILE from a small reused buffer
//   floor small DIR          a small run's least work: read data.mat, specs.mat,
//                            v0.mat and d_v0.mat in DIR whole, and write
//                            res.mat, Jv.mat and t.mat of as many bytes as the
//                            first three inputs, each to a temporary file that
//                            is synced and renamed into place, then sync DIR
//   floor small-unsynced DIR the same without the syncs
//   floor spawn OUT PROGRAM [ARG...]
//                            run PROGRAM and write to OUT its wall-clock seconds,
//                            fork to wait4, and its peak resident kilobytes
//                            (ru_maxrss from wait4); exit with its status. The
//                            kernel keeps the peak across exec, so a launcher
//                            as small as this one shows a small run's own peak
//                            where one forked from a large interpreter shows
//                            the interpreter's
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Reads the file whole; returns its bytes, or false.
bool readWhole(const std::string& path, std::string* bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    bytes->append(buffer, static_cast<size_t>(n));
  return close(fd) == 0 && n == 0;
}

bool writeFile(const std::string& path, const std::string& bytes, bool sync) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const bool synced = !sync || fsync(fd) == 0;
  return close(fd) == 0 && written && synced;
}

int smallRun(const std::string& dir, bool sync) {
  const char* inputs[] = {"data", "specs", "v0", "d_v0"};
  const char* results[] = {"res", "Jv", "t"};
  std::string bytes[4];
  for (int i = 0; i < 4; ++i)
    if (!readWhole(dir + "/" + inputs[i] + ".mat", &bytes[i])) return 1;
  for (int i = 0; i < 3; ++i) {
    const std::string path = dir + "/" + results[i] + ".mat";
    if (!writeFile(path + ".tmp", bytes[i], sync) ||
        rename((path + ".tmp").c_str(), path.c_str()) != 0)
      return 1;
  }
  if (!sync) return 0;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  const bool synced = fsync(fd) == 0;
  return close(fd) == 0 && synced ? 0 : 1;
}

int spawn(const char* out, char** argv) {
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  clock_gettime(CLOCK_MONOTONIC, &end);
  std::FILE* f = std::fopen(out, "w");
  if (f == nullptr) return 1;
  std::fprintf(
      f, "%.9f %ld\n",
      static_cast<double>(end.tv_sec - start.tv_sec) + 1e-9 * (end.tv_nsec - start.tv_nsec),
      usage.ru_maxrss);
  if (std::fclose(f) != 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace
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
#ifdef __linux__
  if (mode == "small" && argc == 3) return smallRun(argv[2], true);
  if (mode == "small-unsynced" && argc == 3) return smallRun(argv[2], false);
  if (mode == "spawn" && argc >= 4) return spawn(argv[2], argv + 3);
#endif
  std::fputs(
      "usage: floor touch BYTES | floor touch-huge BYTES | floor write FILE BYTES"
      " | floor small DIR | floor small-unsynced DIR | floor spawn OUT PROGRAM [ARG...]\n",
      stderr);
  return 2;
}

#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("nneval-test-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      path_ = candidate.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch directory");
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
  return fs::exists(path);
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string be32(uint32_t v) {
  std::string s = le32(v);
  std::reverse(s.begin(), s.end());
  return s;
}

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i)
    s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string leDouble(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return le64(bits);
}

std::string beDouble(double v) {
  std::string s = leDouble(v);
  std::reverse(s.begin(), s.end());
  return s;
}

std::string matHeader(int32_t type, uint32_t rows, uint32_t cols, int32_t imagf, uint32_t namlen,
                      bool bigEndian) {
  auto word = bigEndian ? be32 : le32;
  return word(static_cast<uint32_t>(type)) + word(rows) + word(cols) +
         word(static_cast<uint32_t>(imagf)) + word(namlen);
}

std::string matFileBytes(const std::string& name, uint32_t rows, uint32_t cols,
                         const std::vector<double>& rowMajor) {
  const uint32_t namlen = static_cast<uint32_t>(4 * (name.size() / 4 + 1));
  std::string bytes = matHeader(0, rows, cols, 0, namlen);
  bytes += name + std::string(namlen - name.size(), '\0');
  for (uint32_t j = 0; j < cols; ++j) {
    for (uint32_t i = 0; i < rows; ++i)
      bytes += leDouble(rowMajor[i * cols + j]);
  }
  return bytes;
}

Matrix makeMatrix(uint32_t rows, uint32_t cols, const std::vector<double>& rowMajor) {
  Matrix m(rows, cols);
  std::copy(rowMajor.begin(), rowMajor.end(), m.data.get());
  return m;
}

std::vector<double> values(const Matrix& m) {
  return std::vector<double>(m.data.get(), m.data.get() + m.count);
}

#ifndef _WIN32

namespace {

std::string slurp(int fd) {
  std::string s;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    s.append(buf, static_cast<size_t>(n));
  return s;
}

}  // namespace

ChildResult runChild(const std::string& program,
                     const std::map<std::string, std::optional<std::string>>& env,
                     const ChildLimits& limits) {
  FILE* outFile = std::tmpfile();
  FILE* errFile = std::tmpfile();
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (limits.fileSizeBytes != 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit rl{limits.fileSizeBytes, limits.fileSizeBytes};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (limits.addressSpaceBytes != 0) {
      const rlimit rl{limits.addressSpaceBytes, limits.addressSpaceBytes};
      setrlimit(RLIMIT_AS, &rl);
    }
    dup2(fileno(outFile), 1);
    dup2(fileno(errFile), 2);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ChildResult result;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.peakKiB = static_cast<uint64_t>(usage.ru_maxrss);
  result.out = slurp(fileno(outFile));
  result.err = slurp(fileno(errFile));
  std::fclose(outFile);
  std::fclose(errFile);
  return result;
}

#endif

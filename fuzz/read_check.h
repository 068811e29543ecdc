// The check every MAT-file reading fuzz target makes: the bytes written to a
// file of this process's own and read. On success the matrix must be whole
// and must survive a save and a second read bit for bit; on failure the
// caller's matrix must be untouched.
#ifndef NNEVAL_FUZZ_READ_CHECK_H
#define NNEVAL_FUZZ_READ_CHECK_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_check.h"
#include "matfile/hdf5/hdf5_contained.h"
#include "matfile/matfile.h"
#include "platform/platform.h"

// A directory of this process's own in the system's temporary directory,
// removed with its files when the process exits normally. A process that
// crashes, runs out of memory or is killed (as libFuzzer ends one) leaves its
// directory behind: the next one removes those of processes that are gone.
class ScratchDirectory {
 public:
  ScratchDirectory()
      : path_(std::filesystem::temp_directory_path() /
              ("nneval-fuzz-" + std::to_string(processId()))) {
    removeLeftovers(path_.parent_path());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directory(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  static void removeLeftovers(const std::filesystem::path& directory) {
    const std::string prefix = "nneval-fuzz-";
    std::error_code error;
    std::filesystem::directory_iterator entry(directory, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      const size_t digits = name.size() - std::min(name.size(), prefix.size());
      if (name.compare(0, prefix.size(), prefix) != 0 || digits == 0 || digits > 9 ||
          name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
        continue;
      }
      const unsigned long process = std::stoul(name.substr(prefix.size()));
      std::error_code ignored;
      if (process != processId() && !processExists(process)) {
        std::filesystem::remove_all(entry->path(), ignored);
      }
    }
  }

  std::filesystem::path path_;
};

// The 512-byte user block of a MATLAB 7.3 MAT-file, which holds its header.
inline std::string mat73UserBlock() {
  std::string text = "MATLAB 7.3 MAT-file, Platform: GLNXA64, HDF5 schema 1.00 .";
  text.resize(116, ' ');
  std::string block = text + std::string(8, '\0') + std::string("\x00\x02IM", 4);
  block.resize(512, '\0');
  return block;
}

inline bool sameBits(const Matrix& a, const Matrix& b) {
  return a.rows == b.rows && a.cols == b.cols && a.count == b.count &&
         (a.count == 0 || std::memcmp(a.data.get(), b.data.get(), a.count * sizeof(double)) == 0);
}

// Writes prefix and then bytes as one file of the given name (the same name
// on every call of a process) and reads it. Returns the file's path.
inline const std::string& checkRead(const std::string& prefix, const uint8_t* bytes, size_t size,
                                    const char* fileName = "input.mat") {
  // The HDF5 library is read in this process, so that its faults reach the
  // fuzzer's sanitizers and its coverage the fuzzer's guidance.
  static const bool inProcess = !setHdf5Containment(false);
  (void)inProcess;
  static const ScratchDirectory scratch;
  static const std::string input = scratch.file(fileName);
  static const std::string copy = scratch.file("copy.mat");
  std::FILE* f = std::fopen(input.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(prefix.empty() || std::fwrite(prefix.data(), 1, prefix.size(), f) == prefix.size());
  FUZZ_CHECK(size == 0 || std::fwrite(bytes, 1, size, f) == size);
  FUZZ_CHECK(std::fclose(f) == 0);

  Matrix sentinel(1, 2);
  sentinel.data[0] = -7;
  sentinel.data[1] = -8;
  Matrix m = sentinel;
  MatVariableInfo info;
  const int32_t status = readMatFile(input, m, &info);
  FUZZ_CHECK(status == 0 || status == -1);
  if (status != 0) {
    FUZZ_CHECK(sameBits(m, sentinel));
    return input;
  }
  FUZZ_CHECK(m.count == uint64_t{m.rows} * m.cols);
  FUZZ_CHECK(m.data.get() != nullptr);
  FUZZ_CHECK(saveMatFile(m, info.name.empty() ? "x" : info.name, copy) == 0);
  Matrix again;
  FUZZ_CHECK(readMatFile(copy, again) == 0);
  FUZZ_CHECK(sameBits(m, again));
  return input;
}

#endif

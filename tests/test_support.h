// Helpers shared by the tests: scratch directories, files as byte strings,
// MAT files assembled byte by byte (independently of the library's writer),
// and child processes.
#ifndef NNEVAL_TESTS_TEST_SUPPORT_H
#define NNEVAL_TESTS_TEST_SUPPORT_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "matfile/core/messages.h"
#include "matfile/memory/matrix.h"

// A fresh directory, removed with everything in it when the object dies.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// Environment changes that work with every C runtime. Windows' runtime
// cannot hold a variable set to the empty string: there it is unset.
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

std::string readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::string& bytes);
// Leaves the file at path holding bytes, as writeBytes does, but writes over
// what it holds and then sets its size, for a sweep that writes thousands of
// variants of a file to one path: ext4 forces a file truncated to zero and
// written again to disk when it is closed, which costs more than the read.
void overwriteBytes(const std::string& path, const std::string& bytes);
// Runs octave-cli on script (written to make.m) in dir, expecting it to
// succeed; false with skipReason set where octave-cli cannot run.
bool runOctave(const ScratchDir& dir, const std::string& script, std::string* skipReason);
// bytes as one gzip member, compressed by zlib at its best level.
std::string gzipBytes(const std::string& bytes);
// The same at the given zlib level (1, the fastest, to 9): for large inputs
// whose compression at level 9 costs more than their reading.
std::string gzipBytes(const std::string& bytes, int level);
bool fileExists(const std::string& path);

// Little- or big-endian encodings of integers and doubles.
std::string le32(uint32_t v);
std::string be32(uint32_t v);
std::string le64(uint64_t v);
std::string leDouble(double v);
std::string beDouble(double v);

// A little-endian type 0 file of a row-major matrix given as values, stored
// column-major, with the name padded per the format's namlen rule.
std::string matFileBytes(const std::string& name, uint32_t rows, uint32_t cols,
                         const std::vector<double>& rowMajor);

// A header with arbitrary fields (little-endian unless bigEndian).
std::string matHeader(int32_t type, uint32_t rows, uint32_t cols, int32_t imagf, uint32_t namlen,
                      bool bigEndian = false);

// The 512-byte user block of a MATLAB 7.3 MAT-file: its 128-byte header
// (version 0x0200, little-endian), then zeros; the HDF5 file follows it.
std::string mat73UserBlock();

// A small data directory for the stand-in engine: config.txt with the given
// configuration lines after a header line, data 2 x 3 (11 12 13 / 21 22 23),
// specs 3 x 1, v0 4 x 1 (1 2 3 4) and d_v0 4 x 2 of zeros, so R = 3, K = 2.
void writeSmallDataDirectory(const ScratchDir& dir, const std::string& configLines);

Matrix makeMatrix(uint32_t rows, uint32_t cols, const std::vector<double>& rowMajor);
std::vector<double> values(const Matrix& m);

// rows x cols whole numbers below 30011 in row-major order, each its own
// save for a few: element (i, j) is (31 i + 7 j) mod 30011. Exact in every
// stored type of at least 16 bits.
std::vector<double> wholeNumberPattern(uint32_t rows, uint32_t cols);
// The bits of a double, so that NaN payloads and the sign of zero compare.
uint64_t bitsOf(double v);
// Same shape and the same bits in every value.
bool sameBits(const Matrix& a, const Matrix& b);
// m is rows x cols with exactly the bits of rowMajor, each value checked.
void expectSameBits(const Matrix& m, uint32_t rows, uint32_t cols,
                    const std::vector<double>& rowMajor);

// The result of a child process.
struct ChildResult {
  int exitStatus = -1;  // -1 when it did not exit normally
  int signal = 0;
  std::string out;
  std::string err;
  // Peak resident memory of the program itself, not of this process that
  // started it (POSIX only: it is started through a small launcher).
  uint64_t peakKiB = 0;
};

struct ChildLimits {
  uint64_t fileSizeBytes = 0;      // RLIMIT_FSIZE when nonzero (SIGXFSZ at its default)
  uint64_t addressSpaceBytes = 0;  // RLIMIT_AS when nonzero
};

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs program with args, the given environment changes (nullopt unsets) and
// standard input from the file stdinPath (empty: no input), capturing its
// output streams.
ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const EnvChanges& env, const ChildLimits& limits = {},
                     const std::string& stdinPath = "");

#ifndef _WIN32
// Reads the file with readMatFile in a child whose address space may grow by
// 64 MiB at most; true when the child read it with status -1 and stayed
// within the bound, with how much its resident memory (or that of a child
// it read in) grew in grewKiB.
bool refusedWithinMemoryBound(const std::string& file, uint64_t* grewKiB);
#endif

// Runs run with the program's messages (matfile/core/messages.h) collected
// instead of printed, and returns them.
std::string capturedMessages(const std::function<void()>& run);

#endif

// Level 5 MAT files built here byte by byte from the format's definition, for
// what scipy does not write: narrowed storage, small data elements, big-endian
// files, refused and corrupt variables, other formats.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "matfile/matfile.h"
#include "sanitizers.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

enum : uint32_t {
  miINT8 = 1,
  miUINT8 = 2,
  miINT16 = 3,
  miUINT16 = 4,
  miINT32 = 5,
  miUINT32 = 6,
  miSINGLE = 7,
  miDOUBLE = 9,
  miINT64 = 12,
  miUINT64 = 13,
  miMATRIX = 14,
  miCOMPRESSED = 15,
  miUTF8 = 16,
  miUTF16 = 17,
};
enum : uint32_t {
  mxCELL = 1,
  mxSTRUCT = 2,
  mxOBJECT = 3,
  mxCHAR = 4,
  mxSPARSE = 5,
  mxDOUBLE = 6,
  mxINT8 = 8,
  mxUINT8 = 9,
  mxINT16 = 10,
  mxINT32 = 12,
  mxINT64 = 14,
  mxUINT64 = 15,
  mxFUNCTION = 16,
};
constexpr uint32_t kComplex = 0x0800;
constexpr uint32_t kLogical = 0x0200;

// Bytes of a file in one byte order.
struct Writer {
  bool big = false;

  std::string u16(uint32_t v) const {
    const std::string b = le32(v).substr(0, 2);
    return big ? std::string{b[1], b[0]} : b;
  }
  std::string u32(uint32_t v) const { return big ? be32(v) : le32(v); }
  std::string u64(uint64_t v) const {
    const std::string b = le64(v);
    return big ? std::string(b.rbegin(), b.rend()) : b;
  }
  std::string f64(double v) const { return big ? beDouble(v) : leDouble(v); }

  std::string header(uint32_t version = 0x0100) const {
    std::string text = "MATLAB 5.0 MAT-file, made by hand for a test";
    text.resize(116, ' ');
    return text + std::string(8, '\0') + u16(version) + (big ? "MI" : "IM");
  }
  // An element with its tag, padded to 8 bytes.
  std::string element(uint32_t type, const std::string& data) const {
    std::string e = u32(type) + u32(static_cast<uint32_t>(data.size())) + data;
    e.resize((e.size() + 7) / 8 * 8, '\0');
    return e;
  }
  // Data of 4 bytes or fewer packed into the tag.
  std::string small(uint32_t type, const std::string& data) const {
    std::string d = data;
    d.resize(4, '\0');
    return u32(static_cast<uint32_t>(data.size()) << 16 | type) + d;
  }
  std::string matrix(uint32_t flags, const std::vector<int32_t>& dims, const std::string& name,
                     const std::string& parts) const {
    std::string d;
    for (const int32_t v : dims)
      d += u32(static_cast<uint32_t>(v));
    return element(miMATRIX, element(miUINT32, u32(flags) + u32(0)) + element(miINT32, d) +
                                 (name.size() <= 4 ? small(miINT8, name) : element(miINT8, name)) +
                                 parts);
  }
  std::string doubles(const std::vector<double>& columnMajor) const {
    std::string d;
    for (const double v : columnMajor)
      d += f64(v);
    return element(miDOUBLE, d);
  }
};

// The element as the zlib stream of an miCOMPRESSED element.
std::string compressed(const Writer& w, const std::string& element) {
  uLongf size = compressBound(element.size());
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size,
            reinterpret_cast<const Bytef*>(element.data()), element.size(), 9);
  z.resize(size);
  return w.u32(miCOMPRESSED) + w.u32(static_cast<uint32_t>(z.size())) + z;
}

const Writer kLittle{false};
const Writer kBig{true};

class Level5Test : public testing::Test {
 protected:
  int32_t read(const std::string& bytes, const std::string& file = "in.mat") {
    path = dir.file(file);
    writeBytes(path, bytes);
    result = makeMatrix(1, 2, {-7, -8});
    info = MatVariableInfo();
    CaptureStderr();
    const int32_t status = readMatFile(path, result, &info);
    err = GetCapturedStderr();
    return status;
  }
  void expectRefused(const std::string& message) {
    EXPECT_EQ(err, message);
    EXPECT_EQ(result.rows, 1u);
    EXPECT_EQ(result.cols, 2u);
    EXPECT_EQ(values(result), (std::vector<double>{-7, -8}));
  }

  ScratchDir dir;
  std::string path;
  Matrix result;
  MatVariableInfo info;
  std::string err;
};

// A 2 x 3 double array holding 11 12 13 / 21 22 23, column-major on disk.
std::string jv(const Writer& w) {
  return w.matrix(mxDOUBLE, {2, 3}, "Jv", w.doubles({11, 21, 12, 22, 13, 23}));
}

TEST_F(Level5Test, ReadsArraysBuiltByHand) {
  const std::string i16 = kLittle.u16(0xFFFF) + kLittle.u16(2) + kLittle.u16(300) +
                          kLittle.u16(static_cast<uint16_t>(-300));
  const std::string utf16 = kLittle.u16('A') + kLittle.u16(0xD834) + kLittle.u16(0xDD1E);
  const struct {
    const char* label;
    std::string bytes;
    uint32_t rows, cols;
    std::vector<double> rowMajor;
    const char* matlabClass;
    const char* storedType;
    bool compressed;
  } cases[] = {
      {"double",
       kLittle.header() + jv(kLittle),
       2,
       3,
       {11, 12, 13, 21, 22, 23},
       "double",
       "miDOUBLE",
       false},
      {"compressed double",
       kLittle.header() + compressed(kLittle, jv(kLittle)),
       2,
       3,
       {11, 12, 13, 21, 22, 23},
       "double",
       "miDOUBLE",
       true},
      {"big-endian",
       kBig.header() + jv(kBig),
       2,
       3,
       {11, 12, 13, 21, 22, 23},
       "double",
       "miDOUBLE",
       false},
      {"big-endian compressed",
       kBig.header() + compressed(kBig, jv(kBig)),
       2,
       3,
       {11, 12, 13, 21, 22, 23},
       "double",
       "miDOUBLE",
       true},
      {"double stored as miUINT8",
       kLittle.header() + kLittle.matrix(mxDOUBLE, {2, 3}, "u8",
                                         kLittle.element(miUINT8, "\x01\x02\x03\x04\x05\xFF")),
       2,
       3,
       {1, 3, 5, 2, 4, 255},
       "double",
       "miUINT8",
       false},
      {"double stored as miINT16",
       kLittle.header() + kLittle.matrix(mxDOUBLE, {2, 2}, "i16", kLittle.element(miINT16, i16)),
       2,
       2,
       {-1, 300, 2, -300},
       "double",
       "miINT16",
       false},
      {"small data element",
       kLittle.header() +
           kLittle.matrix(mxDOUBLE, {1, 3}, "s", kLittle.small(miUINT8, "\x07\x08\x09")),
       1,
       3,
       {7, 8, 9},
       "double",
       "miUINT8",
       false},
      {"big-endian small int16",
       kBig.header() +
           kBig.matrix(mxINT16, {2, 1}, "s", kBig.small(miINT16, kBig.u16(0xFFFE) + kBig.u16(5))),
       2,
       1,
       {-2, 5},
       "int16",
       "miINT16",
       false},
      {"int64 up to 2^53 and -2^63",
       kLittle.header() +
           kLittle.matrix(mxINT64, {1, 3}, "i",
                          kLittle.element(miINT64, kLittle.u64(uint64_t{1} << 53) +
                                                       kLittle.u64(uint64_t{1} << 63) +
                                                       kLittle.u64(uint64_t{3} << 60))),
       1,
       3,
       {9007199254740992.0, -9223372036854775808.0, 3458764513820540928.0},
       "int64",
       "miINT64",
       false},
      {"logical",
       kLittle.header() + kLittle.matrix(mxUINT8 | kLogical, {1, 2}, "b",
                                         kLittle.small(miUINT8, std::string("\x01\x00", 2))),
       1,
       2,
       {1, 0},
       "logical",
       "miUINT8",
       false},
      {"char as UTF-8",
       kLittle.header() + kLittle.matrix(mxCHAR, {1, 3}, "c",
                                         kLittle.element(miUTF8, "a\xC3\xA9\xF0\x9D\x84\x9E")),
       1,
       3,
       {97, 233, 119070},
       "char",
       "miUTF8",
       false},
      {"char as UTF-16",
       kLittle.header() + kLittle.matrix(mxCHAR, {1, 2}, "c", kLittle.element(miUTF16, utf16)),
       1,
       2,
       {65, 119070},
       "char",
       "miUTF16",
       false},
      {"trailing dimensions of 1",
       kLittle.header() + kLittle.matrix(mxDOUBLE, {2, 1, 1, 1}, "t", kLittle.doubles({1, 2})),
       2,
       1,
       {1, 2},
       "double",
       "miDOUBLE",
       false},
      {"empty 0 x 5",
       kLittle.header() + kLittle.matrix(mxDOUBLE, {0, 5}, "e", kLittle.doubles({})),
       0,
       5,
       {},
       "double",
       "miDOUBLE",
       false},
      {"empty 0 x 0 compressed",
       kLittle.header() +
           compressed(kLittle, kLittle.matrix(mxDOUBLE, {0, 0}, "e", kLittle.doubles({}))),
       0,
       0,
       {},
       "double",
       "miDOUBLE",
       true},
      {"the first of two variables",
       kLittle.header() + jv(kLittle) + kLittle.matrix(mxDOUBLE, {1, 1}, "x", kLittle.doubles({5})),
       2,
       3,
       {11, 12, 13, 21, 22, 23},
       "double",
       "miDOUBLE",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(read(c.bytes), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(result.rows, c.rows);
    EXPECT_EQ(result.cols, c.cols);
    EXPECT_EQ(values(result), c.rowMajor);
    EXPECT_EQ(info.level, 5);
    EXPECT_EQ(info.matlabClass, c.matlabClass);
    EXPECT_EQ(info.storedType, c.storedType);
    EXPECT_EQ(info.compressed, c.compressed);
  }
}

TEST_F(Level5Test, ReadsTheVariableNamedLikeTheFileWhereverItStands) {
  const std::string others =
      kLittle.matrix(mxCELL, {1, 1}, "cellfirst", "") +
      compressed(kLittle, kLittle.matrix(mxDOUBLE, {1, 1}, "a", kLittle.doubles({1})));
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    const std::string wanted = kLittle.matrix(mxDOUBLE, {1, 2}, "d_v0", kLittle.doubles({3, 4}));
    ASSERT_EQ(read(kLittle.header() + others + (compress ? compressed(kLittle, wanted) : wanted),
                   "d_v0.mat"),
              0)
        << err;
    EXPECT_EQ(info.name, "d_v0");
    EXPECT_EQ(values(result), (std::vector<double>{3, 4}));
  }
}

TEST_F(Level5Test, RefusesWhatItCannotRead) {
  const Writer& w = kLittle;
  const std::string one = w.doubles({1});
  const struct {
    const char* label;
    std::string bytes;
    const char* what;
  } cases[] = {
      {"int64 beyond 2^53",
       w.header() + w.matrix(mxINT64, {1, 2}, "i",
                             w.element(miINT64, w.u64(1) + w.u64((uint64_t{1} << 53) + 1))),
       "variable 'i': int64 value 9007199254740993 cannot be held exactly by a double"},
      {"uint64 maximum",
       w.header() + w.matrix(mxUINT64, {1, 1}, "u", w.element(miUINT64, w.u64(UINT64_MAX))),
       "variable 'u': uint64 value 18446744073709551615 cannot be held exactly by a double"},
      {"3-D", w.header() + w.matrix(mxDOUBLE, {1, 1, 2}, "x", w.doubles({1, 2})),
       "variable 'x': arrays of more than 2 dimensions are not supported"},
      {"cell", w.header() + w.matrix(mxCELL, {1, 1}, "c", w.matrix(mxDOUBLE, {1, 1}, "", one)),
       "variable 'c': cell arrays are not supported"},
      {"struct", w.header() + w.matrix(mxSTRUCT, {1, 1}, "s", w.small(miINT32, w.u32(8))),
       "variable 's': structs are not supported"},
      {"object", w.header() + w.matrix(mxOBJECT, {1, 1}, "o", w.element(miINT8, "cls")),
       "variable 'o': objects are not supported"},
      {"function handle", w.header() + w.matrix(mxFUNCTION, {1, 1}, "f", ""),
       "variable 'f': function handles are not supported"},
      {"sparse", w.header() + w.matrix(mxSPARSE, {2, 2}, "sp", w.element(miINT32, w.u32(0))),
       "variable 'sp': sparse matrices are not supported"},
      {"complex", w.header() + w.matrix(mxDOUBLE | kComplex, {1, 1}, "z", one + one),
       "variable 'z': complex matrices are not supported"},
      {"compressed complex",
       w.header() + compressed(w, w.matrix(mxDOUBLE | kComplex, {1, 1}, "z", one + one)),
       "variable 'z': complex matrices are not supported"},
      {"not an array", w.header() + w.element(miDOUBLE, w.f64(1)),
       "a data element of type miDOUBLE is not an array"},
      {"compressed, not an array", w.header() + compressed(w, w.element(miUINT8, "abc")),
       "a compressed data element of type miUINT8 is not an array"},
      {"MATLAB 7.3", w.header(0x0200) + std::string(384, '\0') + "\x89HDF\r\n\x1a\n",
       "it is a MATLAB 7.3 MAT-file (HDF5), which is not read; save it with -v7 or -v4"},
      {"another version", w.header(0x0300) + jv(w),
       "it is a MAT-file of version 3.0, which is not read; save it with -v7 or -v4"},
      {"HDF5", std::string("\x89HDF\r\n\x1a\n", 8) + std::string(200, '\0'),
       "it is an HDF5 file, which is not read; save it with -v7 or -v4"},
      {"Octave text",
       "# Created by Octave 7.3.0, Mon Jan 01 00:00:00 2024 UTC <user@host>\n# name: data\n",
       "it is an Octave text file, which is not read; save it with -v7, -v6 or -v4"},
      {"neither level", "MATLAB is not what this file is",
       "type 1280590157: it is not a valid type code; the file is neither a Level 4 nor a Level "
       "5 MAT-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read(c.bytes), -1);
    expectRefused("unsupported MAT variable in " + path + ": " + c.what + "\n");
  }
}

// Files whose headers claim what their bytes do not hold.
std::vector<std::pair<const char*, std::string>> corruptFiles() {
  const Writer& w = kLittle;
  // The zlib stream of a 1 x 1 double whose miMATRIX claims 1000 bytes more
  // than the stream holds.
  std::string claimsMore = w.matrix(mxDOUBLE, {1, 1}, "x", w.doubles({1}));
  claimsMore.replace(4, 4, w.u32(static_cast<uint32_t>(claimsMore.size() - 8 + 1000)));
  // A compressed element of a few bytes whose miMATRIX claims 1 GiB of
  // doubles: beyond what deflate can expand those bytes to.
  std::string bomb = w.u32(miMATRIX) + w.u32(1u << 30) +
                     w.element(miUINT32, w.u32(mxDOUBLE) + w.u32(0)) +
                     w.element(miINT32, w.u32(16384) + w.u32(8192)) + w.small(miINT8, "x") +
                     w.u32(miDOUBLE) + w.u32(1u << 30);
  std::string badStream = compressed(w, jv(w));
  badStream[20] = static_cast<char>(badStream[20] ^ 0x55);
  return {
      {"real part of the wrong size",
       w.header() + w.matrix(mxDOUBLE, {2, 2}, "x", w.doubles({1, 2, 3}))},
      {"miUINT8 real part for 60000 x 60000",
       w.header() + w.matrix(mxDOUBLE, {60000, 60000}, "x", w.element(miUINT8, "abc"))},
      {"dimensions above 2^32 - 1 elements",
       w.header() + w.matrix(mxDOUBLE, {65536, 65537}, "x", w.doubles({1}))},
      {"negative dimension", w.header() + w.matrix(mxDOUBLE, {-1, 1}, "x", w.doubles({1}))},
      {"element past the end of the file", w.header() + w.u32(miMATRIX) + w.u32(4096) + jv(w)},
      {"sub-element past its element", w.header() + w.u32(miMATRIX) + w.u32(24) +
                                           w.element(miUINT32, w.u32(mxDOUBLE) + w.u32(0)) +
                                           w.u32(miINT32) + w.u32(64) + std::string(64, '\0')},
      {"header only", w.header()},
      {"stream claims more than it holds", w.header() + compressed(w, claimsMore)},
      {"damaged stream", w.header() + badStream},
      {"stream that is not zlib",
       w.header() + w.u32(miCOMPRESSED) + w.u32(16) + std::string(16, 'z')},
      {"beyond the 1032:1 bound", w.header() + compressed(w, bomb)},
      {"invalid UTF-8", w.header() + w.matrix(mxCHAR, {1, 1}, "c", w.element(miUTF8, "\xC3"))},
      {"UTF-8 of the wrong length",
       w.header() + w.matrix(mxCHAR, {1, 3}, "c", w.element(miUTF8, "ab"))},
  };
}

TEST_F(Level5Test, CorruptFilesLeaveTheStreamInErrorState) {
  for (const auto& [label, bytes] : corruptFiles()) {
    SCOPED_TRACE(label);
    EXPECT_EQ(read(bytes), -1);
    expectRefused("input stream left in error state\n");
  }
}

TEST_F(Level5Test, EveryTruncationIsRefused) {
  const std::string two =
      kLittle.matrix(mxINT16, {1, 3}, "second", kLittle.element(miINT16, "abcdef"));
  for (const bool compress : {false, true}) {
    const std::string whole =
        kLittle.header() + (compress ? compressed(kLittle, jv(kLittle)) + compressed(kLittle, two)
                                     : jv(kLittle) + two);
    ASSERT_EQ(read(whole, "second.mat"), 0) << err;
    // Cut right after the first variable, the file is whole: it holds that one.
    const size_t firstEnds = whole.size() - (compress ? compressed(kLittle, two) : two).size();
    for (size_t length = 0; length < whole.size(); ++length) {
      SCOPED_TRACE(std::to_string(length) + (compress ? " compressed" : ""));
      if (length == firstEnds) {
        EXPECT_EQ(read(whole.substr(0, length), "second.mat"), 0);
        continue;
      }
      EXPECT_EQ(read(whole.substr(0, length), "second.mat"), -1);
      if (length >= 128) {
        expectRefused("input stream left in error state\n");
      } else {
        // Too short to be recognised as Level 5: refused as the Level 4
        // reader refuses it, with one line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(values(result), (std::vector<double>{-7, -8}));
      }
    }
  }
}

#ifndef _WIN32
// Reads the file in a child whose address space may grow by 64 MiB at most;
// true when the child read it with status -1 and stayed within the bound.
bool refusedWithinMemoryBound(const std::string& file, uint64_t* grewKiB) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) _exit(3);
    std::fclose(statm);
    const auto bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{bytes + (rlim_t{64} << 20), bytes + (rlim_t{64} << 20)};
    setrlimit(RLIMIT_AS, &limit);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::freopen("/dev/null", "w", stderr);
    Matrix m;
    const int32_t status = readMatFile(file, m);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long grew = after.ru_maxrss - before.ru_maxrss;
    _exit(status == -1 ? static_cast<int>(std::min(grew / 1024, 100L)) : 101);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 100) return false;
  *grewKiB = uint64_t{static_cast<unsigned>(WEXITSTATUS(status))} * 1024;
  return true;
}

TEST_F(Level5Test, HostileFilesStayWithinASmallMemoryBound) {
  if (NNEVAL_ASAN) GTEST_SKIP() << "AddressSanitizer reserves more address space than the bound";
  for (const auto& [label, bytes] : corruptFiles()) {
    SCOPED_TRACE(label);
    const std::string file = dir.file("hostile.mat");
    writeBytes(file, bytes);
    uint64_t grewKiB = 0;
    EXPECT_TRUE(refusedWithinMemoryBound(file, &grewKiB));
    EXPECT_LT(grewKiB, 8u * 1024);
  }
}
#endif

}  // namespace

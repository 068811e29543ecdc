#include "matfile/matfile.h"
#include "matfile/core/mat_gate.h"
#include "matfile/saving/file_replace.h"
#include "matfile/saving/replace_record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <numeric>
#include <thread>

#include "test_support.h"

#include "platform/platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#endif

#ifdef __linux__
// Renames counted as a save makes them: the one numbered renameToStop fails
// with EIO, or ends the process as a kill at that moment would, or (with
// renamePause set) waits on it before it is made.
namespace {
int renamesMade = 0;
int renameToStop = -1;
bool renameKills = false;
void (*renamePause)() = nullptr;
}  // namespace

// The permissions of every file the save gives permissions, as it had them
// until then: as it was created.
namespace {
// Switched on just around the save under observation, so that fchmod calls made by anything else
// leave no entry.
bool watchChmod = false;
// One entry for each observed fchmod, in call order, holding the twelve permission bits without
// the file type. A test has to clear it before it starts watching.
std::vector<unsigned> modesBeforeChmod;
}  // namespace

// Stands in for the C library's function of the same name in this program. The mode is read before
// the change is made, since afterwards the mode at creation would be lost. The work itself goes
// through syscall, because calling fchmod here would call this function again.
extern "C" int fchmod(int fd, mode_t mode) noexcept {
  struct stat st;
  if (watchChmod && fstat(fd, &st) == 0) modesBeforeChmod.push_back(st.st_mode & 07777);
  return static_cast<int>(syscall(SYS_fchmod, fd, mode));
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (renameToStop >= 0 && renamesMade++ == renameToStop) {
    if (renamePause != nullptr) {
      renamePause();
      return static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
    }
    if (renameKills) raise(SIGKILL);
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}
#endif

namespace {

// Fixture for the tests that use one scratch directory. GoogleTest builds a new fixture for each
// test, so files, result and err do not carry over from one test to the next. read() fills result
// and err together, and expectUnchanged() then tells whether a failed read touched the matrix.
class MatFileTest : public testing::Test {
 protected:
  // Reads path into a matrix that starts as a recognisable 1 x 2 sentinel.
  int32_t read(const std::string& path, MatVariableInfo* info = nullptr) {
    // Set again before each read, so a matrix left by an earlier successful read in the same test
    // cannot pass for the outcome of this one.
    result = makeMatrix(1, 2, {-7, -8});
    int32_t status = 0;
    // err is replaced, not appended to, so it holds the messages of the latest read alone and can
    // be compared whole.
    err = capturedMessages([&] { status = readMatFile(path, result, info); });
    return status;
  }
  // A failed read must leave the caller's matrix alone. Shape and values are both checked, because
  // a reader that resized first and failed later would already have lost the caller's data.
  void expectUnchanged() {
    EXPECT_EQ(result.rows, 1u);
    EXPECT_EQ(result.cols, 2u);
    EXPECT_EQ(values(result), (std::vector<double>{-7, -8}));
  }

  ScratchDir dir;
  Matrix result;
  std::string err;
};

// The one rule by which every reader refuses a claim before it allocates:
// count things of at least bytesEach bytes each fit what follows, the last
// of them short of spare bytes.
TEST(GateRules, ClaimsFitTheBytesLeft) {
  const struct {
    uint64_t count, bytesEach, bytesLeft, spare;
    bool fits;
  } cases[] = {
      {0, 8, 0, 0, true},
      {3, 8, 24, 0, true},
      {4, 8, 31, 0, false},
      {4, 8, 32, 0, true},
      // Octave text: "1 2 3" is 5 bytes for three values of two each.
      {3, 2, 5, 1, true},
      {3, 2, 4, 1, false},
      {UINT64_MAX, 1, UINT64_MAX, 0, true},
      {UINT64_MAX, 1, UINT64_MAX - 1, 1, true},
      {UINT64_MAX, 1, UINT64_MAX, 5, true},
      {UINT64_MAX / 2 + 1, 2, UINT64_MAX, 0, false},
      {kMaxElements, 8, kMaxElements * 8 - 1, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitsBytesLeft(c.count, c.bytesEach, c.bytesLeft, c.spare), c.fits)
        << c.count << " of " << c.bytesEach << " in " << c.bytesLeft << " + " << c.spare;
  }
}

// makeMatrix takes values row by row while the file holds them column by column, so 11 12 13 / 21
// 22 23 must appear as 11, 21, 12, 22, 13, 23.
TEST_F(MatFileTest, WritesTheJvExampleByteForByte) {
  const std::string path = dir.file("Jv.mat");
  ASSERT_EQ(saveMatFile(makeMatrix(2, 3, {11, 12, 13, 21, 22, 23}), "Jv", path), 0);
  // The fields of the header are type 0, 2 rows, 3 columns, no imaginary part and a name field of
  // 4 bytes. "Jv" needs one terminating zero, and a second one pads it to 4. The explicit length 4
  // keeps both zeros in the string.
  const std::string expected = matHeader(0, 2, 3, 0, 4) + std::string("Jv\0\0", 4) + leDouble(11) +
                               leDouble(21) + leDouble(12) + leDouble(22) + leDouble(13) +
                               leDouble(23);
  EXPECT_EQ(readBytes(path), expected);
  // 20 bytes of header, 4 of name and 6 x 8 of values make 72. This guards the expected string
  // itself against a helper that builds it wrongly.
  EXPECT_EQ(expected.size(), 72u);
}

// The smallest useful file: 20 bytes of header, 4 of name and 8 for the one value. 0.25 is exact
// in binary, so the comparison is not a matter of rounding.
TEST_F(MatFileTest, WritesAScalarIn32Bytes) {
  const std::string path = dir.file("t.mat");
  ASSERT_EQ(saveMatFile(makeMatrix(1, 1, {0.25}), "t", path), 0);
  EXPECT_EQ(readBytes(path), matHeader(0, 1, 1, 0, 4) + std::string("t\0\0\0", 4) + leDouble(0.25));
}

// The name field must have room for a terminating zero, so a length that is already a multiple of
// four moves up to the next one: 3 gives 4, but 4 gives 8 and 8 gives 12.
TEST_F(MatFileTest, PadsNamesToTheNextMultipleOfFour) {
  for (size_t len = 1; len <= 9; ++len) {
    SCOPED_TRACE(len);
    const std::string name(len, 'n');
    // Spelled out as a table rather than computed by a formula, so that the test does not repeat
    // the arithmetic it is checking. It covers the lengths 1 to 9 of the loop and no more.
    const uint32_t namlen = static_cast<uint32_t>(len < 4 ? 4 : len < 8 ? 8 : 12);
    EXPECT_EQ(matNameLength(len), namlen);
    const std::string path = dir.file("n.mat");
    ASSERT_EQ(saveMatFile(makeMatrix(1, 1, {1}), name, path), 0);
    // The padding must be zeros, at least one of them: for a name of 8 bytes the field is 12 and
    // four zeros follow the name.
    EXPECT_EQ(readBytes(path),
              matHeader(0, 1, 1, 0, namlen) + name + std::string(namlen - len, '\0') + leDouble(1));
  }
}

// The directory a set is saved in is the caller's word alone: the library
// reads no environment.
TEST_F(MatFileTest, ASetIsSavedInTheDirectoryItIsGivenUnderItsNames) {
  // A second, empty directory that the environment variable points to. If the library consulted
  // the variable, the files would turn up here instead of in dir.
  ScratchDir elsewhere;
  setEnv("NN_DATA_DIR", elsewhere.path());
  const Matrix res = makeMatrix(1, 1, {3});
  const Matrix t = makeMatrix(1, 1, {4});
  ASSERT_EQ(saveMatFiles(dir.path(), {{res, "res"}, {t, "t"}}), 0);
  unsetEnv("NN_DATA_DIR");
  // Each file is named after its variable with .mat added. The list is complete, so a temporary
  // file or a record left behind would fail the test too.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"res.mat", "t.mat"}));
  EXPECT_EQ(readBytes(dir.file("t.mat")), matFileBytes("t", 1, 1, {4}));
  EXPECT_TRUE(elsewhere.entries().empty());
}

// Shapes with no rows or no columns are included because their product is zero while the other
// dimension must still survive the trip. Rows, columns and non-square shapes show up any mix-up of
// the two orders.
TEST_F(MatFileTest, RoundTripsShapesAndNames) {
  const std::pair<uint32_t, uint32_t> shapes[] = {{0, 3}, {3, 0}, {1, 5}, {5, 1}, {2, 3}, {7, 13}};
  for (const auto& [rows, cols] : shapes) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
    // Widened before the multiplication, so the product is formed in 64 bits. For 0 x 3 and 3 x 0
    // the vector is empty.
    std::vector<double> v(uint64_t{rows} * cols);
    // Gives 0.5, 1.5, 2.5 and so on: no two elements are alike, so a value in the wrong place
    // cannot go unnoticed.
    std::iota(v.begin(), v.end(), 0.5);
    const std::string path = dir.file("m.mat");
    ASSERT_EQ(saveMatFile(makeMatrix(rows, cols, v), "matrix", path), 0);
    MatVariableInfo info;
    ASSERT_EQ(read(path, &info), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(result.rows, rows);
    EXPECT_EQ(result.cols, cols);
    EXPECT_EQ(result.count, v.size());
    EXPECT_EQ(values(result), v);
    EXPECT_EQ(info.name, "matrix");
    EXPECT_EQ(info.type, 0);
  }
}

TEST_F(MatFileTest, ReadsFilesMadeByHand) {
  // Independent of the writer: the bytes are assembled here, column by column.
  const std::string path = dir.file("in.mat");
  writeBytes(path, matFileBytes("data", 2, 3, {11, 12, 13, 21, 22, 23}));
  ASSERT_EQ(read(path), 0);
  EXPECT_EQ(result.rows, 2u);
  EXPECT_EQ(result.cols, 3u);
  EXPECT_EQ(values(result), (std::vector<double>{11, 12, 13, 21, 22, 23}));

  // Overwrites the 2 x 3 file with a column vector, for which row order and column order are the
  // same sequence.
  writeBytes(path, matFileBytes("col", 4, 1, {1, 2, 3, 4}));
  ASSERT_EQ(read(path), 0);
  EXPECT_EQ(values(result), (std::vector<double>{1, 2, 3, 4}));

  // A name field longer than the reader's 4 KiB chunk: the name is the text
  // before the zero, whatever follows it.
  const std::string field = "long" + std::string(1, '\0') + std::string(5000, 'z') + "\0\0\0";
  // The header carries the real size of the field, so the single value is found only if the reader
  // passes over the whole field and not just the text up to the first zero.
  writeBytes(path,
             matHeader(0, 1, 1, 0, static_cast<uint32_t>(field.size())) + field + leDouble(9));
  MatVariableInfo info;
  ASSERT_EQ(read(path, &info), 0);
  EXPECT_EQ(info.name, "long");
  EXPECT_EQ(values(result), (std::vector<double>{9}));

  // Bytes after the elements are not part of the variable.
  writeBytes(path, matFileBytes("x", 1, 1, {5}) + "trailing");
  // The 8 extra bytes are fewer than the 20 of a header, so they cannot begin another variable and
  // must not turn a good file into an error.
  ASSERT_EQ(read(path), 0);
  EXPECT_EQ(values(result), (std::vector<double>{5}));
}

// With no elements the file ends right after the name field, at 24 bytes. That is complete, unlike
// a truncated file, and the 4 columns have to be kept although the count is 0.
TEST_F(MatFileTest, EmptyMatricesKeepTheirShape) {
  const std::string path = dir.file("e.mat");
  writeBytes(path, matHeader(0, 0, 4, 0, 4) + std::string("e\0\0\0", 4));
  ASSERT_EQ(read(path), 0);
  EXPECT_EQ(result.rows, 0u);
  EXPECT_EQ(result.cols, 4u);
  EXPECT_EQ(result.count, 0u);
  EXPECT_EQ(err, "");
}

// Two lines are expected, the first with the system's reason and the second a fixed text. A file
// that opens but is damaged gets a different first line, so callers can tell the two apart.
TEST_F(MatFileTest, MissingFileGivesBothMessages) {
  const std::string path = dir.file("missing.mat");
  EXPECT_EQ(read(path), -1);
  EXPECT_EQ(err, "cannot open input file " + path + ": " + std::strerror(ENOENT) +
                     "\ninput stream is not readable\n");
  expectUnchanged();
}

TEST_F(MatFileTest, EveryTruncationIsAnError) {
  // 20 header bytes, a name field of 8, 48 bytes of elements.
  const std::string whole = matFileBytes("data", 2, 3, {11, 12, 13, 21, 22, 23});
  const std::string path = dir.file("cut.mat");
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    overwriteBytes(path, whole.substr(0, length));
    EXPECT_EQ(read(path), -1);
    const std::string follow = std::to_string(length < 20 ? 0 : length - 20);
    const std::string reason =
        length == 0   ? "the file is empty"
        : length < 20 ? "the file ends within the 20-byte header"
        : length < 28 ? "the header announces a name of 8 bytes but " + follow + " bytes follow it"
                      : "the header announces 2 x 3 doubles (48 bytes) but " +
                            std::to_string(length - 28) + " bytes follow it";
    EXPECT_EQ(err, "input stream left in error state\n" + path + ": " + reason + "\n");
    expectUnchanged();
  }
}

// A header is a claim about sizes, and it has to be checked against the bytes that are present
// before memory is asked for. The expected reasons also pin the order of the checks: name length
// first, then element count, then element bytes.
TEST_F(MatFileTest, HeadersThatCannotBeHonouredAreRefusedBeforeAllocating) {
  // The sizes are picked at the edges of integer arithmetic. 60000 x 60000 is 3.6 billion, which
  // still fits 32 bits, so only the byte count of 28.8 billion refuses it. 65536 x 65536 is 2^32
  // and would wrap to 0 in 32 bits. 2^31 x 2^30 doubles are 2^64 bytes and would wrap to 0 in 64
  // bits, so the element count must be refused first.
  const struct {
    const char* label;
    std::string bytes;
    // The text that follows the path in the message. For a later variable it begins with that
    // variable's offset: the first one takes 20 + 4 + 8 bytes, so the second starts at byte 32.
    const char* reason;
  } cases[] = {
      {"60000 x 60000 in 40 bytes", matHeader(0, 60000, 60000, 0, 4) + std::string(16, 'x'),
       "the header announces 60000 x 60000 doubles (28800000000 bytes) but 12 bytes follow it"},
      {"rows x cols above 2^32 - 1", matHeader(0, 0x10000, 0x10000, 0, 4) + std::string(16, 'x'),
       "the header announces 65536 x 65536 elements, more than 2^32 - 1"},
      {"rows x cols of 2^64 - 2^33 + 1", matHeader(0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 4) + "abcd",
       "the header announces 4294967295 x 4294967295 elements, more than 2^32 - 1"},
      {"namlen 0xFFFFFFFF", matHeader(0, 1, 1, 0, 0xFFFFFFFF) + "abcd" + leDouble(1),
       "the header announces a name of 4294967295 bytes but 12 bytes follow it"},
      {"name runs past the end", matHeader(0, 0, 0, 0, 8) + "abc",
       "the header announces a name of 8 bytes but 3 bytes follow it"},
      {"an empty file", "", "the file is empty"},
      {"a file of zeros, as a crash leaves one", std::string(4096, '\0'),
       "the header announces a name of 0 bytes, too short for any name"},
      {"a header of zeros", std::string(20, '\0'),
       "the header announces a name of 0 bytes, too short for any name"},
      {"one byte short of its values", matHeader(0, 2, 2, 0, 4) + "abcd" + std::string(31, 'v'),
       "the header announces 2 x 2 doubles (32 bytes) but 31 bytes follow it"},
      {"2^31 x 2^30 in 32 bytes",
       matHeader(0, 0x80000000u, 0x40000000u, 0, 4) + "abcd" + leDouble(1),
       "the header announces 2147483648 x 1073741824 elements, more than 2^32 - 1"},
      {"a long name and a short element block",
       matHeader(0, 1000, 1000, 0, 8192) + std::string(8192, 'n') + leDouble(1),
       "the header announces 1000 x 1000 doubles (8000000 bytes) but 8 bytes follow it"},
      {"uint8 values", matHeader(50, 5, 1, 0, 4) + "abcd" + "xyz",
       "the header announces 5 x 1 uint8 values (5 bytes) but 3 bytes follow it"},
      {"a second variable that runs past the end",
       matFileBytes("a", 1, 1, {1}) + matHeader(0, 2, 2, 0, 4) + "abcd" + leDouble(1),
       "the variable at byte 32: the header announces 2 x 2 doubles (32 bytes) but 8 bytes "
       "follow it"},
      {"a second variable claiming 60000 x 60000",
       matFileBytes("a", 1, 1, {1}) + matHeader(0, 60000, 60000, 0, 4) + "abcd",
       "the variable at byte 32: the header announces 60000 x 60000 doubles (28800000000 bytes) "
       "but 0 bytes follow it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.file("bad.mat");
    writeBytes(path, c.bytes);
    EXPECT_EQ(read(path), -1);
    // The comparison is with the complete output, so a second message or an additional line is a
    // failure as well.
    EXPECT_EQ(err, "input stream left in error state\n" + path + ": " + c.reason + "\n");
    expectUnchanged();
  }
}

// On some systems a directory can be opened like a file and fails only when it is read, so it must
// be recognised and named for what it is.
TEST_F(MatFileTest, ADirectoryIsNotAMatrix) {
  const std::string path = dir.file("data.mat");
  std::filesystem::create_directory(path);
  EXPECT_EQ(read(path), -1);
  EXPECT_EQ(err, "input stream left in error state\n" + path + ": it is a directory\n");
  expectUnchanged();
}

#ifndef _WIN32
// Read in a child with an alarm set: opening a named pipe that no one writes
// must not wait for a writer.
TEST_F(MatFileTest, ADeviceOrANamedPipeIsNotARegularFile) {
  const std::string fifo = dir.file("data.mat");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/null"), fifo}) {
    SCOPED_TRACE(path);
    const std::string errPath = dir.file("stderr.txt");
    // A blocked open would hang the whole suite, so the read happens in a process that can be
    // lost.
    const pid_t pid = fork();
    if (pid == 0) {
      // The default action of SIGALRM ends the child after 10 seconds, which the parent sees as an
      // end by signal rather than an exit.
      alarm(10);
      // The child's messages reach the parent through a file, since the two no longer share
      // memory. Status 3 sets a failed preparation apart from a failed check, which gives 1.
      if (std::freopen(errPath.c_str(), "w", stderr) == nullptr) _exit(3);
      Matrix m = makeMatrix(1, 2, {-7, -8});
      const int32_t status = readMatFile(path, m);
      // _exit does not flush the stdio buffers, so a message still held in one would be lost
      // without this.
      std::fflush(stderr);
      // _exit rather than return or exit: the child must not go on with the test program or run
      // exit handlers that belong to the parent. The status carries both checks, the -1 and the
      // untouched matrix.
      _exit(status == -1 && values(m) == std::vector<double>{-7, -8} ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the read did not end: signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readBytes(errPath),
              "input stream left in error state\n" + path + ": it is not a regular file\n");
  }
}
#endif

// Text is named as text; bytes that are neither text nor a MAT-file by their type code.
TEST_F(MatFileTest, TextFilesAreNamed) {
  const std::string text = "it is a text file, not a MAT-file";
  // Expected when the first four bytes form no valid type code and the contents do not pass for
  // text either.
  const std::string typeCode =
      "it is not a valid type code; the file is neither a Level 4 nor a Level 5 MAT-file";
  // The numbers in the expected messages are the first four bytes read as a little-endian signed
  // integer. "1,2" followed by 0x01 is 31 2C 32 01, or 0x01322C31, which is 20065329; with 0xFF as
  // the last byte the same sum gives -13489103.
  const struct {
    const char* label;
    std::string bytes;
    std::string what;
  } cases[] = {
      {"CSV", "1.5,2,3\n4,5,6\n", text},
      {"CSV with CR LF and a tab", "x\ty\r\n1\t2\r\n", text},
      {"UTF-8 text cut inside a sequence at 128 bytes", std::string(127, 'a') + "\xC3\xA9 more",
       text},
      {"one byte", "7", text},
      {"a control character", "1,2\x01" + std::string(20, ' '), "type 20065329: " + typeCode},
      {"invalid UTF-8", "1,2\xFF" + std::string(20, ' '), "type -13489103: " + typeCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.file("data.mat");
    writeBytes(path, c.bytes);
    EXPECT_EQ(read(path), -1);
    EXPECT_EQ(err, "unsupported MAT variable in " + path + ": " + c.what + "\n");
    expectUnchanged();
  }
}

// A workspace saved with -v4: one variable after another.
// Files of several 1 x 1 doubles (name, value) in each format that holds
// several variables; the HDF5 formats' rows are in their fixture scripts
// (tests/fixtures).
using Scalars = std::vector<std::pair<std::string, double>>;

// Builds an uncompressed little-endian Level 5 file: a header of 128 bytes, then one matrix
// element for each variable, itself made of the flags, the 1 x 1 dimensions, the name and the
// value.
std::string level5File(const Scalars& vars) {
  // The tag holds the size before padding, while the element takes up a multiple of 8 bytes. The
  // name "W" records size 1, and its 9 bytes are rounded up to 16.
  auto element = [](uint32_t type, const std::string& data) {
    std::string e = le32(type) + le32(static_cast<uint32_t>(data.size())) + data;
    e.resize((e.size() + 7) / 8 * 8, '\0');
    return e;
  };
  std::string text = "MATLAB 5.0 MAT-file, made by hand for a test";
  // The text part has a fixed width of 124 bytes; the two bytes of version and two of byte-order
  // mark on the next line bring the header to 128.
  text.resize(124, ' ');
  // Only the low two bytes of the version are taken, so it appears as 00 01. "IM" in that order
  // tells a reader that the numbers are little-endian.
  std::string bytes = text + le32(0x0100).substr(0, 2) + "IM";
  for (const auto& v : vars) {
    // The outer call receives the four inner elements already padded, so its own size includes
    // their padding.
    bytes += element(14, element(6, le32(6) + le32(0)) + element(5, le32(1) + le32(1)) +
                             element(1, v.first) + element(9, leDouble(v.second)));
  }
  return bytes;
}

// This format has no header for the file as a whole: several variables are simply several complete
// single-variable files joined end to end.
std::string level4File(const Scalars& vars) {
  std::string bytes;
  for (const auto& v : vars)
    bytes += matFileBytes(v.first, 1, 1, {v.second});
  return bytes;
}

// Each variable is a name line, a type line and its value, ended by blank lines. std::to_string
// writes six decimals, as in 4.000000, which loses nothing for the whole numbers used here.
std::string octaveTextFile(const Scalars& vars) {
  std::string text = "# Created by Octave 7.3.0\n";
  for (const auto& v : vars) {
    text += "# name: " + v.first + "\n# type: scalar\n" + std::to_string(v.second) + "\n\n";
  }
  return text;
}

// Lengths stand before the texts they measure, in little-endian order: the name's length before
// the name, and 6 before the word "scalar".
std::string octaveBinaryFile(const Scalars& vars) {
  // The explicit length 11 takes in the zero byte after the ten visible characters; without it the
  // string would stop at the zero.
  std::string bytes("Octave-1-L\0", 11);
  for (const auto& v : vars) {
    bytes += le32(static_cast<uint32_t>(v.first.size())) + v.first + le32(0) + '\0' + '\xff' +
             le32(6) + "scalar" + '\x07' + leDouble(v.second);
  }
  return bytes;
}

// Of several variables the one named like the file is read; a file of one
// is read whatever its name; several of which none is named so are refused
// with their count and first names, in file order.
TEST_F(MatFileTest, SeveralVariablesNoneNamedLikeTheFileAreRefusedInEveryFormat) {
  // One table of cases is run through all four builders, so the choice of a variable and the
  // wording of a refusal have to agree between formats. The label doubles as the text expected in
  // info.format.
  const struct {
    const char* format;
    std::string (*file)(const Scalars&);
  } formats[] = {{"Level 4", level4File},
                 {"Level 5", level5File},
                 {"Octave text", octaveTextFile},
                 {"Octave binary", octaveBinaryFile}};
  // Seven variables are counted but five named, followed by an ellipsis character written as its
  // three UTF-8 bytes.
  const std::string many =
      "it holds 7 variables (g, f, e, d, c, \xE2\x80\xA6) and none is named "
      "'data'; save the one to use as 'data'";
  // Six characters longer than the 64 that a message shows of a name.
  const std::string longName(70, 'n');
  // refusal decides which check applies: if it is null, the file must be read and give the number
  // in read; otherwise read is ignored. The case of the long name is the exception and is
  // recognised by its label below.
  const struct {
    const char* label;
    Scalars vars;
    double read;          // the value read, or
    const char* refusal;  // what the file is refused with
  } cases[] = {
      {"two, none named so",
       {{"W", 1}, {"B", 2}},
       0,
       "it holds 2 variables (W, B) and none is named 'data'; save the one to use as 'data'"},
      {"the only one, named otherwise", {{"W", 1}}, 1, nullptr},
      {"named so among several", {{"W", 1}, {"data", 2}, {"B", 3}}, 2, nullptr},
      {"a name given twice counts once: its last", {{"W", 1}, {"W", 4}}, 4, nullptr},
      {"many: the first five named",
       {{"g", 1}, {"f", 1}, {"e", 1}, {"d", 1}, {"c", 1}, {"b", 1}, {"a", 1}},
       0,
       many.c_str()},
      {"a long name cut", {{longName, 1}, {"B", 2}}, 0, nullptr},
  };
  for (const auto& f : formats) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.format) + ": " + c.label);
      // The file has the same name in each case, so the name looked for is always 'data', and the
      // cases differ just in the variables they hold.
      const std::string path = dir.file("data.mat");
      writeBytes(path, f.file(c.vars));
      MatVariableInfo info;
      const int32_t status = read(path, &info);
      // The expected message contains the path and a name cut to 64 characters, so it is put
      // together here instead of being stored in the table.
      if (std::string(c.label) == "a long name cut") {
        EXPECT_EQ(err, "unsupported MAT variable in " + path + ": it holds 2 variables (" +
                           std::string(64, 'n') +
                           "\xE2\x80\xA6, B) and none is named 'data'; save the one to use as "
                           "'data'\n");
      } else if (c.refusal != nullptr) {
        EXPECT_EQ(status, -1);
        EXPECT_EQ(err, "unsupported MAT variable in " + path + ": " + c.refusal + "\n");
        expectUnchanged();
      } else {
        // Stops the test on a failure, because the matrix would still hold the sentinel and the
        // checks after it would only add noise. The captured message is printed as the reason.
        ASSERT_EQ(status, 0) << err;
        EXPECT_EQ(values(result), std::vector<double>{c.read});
        EXPECT_EQ(info.format, f.format);
      }
    }
  }
}

// Here the file's name varies along with its contents. The name of the file without its extension
// is the name looked for, the last match wins, and a variable that is alone is read under any
// name.
TEST_F(MatFileTest, OfSeveralVariablesTheOneNamedLikeTheFileIsRead) {
  const std::string a = matFileBytes("a", 1, 2, {1, 2});
  const std::string data = matFileBytes("data", 2, 1, {3, 4});
  // A complex variable stores its real part and then its imaginary part, so this 1 x 1 takes 16
  // bytes of values. A reader that allowed for only 8 would look for the next header in the wrong
  // place.
  const std::string complexA =
      matHeader(0, 1, 1, 1, 4) + std::string("a\0\0\0", 4) + leDouble(5) + leDouble(6);
  // Octave's save -v4 of x = ['a';'b';'c'] and z = [1 2]: names padded to one
  // zero byte, x as text (type 1).
  const std::string octave = matHeader(1, 3, 1, 0, 2) + std::string("x\0", 2) + leDouble('a') +
                             leDouble('b') + leDouble('c') + matHeader(0, 1, 2, 0, 2) +
                             std::string("z\0", 2) + leDouble(1) + leDouble(2);
  // The case of "dat" shows that the names must match in full: "data" begins with it, yet must not
  // be taken. In the last case the trailing bytes would read as type 9991, no valid code, so they
  // are passed over rather than reported.
  const struct {
    const char* label;
    std::string file;
    std::string bytes;
    std::vector<double> rowMajor;
    const char* name;
  } cases[] = {
      {"named like the file, second", "data.mat", a + data, {3, 4}, "data"},
      {"named like the file, first", "data.mat", data + a, {3, 4}, "data"},
      {"the only variable, named otherwise", "other.mat", a, {1, 2}, "a"},
      {"two named like the file: the last",
       "data.mat",
       data + a + matFileBytes("data", 1, 1, {9}),
       {9},
       "data"},
      {"a name that only begins like the file's",
       "dat.mat",
       data + matFileBytes("dat", 1, 1, {7}),
       {7},
       "dat"},
      {"after a complex variable", "data.mat", complexA + data, {3, 4}, "data"},
      {"Octave workspace, text first", "x.mat", octave, {'a', 'b', 'c'}, "x"},
      {"Octave workspace, second", "z.mat", octave, {1, 2}, "z"},
      {"trailing bytes that are no header",
       "data.mat",
       data + std::string("\x07\x27\x00\x00", 4) + std::string(40, 'q'),
       {3, 4},
       "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.file(c.file);
    writeBytes(path, c.bytes);
    MatVariableInfo info;
    ASSERT_EQ(read(path, &info), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(values(result), c.rowMajor);
    EXPECT_EQ(info.name, c.name);
  }
  // A refused variable that is the only one is refused for what it is.
  const std::string path = dir.file("other.mat");
  // The same name twice counts as one variable, so the reader must not complain of several. What
  // is left is a single complex variable, and that is the reason to report.
  writeBytes(path, complexA + complexA);
  EXPECT_EQ(read(path), -1);
  EXPECT_EQ(err, "unsupported MAT variable in " + path +
                     ": type 0: complex matrices are not supported\n");
}

// Precisions as the format numbers them, with bytes made here.
struct Encoded {
  // The tens digit of a type code.
  int precision;
  // Produces the bytes of one element. A plain function pointer is enough, because the lambdas in
  // the table capture nothing.
  std::string (*encode)(double value, bool bigEndian);
};

// Takes the bytes in little-endian order and reverses its own copy when big-endian is wanted. It
// is meant for a single number; a string of several would have their order reversed too.
std::string ordered(std::string bytes, bool bigEndian) {
  if (bigEndian) std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

// The position in the table equals the precision number, and tests index it directly:
// kPrecisions[1] is used as the single-precision encoder. New rows must keep that order.
const Encoded kPrecisions[] = {
    {0, [](double v, bool be) { return be ? beDouble(v) : leDouble(v); }},
    {1,
     [](double v, bool be) {
       // The value is rounded to single precision first, and memcpy then takes its bit pattern
       // without reading a float through an integer pointer.
       const float f = static_cast<float>(v);
       uint32_t bits;
       std::memcpy(&bits, &f, 4);
       return be ? be32(bits) : le32(bits);
     }},
    {2,
     [](double v, bool be) {
       const auto i = static_cast<int32_t>(v);
       return be ? be32(static_cast<uint32_t>(i)) : le32(static_cast<uint32_t>(i));
     }},
    {3,
     [](double v, bool be) {
       // Going through int16_t keeps the two's complement pattern of negative values: -1 becomes
       // 0xFFFF. Widened, it is FF FF 00 00 in little-endian order, of which the first two bytes
       // are the number.
       const auto i = static_cast<uint16_t>(static_cast<int16_t>(v));
       return ordered(le32(i).substr(0, 2), be);
     }},
    {4, [](double v, bool be) { return ordered(le32(static_cast<uint16_t>(v)).substr(0, 2), be); }},
    {5, [](double v, bool) { return std::string(1, static_cast<char>(static_cast<uint8_t>(v))); }},
};

// Runs 2 byte orders x 6 precisions x 2 matrix classes, 24 files in all. Class 1, text, must give
// the same numbers as class 0.
TEST_F(MatFileTest, ReadsEveryPrecisionInBothByteOrders) {
  // 2 x 3 values, each exact in every precision; signed ones where the type is signed.
  const std::vector<double> unsignedValues{0, 1, 2, 200, 254, 255};
  // Holds both ends of the 16-bit signed range and -1, so an element read as unsigned would show:
  // -1 would come out as 65535.
  const std::vector<double> signedValues{-32768, -1, 0, 1, 127, 32767};
  for (const bool bigEndian : {false, true}) {
    for (const auto& p : kPrecisions) {
      for (const int matrixClass : {0, 1}) {
        // Puts the code together from its decimal digits. Big-endian 16-bit signed text, for
        // example, is 1000 + 30 + 1 = 1031.
        const int32_t type = (bigEndian ? 1000 : 0) + 10 * p.precision + matrixClass;
        SCOPED_TRACE("type " + std::to_string(type));
        // Precisions 0 to 3 can hold negative values; 4 and 5 are unsigned and get the list that
        // stays within 0 to 255, the range of a single byte.
        const bool isSigned = p.precision <= 3;
        const std::vector<double>& v = isSigned ? signedValues : unsignedValues;
        std::string bytes = matHeader(type, 2, 3, 0, 4, bigEndian) + std::string("v\0\0\0", 4);
        // The columns form the outer loop because the file stores them one after another, while v
        // is row by row. The first two elements written are therefore v[0] and v[3].
        for (int j = 0; j < 3; ++j) {
          for (int i = 0; i < 2; ++i)
            bytes += p.encode(v[i * 3 + j], bigEndian);
        }
        const std::string path = dir.file("typed.mat");
        writeBytes(path, bytes);
        MatVariableInfo info;
        ASSERT_EQ(read(path, &info), 0) << err;
        EXPECT_EQ(values(result), v);
        // The code is reported as the file gives it, thousands digit included, and not reduced to
        // the native byte order.
        EXPECT_EQ(info.type, type);
        EXPECT_EQ(info.name, "v");
      }
    }
  }
}

// 0.1 has no exact binary form, and its single-precision neighbour differs from the double one.
// The reader must widen the stored value as it is, so the expectation is the float widened, not
// the double 0.1.
TEST_F(MatFileTest, SinglePrecisionKeepsNonIntegers) {
  const std::string path = dir.file("f.mat");
  writeBytes(path, matHeader(10, 1, 2, 0, 4) + std::string("f\0\0\0", 4) +
                       kPrecisions[1].encode(0.1, false) + kPrecisions[1].encode(-1e30, false));
  ASSERT_EQ(read(path), 0);
  EXPECT_EQ(values(result),
            (std::vector<double>{static_cast<double>(0.1f), static_cast<double>(-1e30f)}));
}

// A conversion done in pieces can lose or repeat elements at a seam, which a short file would not
// show. One 64 KiB piece holds 16384 elements of 4 bytes, so with 20000 the seam falls well inside
// the data.
TEST_F(MatFileTest, SinglePrecisionAcrossConversionChunks) {
  // 80 000 bytes of elements: more than one 64 KiB conversion chunk.
  const uint32_t n = 20000;
  std::string bytes = matHeader(10, n, 1, 0, 4) + std::string("f\0\0\0", 4);
  std::vector<double> expected;
  for (uint32_t k = 0; k < n; ++k) {
    const float f = static_cast<float>(k) * 0.37f - 1000.0f;
    // The float is stored widened, which is exact, so the result can be compared for equality
    // although the products were rounded.
    expected.push_back(f);
    bytes += kPrecisions[1].encode(f, false);
  }
  const std::string path = dir.file("long.mat");
  writeBytes(path, bytes);
  ASSERT_EQ(read(path), 0);
  EXPECT_EQ(values(result), expected);
}

TEST_F(MatFileTest, RefusesTypesItCannotRead) {
  // The byte order is that of the header fields, chosen apart from the type code. This allows the
  // contradiction of type 1000, which promises big-endian data, written in little-endian order:
  // that is no valid code. Unsupported but valid codes get a reason of their own.
  const struct {
    int32_t type;
    int32_t imagf;
    bool bigEndian;
    const char* what;
  } cases[] = {
      {2, 0, false, "type 2: sparse matrices are not supported"},
      {1002, 0, true, "type 1002: sparse matrices are not supported"},
      {3, 0, false, "type 3: its matrix class is not supported"},
      {60, 0, false, "type 60: its precision is not supported"},
      {100, 0, false,
       "type 100: it is not a valid type code; the file is neither a Level 4 nor a Level 5 "
       "MAT-file"},
      {2000, 0, false, "type 2000: its number format is not supported"},
      {4000, 0, false, "type 4000: its number format is not supported"},
      {-1, 0, false,
       "type -1: it is not a valid type code; the file is neither a Level 4 nor a Level 5 "
       "MAT-file"},
      {5000, 0, false,
       "type 5000: it is not a valid type code; the file is neither a Level 4 nor a Level 5 "
       "MAT-file"},
      {4000, 0, true, "type 4000: its number format is not supported"},
      {2000, 0, true, "type 2000: its number format is not supported"},
      {1000, 0, false,
       "type 1000: it is not a valid type code; the file is neither a Level 4 nor a Level 5 "
       "MAT-file"},
      {0, 1, false, "type 0: complex matrices are not supported"},
      {1000, 1, true, "type 1000: complex matrices are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("refused.mat");
    // Two values are written for a 1 x 1 matrix, so the complex cases have their imaginary part
    // and are refused for being complex rather than for being short.
    writeBytes(path, matHeader(c.type, 1, 1, c.imagf, 4, c.bigEndian) + std::string("r\0\0\0", 4) +
                         leDouble(1) + leDouble(2));
    EXPECT_EQ(read(path), -1);
    EXPECT_EQ(err, "unsupported MAT variable in " + path + ": " + c.what + "\n");
    expectUnchanged();
  }
}

// ---------------------------------------------------------------------------
// Saves that fail.

class SaveFailureTest : public MatFileTest {
 protected:
  // Saves under the variable name "res" whatever the file is called, and keeps the messages of
  // this save alone in err.
  int32_t save(const Matrix& m, const std::string& path) {
    int32_t status = 0;
    err = capturedMessages([&] { status = saveMatFile(m, "res", path); });
    return status;
  }
};

// The save does not create directories. The listing afterwards proves that neither "nowhere" nor a
// temporary file was made in its parent.
TEST_F(SaveFailureTest, MissingDirectory) {
  const std::string path = dir.file("nowhere/res.mat");
  EXPECT_EQ(save(makeMatrix(1, 1, {1}), path), -1);
  EXPECT_EQ(err, "cannot write output file " + path + ": " + std::strerror(ENOENT) + "\n");
  EXPECT_TRUE(dir.entries().empty());
}

// One component of the path is a file where a directory is needed. The systems report this with
// different codes, so the expected text is chosen for each platform.
TEST_F(SaveFailureTest, ParentIsARegularFile) {
  writeBytes(dir.file("plain"), "x");
  const std::string path = dir.file("plain/res.mat");
  EXPECT_EQ(save(makeMatrix(1, 1, {1}), path), -1);
#ifdef _WIN32
  const int expected = ENOENT;  // Windows reports a path through a file as not found
#else
  const int expected = ENOTDIR;
#endif
  EXPECT_EQ(err, "cannot write output file " + path + ": " + std::strerror(expected) + "\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain"});
}

// An empty directory could be replaced or removed by careless code, so the test also checks that
// it is still there and still a directory.
TEST_F(SaveFailureTest, TargetIsADirectory) {
  const std::string path = dir.file("res.mat");
  std::filesystem::create_directory(path);
  EXPECT_EQ(save(makeMatrix(1, 1, {1}), path), -1);
  // Only the beginning is compared, because the reason after it depends on the platform. rfind
  // with position 0 can match at the very start and nowhere else.
  EXPECT_EQ(err.rfind("cannot write output file " + path + ": ", 0), 0u) << err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"res.mat"});
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// The count stays 4 while the shape now says 3 x 2, or 6. Writing by shape would read two elements
// past the data, so the save must refuse before it creates a file.
TEST_F(SaveFailureTest, MatrixWhoseCountDisagreesWithItsShape) {
  Matrix lying = makeMatrix(2, 2, {1, 2, 3, 4});
  lying.rows = 3;
  const std::string path = dir.file("res.mat");
  EXPECT_EQ(save(lying, path), -1);
  EXPECT_EQ(err, "cannot write output file " + path + ": " + std::strerror(EINVAL) + "\n");
  EXPECT_TRUE(dir.entries().empty());
}

#ifndef _WIN32
TEST_F(SaveFailureTest, RunningOutOfRoomKeepsTheOldFile) {
  const std::string path = dir.file("res.mat");
  const std::string old = matFileBytes("res", 1, 1, {42});
  writeBytes(path, old);
  const std::string errPath = dir.file("stderr.txt");
  // The limit holds for a whole process and, once its hard value is lowered, an ordinary process
  // cannot raise it again, so it is set in a child.
  const pid_t pid = fork();
  if (pid == 0) {
    // The child may write at most 4 KiB per file; the matrix needs 80 KiB.
    ignoreFileSizeSignal();
    // Exceeding the limit normally ends the process with a signal. With that signal ignored by the
    // line before, the write fails with EFBIG instead, and the error path can run.
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    freopen(errPath.c_str(), "w", stderr);
    std::vector<double> v(10000, 1.5);
    const int32_t status = saveMatFile(makeMatrix(100, 100, v), "res", path);
    std::fflush(stderr);
    _exit(status == -1 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readBytes(errPath),
            "cannot write output file " + path + ": " + std::strerror(EFBIG) + "\n");
  // The old result must be intact to the byte, which rules out truncating or overwriting it before
  // the new contents are known to fit.
  EXPECT_EQ(readBytes(path), old);
  // stderr.txt belongs to the test. No partly written temporary file may remain beside it.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"res.mat", "stderr.txt"}));
}
#endif

// The old contents are longer than the new file's 32 bytes, so anything left over from them would
// show in the byte comparison.
TEST_F(SaveFailureTest, ASuccessfulSaveReplacesTheOldFileAndLeavesNothingElse) {
  const std::string path = dir.file("res.mat");
  writeBytes(path, "old contents that are longer than the new file will be.......");
  EXPECT_EQ(save(makeMatrix(1, 1, {2}), path), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(readBytes(path), matFileBytes("res", 1, 1, {2}));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"res.mat"});
}

#ifdef _WIN32
TEST_F(SaveFailureTest, AReadOnlyFileIsRefusedAndKept) {
  namespace fs = std::filesystem;
  const std::string path = dir.file("res.mat");
  writeBytes(path, "old result");
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(save(makeMatrix(1, 1, {2}), path), -1);
  EXPECT_EQ(err, "cannot write output file " + path + ": " + std::strerror(EACCES) + "\n");
  EXPECT_EQ(readBytes(path), "old result");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"res.mat"});
  fs::permissions(path, fs::perms::owner_all);  // so that the scratch directory can go
}

// A virus scanner or an indexer holds a result open for a moment; the save
// waits for it rather than failing at once.
TEST_F(SaveFailureTest, AResultHeldOpenForAMomentIsWaitedFor) {
  const std::string path = dir.file("res.mat");
  writeBytes(path, "old result");
  // A share mode of 0 refuses other opens for as long as the handle lives, which includes
  // replacing or deleting the file.
  auto holdOpen = [&path] {
    return CreateFileW(std::filesystem::u8path(path).wstring().c_str(), GENERIC_READ, 0, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE held = holdOpen();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Lets go after 300 ms, while the save on the main thread is under way. The save succeeds only
  // if it tries again over at least that time.
  std::thread release([held] {
    Sleep(300);
    CloseHandle(held);
  });
  EXPECT_EQ(save(makeMatrix(1, 1, {2}), path), 0);
  // A std::thread that is still joinable when destroyed ends the program, so it is joined before
  // anything else is checked.
  release.join();
  EXPECT_EQ(err, "");
  EXPECT_EQ(readBytes(path), matFileBytes("res", 1, 1, {2}));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"res.mat"});

  // Held for good: reported in the system's own words, the old file kept.
  held = holdOpen();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(save(makeMatrix(1, 1, {3}), path), -1);
  CloseHandle(held);
  const std::string prefix = "cannot write output file " + path + ": ";
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  // A sharing conflict has a message of its own in the system; neither of these general errno
  // texts may stand in for it.
  EXPECT_NE(err, prefix + std::strerror(EIO) + "\n");
  EXPECT_NE(err, prefix + std::strerror(EACCES) + "\n");
  EXPECT_EQ(readBytes(path), matFileBytes("res", 1, 1, {2}));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"res.mat"});
}

// A device is written to, as on POSIX.
TEST_F(SaveFailureTest, ADeviceIsWrittenToNotReplaced) {
  EXPECT_EQ(save(makeMatrix(1, 1, {2}), "NUL"), 0);
  EXPECT_EQ(err, "");
}
#else
// What a truncating save writes to, and a rename would replace.
TEST_F(SaveFailureTest, ADeviceIsWrittenToNotReplaced) {
  // A private copy of the null device, character device 1,3 on Linux. If the save replaced its
  // target by mistake, it would be this node and not the system's own.
  const std::string path = dir.file("null");
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  }
  // The link text is relative, so it leads to the node in the same directory. The save is tried on
  // the node itself and through the link.
  std::filesystem::create_symlink("null", dir.file("res.mat"));
  for (const std::string& target : {path, dir.file("res.mat")}) {
    EXPECT_EQ(save(makeMatrix(1, 1, {2}), target), 0) << target;
    EXPECT_EQ(err, "");
  }
  // After two saves the node must still be a device and the link still a link: a rename would have
  // put a regular file in place of one of them.
  EXPECT_TRUE(std::filesystem::is_character_file(path));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("res.mat")));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"null", "res.mat"}));
}

// Saves as an ordinary user sees them. The suite runs as root, whom no
// permission stops, so each case lays out its files as root in a directory of
// its own owned by the unprivileged user, and a forked child that has dropped
// to that user saves res.mat there.
constexpr uid_t kUser = 65534;
// The saving user's primary group, and the group a new file gets when the old file's group cannot
// be given to it.
constexpr gid_t kUserGroup = 65534;
// The child keeps this as its one supplementary group, so it may hand files to it, and a replaced
// file must keep it.
constexpr gid_t kOtherGroup = 4242;    // a further group the user belongs to
// Only root can put a file in this group here. The unprivileged save cannot carry it over, so the
// replacement ends in kUserGroup.
constexpr gid_t kForeignGroup = 4343;  // a group the user does not belong to

// Writes as root, then hands the file over. The mode is set last, because changing the owner may
// clear the set-id bits that one case depends on.
void put(const std::string& path, const std::string& bytes, mode_t mode, gid_t group = kUserGroup) {
  writeBytes(path, bytes);
  ASSERT_EQ(chown(path.c_str(), kUser, group), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Gives the new directory to the unprivileged user, who could otherwise not create a temporary
// file in it. The mode is set explicitly, so the umask of the test process does not matter.
void userDirectory(const std::string& path, mode_t mode = 0755) {
  std::filesystem::create_directory(path);
  ASSERT_EQ(chown(path.c_str(), kUser, kUserGroup), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The text is stored as given: a relative one is resolved from the directory that holds the link,
// not from the current directory.
void link(const std::string& text, const std::string& path) {
  ASSERT_EQ(symlink(text.c_str(), path.c_str()), 0) << path;
}

// Every name under root, relative to it, sorted.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> names;
  // The iterator does not enter directories reached through symbolic links, so a link appears as a
  // single name and its target is not listed twice.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    names.push_back(entry.path().lexically_relative(root).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One layout and the state it must end in. setup runs as root, the save runs as kUser, and the
// remaining fields are compared with the directory afterwards. holder names the file behind any
// links, relative to the case's directory, and decides where the bytes, mode, owner and group are
// looked for.
struct SaveAsUserCase {
  const char* label;
  std::function<void(const std::string& work)> setup;  // run as root
  int error;                                           // 0 when the save must succeed
  const char* link;               // what res.mat links to afterwards, WORK standing for the
                                  // case's directory; nullptr: no link
  const char* holder;             // the file that must hold the result, or the old bytes
  mode_t mode;                    // the holder's permission bits afterwards; 0: it must not exist
  gid_t group;                    // the holder's group afterwards
  std::vector<std::string> tree;  // everything in the case's directory afterwards, TEMP0
                                  // standing for the save's first temporary name
  uid_t owner = kUser;            // the holder's owner afterwards
  // Run as root once the saving child exists and before it saves.
  std::function<void(const std::string& work, pid_t child)> plant = nullptr;
};

// Neither root nor the saving user, for files and links that belong to somebody else.
constexpr uid_t kOtherUser = 4444;

// For each case the parent builds a directory, forks, lets plant act while the child waits, then
// releases it. The child gives up root and saves; the parent checks the exit status, the message,
// the link, the file behind it and the full list of names. Replacing by rename must look to the
// user just like writing to the old file.
TEST_F(SaveFailureTest, AsAnOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files for another user";
  const std::string old = "old result";
  // 251 letters and ".mat" make a name of 255 bytes, the longest most file systems allow. A
  // temporary name derived by adding to it would be too long.
  const std::string longName = "shared/" + std::string(251, 'r') + ".mat";
  // 7 + 30 x 10 + 9 characters, 316 in all. Each "../shared/" leaves the directory and enters it
  // again, so the long text still leads to shared/run42.mat.
  std::string longLink = "shared/";
  for (int i = 0; i < 30; ++i)
    longLink += "../shared/";
  longLink += "run42.mat";
  // The fields are given by position, so their order in the struct matters. Numbers such as 0640
  // are octal permission bits.
  const SaveAsUserCase cases[] = {
      {"a chain of relative links",
       [&](const std::string& w) {
         userDirectory(w + "/shared");
         userDirectory(w + "/links");
         put(w + "/shared/run42.mat", old, 0644);
         link("links/hop.mat", w + "/res.mat");
         // The second link is read from inside links, so its text has to climb out first.
         // Resolving it from the case's directory would lead to the wrong place.
         link("../shared/run42.mat", w + "/links/hop.mat");
       },
       0,
       "links/hop.mat",
       "shared/run42.mat",
       0644,
       kUserGroup,
       {"links", "links/hop.mat", "res.mat", "shared", "shared/run42.mat"}},
      {"a dangling absolute link",
       [&](const std::string& w) {
         userDirectory(w + "/shared");
         // The link is absolute, and its target does not exist yet: the save must create the file
         // there and leave the link alone. The new file gets 0666 reduced by the child's umask
         // 022, hence 0644.
         link(w + "/shared/run43.mat", w + "/res.mat");
       },
       0,
       "WORK/shared/run43.mat",
       "shared/run43.mat",
       0644,
       kUserGroup,
       {"res.mat", "shared", "shared/run43.mat"}},
      {"a read-only file",
       [&](const std::string& w) { put(w + "/res.mat", old, 0444); },
       EACCES,
       nullptr,
       "res.mat",
       0444,
       kUserGroup,
       {"res.mat"}},
      {"a link to a read-only file",
       [&](const std::string& w) {
         userDirectory(w + "/shared");
         // The user owns the directory and could replace the file by a rename despite its mode.
         // The save must still honour the missing write permission, as writing to the file
         // directly would.
         put(w + "/shared/run42.mat", old, 0444);
         link("shared/run42.mat", w + "/res.mat");
       },
       EACCES,
       "shared/run42.mat",
       "shared/run42.mat",
       0444,
       kUserGroup,
       {"res.mat", "shared", "shared/run42.mat"}},
      {"mode 0640 in another of the user's groups",
       [&](const std::string& w) { put(w + "/res.mat", old, 0640, kOtherGroup); },
       0,
       nullptr,
       "res.mat",
       0640,
       kOtherGroup,
       {"res.mat"}},
      {"mode 0664 in a group the user cannot give files to",
       [&](const std::string& w) { put(w + "/res.mat", old, 0664, kForeignGroup); },
       0,
       nullptr,
       "res.mat",
       0664,
       kUserGroup,
       {"res.mat"}},
      {"a read-only directory with a writable file",
       [&](const std::string& w) {
         put(w + "/res.mat", old, 0640, kOtherGroup);
         // No temporary file can be created in this directory, but the file itself may be written.
         // The save has to fall back to rewriting it in place, which also keeps its group and
         // mode.
         ASSERT_EQ(chmod(w.c_str(), 0555), 0);
       },
       0,
       nullptr,
       "res.mat",
       0640,
       kOtherGroup,
       {"res.mat"}},
      {"a link into a read-only directory",
       [&](const std::string& w) {
         userDirectory(w + "/shared");
         put(w + "/shared/run42.mat", old, 0600);
         // Here it is the directory behind the link that accepts no new names; the one holding the
         // link is writable. What counts is where the real file lives.
         ASSERT_EQ(chmod((w + "/shared").c_str(), 0555), 0);
         link("shared/run42.mat", w + "/res.mat");
       },
       0,
       "shared/run42.mat",
       "shared/run42.mat",
       0600,
       kUserGroup,
       {"res.mat", "shared", "shared/run42.mat"}},
      {"a read-only directory with a read-only file",
       [&](const std::string& w) {
         put(w + "/res.mat", old, 0444);
         // Neither way is open: no new name can be made, and the old file may not be written.
         ASSERT_EQ(chmod(w.c_str(), 0555), 0);
       },
       EACCES,
       nullptr,
       "res.mat",
       0444,
       kUserGroup,
       {"res.mat"}},
      {"a read-only directory without the file",
       [&](const std::string& w) { ASSERT_EQ(chmod(w.c_str(), 0555), 0); },
       EACCES,
       nullptr,
       "res.mat",
       0,
       0,
       {}},
      {"a read-only directory with a longer writable file",
       [&](const std::string& w) {
         // The old file has 200 bytes and the new one 40. Rewriting in place must also cut the
         // file, or 160 old bytes would stay behind the new ones.
         put(w + "/res.mat", std::string(200, 'x'), 0640, kOtherGroup);
         ASSERT_EQ(chmod(w.c_str(), 0555), 0);
       },
       0,
       nullptr,
       "res.mat",
       0640,
       kOtherGroup,
       {"res.mat"}},
      {"a link planted at the first temporary name",
       [&](const std::string& w) { put(w + "/res.mat", old, 0644); },
       0,
       nullptr,
       "res.mat",
       0644,
       kUserGroup,
       {"TEMP0", "res.mat"},
       kUser,
       [](const std::string& w, pid_t child) {
         // Were it followed, the save would make victim.mat.
         link("victim.mat", w + "/" + temporaryFileName(static_cast<unsigned long>(child), 0));
       }},
      {"a sticky directory with another user's writable file",
       [&](const std::string& w) {
         // In a sticky directory a user may not replace a file that belongs to another, but mode
         // 0666 allows writing to it. The result must therefore be rewritten in place, and the
         // owner stays kOtherUser.
         put(w + "/res.mat", old, 0666);
         ASSERT_EQ(chown((w + "/res.mat").c_str(), kOtherUser, kUserGroup), 0);
         ASSERT_EQ(chown(w.c_str(), 0, 0), 0);
         ASSERT_EQ(chmod(w.c_str(), 01777), 0);
       },
       0,
       nullptr,
       "res.mat",
       0666,
       kUserGroup,
       {"res.mat"},
       kOtherUser},
      // A link planted in a shared sticky directory (/tmp) by another user
      // is not followed; the kernel's protected_symlinks rule may be off.
      {"another user's link in a world-writable sticky directory",
       [&](const std::string& w) {
         userDirectory(w + "/own");
         put(w + "/own/victim.mat", old, 0644);
         link("own/victim.mat", w + "/res.mat");
         // lchown changes the owner of the link itself; chown would follow it and change the file
         // instead. The link now belongs to neither the saving user nor the directory's owner.
         ASSERT_EQ(lchown((w + "/res.mat").c_str(), kOtherUser, kUserGroup), 0);
         ASSERT_EQ(chown(w.c_str(), 0, 0), 0);
         ASSERT_EQ(chmod(w.c_str(), 01777), 0);
       },
       kErrorUntrustedLink,
       "own/victim.mat",
       "own/victim.mat",
       0644,
       kUserGroup,
       {"own", "own/victim.mat", "res.mat"}},
      {"the directory owner's link in a world-writable sticky directory",
       [&](const std::string& w) {
         userDirectory(w + "/own");
         put(w + "/own/run42.mat", old, 0644);
         link("own/run42.mat", w + "/res.mat");
         // The link was made by root and the directory is now root's too, so the two owners agree.
         // That is the condition under which a link in such a directory may be followed for
         // another user.
         ASSERT_EQ(chown(w.c_str(), 0, 0), 0);
         ASSERT_EQ(chmod(w.c_str(), 01777), 0);
       },
       0,
       "own/run42.mat",
       "own/run42.mat",
       0644,
       kUserGroup,
       {"own", "own/run42.mat", "res.mat"}},
      {"the user's own link in a world-writable sticky directory",
       [&](const std::string& w) {
         userDirectory(w + "/own");
         put(w + "/own/run42.mat", old, 0644);
         link("own/run42.mat", w + "/res.mat");
         // The link belongs to the user who saves, which is enough for it to be followed although
         // the directory is root's.
         ASSERT_EQ(lchown((w + "/res.mat").c_str(), kUser, kUserGroup), 0);
         ASSERT_EQ(chown(w.c_str(), 0, 0), 0);
         ASSERT_EQ(chmod(w.c_str(), 01777), 0);
       },
       0,
       "own/run42.mat",
       "own/run42.mat",
       0644,
       kUserGroup,
       {"own", "own/run42.mat", "res.mat"}},
      {"a relative link of about 300 characters",
       [&](const std::string& w) {
         userDirectory(w + "/shared");
         put(w + "/shared/run42.mat", old, 0644);
         link(longLink, w + "/res.mat");
       },
       0,
       longLink.c_str(),
       "shared/run42.mat",
       0644,
       kUserGroup,
       {"res.mat", "shared", "shared/run42.mat"}},
      {"a link to a name of 255 bytes",
       [&](const std::string& w) {
         userDirectory(w + "/shared");
         put(w + "/" + longName, old, 0644);
         link(longName, w + "/res.mat");
       },
       0,
       longName.c_str(),
       longName.c_str(),
       0644,
       kUserGroup,
       {"res.mat", "shared", longName}},
      {"a file with the set-group-id bit",
       [&](const std::string& w) { put(w + "/res.mat", old, 02664, kOtherGroup); },
       0,
       nullptr,
       "res.mat",
       02664,
       kOtherGroup,
       {"res.mat"}},
  };
  const std::string fresh = matFileBytes("res", 1, 2, {5, 6});
  // The unprivileged user has to pass through the scratch directory to reach the case's own, so
  // others need search permission on it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string work = dir.file("w" + std::to_string(index++));
    // Comes before setup, since several cases change the owner or mode of this directory and must
    // have the last word.
    userDirectory(work);
    c.setup(work);
    const std::string path = work + "/res.mat";
    const std::string errPath = work + ".err";
    // Holds the child back until plant has run. The temporary name contains the child's process
    // id, which is not known before the fork, and the link must be in place before the save looks
    // for a free name.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      // stderr is opened while still root: the user may not write beside the case's directory.
      const gid_t groups[] = {kOtherGroup};
      char byte = 0;
      // The child closes its copy of the write end, so its read ends with 0 if the parent goes
      // away. Groups are changed before the user id, because after setuid the process no longer
      // has the right to change them. ::read is the system call, not the fixture's read().
      if (close(go[1]) != 0 || ::read(go[0], &byte, 1) != 1 ||
          std::freopen(errPath.c_str(), "w", stderr) == nullptr || setgroups(1, groups) != 0 ||
          setgid(kUserGroup) != 0 || setuid(kUser) != 0) {
        _exit(3);
      }
      // Fixes the mode of newly created files at 0644, whatever mask the suite was started with.
      umask(022);
      const int32_t status = saveMatFile(makeMatrix(1, 2, {5, 6}), "res", path);
      std::fflush(stderr);
      // The exit status tells success, the documented failure value and any other value apart; 2
      // matches neither expectation of the parent.
      _exit(status == 0 ? 0 : status == -1 ? 1 : 2);
    }
    close(go[0]);
    if (c.plant) c.plant(work, pid);
    // One byte is all the child waits for. It is sent whether or not the case plants something.
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    close(go[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.error == 0 ? 0 : 1);
    // errorText instead of strerror, since one case expects kErrorUntrustedLink. On success the
    // output must be empty.
    EXPECT_EQ(readBytes(errPath),
              c.error == 0 ? std::string()
                           : "cannot write output file " + path + ": " + errorText(c.error) + "\n");
    if (c.link != nullptr) {
      EXPECT_TRUE(std::filesystem::is_symlink(path));
      std::string expected = c.link;
      // The absolute link contains a directory name that is not known until the case runs, so the
      // placeholder at the start is replaced by it.
      if (expected.rfind("WORK", 0) == 0) expected.replace(0, 4, work);
      std::error_code notALink;
      // The overload with an error code returns an empty path when there is no link, so a replaced
      // link is a failed comparison and not an exception.
      EXPECT_EQ(std::filesystem::read_symlink(path, notALink).string(), expected);
    } else {
      EXPECT_FALSE(std::filesystem::is_symlink(path));
    }
    const std::string holder = work + "/" + c.holder;
    struct stat st;
    // lstat does not follow a final link, so a link put where the file should be is found out by
    // the check for a regular file.
    const bool exists = lstat(holder.c_str(), &st) == 0;
    EXPECT_EQ(exists, c.mode != 0);
    if (exists && c.mode != 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // The mask takes in the set-id and sticky bits as well as the nine ordinary ones, which the
      // case with mode 02664 needs.
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(st.st_uid, c.owner);
      EXPECT_EQ(st.st_gid, c.group);
      EXPECT_EQ(readBytes(holder), c.error == 0 ? fresh : old);
    }
    std::vector<std::string> expectedTree = c.tree;
    for (std::string& name : expectedTree) {
      // The name depends on the child's process id, so it is filled in here, and the list must be
      // sorted again afterwards.
      if (name == "TEMP0") name = temporaryFileName(static_cast<unsigned long>(pid), 0);
    }
    std::sort(expectedTree.begin(), expectedTree.end());
    EXPECT_EQ(tree(work), expectedTree) << "a temporary file was left behind or a link replaced";
  }
}
#endif

// ---------------------------------------------------------------------------
// Sets of saves: all are replaced, or none.

struct SaveSetCase {
  // One way of making the second of three saves fail. The limits and the change of user apply on
  // POSIX alone, where the set is saved in a child.
  const char* label;
  bool earlier;                                      // res.mat, Jv.mat and t.mat exist before
  std::function<void(const std::string& jv)> spoil;  // what makes Jv.mat fail, done as root
  int error;
  uint64_t fileSizeLimit = 0;  // POSIX: RLIMIT_FSIZE of the saving process
  bool asUser = false;         // POSIX: saved by an unprivileged user
};

// Fixture for saving three results together. The failing one stands in the middle, so there is a
// result before it that might already have been replaced and one after it that must not be
// touched.
class SaveSetTest : public MatFileTest {
 protected:
  // Saves res, Jv and t into a directory of their own laid out as c says,
  // and checks that the failure is reported for Jv.mat and that the
  // directory is left exactly as it was.
  void expectSetUntouched(const SaveSetCase& c) {
    SCOPED_TRACE(c.label);
    const std::string work = dir.file("set" + std::to_string(index_++));
    std::filesystem::create_directory(work);
    const char* const names[] = {"res.mat", "Jv.mat", "t.mat"};
    if (c.earlier) {
      for (const char* name : names)
        writeBytes(work + "/" + name, std::string("earlier ") + name);
    }
    const std::string jv = work + "/Jv.mat";
    // Spoiling comes before the listing and the reading below, so the spoiled state is the one
    // that must be found again after the failed save.
    c.spoil(jv);
    const std::vector<std::string> before = entriesOf(work);
    std::string earlier[3];
    for (int i = 0; i < 3; ++i) {
      // Jv.mat may be a directory by now, or the files may not exist. Those have no bytes to
      // remember, and the listing alone covers them.
      if (std::filesystem::is_regular_file(work + "/" + names[i])) {
        earlier[i] = readBytes(work + "/" + names[i]);
      }
    }

    // The helper gives -2 when the child could not be set up or died, so such trouble does not
    // pass for the expected failure.
    EXPECT_EQ(save(work, c), -1);
    EXPECT_EQ(err, "cannot write output file " + jv + ": " + std::strerror(c.error) + "\n");
    EXPECT_EQ(entriesOf(work), before) << "a result was created or a temporary file left behind";
    for (int i = 0; i < 3; ++i) {
      const std::string path = work + "/" + names[i];
      if (std::filesystem::is_regular_file(path)) {
        EXPECT_EQ(readBytes(path), earlier[i]) << path;
      }
    }
  }

 private:
  static std::vector<std::string> entriesOf(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
      names.push_back(entry.path().filename().string());
    // The order of a directory's entries is unspecified and can change between two listings, so
    // both are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // On Windows the set is saved in this process. Elsewhere a child does it, so that limits and a
  // lowered user id end with it, and err is filled from the child's stderr file to look the same
  // to the caller.
  int32_t save(const std::string& work, const SaveSetCase& c) {
    // Jv.mat is the largest: 824 bytes, against 32 for res.mat and t.mat.
    const Matrix res = makeMatrix(1, 1, {1});
    const Matrix jv = makeMatrix(10, 10, std::vector<double>(100, 1.5));
    const Matrix t = makeMatrix(1, 1, {0.5});
    const std::vector<MatFileToSave> set = {{res, "res"}, {jv, "Jv"}, {t, "t"}};
#ifdef _WIN32
    (void)c;
    int32_t status = 0;
    err = capturedMessages([&] { status = saveMatFiles(work, set); });
    return status;
#else
    if (c.asUser) {
      // lchown leaves the targets of links alone, and the names that do not exist in a case are
      // simply passed over.
      for (const std::string& path : {work, work + "/res.mat", work + "/Jv.mat", work + "/t.mat"})
        lchown(path.c_str(), 65534, 65534);
    }
    // Lies beside the directory of the set and not in it, so it does not disturb the comparison of
    // entries.
    const std::string errPath = work + ".err";
    const pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen(errPath.c_str(), "w", stderr) == nullptr) _exit(3);
      if (c.fileSizeLimit != 0) {
        ignoreFileSizeSignal();
        // With 200 bytes allowed, the two files of 32 bytes can be written and the 824 of Jv.mat
        // cannot. The signal is ignored so that the write reports EFBIG.
        const rlimit limit{c.fileSizeLimit, c.fileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      }
      // Supplementary groups go first and the user id last, because each step needs the rights
      // that the last one gives away.
      if (c.asUser && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(3);
      }
      const int32_t status = saveMatFiles(work, set);
      std::fflush(stderr);
      _exit(status == 0 ? 0 : status == -1 ? 1 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    err = readBytes(errPath);
    std::filesystem::remove(errPath);
    // A child that was killed, or ended with a status above 1, is neither a success nor a reported
    // failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -2;
    return WEXITSTATUS(status) == 0 ? 0 : -1;
#endif
  }

  int index_ = 0;
};

TEST_F(SaveSetTest, OneResultThatCannotBeWrittenLeavesAllAsTheyWere) {
  namespace fs = std::filesystem;
  // Works with and without an earlier file: removing a name that does not exist is no error for
  // std::filesystem.
  auto directory = [](const std::string& jv) {
    fs::remove(jv);
    fs::create_directory(jv);
  };
  auto readOnly = [](const std::string& jv) {
    fs::permissions(jv, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  };
  auto nothing = [](const std::string&) {};
  // The two POSIX cases with a limit of 200 fail while data is written, the others because of what
  // stands at Jv.mat. Read-only needs asUser, since root is not stopped by permission bits.
  const SaveSetCase cases[] = {
      {"a directory in place of Jv.mat", true, directory, EISDIR},
      {"a directory in place of Jv.mat, no earlier results", false, directory, EISDIR},
#ifdef _WIN32
      {"a read-only Jv.mat", true, readOnly, EACCES},
#else
      {"a read-only Jv.mat", true, readOnly, EACCES, 0, true},
      {"a file-size limit that only Jv.mat passes", true, nothing, EFBIG, 200},
      {"a file-size limit that only Jv.mat passes, no earlier results", false, nothing, EFBIG, 200},
#endif
  };
  (void)nothing;
  for (const SaveSetCase& c : cases)
    expectSetUntouched(c);
  // Lets the scratch directory go on Windows.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
}

#ifdef __linux__
// Sets or clears the append-only flag of path. Returns 0 or an errno value.
int setAppendOnly(const std::string& path, bool on) {
  // Opening for reading is enough to change the flags, and it also works on a file that is already
  // append-only, which cannot be opened for ordinary writing.
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  int flags = 0;
  int error = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    error = errno;
  } else {
    // The present flags are read first and one bit changed, because setting them replaces the
    // whole word and would otherwise drop the file's other flags.
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
  }
  close(fd);
  return error;
}

// An append-only file is refused only when it is renamed aside, and again
// when it is rewritten in place, after res.mat has been replaced: res.mat
// must be put back.
TEST_F(SaveSetTest, AFailureAtARenamePutsTheEarlierResultsBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file append-only";
  const std::string probe = dir.file("probe");
  writeBytes(probe, "x");
  // Tried on a throwaway file, because many file systems do not support the flag even for root.
  if (const int error = setAppendOnly(probe, true)) {
    GTEST_SKIP() << "cannot make a file append-only here: " << std::strerror(error);
  }
  // The flag has to come off again, since an append-only file cannot be removed, not even by root.
  ASSERT_EQ(setAppendOnly(probe, false), 0);
  std::filesystem::remove(probe);
  // The first set of a fixture is laid out in set0, as the index starts at 0. The path is needed
  // here to clear the flag afterwards.
  const std::string jv = dir.file("set0/Jv.mat");
  expectSetUntouched({"an append-only Jv.mat", true,
                      [](const std::string& path) { ASSERT_EQ(setAppendOnly(path, true), 0); },
                      EPERM});
  EXPECT_EQ(setAppendOnly(jv, false), 0);  // so that the scratch directory can go
}
#endif

// ---------------------------------------------------------------------------
// Files rewritten in place are sized through the platform: a reservation
// lengthens a file without touching its bytes and never shortens it; only
// setFileSize cuts.
// Where the directory takes new files, a set over earlier results replaces
// them by renames: each result is a new file, none the earlier one rewritten
// (the earlier file put aside for the set's sake must not stand in the way
// of its rename, as an open one would on Windows).
TEST_F(MatFileTest, ASetOverEarlierResultsIsRenamedIntoPlace) {
  const char* const names[] = {"res", "Jv", "t"};
  FileIdentity earlier[3];
  for (int i = 0; i < 3; ++i) {
    writeBytes(dir.file(std::string(names[i]) + ".mat"), std::string(5000, 'e'));
    ASSERT_TRUE(fileIdentity(dir.file(std::string(names[i]) + ".mat"), &earlier[i]));
  }
  const Matrix res = makeMatrix(1, 1, {1});
  const Matrix jv = makeMatrix(2, 2, {1, 2, 3, 4});
  const Matrix t = makeMatrix(1, 1, {0.5});
  int32_t status = -1;
  const std::string said = capturedMessages([&] {
    status = saveMatFiles(dir.path(), {{res, "res"}, {jv, "Jv"}, {t, "t"}});
  });
  ASSERT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    FileIdentity now;
    ASSERT_TRUE(fileIdentity(dir.file(std::string(names[i]) + ".mat"), &now));
    EXPECT_FALSE(now.device == earlier[i].device && now.file == earlier[i].file)
        << "rewritten in place";
  }
  Matrix back;
  ASSERT_EQ(readMatFile(dir.file("Jv.mat"), back), 0);
  EXPECT_EQ(values(back), (std::vector<double>{1, 2, 3, 4}));
}

TEST(InPlaceSizingTest, AReservationKeepsEveryByteAndOnlySetFileSizeCuts) {
  ScratchDir work;
  const std::string path = work.file("res.mat");
  writeBytes(path, "earlier");
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(openForRewrite(path), std::fclose);
    ASSERT_TRUE(f);
  }
  EXPECT_EQ(readBytes(path), "earlier") << "opening for a rewrite cut the file";
  const struct {
    const char* label;
    bool reserve;  // reserveFileSize, or setFileSize
    uint64_t size;
    std::string after;
  } steps[] = {
      {"a reservation beyond the end", true, 70000, "earlier" + std::string(70000 - 7, '\0')},
      {"a reservation within the file", true, 10, "earlier" + std::string(70000 - 7, '\0')},
      {"a cut", false, 3, "ear"},
      {"a length set beyond the end", false, 5, std::string("ear\0\0", 5)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(openForRewrite(path), std::fclose);
    ASSERT_TRUE(f);
    EXPECT_TRUE(step.reserve ? reserveFileSize(f.get(), step.size)
                             : setFileSize(f.get(), step.size))
        << errorText(errno);
    f.reset();
    const std::string found = readBytes(path);
    EXPECT_EQ(found.size(), step.after.size());
    EXPECT_TRUE(found == step.after);
  }
}

#ifdef __linux__
// ---------------------------------------------------------------------------
// Sets rewritten in place, as an ordinary user saves them in a directory of
// theirs that takes no new files: every result is given its room before any
// of them changes, so that a file-size limit or a full disk is met while the
// earlier results are still whole.

struct InPlaceSetCase {
  const char* label;
  std::vector<std::string> earlier;  // res.mat, Jv.mat, t.mat before the save
  uint64_t fileSizeLimit;            // RLIMIT_FSIZE of the saving process; 0: none
  uint64_t room;    // 0: in the scratch directory; else the free bytes of a tmpfs holding the set
  std::string err;  // the messages, W standing for the set's directory
  bool saved[3];    // whether res.mat, Jv.mat and t.mat hold the new results afterwards
  bool tIsDevice = false;          // t.mat links to /dev/full, which takes no byte
  bool writableDirectory = false;  // renamed as a set, not rewritten in place
};

class InPlaceSetTest : public testing::Test {
 protected:
  // Jv.mat is the largest, 80,024 bytes, against 32 for res.mat and t.mat.
  InPlaceSetTest()
      : res_(makeMatrix(1, 1, {1})),
        jv_(makeMatrix(100, 100, std::vector<double>(10000, 1.5))),
        t_(makeMatrix(1, 1, {0.5})) {}

  // Lays the set out as c says and saves it as the user, in processes of
  // their own; then checks the messages, the exit status and every file.
  void expectSave(const InPlaceSetCase& c) {
    SCOPED_TRACE(c.label);
    const std::string work = dir_.file("set" + std::to_string(index_));
    const std::string copy = dir_.file("copy" + std::to_string(index_));
    const std::string errPath = dir_.file("err" + std::to_string(index_));
    const std::string skipPath = dir_.file("skip" + std::to_string(index_++));
    std::filesystem::create_directory(work);
    const pid_t pid = fork();
    if (pid == 0) _exit(layOutAndSave(c, work, copy, errPath, skipPath));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << readBytes(skipPath);
    ASSERT_LE(WEXITSTATUS(status), 1) << "the set could not be laid out or saved";
    EXPECT_EQ(WEXITSTATUS(status), c.err.empty() ? 0 : 1);
    std::string err = c.err;
    for (size_t at = err.find('W'); at != std::string::npos; at = err.find('W', at + work.size()))
      err.replace(at, 1, work);
    EXPECT_EQ(readBytes(errPath), err);

    const std::string fresh[3] = {matFileBytes("res", 1, 1, {1}),
                                  matFileBytes("Jv", 100, 100, std::vector<double>(10000, 1.5)),
                                  matFileBytes("t", 1, 1, {0.5})};
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(copy))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"Jv.mat", "res.mat", "t.mat"};
    if (c.room != 0) expected.push_back("filler");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << "a temporary file was left behind";
    for (int i = 0; i < 3; ++i) {
      if (i == 2 && c.tIsDevice) continue;
      const std::string path = copy + "/" + kNames[i];
      // Exact bytes, so that an earlier file left longer or shorter shows.
      const std::string found = readBytes(path);
      EXPECT_TRUE(found == (c.saved[i] ? fresh[i] : c.earlier[i]))
          << kNames[i] << " holds " << found.size() << " bytes: "
          << (found == fresh[i]       ? "the new result"
              : found == c.earlier[i] ? "the earlier one"
                                      : "neither the new result nor the earlier one");
    }
  }

 private:
  static constexpr const char* kNames[3] = {"res.mat", "Jv.mat", "t.mat"};

  // Run in a child as root: lays out the set in work (on a tmpfs of its own
  // mount namespace where c asks for one), saves it from a further child
  // that has dropped to the user, and copies what work holds afterwards to
  // copy. Returns the save's exit status, 77 when a tmpfs cannot be
  // mounted here (the reason in skipPath), 3 when the layout fails.
  int layOutAndSave(const InPlaceSetCase& c, const std::string& work, const std::string& copy,
                    const std::string& errPath, const std::string& skipPath) {
    if (c.room != 0) {
      const char* step = nullptr;
      if (unshare(CLONE_NEWNS) != 0) {
        step = "unshare(CLONE_NEWNS)";
      } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        step = "making the mounts private";
      } else if (mount("tmpfs", work.c_str(), "tmpfs", 0, "size=1m") != 0) {
        step = "mounting a tmpfs";
      }
      if (step != nullptr) {
        writeBytes(skipPath, std::string("cannot mount a small file system here: ") + step + ": " +
                                 std::strerror(errno));
        return 77;
      }
    }
    for (int i = 0; i < 3; ++i) {
      const std::string path = work + "/" + kNames[i];
      if (i == 2 && c.tIsDevice) {
        if (symlink("/dev/full", path.c_str()) != 0) return 3;
        continue;
      }
      writeBytes(path, c.earlier[i]);
      if (chown(path.c_str(), kUser, kUserGroup) != 0) return 3;
    }
    if (c.room != 0) {
      struct statvfs fs;
      if (statvfs(work.c_str(), &fs) != 0) return 3;
      const uint64_t free = uint64_t{fs.f_bavail} * fs.f_frsize;
      if (free < c.room) return 3;
      writeBytes(work + "/filler", std::string(free - c.room, 'f'));
    }
    if (chown(work.c_str(), kUser, kUserGroup) != 0 ||
        chmod(work.c_str(), c.writableDirectory ? 0755 : 0555) != 0) {
      return 3;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen(errPath.c_str(), "w", stderr) == nullptr) _exit(3);
      if (c.fileSizeLimit != 0) {
        ignoreFileSizeSignal();
        const rlimit limit{c.fileSizeLimit, c.fileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      }
      if (setgroups(0, nullptr) != 0 || setgid(kUserGroup) != 0 || setuid(kUser) != 0) _exit(3);
      const int32_t status = saveMatFiles(work, {{res_, "res"}, {jv_, "Jv"}, {t_, "t"}});
      std::fflush(stderr);
      _exit(status == 0 ? 0 : status == -1 ? 1 : 2);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 3;
    std::error_code failed;
    std::filesystem::copy(
        work, copy,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
        failed);
    return failed ? 3 : WEXITSTATUS(status);
  }

  static constexpr uid_t kUser = 65534;
  static constexpr gid_t kUserGroup = 65534;
  ScratchDir dir_;
  const Matrix res_;
  const Matrix jv_;
  const Matrix t_;
  int index_ = 0;
};

const std::string kEarlierRes = "earlier res.mat";
const std::string kEarlierT = "earlier t.mat";
const std::vector<std::string> kEarlier = {kEarlierRes, "earlier Jv.mat", kEarlierT};

// The limit is met by Jv.mat's room before res.mat, which comes first, is
// touched; a limit below an earlier Jv.mat longer than the new one is met
// too, as writing over its first bytes past the limit would be.
TEST_F(InPlaceSetTest, AFileSizeLimitIsMetWhileTheEarlierResultsAreWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files for another user";
  const std::string longJv(100000, 'x');
  const std::string tooLarge = "cannot write output file W/Jv.mat: " + errorText(EFBIG) + "\n";
  const InPlaceSetCase cases[] = {
      {"a limit only Jv.mat passes", kEarlier, 4096, 0, tooLarge, {false, false, false}},
      {"a limit below the earlier, longer Jv.mat",
       {kEarlierRes, longJv, kEarlierT},
       50000,
       0,
       tooLarge,
       {false, false, false}},
      {"a limit every result is within: the longer Jv.mat is cut to its new size",
       {kEarlierRes, longJv, kEarlierT},
       90000,
       0,
       "",
       {true, true, true}},
      {"no limit, results growing", kEarlier, 0, 0, "", {true, true, true}},
  };
  for (const InPlaceSetCase& c : cases)
    expectSave(c);
}

TEST_F(InPlaceSetTest, AFullDiskIsMetWhileTheEarlierResultsAreWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  const InPlaceSetCase cases[] = {
      {"room for all but Jv.mat",
       kEarlier,
       0,
       16384,
       "cannot write output file W/Jv.mat: " + errorText(ENOSPC) + "\n",
       {false, false, false}},
      {"room for all", kEarlier, 0, 131072, "", {true, true, true}},
  };
  for (const InPlaceSetCase& c : cases)
    expectSave(c);
}

// A write that fails once others were rewritten in place (here to a device
// that takes no byte) names them; a set renamed into place is put back
// whole, and says nothing more.
TEST_F(InPlaceSetTest, AWriteThatFailsPartWayNamesTheResultsChanged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files for another user";
  const std::string noRoom = "cannot write output file W/t.mat: " + errorText(ENOSPC) + "\n";
  InPlaceSetCase inPlace = {"rewritten in place",
                            {kEarlierRes, "earlier Jv.mat", ""},
                            0,
                            0,
                            noRoom +
                                "the results are not a whole set: W/res.mat and W/Jv.mat were "
                                "changed in place\n",
                            {true, true, false},
                            true};
  InPlaceSetCase renamed = inPlace;
  renamed.label = "renamed as a set";
  renamed.err = noRoom;
  renamed.saved[0] = renamed.saved[1] = false;
  renamed.writableDirectory = true;
  for (const InPlaceSetCase& c : {inPlace, renamed})
    expectSave(c);
}
#endif

// ---------------------------------------------------------------------------
// Sets interrupted while they are renamed, and the record that puts them back.

TEST(ReplaceRecordTest, IsReadOnlyWhenWholeAndWellFormed) {
  ReplaceRecordEntry replaced;
  replaced.destination = "d/res.mat";
  replaced.temporary = "d/" + temporaryFileName(0x1234, 0);
  replaced.aside = "d/" + temporaryFileName(0x1234, 1);
  replaced.reserved = {2049, 77};
  replaced.fresh = {2049, UINT64_MAX};
  ReplaceRecordEntry created;
  created.created = true;
  created.destination = "/elsewhere/a name\nwith a line break.mat";
  created.temporary = "/elsewhere/" + temporaryFileName(0x1234, 2);
  created.fresh = {0, 5};
  const std::string bytes = encodeReplaceRecord("d/", {replaced, created});

  std::vector<ReplaceRecordEntry> read;
  std::string reason;
  ASSERT_TRUE(decodeReplaceRecord("e/", bytes, &read, &reason)) << reason;
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].destination, "e/res.mat");  // relative to the record's directory
  EXPECT_EQ(read[0].aside, "e/" + temporaryFileName(0x1234, 1));
  EXPECT_EQ(read[0].fresh, replaced.fresh);
  EXPECT_EQ(read[0].reserved, replaced.reserved);
  EXPECT_TRUE(read[1].created);
  EXPECT_EQ(read[1].destination, created.destination);
  EXPECT_EQ(read[1].aside, "");

  for (size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_FALSE(decodeReplaceRecord("e/", bytes.substr(0, length), &read, &reason)) << length;
  }
  std::string flipped = bytes;
  flipped[flipped.find("77")] = '8';
  EXPECT_FALSE(decodeReplaceRecord("e/", flipped, &read, &reason));
  EXPECT_EQ(reason, "line 11: the record's hash does not match its contents");
  EXPECT_FALSE(decodeReplaceRecord("e/", bytes + "x", &read, &reason));

  // Well-formed, hash and all, but naming files the save never makes.
  const struct {
    const char* label;
    std::function<void(ReplaceRecordEntry*)> change;
    const char* reason;
  } refused[] = {
      {"an aside name elsewhere", [](ReplaceRecordEntry* e) { e->aside = "/etc/passwd"; },
       "line 6: the aside name is not a temporary name beside its destination"},
      {"a temporary name in another directory",
       [](ReplaceRecordEntry* e) { e->temporary = "x/" + temporaryFileName(1, 0); },
       "line 6: the temporary file is not a temporary name beside its destination"},
      {"a destination that names a directory", [](ReplaceRecordEntry* e) { e->destination = "d/"; },
       "line 6: the destination names no file"},
      {"a path with a zero byte",
       [](ReplaceRecordEntry* e) { e->destination = std::string("d/r\0.mat", 8); },
       "line 4: the path holds a zero byte"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    ReplaceRecordEntry e = replaced;
    c.change(&e);
    EXPECT_FALSE(decodeReplaceRecord("e/", encodeReplaceRecord("d/", {e}), &read, &reason));
    EXPECT_EQ(reason, c.reason);
  }
}

// What a writer's lock promises the saving code, in one process as across
// processes (on Windows through handles of their own): a lock taken on a new
// file outlives its stream, keeps every other holder off, lets the writer
// rename and remove the file, and goes with its release.
TEST(WriterLockTest, AHeldLockKeepsOthersOffAndLetsTheFileBeRenamedAndRemoved) {
  ScratchDir work;
  const std::string temporary = work.file(temporaryFileName(0x7FFFFFF0, 0));
  std::FILE* f = createFileExclusive(temporary, 0600);
  ASSERT_NE(f, nullptr);
  const int held = lockOpenFile(f, temporary);
  ASSERT_GE(held, 0) << errorText(errno);
  std::fputs("new contents", f);
  ASSERT_EQ(std::fclose(f), 0);
  errno = 0;
  EXPECT_EQ(lockFileAt(temporary), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_TRUE(replaceFile(temporary, work.file("res.mat"))) << errorText(errno);
  EXPECT_EQ(readBytes(work.file("res.mat")), "new contents");
  EXPECT_EQ(lockFileAt(work.file("res.mat")), -1);  // the file keeps it, whatever its name
  releaseFileLock(held);
  const int taken = lockFileAt(work.file("res.mat"));
  EXPECT_GE(taken, 0) << errorText(errno);
  ASSERT_TRUE(removeFile(work.file("res.mat"))) << errorText(errno);
  releaseFileLock(taken);
  EXPECT_EQ(work.entries(), std::vector<std::string>{});

  // Neither a directory nor a name that holds nothing is locked.
  std::filesystem::create_directory(work.file("d"));
  EXPECT_EQ(lockFileAt(work.file("d")), -1);
  errno = 0;
  EXPECT_EQ(lockFileAt(work.file("none")), -1);
  EXPECT_EQ(errno, ENOENT);
}

// What a save of res.mat alone, killed between its renames, leaves under
// the id process: res.mat new, the earlier one aside, and the record, whose
// path is returned (empty if res.mat cannot be looked at).
std::string leaveKilledSave(const ScratchDir& work, unsigned long process) {
  writeBytes(work.file("res.mat"), "new res");
  writeBytes(work.file(temporaryFileName(process, 1)), "earlier res");
  ReplaceRecordEntry e;
  e.destination = work.file("res.mat");
  e.temporary = work.file(temporaryFileName(process, 0));
  e.aside = work.file(temporaryFileName(process, 1));
  if (!fileIdentity(e.destination, &e.fresh)) return std::string();
  const std::string record = work.file(replaceRecordName(process));
  writeBytes(record, encodeReplaceRecord(work.path() + "/", {e}));
  return record;
}

// An interrupted set's record and a temporary file whose locks are held are
// left alone, although no process has the id their names carry; once the
// locks go, the set is put back and the file removed.
TEST(WriterLockTest, FilesWhoseLockIsHeldAreLeftAloneWhateverIdTheirNamesCarry) {
  ScratchDir work;
  const unsigned long process = 0x7FFFFFF0;  // above every system's process ids
  const std::string record = leaveKilledSave(work, process);
  ASSERT_FALSE(record.empty());
  const std::string partial = work.file(temporaryFileName(process + 1, 0));
  writeBytes(partial, "partial");
  const int heldRecord = lockFileAt(record);
  const int heldPartial = lockFileAt(partial);
  ASSERT_GE(heldRecord, 0) << errorText(errno);
  ASSERT_GE(heldPartial, 0) << errorText(errno);
  const std::vector<std::string> before = work.entries();
  int32_t undone = -1;
  std::string err = capturedMessages([&] { undone = undoInterruptedSaves(work.path()); });
  EXPECT_EQ(undone, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(work.entries(), before);
  EXPECT_EQ(readBytes(work.file("res.mat")), "new res");

  releaseFileLock(heldRecord);
  releaseFileLock(heldPartial);
  err = capturedMessages([&] { undone = undoInterruptedSaves(work.path()); });
  EXPECT_EQ(undone, 0);
  EXPECT_EQ(err,
            "undid an interrupted save: " + work.file("res.mat") + " is as it was before it\n");
  EXPECT_EQ(readBytes(work.file("res.mat")), "earlier res");
  EXPECT_EQ(work.entries(), std::vector<std::string>{"res.mat"});
}

#ifdef __linux__
// A directory's files: name, and contents or "-> link text".
std::map<std::string, std::string> snapshot(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    files[name] = entry.is_symlink() ? "-> " + std::filesystem::read_symlink(entry).string()
                                     : readBytes(entry.path().string());
  }
  return files;
}

// A situation for the tests that stop a save at each of its renames in turn. The number of renames
// must be exact, since it bounds their loops and is used to work out which result a rename belongs
// to.
struct InterruptedSetCase {
  const char* label;
  bool earlier;  // res.mat, Jv.mat and t.mat exist before
  bool linked;   // res.mat and Jv.mat are links to one file, shared.mat
  int renames;   // how many renames the whole set takes
};

// A result with an earlier file takes two renames, the old one aside and the new one into place,
// which makes 6 for three results. Without earlier files one each is enough, so 3.
const InterruptedSetCase kInterruptedSets[] = {
    {"earlier results", true, false, 6},
    {"no earlier results", false, false, 3},
    {"two results linked to one file", true, true, 6},
};

// Leaves the directory empty when there are no earlier results. The contents differ from file to
// file, so files put back under each other's names would be noticed.
void layOut(const std::string& work, const InterruptedSetCase& c) {
  if (!c.earlier) return;
  if (c.linked) {
    writeBytes(work + "/shared.mat", "earlier shared");
    std::filesystem::create_symlink("shared.mat", work + "/res.mat");
    std::filesystem::create_symlink("shared.mat", work + "/Jv.mat");
  } else {
    writeBytes(work + "/res.mat", "earlier res");
    writeBytes(work + "/Jv.mat", "earlier Jv");
  }
  writeBytes(work + "/t.mat", "earlier t");
}

// The order res, Jv, t is relied on by the tests: it decides which file a given rename number
// falls on.
int32_t saveSet(const std::string& work) {
  const Matrix res = makeMatrix(1, 1, {1});
  const Matrix jv = makeMatrix(2, 2, {1, 2, 3, 4});
  const Matrix t = makeMatrix(1, 1, {0.5});
  return saveMatFiles(work, {{res, "res"}, {jv, "Jv"}, {t, "t"}});
}

// The rename seam as no test has set it, before and after each test: a
// count left over from an earlier test would move the rename a save is
// stopped at, or stop none (a forked child inherits the count).
class InterruptedSaveTest : public testing::Test {
 protected:
  void SetUp() override { resetRenames(); }
  void TearDown() override { resetRenames(); }
  static void resetRenames() {
    renamesMade = 0;
    renameToStop = -1;
    renameKills = false;
    renamePause = nullptr;
  }
};

// Killed before each rename in turn, the set is put back by the next run in
// its directory, and nothing of it stays behind.
TEST_F(InterruptedSaveTest, AKilledSetIsPutBackByTheNextRun) {
  for (const InterruptedSetCase& c : kInterruptedSets) {
    for (int stop = 0; stop <= c.renames; ++stop) {
      SCOPED_TRACE(std::string(c.label) + ", killed before rename " + std::to_string(stop));
      ScratchDir work;
      layOut(work.path(), c);
      const auto before = snapshot(work.path());
      const pid_t pid = fork();
      if (pid == 0) {
        renamesMade = 0;  // counted afresh, whatever ran before in this process
        renameToStop = stop;
        renameKills = true;
        _exit(saveSet(work.path()) == 0 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      const bool killed = stop < c.renames;
      if (killed) {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_TRUE(fileExists(work.file(replaceRecordName(static_cast<unsigned long>(pid)))));
      } else {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
      }
      const auto after = snapshot(work.path());
      int32_t undone = 0;
      const std::string err = capturedMessages([&] { undone = undoInterruptedSaves(work.path()); });
      EXPECT_EQ(undone, 0);
      if (killed) {
        EXPECT_EQ(err.rfind("undid an interrupted save: ", 0), 0u) << err;
        EXPECT_EQ(snapshot(work.path()), before);
      } else {
        EXPECT_EQ(err, "");
        EXPECT_EQ(snapshot(work.path()), after);
        EXPECT_EQ(readBytes(work.file("t.mat")), matFileBytes("t", 1, 1, {0.5}));
      }
    }
  }
}

// A rename that fails puts every earlier file back at once, last first: of
// two results linked to one file, the later moved aside what the earlier put
// there.
TEST_F(InterruptedSaveTest, AFailedRenamePutsTheEarlierFilesBack) {
  const char* const names[] = {"res.mat", "Jv.mat", "t.mat"};
  for (const InterruptedSetCase& c : kInterruptedSets) {
    for (int stop = 0; stop < c.renames; ++stop) {
      SCOPED_TRACE(std::string(c.label) + ", rename " + std::to_string(stop) + " fails");
      ScratchDir work;
      layOut(work.path(), c);
      const auto before = snapshot(work.path());
      renamesMade = 0;
      renameToStop = stop;
      renameKills = false;
      int32_t status = 0;
      const std::string err = capturedMessages([&] { status = saveSet(work.path()); });
      renameToStop = -1;
      EXPECT_EQ(status, -1);
      const int failed = stop / (c.renames / 3);
      EXPECT_EQ(err, "cannot write output file " + work.file(names[failed]) + ": " +
                         std::strerror(EIO) + "\n");
      EXPECT_EQ(snapshot(work.path()), before);
    }
  }
}

TEST_F(InterruptedSaveTest, WhatCannotBePutBackIsReportedAndItsRecordKept) {
  const InterruptedSetCase& c = kInterruptedSets[0];
  ScratchDir work;
  layOut(work.path(), c);
  const pid_t pid = fork();
  if (pid == 0) {
    renamesMade = 0;
    renameToStop = 3;  // res.mat replaced, Jv.mat aside
    renameKills = true;
    _exit(saveSet(work.path()) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string record = work.file(replaceRecordName(static_cast<unsigned long>(pid)));
  // Someone wrote res.mat since: it is left alone, and so is its record.
  writeBytes(work.file("res.mat.new"), "written since");
  std::filesystem::rename(work.file("res.mat.new"), work.file("res.mat"));
  int32_t undone = 0;
  std::string err = capturedMessages([&] { undone = undoInterruptedSaves(work.path()); });
  EXPECT_EQ(undone, -1);
  EXPECT_EQ(err.rfind("cannot undo an interrupted save: " + work.file("res.mat") +
                          ": it changed since; the earlier file is " + work.path() + "/nneval-",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("its record " + record +
                     " is kept: remove it once the files are as they should be\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(readBytes(work.file("Jv.mat")), "earlier Jv");  // put back all the same
  EXPECT_EQ(readBytes(work.file("res.mat")), "written since");
  EXPECT_TRUE(fileExists(record));
  // The earlier res.mat stays under its temporary name while the record does.
  EXPECT_EQ(work.entries().size(), 5u);

  // A damaged record (cut short while it was written) was never acted on.
  writeBytes(record, readBytes(record).substr(0, 40));
  err = capturedMessages([&] { undone = undoInterruptedSaves(work.path()); });
  EXPECT_EQ(undone, 0);
  EXPECT_EQ(err, "a damaged record of an interrupted save is removed: " + record +
                     ": line 3: the record ends within the line\n");
  EXPECT_EQ(work.entries(), (std::vector<std::string>{"Jv.mat", "res.mat", "t.mat"}));
}

// Temporary files of processes that ended are removed; a live process's, a
// directory under such a name and another user's file are not.
TEST_F(InterruptedSaveTest, TemporaryFilesOfEndedProcessesAreRemoved) {
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  ScratchDir work;
  const std::string gone = temporaryFileName(static_cast<unsigned long>(ended), 7);
  const std::string live = temporaryFileName(processId(), 7);
  const std::string directory = temporaryFileName(static_cast<unsigned long>(ended), 8);
  const std::string foreign = temporaryFileName(static_cast<unsigned long>(ended), 9);
  for (const std::string& name : {gone, live, foreign})
    writeBytes(work.file(name), "partial");
  std::filesystem::create_directory(work.file(directory));
  if (geteuid() == 0) {
    ASSERT_EQ(chown(work.file(foreign).c_str(), 4444, 4444), 0);
  }
  // A live writer holds its temporary file's lock.
  const int held = lockFileAt(work.file(live));
  ASSERT_GE(held, 0);
  EXPECT_EQ(undoInterruptedSaves(work.path()), 0);
  releaseFileLock(held);
  std::vector<std::string> expected = {live, directory};
  if (geteuid() == 0) expected.push_back(foreign);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(work.entries(), expected);
}

// A record is taken at its word only when it is the user's own and no one
// else may write it: in /tmp, another user could plant one that renames an
// old file of theirs over the user's results.
TEST_F(InterruptedSaveTest, OnlyTheUsersOwnRecordsAreRead) {
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const unsigned long process = static_cast<unsigned long>(ended);
  const struct {
    const char* label;
    uid_t owner;
    mode_t mode;
  } cases[] = {{"another user's", 4444, 0600}, {"writable by others", geteuid(), 0666}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir work;
    writeBytes(work.file("res.mat"), "the user's result");
    const std::string planted = work.file(temporaryFileName(process, 1));
    writeBytes(planted, "planted");
    ReplaceRecordEntry e;
    e.destination = work.file("res.mat");
    e.temporary = work.file(temporaryFileName(process, 0));
    e.aside = planted;
    ASSERT_TRUE(fileIdentity(e.destination, &e.fresh));
    const std::string record = work.file(replaceRecordName(process));
    writeBytes(record, encodeReplaceRecord(work.path() + "/", {e}));
    if (c.owner != geteuid() && chown(record.c_str(), c.owner, c.owner) != 0) {
      GTEST_SKIP() << "needs root to give a file to another user";
    }
    ASSERT_EQ(chmod(record.c_str(), c.mode), 0);
    EXPECT_EQ(undoInterruptedSaves(work.path()), 0);
    EXPECT_EQ(readBytes(work.file("res.mat")), "the user's result");
    EXPECT_TRUE(fileExists(record));
    EXPECT_TRUE(fileExists(planted));  // named by a record: not a leftover
  }
}

// A child that runs a save and stops part way, until the test lets it go
// on or kills it.
int pauseReady = -1;
int pauseGo = -1;
void pauseHere() {
  char c = 1;
  if (write(pauseReady, &c, 1) != 1) _exit(3);
  if (read(pauseGo, &c, 1) < 0) _exit(3);
}
bool writeAfterPause(std::FILE* stream, const void* content) {
  pauseHere();
  return std::fputs(static_cast<const char*>(content), stream) >= 0;
}
bool writeText(std::FILE* stream, const void* content) {
  return std::fputs(static_cast<const char*>(content), stream) >= 0;
}

struct PausedWriter {
  pid_t pid = -1;
  int ready = -1;
  int go = -1;
  ~PausedWriter() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (ready >= 0) close(ready);
    if (go >= 0) close(go);
  }
};

// A live writer's files are its own while it runs, whatever the id in their
// names says: here each of its temporary files and its record is given a
// second name (a hard link, which shares the file and its lock) carrying the
// id of a process that ended, or one no system gives, as a writer's in
// another PID namespace would look. Nothing of them is touched until the
// writer is killed; then they are stale, under every name.
TEST_F(InterruptedSaveTest, ALiveWritersFilesAreLeftAloneWhateverIdTheirNamesCarry) {
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const struct {
    const char* label;
    bool renaming;  // paused between its renames, not while it writes
  } cases[] = {{"while it writes its first temporary file", false}, {"between its renames", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir work;
    layOut(work.path(), kInterruptedSets[0]);
    const auto original = snapshot(work.path());
    PausedWriter writer;
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    writer.pid = fork();
    if (writer.pid == 0) {
      close(toParent[0]);
      close(toChild[1]);
      pauseReady = toParent[1];
      pauseGo = toChild[0];
      int32_t status = 0;
      if (c.renaming) {
        renamesMade = 0;
        renameToStop = 1;  // res.mat aside, its new one not yet in place
        renamePause = pauseHere;
        status = saveSet(work.path());
      } else {
        const char* const res = "new res";
        const char* const jv = "new Jv";
        status = replaceFiles(work.path() + "/", {{work.file("res.mat"), writeAfterPause, res, 7},
                                                  {work.file("Jv.mat"), writeText, jv, 6}});
      }
      _exit(status == 0 ? 0 : 1);
    }
    ASSERT_GT(writer.pid, 0);
    writer.ready = toParent[0];
    writer.go = toChild[1];
    close(toParent[1]);
    close(toChild[0]);
    char c1 = 0;
    ASSERT_EQ(read(writer.ready, &c1, 1), 1);

    const unsigned long process = static_cast<unsigned long>(writer.pid);
    std::vector<std::string> links;
    std::string recordLink;
    for (const std::string& name : work.entries()) {
      unsigned long id = 0;
      std::string link;
      if (isReplaceRecordName(name, &id) && id == process) {
        link = recordLink = work.file(replaceRecordName(0x7FFFFFF0));
      } else if (isTemporaryFileName(name, &id) && id == process &&
                 readBytes(work.file(name)).rfind("earlier", 0) != 0) {
        // Not an earlier result kept aside, which its record keeps.
        link = work.file(temporaryFileName(static_cast<unsigned long>(ended),
                                           0x100u + static_cast<unsigned>(links.size())));
      } else {
        continue;
      }
      ASSERT_EQ(::link(work.file(name).c_str(), link.c_str()), 0) << name;
      links.push_back(link);
    }
    ASSERT_EQ(recordLink.empty(), !c.renaming);
    ASSERT_GE(links.size(), c.renaming ? 5u : 1u);
    for (const std::string& link : links) {
      errno = 0;
      EXPECT_EQ(lockFileAt(link), -1) << link;
      EXPECT_EQ(errno, EWOULDBLOCK) << link;
    }
    const auto during = snapshot(work.path());
    int32_t undone = -1;
    std::string err = capturedMessages([&] { undone = undoInterruptedSaves(work.path()); });
    EXPECT_EQ(undone, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(snapshot(work.path()), during);

    // One record of the set is enough to put it back once.
    if (!recordLink.empty()) {
      ASSERT_EQ(unlink(recordLink.c_str()), 0);
    }
    ASSERT_EQ(kill(writer.pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(writer.pid, nullptr, 0), writer.pid);
    writer.pid = -1;
    err = capturedMessages([&] { undone = undoInterruptedSaves(work.path()); });
    EXPECT_EQ(undone, 0);
    EXPECT_EQ(err.rfind("undid an interrupted save: ", 0) == 0, c.renaming) << err;
    EXPECT_EQ(snapshot(work.path()), original);
  }
}

// A writer that ended holds no lock, whatever process now has the id in its
// files' names: its set is put back and its temporary files removed.
TEST_F(InterruptedSaveTest, ADeadWritersFilesAreStaleWhenItsIdIsReused) {
  const struct {
    const char* label;
    unsigned long process;
  } cases[] = {{"the test's parent", static_cast<unsigned long>(getppid())},
               {"this process", processId()},
               {"init", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(processExists(c.process));
    ScratchDir work;
    ASSERT_FALSE(leaveKilledSave(work, c.process).empty());
    writeBytes(work.file(temporaryFileName(c.process, 9)), "partial");
    int32_t undone = -1;
    const std::string err = capturedMessages([&] { undone = undoInterruptedSaves(work.path()); });
    EXPECT_EQ(undone, 0);
    EXPECT_EQ(err,
              "undid an interrupted save: " + work.file("res.mat") + " is as it was before it\n");
    EXPECT_EQ(readBytes(work.file("res.mat")), "earlier res");
    EXPECT_EQ(work.entries(), std::vector<std::string>{"res.mat"});
  }
}

// The temporary file replacing a private result is private from the moment
// it is created, not only once its permissions are set.
TEST(SaveTest, ATemporaryFileReplacingAPrivateOneIsCreatedPrivate) {
  ScratchDir work;
  const std::string path = work.file("res.mat");
  writeBytes(path, "earlier");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // With this mask a file created in the ordinary way would be 0644. Finding 0600 then means that
  // the save asked for it when creating the file.
  const mode_t previous = umask(022);
  modesBeforeChmod.clear();
  // Kept on just for the save, so the list holds what the save did and nothing from the
  // preparation above.
  watchChmod = true;
  const int32_t status = saveMatFile(makeMatrix(1, 1, {2}), "res", path);
  watchChmod = false;
  umask(previous);
  EXPECT_EQ(status, 0);
  // Expects a single entry: one file was given permissions, and it already had 0600 at that
  // moment. A 0644 here would mean that others could have opened it in between.
  EXPECT_EQ(modesBeforeChmod, std::vector<unsigned>{0600});
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
#endif

}  // namespace

// The matv4 tool, run as a user runs it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "matfile/matfile.h"
#include "sanitizers.h"
#include "test_support.h"

namespace {

// Runs the matv4 executable in child processes and judges it by exit status, standard output,
// standard error and the files it leaves behind. MAT-files for show, scalars and most of the
// to-csv checks are built byte by byte in the test process, so those commands do not depend on
// from-csv being right. What from-csv writes is read back with readMatFile, compared as bytes or
// fed to to-csv. Expected messages are mostly compared in full, so a change of wording in matv4
// has to be made here too.
class Matv4Test : public testing::Test {
 protected:
  ChildResult matv4(const std::vector<std::string>& args, const std::string& stdinPath = "") {
    return runChild(MATV4_EXE, args, {}, {}, stdinPath);
  }
  // matv4 run by a POSIX shell with the redirections in script, where "$0" is
  // matv4 and "$1", "$2", ... are args.
  ChildResult matv4InShell(const std::string& script, const std::vector<std::string>& args) {
    // The shell takes the first word after the script as $0, so the executable has to stand
    // directly before args. Paths arrive as parameters and are not pasted into the script, so a
    // quoted "$1" stays one word even with spaces in it.
    std::vector<std::string> shellArgs{"-c", script, MATV4_EXE};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return runChild("/bin/sh", shellArgs, {});
  }
  // GoogleTest builds a new fixture object for each test, so tests share no files. The cases of a
  // loop inside one test do share them, and overwrite one another's in.csv or m.mat.
  ScratchDir dir;
};

// What a spreadsheet puts before its "CSV UTF-8" text.
const std::string kBom = "\xEF\xBB\xBF";

// Comparing bits tells apart what == cannot: -0 equals 0, and a NaN does not equal even itself.
uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

// Gives a NaN with a chosen payload, for which there is no plain literal.
double doubleOf(uint64_t b) {
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}

// The path is CSV to x.mat, x.mat to CSV, and that CSV to y.mat. Equal files at both ends mean
// that the printed text lost nothing, NaN payloads included.
TEST_F(Matv4Test, CsvRoundTripsToTheSameBits) {
  const struct {
    const char* label;
    std::string csv;
    uint32_t rows, cols;
  } cases[] = {
      {"2 x 3", "1,2,3\n4,5,6\n", 2, 3},
      {"1 x N", "0.1,-2.5e300,1e-300,7\n", 1, 4},
      {"N x 1", "1\n-1\n0.30000000000000004\n", 3, 1},
      {"0 x 0", "", 0, 0},
      // The values whose bits are easiest to lose, in one matrix: each case
      // takes three runs of matv4, which under Wine cost far more than here.
      {"signed zeros, subnormals, NaN (one with a payload), infinities and extremes",
       "-0,0,5e-324,-2.2250738585072014e-308,1.7976931348623157e+308,-4.9406564584124654e-324\n"
       "NaN,-NaN,Inf,-Inf,NaN(0x1234),-1.7976931348623157e+308\n",
       2, 6},
      {"a UTF-8 byte-order mark first", kBom + "1,2\r\n3,4\r\n", 2, 2},
      {"only a byte-order mark", kBom, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeBytes(dir.file("in.csv"), c.csv);
    const ChildResult made = matv4({"from-csv", "x", dir.file("in.csv"), dir.file("x.mat")});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    Matrix m;
    ASSERT_EQ(readMatFile(dir.file("x.mat"), m), 0);
    // The shape is checked against the table as well, since two files that are wrong in the same
    // way would still match each other.
    EXPECT_EQ(m.rows, c.rows);
    EXPECT_EQ(m.cols, c.cols);
    const ChildResult shown = matv4({"to-csv", dir.file("x.mat")});
    EXPECT_EQ(shown.exitStatus, 0);
    EXPECT_EQ(shown.err, "");
    writeBytes(dir.file("again.csv"), shown.out);
    // The matrix is named x again because the name is stored in the file: another name would make
    // the byte comparison below fail with equal values.
    ASSERT_EQ(matv4({"from-csv", "x", dir.file("again.csv"), dir.file("y.mat")}).exitStatus, 0);
    EXPECT_EQ(readBytes(dir.file("y.mat")), readBytes(dir.file("x.mat")));
  }
}

// Pins the bits themselves, which a round trip alone cannot do: a value misread the same way twice
// would pass there.
TEST_F(Matv4Test, SpecialValuesKeepTheirBits) {
  writeBytes(dir.file("in.csv"), "-0,NaN,-NaN,-Inf,5e-324\n");
  ASSERT_EQ(matv4({"from-csv", "x", dir.file("in.csv"), dir.file("x.mat")}).exitStatus, 0);
  Matrix m;
  ASSERT_EQ(readMatFile(dir.file("x.mat"), m), 0);
  // Only the sign bit is set, which is negative zero.
  EXPECT_EQ(bits(m.data[0]), 0x8000000000000000u);
  // The exponent is all ones and of the fraction only the top bit is set: the default quiet NaN.
  // The next value is the same with the sign bit added.
  EXPECT_EQ(bits(m.data[1]), 0x7FF8000000000000u);
  EXPECT_EQ(bits(m.data[2]), 0xFFF8000000000000u);
  EXPECT_EQ(bits(m.data[3]), 0xFFF0000000000000u);
  // 5e-324 reads as the smallest subnormal, whose bits as an integer are 1.
  EXPECT_EQ(bits(m.data[4]), 1u);
  EXPECT_EQ(matv4({"to-csv", dir.file("x.mat")}).out, "-0,NaN,-NaN,-Inf,5e-324\n");
}

TEST_F(Matv4Test, OtherNumberFormsRead) {
  // The number in NaN(...) is the whole 52-bit fraction, including the top bit that marks a quiet
  // NaN. So thirteen f digits (13 * 4 = 52 bits) give 0x7FFFFFFFFFFFFFFF, and -NaN(0x1) gives
  // 0xFFF0000000000001 with that top bit clear.
  const struct {
    const char* text;
    uint64_t bits;
  } cases[] = {
      {"+1", 0x3FF0000000000000u},        {".5", 0x3FE0000000000000u},
      {"-.5", 0xBFE0000000000000u},       {"Infinity", 0x7FF0000000000000u},
      {"-infinity", 0xFFF0000000000000u}, {"+INF", 0x7FF0000000000000u},
      {"nan", 0x7FF8000000000000u},       {"NaN(0xfffffffffffff)", 0x7FFFFFFFFFFFFFFFu},
      {"-NaN(0x1)", 0xFFF0000000000001u},
  };
  // One row of them all, read by one run of matv4, each value checked.
  std::string row;
  for (const auto& c : cases)
    row += (row.empty() ? "" : ",") + std::string(c.text);
  writeBytes(dir.file("in.csv"), row + "\n");
  const ChildResult r = matv4({"from-csv", "x", dir.file("in.csv"), dir.file("x.mat")});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  Matrix m;
  ASSERT_EQ(readMatFile(dir.file("x.mat"), m), 0);
  // Must stop the test on a mismatch, because the loop below uses m.count to index cases. With a
  // single row, the order of the values is the order of the table.
  ASSERT_EQ(m.count, std::size(cases));
  for (size_t k = 0; k < m.count; ++k) {
    EXPECT_EQ(bits(m.data[k]), cases[k].bits) << cases[k].text;
  }
}

// An empty CSV text reads as 0 x 0, so printing nothing for a 3 x 0 matrix would lose its shape.
// The command has to fail and leave standard output empty.
TEST_F(Matv4Test, EmptyShapesOtherThan0x0HaveNoCsvForm) {
  // One element has to name its pair type, since bare braces alone give the list nothing to deduce
  // its type from.
  for (const auto& [rows, cols] : {std::pair<uint32_t, uint32_t>{3, 0}, {0, 3}, {1, 0}}) {
    const std::string shape = std::to_string(rows) + " x " + std::to_string(cols);
    SCOPED_TRACE(shape);
    writeBytes(dir.file("e.mat"), matFileBytes("e", rows, cols, {}));
    const ChildResult r = matv4({"to-csv", dir.file("e.mat")});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "matv4: " + dir.file("e.mat") + ": a " + shape + " matrix has no CSV form\n");
  }
}

// /dev/zero gives zero bytes without a newline or an end, so the line being read grows until an
// allocation fails under the limit of 96u << 20 bytes, which is 96 MiB.
TEST_F(Matv4Test, RunningOutOfMemoryWhileReadingCsvIsReported) {
#ifdef _WIN32
  GTEST_SKIP() << "no address-space limit for a child process here";
#endif
  if (NNEVAL_ASAN) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit";
  // One endless line: it cannot be held under the limit, and must not end as
  // an empty matrix.
  const ChildResult r =
      runChild(MATV4_EXE, {"from-csv", "x", "/dev/zero", dir.file("x.mat")}, {}, {0, 96u << 20});
  // An ordinary exit with status 1 and one message shows that the failed allocation was handled
  // and did not abort the process.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "matv4: out of memory\n");
  EXPECT_FALSE(fileExists(dir.file("x.mat")));
}

TEST_F(Matv4Test, ACsvThatCannotBeReadIsReported) {
  // A directory: opened, on POSIX, and then every read fails.
  std::filesystem::create_directory(dir.file("csv"));
  const ChildResult r = matv4({"from-csv", "x", dir.file("csv"), dir.file("x.mat")});
  EXPECT_EQ(r.exitStatus, 1);
#ifdef _WIN32
  // rfind with position 0 tests for a prefix. The system's reason after the colon is left open
  // here, because on Windows it is the opening that fails, not the reading.
  EXPECT_EQ(r.err.rfind("matv4: cannot open " + dir.file("csv") + ": ", 0), 0u) << r.err;
#else
  // The reason is taken from strerror at run time, so the C library's wording is not fixed in the
  // test.
  EXPECT_EQ(r.err, "matv4: cannot read " + dir.file("csv") + ": " + std::strerror(EISDIR) + "\n");
#endif
  EXPECT_FALSE(fileExists(dir.file("x.mat")));
}

TEST_F(Matv4Test, StandardInputAndCrLfLines) {
  // The blanks after the comma in the first line and before it in the second must be dropped along
  // with the carriage returns; to-csv then writes neither.
  writeBytes(dir.file("in.csv"), "1, 2\r\n3 ,4\r\n");
  ASSERT_EQ(matv4({"from-csv", "x", "-", dir.file("x.mat")}, dir.file("in.csv")).exitStatus, 0);
  EXPECT_EQ(matv4({"to-csv", dir.file("x.mat")}).out, "1,2\n3,4\n");
}

TEST_F(Matv4Test, MalformedCsvNamesTheLineAndColumn) {
  // For a row of the wrong length the column is the first one missing or surplus: "3" under a row
  // of two reports column 2, "3,4,5" reports column 3. A blank line counts as a row with one empty
  // field, and a trailing comma opens one more field, so "1,2," fails at column 3.
  const struct {
    std::string csv;
    // Some of these look like numbers but have no faithful double: 1e999 is beyond the range and
    // must not turn into infinity, NaN(0x0) would have the bits of infinity, and 0x10000000000000
    // is 2^52, one more than the 52-bit fraction holds.
    std::string message;
  } cases[] = {
      {"1,2\n3\n", "line 2, column 2: row has 1 values, the first row has 2"},
      {"1,2\n3,4,5\n", "line 2, column 3: row has 3 values, the first row has 2"},
      {"1,x\n", "line 1, column 2: not a number: \"x\""},
      {"1,2\n3,1e999\n", "line 2, column 2: not a number: \"1e999\""},
      {"1,,3\n", "line 1, column 2: empty field"},
      {"1,2\n\n3,4\n", "line 2, column 1: empty field"},
      {"1,2,\n", "line 1, column 3: empty field"},
      {"0x10\n", "line 1, column 1: not a number: \"0x10\""},
      {"NaN(0x0)\n", "line 1, column 1: not a number: \"NaN(0x0)\""},
      {"NaN(0x10000000000000)\n", "line 1, column 1: not a number: \"NaN(0x10000000000000)\""},
      // Only the first bytes of the text can be a byte-order mark.
      {"1\n" + kBom + "2\n", "line 2, column 1: not a number: \"" + kBom + "2\""},
      {"1," + kBom + "2\n", "line 1, column 2: not a number: \"" + kBom + "2\""},
      {kBom + "\n1\n", "line 1, column 1: empty field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    const std::string csv = dir.file("bad.csv");
    writeBytes(csv, c.csv);
    const ChildResult r = matv4({"from-csv", "x", csv, dir.file("x.mat")});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "matv4: " + csv + ": " + c.message + "\n");
    // The directory lasts for the whole loop, so an x.mat wrongly written by one case can make
    // later cases fail here too; look at the first failure.
    EXPECT_FALSE(fileExists(dir.file("x.mat")));
  }
}

TEST_F(Matv4Test, ShowPrintsAHeaderLineAndAlignedRows) {
  // matFileBytes takes the values row by row: 40, the fourth, opens the second printed row. All
  // columns share the width of the widest value, here the three characters of 2.5, after two
  // blanks.
  writeBytes(dir.file("a.mat"), matFileBytes("data", 2, 3, {1, 2.5, -3, 40, 5, 6}));
  const ChildResult r = matv4({"show", dir.file("a.mat")});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, dir.file("a.mat") +
                       ": data  2 x 3  type 0 (little-endian double, full matrix)\n"
                       "    1  2.5   -3\n"
                       "   40    5    6\n");
}

TEST_F(Matv4Test, ShowDescribesOtherTypeCodes) {
  // The digits of 1051 give the header line below: 1 for big-endian, 5 for uint8 and the last 1
  // for text. The name length 4 counts the closing NUL, which is therefore appended separately.
  // The data bytes A and B print as 65 and 66.
  writeBytes(dir.file("b.mat"), matHeader(1051, 1, 2, 0, 4, true) + "txt" + std::string(1, '\0') +
                                    std::string("AB", 2));
  const ChildResult r = matv4({"show", dir.file("b.mat")});
  EXPECT_EQ(r.out, dir.file("b.mat") +
                       ": txt  1 x 2  type 1051 (big-endian uint8, text read as numbers)\n"
                       "  65  66\n");
}

TEST_F(Matv4Test, ShowTruncatesLargeMatricesUnlessAskedForAll) {
  // Each value is its own index, so the value at row r and column c is 30 * r + c and the output
  // shows which cells were printed: the last row starts at 19 * 30 = 570.
  std::vector<double> v(20 * 30);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<double>(i);
  writeBytes(dir.file("big.mat"), matFileBytes("big", 20, 30, v));
  const ChildResult corners = matv4({"show", dir.file("big.mat")});
  EXPECT_EQ(corners.exitStatus, 0);
  std::vector<std::string> lines;
  std::istringstream in(corners.out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  // The header line, then four top rows, a row of dots and four bottom rows, then the note on what
  // was left out.
  ASSERT_EQ(lines.size(), 1u + 9u + 1u);
  EXPECT_EQ(lines[1], "    0    1    2    3  ...   26   27   28   29");
  EXPECT_EQ(lines[5], "  ...  ...  ...  ...  ...  ...  ...  ...  ...");
  EXPECT_EQ(lines[9], "  570  571  572  573  ...  596  597  598  599");
  // The corners show 8 * 8 = 64 values, and 600 - 64 = 536.
  EXPECT_EQ(lines[10], "  (536 of 600 values left out; --all prints everything)");

  const ChildResult all = matv4({"show", "--all", dir.file("big.mat")});
  // The header and all 20 rows, with no closing note.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 21);
  EXPECT_EQ(all.out.find("..."), std::string::npos);
}

TEST_F(Matv4Test, ShowSaysWhatItLeavesOut) {
  // Rows and columns are cut separately, each to 8 once there are more than 8. So 8 x 9 leaves out
  // 72 - 64 = 8 values, 9 x 1 leaves out 1, and 9 x 20 leaves out 180 - 64 = 116. The cases lie on
  // both sides of that limit.
  const struct {
    uint32_t rows, cols;
    const char* leftOut;  // empty: everything shown
  } cases[] = {
      {8, 8, ""},
      {1, 8, ""},
      {9, 1, "  (1 of 9 values left out; --all prints everything)"},
      {8, 9, "  (8 of 72 values left out; --all prints everything)"},
      {9, 9, "  (17 of 81 values left out; --all prints everything)"},
      {9, 20, "  (116 of 180 values left out; --all prints everything)"},
      {20, 9, "  (116 of 180 values left out; --all prints everything)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
    writeBytes(dir.file("m.mat"),
               matFileBytes("m", c.rows, c.cols, std::vector<double>(c.rows * c.cols, 1.0)));
    const ChildResult r = matv4({"show", dir.file("m.mat")});
    EXPECT_EQ(r.exitStatus, 0);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    const bool gap = *c.leftOut != '\0';
    const size_t shownRows = std::min<size_t>(c.rows, 8);
    // A row of dots appears only when rows are cut, but the note appears for either cut: 8 x 9
    // gives 1 + 8 + 0 + 1 = 10 lines, 9 x 9 gives 1 + 8 + 1 + 1 = 11.
    ASSERT_EQ(lines.size(), 1 + shownRows + (c.rows > 8 ? 1 : 0) + (gap ? 1 : 0));
    EXPECT_EQ(r.out.find("...") != std::string::npos, gap);
    if (gap) {
      EXPECT_EQ(lines.back(), c.leftOut);
    }
  }
}

TEST_F(Matv4Test, AnUnreadableFileDoesNotStopTheOthers) {
  writeBytes(dir.file("a.mat"), matFileBytes("a", 1, 1, {7}));
  // The missing file comes first, so the output for a.mat proves that the run went on; the status
  // must still remember the failure.
  const ChildResult r = matv4({"show", dir.file("missing.mat"), dir.file("a.mat")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "cannot open input file " + dir.file("missing.mat") + ": " +
                       std::strerror(ENOENT) + "\ninput stream is not readable\n");
  EXPECT_EQ(r.out, dir.file("a.mat") +
                       ": a  1 x 1  type 0 (little-endian double, full matrix)\n"
                       "  7\n");
}

TEST_F(Matv4Test, MessagesAndValuesComeInTheOrderOfTheFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a POSIX shell to merge the two streams";
#endif
  writeBytes(dir.file("a.mat"), matFileBytes("a", 1, 1, {7}));
  // Both streams go into one pipe. Standard output to a pipe is normally held in a buffer while
  // standard error is not, so the values come first only if they are flushed before the message is
  // written.
  const ChildResult r =
      matv4InShell("\"$0\" show \"$1\" \"$2\" 2>&1", {dir.file("a.mat"), dir.file("missing.mat")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, dir.file("a.mat") +
                       ": a  1 x 1  type 0 (little-endian double, full matrix)\n"
                       "  7\n"
                       "cannot open input file " +
                       dir.file("missing.mat") + ": " + std::strerror(ENOENT) +
                       "\ninput stream is not readable\n");
}

// sweep_report.sh reads every run's t.mat with one scalars command and takes
// its lines in the order of the files.
TEST_F(Matv4Test, ScalarsGivesALinePerFileInOrder) {
  // A file that gives no value still gets an empty line, so line k of the output belongs to file
  // k. The failing files stand between good ones to show that nothing shifts.
  const struct {
    const char* name;
    std::string bytes;  // empty: no such file
    const char* line;
    std::string message;  // after the path
  } cases[] = {
      {"t.mat", matFileBytes("t", 1, 1, {9.5e-07}), "9.5e-07", ""},
      {"missing.mat", "", "",
       std::string(": ") + std::strerror(ENOENT) + "\ninput stream is not readable\n"},
      {"nan.mat", matFileBytes("t", 1, 1, {doubleOf(0x7FF0000000001234u)}), "NaN(0x1234)", ""},
      {"column.mat", matFileBytes("t", 2, 1, {1, 2}), "", ": a 2 x 1 matrix is not one value\n"},
      {"empty.mat", matFileBytes("t", 0, 0, {}), "", ": a 0 x 0 matrix is not one value\n"},
      {"text.mat", "0.5\n", "", ": it is a text file, not a MAT-file\n"},
      {"again.mat", matFileBytes("t", 1, 1, {-0.0}), "-0", ""},
  };
  std::vector<std::string> args{"scalars"};
  std::string expectedOut;
  for (const auto& c : cases) {
    if (!c.bytes.empty()) writeBytes(dir.file(c.name), c.bytes);
    args.push_back(dir.file(c.name));
    expectedOut += std::string(c.line) + "\n";
  }
  const ChildResult r = matv4(args);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, expectedOut);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) continue;
    // Looks only for the path and what follows it, because the words before the path differ
    // between kinds of failure.
    EXPECT_NE(r.err.find(dir.file(c.name) + c.message), std::string::npos) << r.err;
  }

  // Uses the two good files written above; without a failing file the status must be 0 and
  // standard error empty.
  const ChildResult good = matv4({"scalars", dir.file("t.mat"), dir.file("again.mat")});
  EXPECT_EQ(good.exitStatus, 0);
  EXPECT_EQ(good.out, "9.5e-07\n-0\n");
  EXPECT_EQ(good.err, "");
}

TEST_F(Matv4Test, OutputOnAFullDiskFails) {
#ifdef _WIN32
  GTEST_SKIP() << "needs /dev/full";
#endif
  // Small output fails at the flush, large output already in the write.
  for (const uint32_t cols : {1u, 100000u}) {
    SCOPED_TRACE(cols);
    // In CSV each value takes six bytes, "0.125" and a separator, so the output is 6 bytes in one
    // round and 600,000 in the other.
    writeBytes(dir.file("m.mat"), matFileBytes("m", 1, cols, std::vector<double>(cols, 0.125)));
    const ChildResult r = matv4InShell("\"$0\" to-csv \"$1\" > /dev/full", {dir.file("m.mat")});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err,
              std::string("matv4: cannot write standard output: ") + std::strerror(ENOSPC) + "\n");
    // show cuts the wide row to 8 columns, so its output is small in both rounds.
    const ChildResult shown = matv4InShell("\"$0\" show \"$1\" > /dev/full", {dir.file("m.mat")});
    EXPECT_EQ(shown.exitStatus, 1);
    EXPECT_EQ(shown.err,
              std::string("matv4: cannot write standard output: ") + std::strerror(ENOSPC) + "\n");
    // scalars accepts only a 1 x 1 matrix; the wide one would fail for its shape.
    if (cols == 1) {
      const ChildResult value =
          matv4InShell("\"$0\" scalars \"$1\" > /dev/full", {dir.file("m.mat")});
      EXPECT_EQ(value.exitStatus, 1);
      EXPECT_EQ(value.err, std::string("matv4: cannot write standard output: ") +
                               std::strerror(ENOSPC) + "\n");
    }
  }
}

// Arguments and files whose names are outside the Windows ANSI code page.
TEST_F(Matv4Test, FileNamesInAnyScript) {
  const std::string folder = dir.file("\xE6\x95\xB0\xE6\x8D\xAE-Jos\xC3\xA9");  // 数据-José
  // The names are UTF-8 bytes. u8path says so, while a path made from a plain string would be read
  // in the ANSI code page on Windows.
  std::filesystem::create_directory(std::filesystem::u8path(folder));
  const std::string csv = folder + "/\xC3\xA9t\xC3\xA9.csv";         // été.csv
  const std::string mat = folder + "/\xE7\x9F\xA9\xE9\x98\xB5.mat";  // 矩阵.mat
  writeBytes(csv, "1,2\n3,4\n");

  const ChildResult made = matv4({"from-csv", "m", csv, mat});
  EXPECT_EQ(made.exitStatus, 0);
  EXPECT_EQ(made.err, "");
  EXPECT_EQ(readBytes(mat), matFileBytes("m", 2, 2, {1, 2, 3, 4}));

  const ChildResult shown = matv4({"show", mat});
  EXPECT_EQ(shown.exitStatus, 0);
  EXPECT_EQ(shown.out.substr(0, shown.out.find('\n')),
            mat + ": m  2 x 2  type 0 (little-endian double, full matrix)");
  EXPECT_EQ(shown.err, "");

  const ChildResult csvOut = matv4({"to-csv", mat});
  EXPECT_EQ(csvOut.exitStatus, 0);
  EXPECT_EQ(csvOut.out, "1,2\n3,4\n");

  const std::string absent = folder + "/\xE7\xBC\xBA.mat";  // 缺.mat
  const ChildResult missing = matv4({"show", absent});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "cannot open input file " + absent + ": " + std::strerror(ENOENT) +
                             "\ninput stream is not readable\n");
}

#ifndef _WIN32
// The child starts with SIGXFSZ at its default: matv4 must ignore it to get
// the write's error instead of ending silently with a temporary file left.
TEST_F(Matv4Test, AFileSizeLimitIsReportedAndLeavesTheOldFile) {
  writeBytes(dir.file("in.csv"), "1,2,3\n4,5,6\n");
  writeBytes(dir.file("x.mat"), "old");
  ChildLimits limits;
  // The six doubles alone need 48 bytes, so the write has to fail partway.
  limits.fileSizeBytes = 32;
  const ChildResult r =
      runChild(MATV4_EXE, {"from-csv", "x", dir.file("in.csv"), dir.file("x.mat")}, {}, limits);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "cannot write output file " + dir.file("x.mat") + ": " + std::strerror(EFBIG) + "\n");
  // The old content must survive a failed write, and the listing below, with just these two names,
  // shows that no temporary file stayed behind.
  EXPECT_EQ(readBytes(dir.file("x.mat")), "old");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.csv", "x.mat"}));
}
#endif

// Status 2 is for a wrong command line, apart from the 1 for work that failed. The files named
// here do not exist, so a 2 also shows that the arguments are judged first. An empty matrix name
// counts as a usage error.
TEST_F(Matv4Test, UsageErrorsAndHelp) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"show"}, 2},
      {{"to-csv"}, 2},
      {{"to-csv", "a", "b"}, 2},
      {{"from-csv", "x", "in.csv"}, 2},
      {{"from-csv", "", "in.csv", "out.mat"}, 2},
      {{"scalars"}, 2},
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"show", "--help"}, 0},
      {{"to-csv", "--help"}, 0},
      {{"from-csv", "--help"}, 0},
      {{"scalars", "--help"}, 0},
  };
  for (const auto& c : cases) {
    const ChildResult r = matv4(c.args);
    EXPECT_EQ(r.exitStatus, c.status) << testing::PrintToString(c.args);
    // Help that was asked for goes to standard output, and the usage text after an error goes to
    // standard error.
    EXPECT_NE((c.status == 0 ? r.out : r.err).find("usage: matv4"), std::string::npos);
  }
}

}  // namespace

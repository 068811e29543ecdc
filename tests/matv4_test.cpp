// The matv4 tool, run as a user runs it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "matfile/matfile.h"
#include "test_support.h"

namespace {

class Matv4Test : public testing::Test {
 protected:
  ChildResult matv4(const std::vector<std::string>& args, const std::string& stdinPath = "") {
    return runChild(MATV4_EXE, args, {}, {}, stdinPath);
  }
  ScratchDir dir;
};

uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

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
      {"signed zeros and subnormals", "-0,0\n5e-324,-2.2250738585072014e-308\n", 2, 2},
      {"NaN and infinities", "NaN,-NaN,Inf,-Inf\n", 1, 4},
      {"a NaN payload", "NaN(0x1234)\n", 1, 1},
      {"extreme values", "1.7976931348623157e+308,-4.9406564584124654e-324\n", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeBytes(dir.file("in.csv"), c.csv);
    const ChildResult made = matv4({"from-csv", "x", dir.file("in.csv"), dir.file("x.mat")});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    Matrix m;
    ASSERT_EQ(readMatFile(dir.file("x.mat"), m), 0);
    EXPECT_EQ(m.rows, c.rows);
    EXPECT_EQ(m.cols, c.cols);
    const ChildResult shown = matv4({"to-csv", dir.file("x.mat")});
    EXPECT_EQ(shown.exitStatus, 0);
    EXPECT_EQ(shown.err, "");
    writeBytes(dir.file("again.csv"), shown.out);
    ASSERT_EQ(matv4({"from-csv", "x", dir.file("again.csv"), dir.file("y.mat")}).exitStatus, 0);
    EXPECT_EQ(readBytes(dir.file("y.mat")), readBytes(dir.file("x.mat")));
  }
}

TEST_F(Matv4Test, SpecialValuesKeepTheirBits) {
  writeBytes(dir.file("in.csv"), "-0,NaN,-NaN,-Inf,5e-324\n");
  ASSERT_EQ(matv4({"from-csv", "x", dir.file("in.csv"), dir.file("x.mat")}).exitStatus, 0);
  Matrix m;
  ASSERT_EQ(readMatFile(dir.file("x.mat"), m), 0);
  EXPECT_EQ(bits(m.data[0]), 0x8000000000000000u);
  EXPECT_EQ(bits(m.data[1]), 0x7FF8000000000000u);
  EXPECT_EQ(bits(m.data[2]), 0xFFF8000000000000u);
  EXPECT_EQ(bits(m.data[3]), 0xFFF0000000000000u);
  EXPECT_EQ(bits(m.data[4]), 1u);
  EXPECT_EQ(matv4({"to-csv", dir.file("x.mat")}).out, "-0,NaN,-NaN,-Inf,5e-324\n");
}

TEST_F(Matv4Test, StandardInputAndCrLfLines) {
  writeBytes(dir.file("in.csv"), "1, 2\r\n3 ,4\r\n");
  ASSERT_EQ(matv4({"from-csv", "x", "-", dir.file("x.mat")}, dir.file("in.csv")).exitStatus, 0);
  EXPECT_EQ(matv4({"to-csv", dir.file("x.mat")}).out, "1,2\n3,4\n");
}

TEST_F(Matv4Test, MalformedCsvNamesTheLineAndColumn) {
  const struct {
    std::string csv;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    const std::string csv = dir.file("bad.csv");
    writeBytes(csv, c.csv);
    const ChildResult r = matv4({"from-csv", "x", csv, dir.file("x.mat")});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "matv4: " + csv + ": " + c.message + "\n");
    EXPECT_FALSE(fileExists(dir.file("x.mat")));
  }
}

TEST_F(Matv4Test, ShowPrintsAHeaderLineAndAlignedRows) {
  writeBytes(dir.file("a.mat"), matFileBytes("data", 2, 3, {1, 2.5, -3, 40, 5, 6}));
  const ChildResult r = matv4({"show", dir.file("a.mat")});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, dir.file("a.mat") +
                       ": data  2 x 3  type 0 (little-endian double, full matrix)\n"
                       "    1  2.5   -3\n"
                       "   40    5    6\n");
}

TEST_F(Matv4Test, ShowDescribesOtherTypeCodes) {
  writeBytes(dir.file("b.mat"), matHeader(1051, 1, 2, 0, 4, true) + "txt" + std::string(1, '\0') +
                                    std::string("AB", 2));
  const ChildResult r = matv4({"show", dir.file("b.mat")});
  EXPECT_EQ(r.out, dir.file("b.mat") +
                       ": txt  1 x 2  type 1051 (big-endian uint8, text read as numbers)\n"
                       "  65  66\n");
}

TEST_F(Matv4Test, ShowTruncatesLargeMatricesUnlessAskedForAll) {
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
  ASSERT_EQ(lines.size(), 1u + 9u + 1u);
  EXPECT_EQ(lines[1], "    0    1    2    3  ...   26   27   28   29");
  EXPECT_EQ(lines[5], "  ...  ...  ...  ...  ...  ...  ...  ...  ...");
  EXPECT_EQ(lines[9], "  570  571  572  573  ...  596  597  598  599");
  EXPECT_EQ(lines[10], "  (536 of 600 values left out; --all prints everything)");

  const ChildResult all = matv4({"show", "--all", dir.file("big.mat")});
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 21);
  EXPECT_EQ(all.out.find("..."), std::string::npos);
}

TEST_F(Matv4Test, AnUnreadableFileDoesNotStopTheOthers) {
  writeBytes(dir.file("a.mat"), matFileBytes("a", 1, 1, {7}));
  const ChildResult r = matv4({"show", dir.file("missing.mat"), dir.file("a.mat")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "cannot open input file " + dir.file("missing.mat") + ": " +
                       std::strerror(ENOENT) + "\ninput stream is not readable\n");
  EXPECT_EQ(r.out, dir.file("a.mat") +
                       ": a  1 x 1  type 0 (little-endian double, full matrix)\n"
                       "  7\n");
}

#ifndef _WIN32
// The child starts with SIGXFSZ at its default: matv4 must ignore it to get
// the write's error instead of ending silently with a temporary file left.
TEST_F(Matv4Test, AFileSizeLimitIsReportedAndLeavesTheOldFile) {
  writeBytes(dir.file("in.csv"), "1,2,3\n4,5,6\n");
  writeBytes(dir.file("x.mat"), "old");
  ChildLimits limits;
  limits.fileSizeBytes = 32;
  const ChildResult r =
      runChild(MATV4_EXE, {"from-csv", "x", dir.file("in.csv"), dir.file("x.mat")}, {}, limits);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "cannot write output file " + dir.file("x.mat") + ": " + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(readBytes(dir.file("x.mat")), "old");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.csv", "x.mat"}));
}
#endif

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
      {{"--help"}, 0},
      {{"show", "--help"}, 0},
      {{"to-csv", "--help"}, 0},
      {{"from-csv", "--help"}, 0},
  };
  for (const auto& c : cases) {
    const ChildResult r = matv4(c.args);
    EXPECT_EQ(r.exitStatus, c.status) << testing::PrintToString(c.args);
    EXPECT_NE((c.status == 0 ? r.out : r.err).find("usage: matv4"), std::string::npos);
  }
}

}  // namespace

// Octave's text format: files written here by hand after what Octave 7
// writes, and files that octave-cli writes at test time, each compared with
// the same values that Octave saves as Level 4.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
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

namespace {

// Octave puts a comment line like this at the top of a text file. Some cases below begin with it
// and most leave it out, so files are read both with and without it. Followed by a blank line, it
// also makes up the whole of the file that holds no variable.
const std::string kCreated = "# Created by Octave 7.3.0, Mon Jan 01 00:00:00 2024 UTC <u@h>\n";

// Used where a file needs thousands of equal value lines: repeated("1\n", 4097) is the diagonal
// that Octave writes for eye(4097).
std::string repeated(const std::string& line, size_t times) {
  std::string text;
  for (size_t k = 0; k < times; ++k)
    text += line;
  return text;
}

// The lines "1" to "n": a permutation that leaves every index in place.
std::string ascending(size_t n) {
  std::string text;
  // Counts from 1 because the file's indices are 1-based: ascending(3) gives "1\n2\n3\n".
  for (size_t k = 1; k <= n; ++k)
    text += std::to_string(k) + "\n";
  return text;
}

// Makes a double from its exact bit pattern, for values that a literal cannot spell with
// certainty: a NaN with a given payload, or bits(1), the smallest subnormal, about 4.94e-324. The
// copy goes through memcpy because reading the integer through a double pointer would break the
// aliasing rules.
double bits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

class OctaveTextTest : public testing::Test {
 protected:
  // Writes the bytes to a scratch file and reads that file back. The file's name is part of the
  // input, because a variable named like the file is preferred to the others: under the default
  // name that variable is "data". Returns the reader's status and leaves its messages in err.
  int32_t read(const std::string& bytes, const std::string& name = "data.mat") {
    path = dir.file(name);
    overwriteBytes(path, bytes);
    // A 1 x 1 matrix holding -7 goes in before each read, so that a refused file can be shown to
    // have left the caller's matrix alone. Without this reset the check would see what an earlier
    // read in the same test had stored.
    matrix = Matrix(1, 1);
    matrix.data[0] = -7;
    int32_t status = 0;
    // capturedMessages returns the messages, so the status has to leave the lambda through a
    // reference.
    err = capturedMessages([&] { status = readMatFile(path, matrix, &info); });
    return status;
  }
  // Holds only after read(), which puts the 1 x 1 matrix of -7 in place. The dimensions come first
  // in the check because a reader could resize the matrix and still leave the first value as it
  // was.
  void expectUnchanged() const {
    EXPECT_EQ(matrix.rows, 1u);
    EXPECT_EQ(matrix.cols, 1u);
    EXPECT_EQ(matrix.data[0], -7);
  }

  ScratchDir dir;
  std::string path;
  Matrix matrix;
  // Not cleared by read(), so the tests look at it only after a read that returned 0.
  MatVariableInfo info;
  std::string err;  // the messages of the last read
};

// An int64 row of n values whose first a double cannot hold: more values
// than one chunk of conversion takes, so that value lies before the last.
std::string int64RowInexactFirst(const std::string& name, int n) {
  // 9007199254740993 is 2^53 + 1, the first positive integer that a double cannot hold; it would
  // round to 9007199254740992. The values after it run from 1 to n - 1 and are all exact, so a
  // check that looked at the last chunk alone would miss the bad one. A file that chooses this
  // variable must be refused, while a file that chooses a later variable must still be read.
  std::string text = "# name: " + name + "\n# type: int64 matrix\n# ndims: 2\n 1 " +
                     std::to_string(n) + "\n 9007199254740993\n";
  for (int k = 1; k < n; ++k)
    text += " " + std::to_string(k) + "\n";
  return text + "\n\n";
}

// One file that must be read, with the matrix and the type name it must give.
struct GoodFile {
  const char* label;
  std::string text;
  uint32_t rows;
  uint32_t cols;
  // Listed by rows whatever order the file uses. The int8 case writes 1, -128, 2, 127 down its
  // columns, which makes the rows 1 2 and -128 127, so it is {1, 2, -128, 127} here.
  std::vector<double> rowMajor;
  // The type as info.matlabClass reports it, without a "global" prefix: a block of type "global
  // int8 matrix" reports "int8 matrix".
  const char* type;
};

// The cases also fix which variable is chosen: the one named like the file, the last of them if
// the name occurs again, and a field or captured variable nested in another block does not count.
// Strings are taken by their byte count and not by lines. In the two-row case the first 8 bytes
// are "# name: ", which must stay text and not begin a block, and the next 8 include a line end.
TEST_F(OctaveTextTest, ReadsEveryLayoutOctaveWrites) {
  // Octave's NA is a NaN told apart from others by its payload, so the exact bits matter. The low
  // 30 bits are zero, so the payload also fits a float, and the float matrix case expects the same
  // double as the matrix case.
  const double na = bits(0x7FF840F440000000);
  // Expected where a number overflows its type. 1.797693134862316e+308 lies just beyond the
  // largest double and becomes infinity, while 3.402823466385289e+38 in a float matrix still
  // rounds to FLT_MAX and 3.5e38 does not.
  const double inf = HUGE_VAL;
  // Two kinds need working out. A range of base 10, limit 1 and increment -3 has (1 - 10) / -3 + 1
  // = 4 values: 10, 7, 4, 1. A permutation matrix with "orient: c" lists for each column the row
  // of its 1, so 1 3 4 2 puts ones at (1,1), (3,2), (4,3) and (2,4). With "orient: r" it lists for
  // each row the column, so 2 3 1 puts them at (1,2), (2,3) and (3,1).
  const GoodFile cases[] = {
      {"matrix as rows",
       kCreated + "# name: data\n# type: matrix\n# rows: 2\n# columns: 3\n"
                  " 1 2 3\n 4 5 6\n\n\n",
       2,
       3,
       {1, 2, 3, 4, 5, 6},
       "matrix"},
      {"matrix of 3 dimensions, the last 1",
       "# name: data\n# type: matrix\n# ndims: 3\n 2 3 1\n 1\n 4\n 2\n 5\n 3\n 6\n\n\n",
       2,
       3,
       {1, 2, 3, 4, 5, 6},
       "matrix"},
      {"17 significant digits, bit for bit",
       "# name: data\n# type: matrix\n# rows: 1\n# columns: 4\n"
       " 0.10000000000000001 3.1415926535897931 1.7976931348623157e+308 "
       "4.9406564584124654e-324\n",
       1,
       4,
       {0.1, 3.141592653589793, 1.7976931348623157e308, bits(1)},
       "matrix"},
      {"NaN, NA, Inf, -Inf, -0",
       "# name: data\n# type: matrix\n# rows: 1\n# columns: 5\n"
       " NaN NA Inf -Inf -0\n",
       1,
       5,
       {bits(0x7FF8000000000000), na, inf, -inf, -0.0},
       "matrix"},
      {"scalar", "# name: data\n# type: scalar\n-2.5\n", 1, 1, {-2.5}, "scalar"},
      {"float matrix",
       "# name: data\n# type: float matrix\n# rows: 1\n# columns: 3\n"
       " 0.100000001 NA -0\n",
       1,
       3,
       {static_cast<double>(0.1f), na, -0.0},
       "float matrix"},
      {"int8 matrix, column-major",
       "# name: data\n# type: int8 matrix\n# ndims: 2\n 2 2\n"
       " 1\n -128\n 2\n 127\n",
       2,
       2,
       {1, 2, -128, 127},
       "int8 matrix"},
      {"uint64 at 2^63, exact in a double",
       "# name: data\n# type: uint64 scalar\n"
       "9223372036854775808\n",
       1,
       1,
       {9223372036854775808.0},
       "uint64 scalar"},
      {"bool matrix",
       "# name: data\n# type: bool matrix\n# rows: 2\n# columns: 2\n 1 0\n 0 1\n",
       2,
       2,
       {1, 0, 0, 1},
       "bool matrix"},
      {"bool", "# name: data\n# type: bool\n1\n", 1, 1, {1}, "bool"},
      {"string of two rows, one holding a block header",
       "# name: data\n# type: string\n# elements: 2\n# length: 8\n# name: \n# length: 8\n"
       "x\ny z \xC3\xA9\n",
       2,
       8,
       {'#', ' ', 'n', 'a', 'm', 'e', ':', ' ', 'x', '\n', 'y', ' ', 'z', ' ', 0xC3, 0xA9},
       "string"},
      {"sq_string by ndims",
       "# name: data\n# type: sq_string\n# ndims: 2\n 2 2\nacbd\n\n",
       2,
       2,
       {'a', 'b', 'c', 'd'},
       "sq_string"},
      {"empty string",
       "# name: data\n# type: sq_string\n# elements: 0\n\n\n",
       0,
       0,
       {},
       "sq_string"},
      {"empty 0 x 3",
       "# name: data\n# type: matrix\n# rows: 0\n# columns: 3\n\n\n",
       0,
       3,
       {},
       "matrix"},
      {"diagonal matrix",
       "# name: data\n# type: diagonal matrix\n# rows: 2\n# columns: 3\n2\n-1\n",
       2,
       3,
       {2, 0, 0, 0, -1, 0},
       "diagonal matrix"},
      {"range",
       "# name: data\n# type: double_range\n# base, limit, increment\n10 1 -3\n",
       1,
       4,
       {10, 7, 4, 1},
       "double_range"},
      {"range ending where it is clipped to its limit",
       "# name: data\n# type: range\n# base, limit, increment\n-5 -0 1\n",
       1,
       6,
       {-5, -4, -3, -2, -1, -0.0},
       "range"},
      {"range by length",
       "# name: data\n# type: double_range\n# base, length, increment\n7 3 0\n",
       1,
       3,
       {7, 7, 7},
       "double_range"},
      {"range of one element, its limit its base",
       "# name: data\n# type: range\n# base, limit, increment\n5.5 5.5 0.25\n",
       1,
       1,
       {5.5},
       "range"},
      {"range of one element, its next beyond the limit",
       "# name: data\n# type: range\n# base, limit, increment\n-2 -1.5 1\n",
       1,
       1,
       {-2},
       "range"},
      {"range of one element by length",
       "# name: data\n# type: double_range\n# base, length, increment\n3 1 0.5\n",
       1,
       1,
       {3},
       "double_range"},
      {"numbers beyond the double range, as Octave reads them",
       "# name: data\n# type: matrix\n# rows: 1\n# columns: 6\n"
       " 1.797693134862316e+308 -1e400 1e-400 -1e-400 1e-320 -3e-324\n",
       1,
       6,
       {inf, -inf, 0.0, -0.0, 1e-320, -bits(1)},
       "matrix"},
      {"numbers beyond the single range, as Octave reads them",
       "# name: data\n# type: float matrix\n# rows: 1\n# columns: 6\n"
       " 3.402823466385289e+38 3.5e38 -1e39 1e-40 7e-46 -1e-50\n",
       1,
       6,
       {static_cast<double>(FLT_MAX), inf, -inf, static_cast<double>(1e-40f), 0.0, -0.0},
       "float matrix"},
      {"matrix without a final line end",
       "# name: data\n# type: matrix\n# rows: 1\n# columns: 2\n 1 -2.5",
       1,
       2,
       {1, -2.5},
       "matrix"},
      {"int16 matrix without a final line end",
       "# name: data\n# type: int16 matrix\n# ndims: 2\n 2 1\n 7\n -32768",
       2,
       1,
       {7, -32768},
       "int16 matrix"},
      {"string without a final line end",
       "# name: data\n# type: string\n# elements: 1\n# length: 2\nab",
       1,
       2,
       {'a', 'b'},
       "string"},
      {"sq_string by ndims without a final line end",
       "# name: data\n# type: sq_string\n# ndims: 2\n 1 2\nab",
       1,
       2,
       {'a', 'b'},
       "sq_string"},
      {"range without a final line end",
       "# name: data\n# type: double_range\n# base, limit, increment\n1 3 1",
       1,
       3,
       {1, 2, 3},
       "double_range"},
      {"global, read as its value",
       "# name: data\n# type: global int8 matrix\n# ndims: 2\n 1 2\n 3\n -4\n",
       1,
       2,
       {3, -4},
       "int8 matrix"},
      {"what find returns, as its 1-based indices",
       "# name: data\n# type: lazy_index\n# name: index_value\n# type: matrix\n"
       "# rows: 3\n# columns: 1\n 2\n 3\n 4\n\n\n\n\n",
       3,
       1,
       {2, 3, 4},
       "lazy_index"},
      {"permutation matrix, by columns as Octave writes it",
       "# name: data\n# type: permutation matrix\n# size: 4\n# orient: c\n1\n3\n4\n2\n",
       4,
       4,
       {1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0},
       "permutation matrix"},
      {"permutation matrix by rows",
       "# name: data\n# type: permutation matrix\n# size: 3\n# orient: r\n2\n3\n1\n",
       3,
       3,
       {0, 1, 0, 0, 0, 1, 1, 0, 0},
       "permutation matrix"},
      {"CR LF line ends",
       "# name: data\r\n# type: matrix\r\n# rows: 2\r\n# columns: 1\r\n 1\r\n 2\r\n",
       2,
       1,
       {1, 2},
       "matrix"},
      {"named like the file, after others",
       kCreated + "# name: x\n# type: scalar\n1\n\n\n# name: data\n# type: scalar\n2\n\n\n"
                  "# name: y\n# type: scalar\n3\n",
       1,
       1,
       {2},
       "scalar"},
      {"the last of the name",
       "# name: data\n# type: scalar\n1\n# name: data\n# type: bool\n0\n",
       1,
       1,
       {0},
       "bool"},
      {"the only variable, the last of its name (save -append)",
       "# name: x\n# type: scalar\n1\n"
       "# name: x\n# type: matrix\n# rows: 1\n# columns: 2\n 2 3\n",
       1,
       2,
       {2, 3},
       "matrix"},
      {"named like the file after an int64 refused outside its last chunk",
       int64RowInexactFirst("i", 8193) + "# name: data\n# type: scalar\n4\n",
       1,
       1,
       {4},
       "scalar"},
      {"named like the file, before blocks of types not read or not known and a nested block "
       "of its name",
       "# name: data\n# type: scalar\n6\n"
       "# name: p\n# type: future thing\n# layout: 7\n 1 2 3\n\n\n"
       "# name: f\n# type: function handle\n@<anonymous>\n@(y) y + data\n# length: 1\n"
       "# name: data\n# type: scalar\n5\n",
       1,
       1,
       {6},
       "scalar"},
      {"named like the file, before a complex block",
       "# name: data\n# type: int32 scalar\n5\n# name: y\n# type: complex scalar\n(1,2)\n",
       1,
       1,
       {5},
       "int32 scalar"},
      {"a struct field named like the file is not a variable",
       "# name: data\n# type: scalar\n1\n# name: s\n# type: scalar struct\n# ndims: 2\n 1 1\n"
       "# length: 1\n# name: data\n# type: scalar\n2\n\n\n",
       1,
       1,
       {1},
       "scalar"},
      {"passes over function handles, objects and types not known to the variable named "
       "like the file",
       "# name: f\n# type: function handle\n@<anonymous>\n@(y) y + data\n# length: 1\n"
       "# name: data\n# type: scalar\n5\n\n\n\n\n"
       "# name: g\n# type: function handle\n# octaveroot: /usr\n# subtype: simple\nsin\n"
       "# name: h\n# type: global function handle\n@<anonymous>\n@() 1\n\n\n"
       "# name: o\n# type: object\n# classname: pt\n# length: 1\n# name: data\n"
       "# type: cell\n# rows: 1\n# columns: 1\n# name: <cell-element>\n# type: scalar\n8\n"
       "# name: u\n# type: future thing\n# data: 1\n" +
           std::string(5000, 'x') + "\n 1 2 3\n# name: data\n# type: scalar\n9\n",
       1,
       1,
       {9},
       "scalar"},
      {"passes over cells, sparse and complex to the variable named like the file",
       "# name: c\n# type: cell\n# rows: 1\n# columns: 2\n# name: <cell-element>\n# type: scalar\n"
       "1\n# name: <cell-element>\n# type: sq_string\n# elements: 1\n# length: 1\nx\n\n"
       "# name: sp\n# type: sparse matrix\n# nnz: 1\n# rows: 2\n# columns: 2\n1 1 5\n"
       "# name: z\n# type: complex matrix\n# rows: 1\n# columns: 2\n (1,2) (3,0)\n"
       "# name: data\n# type: scalar\n9\n",
       1,
       1,
       {9},
       "scalar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Stops the test at a failed read, since the comparisons below would then only report on the
    // -7 that read() put in place.
    ASSERT_EQ(read(c.text), 0) << err;
    // The expected values include NaN, NA and -0.0, which == cannot check: a NaN is equal to
    // nothing, and -0.0 is equal to 0.0.
    expectSameBits(matrix, c.rows, c.cols, c.rowMajor);
    EXPECT_EQ(info.format, "Octave text");
    EXPECT_EQ(info.matlabClass, c.type);
  }
}

// These files are well formed but hold something that a matrix of doubles cannot take, so the
// message names the variable and the reason and gives no line number. The int64 cases are refused
// for the value and not for its size: 2^53 + 1 fails here, while 2^63 is read in the test above
// because a power of two is exact.
TEST_F(OctaveTextTest, RefusesWhatItCannotHoldByName) {
  const struct {
    const char* label;
    std::string text;
    // The message after the path, without its line end. The expansion limit of 16777216 values is
    // 4096 x 4096, so 4097 x 4097 = 16785409 is the smallest square beyond it. The range from 0 to
    // 1e9 counts both ends and so stands for 1000000001 values.
    std::string what;
  } cases[] = {
      {"complex", "# name: z\n# type: complex matrix\n# rows: 1\n# columns: 1\n (1,2)\n",
       "variable 'z': complex matrices are not supported"},
      {"float complex", "# name: z\n# type: float complex scalar\n(1,2)\n",
       "variable 'z': complex matrices are not supported"},
      {"sparse",
       "# name: s\n# type: sparse bool matrix\n# nnz: 1\n# rows: 1\n# columns: 2\n1 1 1\n",
       "variable 's': sparse matrices are not supported"},
      {"cell",
       "# name: c\n# type: cell\n# rows: 1\n# columns: 1\n# name: <cell-element>\n"
       "# type: scalar\n1\n",
       "variable 'c': cell arrays are not supported"},
      {"struct", "# name: s\n# type: scalar struct\n# ndims: 2\n 1 1\n# length: 0\n",
       "variable 's': structs are not supported"},
      {"function handle",
       "# name: f\n# type: function handle\n# octaveroot: /usr\n"
       "# subtype: simple\nsin\n",
       "variable 'f': function handles are not supported"},
      {"a type not known, chosen", "# name: p\n# type: future matrix\n# size: 1\n1\n",
       "variable 'p': its type 'future matrix' is not supported"},
      {"a type not known, named like the file after others",
       "# name: x\n# type: scalar\n1\n# name: data\n# type: future matrix\n1\n"
       "# name: y\n# type: scalar\n2\n",
       "variable 'data': its type 'future matrix' is not supported"},
      {"an anonymous function handle",
       "# name: f\n# type: function handle\n@<anonymous>\n@(y) y + x\n# length: 1\n"
       "# name: x\n# type: scalar\n5\n",
       "variable 'f': function handles are not supported"},
      {"3 dimensions", "# name: a\n# type: int16 matrix\n# ndims: 3\n 1 1 2\n 1\n 2\n",
       "variable 'a': arrays of more than 2 dimensions are not supported"},
      {"int64 beyond 2^53",
       "# name: i\n# type: int64 matrix\n# ndims: 2\n 1 2\n 1\n"
       " 9007199254740993\n",
       "variable 'i': int64 value 9007199254740993 cannot be held exactly by a double"},
      {"uint64 beyond 2^53", "# name: u\n# type: uint64 scalar\n18446744073709551615\n",
       "variable 'u': uint64 value 18446744073709551615 cannot be held exactly by a double"},
      {"int64 beyond 2^53 outside the last chunk, more variables after it",
       int64RowInexactFirst("data", 8193) + "# name: y\n# type: scalar\n1\n",
       "variable 'data': int64 value 9007199254740993 cannot be held exactly by a double"},
      {"a range beyond what it may expand to",
       "# name: r\n# type: double_range\n# base, limit, increment\n0 1e9 1\n",
       "variable 'r': its range stands for 1000000001 values, more than the 16777216 a range or "
       "diagonal matrix is expanded to; save it with -v7"},
      // What Octave's plain "save" writes for eye(4097).
      {"a diagonal matrix beyond what it may expand to",
       "# name: e\n# type: diagonal matrix\n# rows: 4097\n# columns: 4097\n" +
           repeated("1\n", 4097),
       "variable 'e': its diagonal matrix stands for 16785409 values, more than the 16777216 a "
       "range or diagonal matrix is expanded to; save it with -v7"},
      {"a permutation matrix beyond what it may expand to",
       "# name: p\n# type: permutation matrix\n# size: 4097\n# orient: c\n" + ascending(4097),
       "variable 'p': its permutation matrix stands for 16785409 values, more than the 16777216 "
       "a range or diagonal matrix is expanded to; save it with -v7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read(c.text), -1);
    // Compares all of the captured text, so a further message or a second line would fail as well.
    EXPECT_EQ(err, "unsupported MAT variable in " + path + ": " + c.what + "\n");
    expectUnchanged();
  }
}

// One file that must be refused as damaged, with the reason the reader must print for it.
struct DamagedFile {
  const char* label;
  std::string text;
  std::string reason;  // after "<path>: "
};

// Shared by two tests: one checks the message for each file, the other that refusing it takes
// little memory. A file added here is therefore run through both, and must be one that the reader
// refuses.
std::vector<DamagedFile> damagedFiles() {
  // Size claims are checked in steps, and the cases sit on either side of each. 65536 x 65536 is
  // 2^32, one more than the element limit. 60000 x 60000 is 3600000000, which is within that limit
  // and so must fail against the bytes left in the file. Three values need at least three digits
  // and two separators, 5 bytes, so "1 2" with its 3 bytes is refused before any value is read. A
  // bad value is reported at its own line, a bad claim at the line of the dimensions.
  return {
      {"fewer values than rows and columns",
       "# name: x\n# type: matrix\n# rows: 2\n# columns: 2\n 1 2\n 3\n",
       "line 6: variable 'x' ends with the file after 3 of its 2 x 2 values"},
      {"the next block where values should be",
       "# name: x\n# type: matrix\n# rows: 1\n# columns: 3\n 1 2\n# name: y\n# type: scalar\n1\n",
       "line 6: variable 'x' ends after 2 of its 1 x 3 values"},
      {"a value that is not a number",
       "# name: x\n# type: matrix\n# rows: 1\n# columns: 2\n 1 2x\n",
       "line 5: '2x' is not a number"},
      {"a bool of 2", "# name: b\n# type: bool\n2\n", "line 3: '2' is not a bool value (0 or 1)"},
      {"an int8 of 300", "# name: i\n# type: int8 scalar\n300\n",
       "line 3: '300' is not an int8 value"},
      {"an int8 of 128", "# name: i\n# type: int8 matrix\n# ndims: 2\n 1 2\n 127\n 128\n",
       "line 6: '128' is not an int8 value"},
      {"an int8 of -129", "# name: i\n# type: int8 matrix\n# ndims: 2\n 1 2\n -128\n -129\n",
       "line 6: '-129' is not an int8 value"},
      {"a permutation matrix that repeats a value",
       "# name: p\n# type: permutation matrix\n# size: 3\n# orient: c\n1\n1\n2\n",
       "line 3: variable 'p' is not a permutation of 1 to 3"},
      {"a permutation matrix with a value past its size",
       "# name: p\n# type: permutation matrix\n# size: 2\n# orient: c\n1\n3\n",
       "line 3: variable 'p' is not a permutation of 1 to 2"},
      {"a permutation matrix of another orientation",
       "# name: p\n# type: permutation matrix\n# size: 1\n# orient: x\n1\n",
       "line 4: '# orient: x' is neither 'c' nor 'r'"},
      {"a permutation matrix of more values than its bytes",
       "# name: p\n# type: permutation matrix\n# size: 65535\n# orient: c\n1\n",
       "line 3: variable 'p' claims 65535 x 1 values, more than the 2 bytes after it can hold"},
      {"an index of 0",
       "# name: f\n# type: lazy_index\n# name: index_value\n# type: matrix\n"
       "# rows: 1\n# columns: 2\n 0 2\n",
       "line 3: variable 'f' holds an index that is not a whole number of at least 1"},
      {"an index block of another name",
       "# name: f\n# type: lazy_index\n# name: x\n# type: matrix\n"
       "# rows: 1\n# columns: 1\n 1\n",
       "line 3: variable 'f': expected its index values but found 'x' of type 'matrix'"},
      {"an int32 with a fraction", "# name: i\n# type: int32 scalar\n1.5\n",
       "line 3: '1.5' is not an int32 value"},
      {"no type line", "# name: x\n1\n", "line 2: expected '# type:' but found '1'"},
      {"a count that is no number", "# name: x\n# type: matrix\n# rows: two\n# columns: 1\n",
       "line 3: '# rows: two' is not a count"},
      {"rows and columns beyond 2^32 - 1",
       "# name: x\n# type: matrix\n# rows: 65536\n# columns: 65536\n",
       "line 3: its dimensions 65536 x 65536 hold more than 2^32 - 1 elements"},
      {"more values claimed than the file can hold",
       "# name: x\n# type: matrix\n# rows: 60000\n# columns: 60000\n 1\n",
       "line 3: variable 'x' claims 60000 x 60000 values, more than the 3 bytes after it can hold"},
      {"a char row of another length",
       "# name: c\n# type: string\n# elements: 2\n# length: 2\nab\n# length: 1\nc\n",
       "line 6: variable 'c': row 2 has 1 characters where row 1 has 2"},
      {"a char row longer than the file",
       "# name: c\n# type: string\n# elements: 1\n# length: 1000\nab\n",
       "line 4: variable 'c' claims 1 x 1000 characters, more than the 3 bytes after it hold"},
      {"a diagonal whose values the file cannot hold",
       "# name: d\n# type: diagonal matrix\n# rows: 60000\n# columns: 60000\n1\n",
       "line 3: variable 'd' claims 60000 x 60000 values, more than the 2 bytes after it can hold"},
      {"one value more than the bytes after it can hold",
       "# name: x\n# type: matrix\n# rows: 1\n# columns: 3\n1 2",
       "line 3: variable 'x' claims 1 x 3 values, more than the 3 bytes after it can hold"},
      {"an empty array with a dimension beyond 2^32 - 1",
       "# name: x\n# type: matrix\n# ndims: 2\n 0 5000000000\n",
       "line 4: its dimensions 0 x 5000000000 have one above 2^32 - 1"},
      {"a first dimension of 2^32", "# name: x\n# type: int8 matrix\n# ndims: 2\n 4294967296 0\n",
       "line 4: its dimensions 4294967296 x 0 have one above 2^32 - 1"},
      {"a cell of more elements than the file holds",
       "# name: c\n# type: cell\n# rows: 1000\n# columns: 1000\n",
       "line 3: variable 'c' claims 1000000 nested variables, more than the bytes after it hold"},
      {"a cell that ends early",
       "# name: c\n# type: cell\n# rows: 1\n# columns: 2\n"
       "# name: <cell-element>\n# type: scalar\n1\n",
       "line 8: the file ends within a cell or struct"},
      {"no variable at all", kCreated + "\n", "the file holds no variable"},
      {"text before the first block", "# name: x\n# type: scalar\n1\nstray\n",
       "line 4: expected '# name:' but found 'stray'"},
  };
}

TEST_F(OctaveTextTest, RefusesDamagedFilesNamingTheLine) {
  for (const auto& c : damagedFiles()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read(c.text), -1);
    // Damage gives two lines, a general one and then the path with the reason, unlike the single
    // line for an unsupported variable.
    EXPECT_EQ(err, "input stream left in error state\n" + path + ": " + c.reason + "\n");
    expectUnchanged();
  }
}

// A small workspace of every readable type.
std::string workspace() {
  // The variable "data" comes last on purpose: a file cut short loses it first, while the blocks
  // before it remain whole. The truncation test relies on this order, and on "m" being the first
  // variable.
  return kCreated +
         "# name: m\n# type: matrix\n# rows: 2\n# columns: 2\n 1.5 -2\n 3 NaN\n\n\n"
         "# name: i\n# type: uint16 matrix\n# ndims: 2\n 1 2\n 7\n 65535\n\n\n"
         "# name: s\n# type: sq_string\n# elements: 1\n# length: 3\nabc\n\n\n"
         "# name: r\n# type: double_range\n# base, limit, increment\n0 1 0.25\n\n\n"
         "# name: d\n# type: diagonal matrix\n# rows: 2\n# columns: 2\n4\n5\n\n\n"
         "# name: data\n# type: bool matrix\n# rows: 1\n# columns: 3\n 1 0 1\n\n\n";
}

// Every cut of the file and every byte replaced with a few others: refused
// files leave the matrix as it was, and nothing reads out of bounds (the
// sanitizer build checks that).
TEST_F(OctaveTextTest, SurvivesEveryTruncationAndCorruptedBytes) {
  const std::string full = workspace();
  // The undamaged file has to be read first; otherwise the loops below could pass merely because
  // every variation is refused.
  ASSERT_EQ(read(full), 0);
  expectSameBits(matrix, 1, 3, {1, 0, 1});
  // The index of the space before data's values. rfind takes the last match, so the same
  // characters in an earlier block would not be mistaken for them.
  const size_t lastValues = full.rfind(" 1 0 1");
  // Starts at 1, so the shortest file tried is a single byte and the last one lacks only the final
  // line end.
  for (size_t n = 1; n < full.size(); ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    const int32_t status = read(full.substr(0, n));
    // A cut at or before this index keeps none of data's values. A longer cut may end inside the
    // values or after them, so it may be read or refused, and only the state after a refusal is
    // checked.
    if (n <= lastValues) {
      // Up to its values, data is missing or cut: the first variable may be
      // read only where data's block has not begun.
      if (status == 0) {
        // With no block named like the file, the first variable is the one chosen. Any other name
        // would mean that a cut block had been taken for a whole one.
        EXPECT_EQ(info.name, "m");
      }
    }
    if (status != 0) expectUnchanged();
  }
  for (size_t k = 0; k < full.size(); ++k) {
    // The three bytes can begin a header, break a line, or change a count or a value.
    for (const char b : {'#', '\n', '9'}) {
      std::string damaged = full;
      damaged[k] = b;
      // A changed byte can still leave a valid file, for instance when a 3 becomes a 9, so success
      // is accepted here without looking at the values.
      if (read(damaged) != 0) expectUnchanged();
    }
  }
}

#ifndef _WIN32
// A count in the file must be checked against the bytes that are there before memory is reserved
// for it. Reading each file under a bound on memory shows whether that order is kept, which the
// messages alone cannot.
TEST_F(OctaveTextTest, OverClaimingFilesStayWithinASmallMemoryBound) {
  if (NNEVAL_ASAN) GTEST_SKIP() << "AddressSanitizer reserves more address space than the bound";
  std::vector<std::string> files;
  for (const auto& c : damagedFiles())
    files.push_back(c.text);
  // 4000000000 x 1 is below 2^32 - 1 elements, so it passes the limit on dimensions and can be
  // refused only for the few bytes that follow it.
  files.push_back("# name: x\n# type: int8 matrix\n# ndims: 2\n 4000000000 1\n 1\n");
  // 65535 x 65535 is 4294836225, also just within the element limit, here as characters given by
  // dimensions.
  files.push_back("# name: x\n# type: string\n# ndims: 2\n 65535 65535\nab\n");
  files.push_back("# name: x\n# type: string\n# elements: 4000000000\n");
  files.push_back("# name: x\n# type: matrix\n# ndims: 99999999999\n 1 1\n");
  // 4096 x 4096 is exactly the 16777216 values that expansion allows, so the expansion limit does
  // not stop it. The block has to be refused for holding one index instead of 4096; the expanded
  // matrix would take 128 MiB as doubles.
  files.push_back("# name: x\n# type: permutation matrix\n# size: 4096\n# orient: c\n1\n");
  files.push_back(
      "# name: f\n# type: function handle\n@<anonymous>\n@() 1\n"
      "# length: 4000000000\n");
  for (const auto& text : files) {
    // The text itself serves as the label, since the files added above have none.
    SCOPED_TRACE(text);
    const std::string file = dir.file("hostile.mat");
    writeBytes(file, text);
    uint64_t grewKiB = 0;
    EXPECT_TRUE(refusedWithinMemoryBound(file, &grewKiB));
  }
}
#endif

// ---------------------------------------------------------------------------
// Files that Octave itself writes.

// Each variable is saved as text (-text, and by a plain save) and, as a
// double, as Level 4: the reader must give the same bits from both.
TEST_F(OctaveTextTest, OctaveFilesReadAsTheirLevel4Twins) {
  // Each entry must begin with the variable's name and a space, because the name is cut from the
  // text below. Several values sit at a limit: the int64 row holds -2^53 and 2^53, and
  // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64. The ranges include ones
  // whose step is not exact in binary and ones that end at -0, where the count and the last value
  // are easiest to get wrong.
  const char* const variables[] = {
      "a = reshape(1:6, 2, 3) / 7",
      "b = rand(5, 7) .* 10 .^ randi([-300 300], 5, 7)",
      "c = [NaN NA Inf -Inf -0 0.1 pi realmin/4 realmax]'",
      "d = single(rand(3, 4) * 1e5)",
      "e = single([NA NaN -Inf 1e-40])",
      "f = int8([-128 127; 0 -1])",
      "g = uint8(255)",
      "h = int16([-32768 5 32767])'",
      "k = uint16(65535)",
      "l = int32([-2147483648 2147483647; 1 2])",
      "n = uint32([4294967295 0])",
      "o = int64([-9007199254740992 9007199254740992])",
      "p = uint64([0 9007199254740992 18446744073709549568])'",
      "q = [true false; false true; true true]",
      "s = true",
      "t = ['abc'; 'def']",
      "u = 'x'",
      "v = diag([1.5 -2 3])",
      "w = eye(3, 2) * 4",
      "r1 = 0:0.1:1",
      "r2 = 1:5",
      "r3 = 10:-3:1",
      "r4 = 0:0.3:1",
      "r5 = -1:-0.1:-2",
      "r6 = 0.1:0.1:0.5",
      "r7 = 1.8:0.05:1.9",
      "r8 = -5:1:-0",
      "r9 = 0:pi/7:10",
      "r10 = 1e5:0.37:1e5+100",
      "r11 = -0:2:7",
      "r12 = -0.3:0.1:0",
      "r13 = -1:0.25:-0",
      "big = rand(400, 300) .* 10 .^ randi([-300 300], 400, 300)",
      "ib = int32(randi([-2^31 2^31-1], 100, 100))",
      "gl = [1 2; 3 4]",
      "li = find([0 1 0 1 1])",
      "pm = eye(5)(:, [2 4 1 5 3])",
      "x = zeros(0, 3)",
      "y = 3.25",
      "z = single(2.5)",
  };
  // The seeds keep the random matrices the same from run to run. The global declaration has to
  // come before the assignment to gl, so that Octave saves it with a global type.
  std::string script = "rand('seed', 7); randn('seed', 7); global gl;\n";
  std::vector<std::string> names;
  for (const char* v : variables) {
    const std::string text = v;
    const std::string name = text.substr(0, text.find(' '));
    names.push_back(name);
    script += text + ";\n";
    script += "save -text " + name + ".txt " + name + ";\n";
    script += "save " + name + ".plain " + name + ";\n";
    // For "a" this becomes: tmp = a; a = double(tmp); save -v4 a.v4 a; a = tmp. The conversion
    // happens under the variable's own name, and the original is then put back, so that the
    // workspace saved at the end still holds ranges, integers and special matrices and not their
    // double copies.
    script += "tmp = " + name + "; " + name + " = double(tmp); save -v4 " + name + ".v4 " + name +
              "; " + name + " = tmp;\n";
  }
  // The workspace whole, and without its two large variables.
  script += "save -text all.txt;\nclear big ib;\nsave -text small.txt;\n";
  std::string reason;
  if (!runOctave(dir, script, &reason)) GTEST_SKIP() << reason;
  // The layouts these variables are here for, and a file of more than twice
  // the reader's buffer, so that values straddle its refills and a refill
  // moves bytes left over before it fills the rest.
  EXPECT_GT(readBytes(dir.file("big.txt")).size(), size_t{2} << 20);
  // Each entry is a file name, a tab, and a text which that file must contain. If Octave wrote one
  // of these variables in another layout, the comparisons below could still succeed while the
  // layout was no longer tested, so this is checked on its own.
  for (const char* layout : {"gl.txt\t# type: global matrix\n", "li.txt\t# type: lazy_index\n",
                             "pm.txt\t# type: permutation matrix\n",
                             "r12.txt\t# type: double_range\n", "ib.txt\t# ndims: 2\n"}) {
    const std::string pair = layout;
    const size_t tab = pair.find('\t');
    EXPECT_NE(readBytes(dir.file(pair.substr(0, tab))).find(pair.substr(tab + 1)),
              std::string::npos)
        << pair;
  }
  std::string quiet;  // the messages of the reads below, for a failure's trace
  // Hides the fixture's read() within this test: the files are already on disk, so nothing is
  // written first, and the caller supplies the matrix.
  auto read = [&quiet](const std::string& file, Matrix& m, MatVariableInfo* i) {
    int32_t status = 0;
    quiet = capturedMessages([&] { status = readMatFile(file, m, i); });
    return status;
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Matrix expected;
    // Every comparison for this name depends on the Level 4 file, so the test stops if it cannot
    // be read.
    ASSERT_EQ(read(dir.file(name + ".v4"), expected, nullptr), 0) << quiet;
    for (const char* kind : {".txt", ".plain"}) {
      Matrix m;
      MatVariableInfo i;
      ASSERT_EQ(read(dir.file(name + kind), m, &i), 0) << quiet;
      EXPECT_EQ(i.format, "Octave text");
      expectSameBits(m, expected.rows, expected.cols, values(expected));
    }
    // The workspace, read as the file named like each variable (a link to
    // it). Every read passes over the whole file for the last variable of
    // the name, so the large variables are passed over by the reads of the
    // whole workspace for them and one other; for the rest, a workspace
    // without them, as the same megabytes again for each would cost more
    // than all the other reads.
    const bool large = name == "big" || name == "ib";
    std::vector<const char*> workspaces = {large ? "all.txt" : "small.txt"};
    // "a" is the one small variable that is also read from the full workspace, so a search that
    // passes over the large blocks is covered too.
    if (name == "a") workspaces.push_back("all.txt");
    for (const char* workspace : workspaces) {
      SCOPED_TRACE(workspace);
      const std::string named = dir.file(name + ".mat");
      // create_hard_link throws if the name exists, and "a" goes through this loop twice with the
      // same link name. Removing a file that is not there is no error, so the first pass needs no
      // special case.
      std::filesystem::remove(named);
      std::filesystem::create_hard_link(dir.file(workspace), named);
      Matrix m;
      ASSERT_EQ(read(named, m, nullptr), 0) << quiet;
      expectSameBits(m, expected.rows, expected.cols, values(expected));
    }
  }
}

// ---------------------------------------------------------------------------
// nneval on an Octave text data.mat writes what it writes on Level 4.

std::string runNneval(const ScratchDir& dir) {
  const ChildResult run = runChild(NNEVAL_EXE, {}, {{"NN_DATA_DIR", dir.path()}});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  return readBytes(dir.file("res.mat")) + readBytes(dir.file("Jv.mat"));
}

// Three directories are set up alike and differ in how data.mat is stored, so any difference in
// the results comes from reading that file.
TEST_F(OctaveTextTest, NnevalGivesTheResultsOfLevel4) {
  ScratchDir level4;
  writeSmallDataDirectory(level4, "outputs=3\ngain=2\n");
  const std::string expected = runNneval(level4);
  // Two runs that both wrote nothing would compare equal, so the reference must hold something
  // first.
  ASSERT_FALSE(expected.empty());

  // By hand: data is 2 x 3, 11 12 13 / 21 22 23.
  ScratchDir text;
  writeSmallDataDirectory(text, "outputs=3\ngain=2\n");
  // Comes after the directory is filled, so that this text takes the place of the data.mat already
  // there.
  writeBytes(text.file("data.mat"), kCreated +
                                        "# name: data\n# type: matrix\n# rows: 2\n# columns: 3\n"
                                        " 11 12 13\n 21 22 23\n\n\n");
  EXPECT_EQ(runNneval(text), expected);

  ScratchDir octave;
  writeSmallDataDirectory(octave, "outputs=3\ngain=2\n");
  std::string reason;
  // The part that needs Octave comes last: where it cannot run, the test is skipped only after the
  // file written by hand has been compared.
  if (!runOctave(octave, "data = [11 12 13; 21 22 23]; save data.mat data;\n", &reason)) {
    GTEST_SKIP() << reason;
  }
  // Makes sure that Octave's plain save replaced data.mat with text. Otherwise the comparison
  // below could succeed on a file in another format. 19 is the length of the expected beginning.
  ASSERT_EQ(readBytes(octave.file("data.mat")).compare(0, 19, "# Created by Octave"), 0);
  EXPECT_EQ(runNneval(octave), expected);
}

}  // namespace

// Octave's binary format: files built here byte by byte after what Octave 7
// writes, in both byte orders, and files that octave-cli writes at test
// time, compared bit for bit with the same variables saved as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

#include "matfile/matfile.h"
#include "sanitizers.h"
#include "test_support.h"

namespace {

// Builds a double from its exact bit pattern. A literal cannot spell a NaN with a chosen payload,
// and the NA tests depend on that payload.
double fromBits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Bytes of a file in one byte order: the header's letter and format byte
// say it, and every integer and float follows it.
struct Bin {
  // Little-endian unless set, so a plain `const Bin b;` builds little-endian files and `Bin{true}`
  // big-endian ones.
  bool big = false;

  // Writes the low `bytes` bytes of v, the least significant first unless big is set. For example
  // n(0x8000, 2) gives 00 80 in little-endian order and 80 00 in big-endian. Higher bytes of v are
  // dropped without notice.
  std::string n(uint64_t v, int bytes) const {
    std::string b;
    for (int k = 0; k < bytes; ++k)
      b += static_cast<char>(v >> (8 * (big ? bytes - 1 - k : k)));
    return b;
  }
  // Takes 64 bits so that sizes and negative counts can be passed alike. The low four bytes are
  // what is written: -1 becomes ff ff ff ff.
  std::string i32(int64_t v) const { return n(static_cast<uint64_t>(v), 4); }
  // Goes by the bits rather than the value, so the sign of -0.0 and the payload of a NaN reach the
  // file.
  std::string f64(double v) const { return n(bitsOf(v), 8); }
  std::string f32(float v) const {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return n(b, 4);
  }
  std::string file(const std::string& records) const {
    // Nine characters, the order letter and the format byte make 11 bytes, which is why the first
    // record is reported as "at byte 11". The format byte is added as a char, since a zero inside
    // a C string would end it.
    return std::string("Octave-1-") + (big ? 'B' : 'L') + static_cast<char>(big ? 1 : 0) + records;
  }
  // A record of the type named type, or of an older type code.
  std::string record(const std::string& name, const std::string& type, const std::string& data,
                     char global = 0) const {
    // The name with its length, a zero length with nothing after it, the global flag, then ff,
    // which says that a type name with its own length follows. Data comes last and has no overall
    // length, so a reader must know a type's layout to find the next record.
    return i32(static_cast<int64_t>(name.size())) + name + i32(0) + global + "\xff" +
           i32(static_cast<int64_t>(type.size())) + type + data;
  }
  std::string oldRecord(const std::string& name, char code, const std::string& data) const {
    // Here the type code stands where record() puts ff, and no type name follows. The sum runs
    // from the left, so the zero byte and the code are appended to the string as two chars and not
    // added together as numbers.
    return i32(static_cast<int64_t>(name.size())) + name + i32(0) + '\0' + code + data;
  }
  std::string dims(const std::vector<int64_t>& d) const {
    // The count goes in negated, which tells this layout from the older one that starts with a row
    // count: {2, 2} is written as -2, 2, 2. Sizes are not checked, so damaged ones such as -1 can
    // be written too.
    std::string b = i32(-static_cast<int64_t>(d.size()));
    for (const int64_t v : d)
      b += i32(v);
    return b;
  }
  std::string doubles(const std::vector<double>& v) const {
    // Save type 7 says that 8-byte doubles follow. The caller lists the values column by column,
    // as the file holds them. An empty list still writes the type byte.
    std::string b = "\x07";
    for (const double x : v)
      b += f64(x);
    return b;
  }
};

// Fixture whose read() leaves its outcome in the members, where the tests then check it. A new
// read replaces the matrix, the path and the captured messages of the one before.
class OctaveBinaryTest : public testing::Test {
 protected:
  // The name matters as much as the bytes: when a file holds several variables, the one named like
  // the file is chosen, so the default asks for 'data'.
  int32_t read(const std::string& bytes, const std::string& name = "data.mat") {
    path = dir.file(name);
    overwriteBytes(path, bytes);
    // A known 1 x 1 matrix of -7 goes in before the call, so expectUnchanged() can tell that a
    // refused read wrote nothing into it.
    matrix = Matrix(1, 1);
    matrix.data[0] = -7;
    int32_t status = 0;
    err = capturedMessages([&] { status = readMatFile(path, matrix, &info); });
    return status;
  }
  // Meaningful only after a read() that failed, since it looks for the -7 that read() put there.
  void expectUnchanged() const {
    EXPECT_EQ(matrix.rows, 1u);
    EXPECT_EQ(matrix.cols, 1u);
    EXPECT_EQ(matrix.data[0], -7);
  }

  ScratchDir dir;
  std::string path;
  Matrix matrix;
  MatVariableInfo info;
  std::string err;
};

// A layout to be read and the matrix it must give. The record is a function so that the same case
// can be built in either byte order.
struct GoodCase {
  const char* label;
  // It may return several records. Where v occurs more than once, the last one is expected to win,
  // so earlier ones test that their layout is stepped over correctly.
  std::function<std::string(const Bin&)> record;  // one variable, v
  uint32_t rows;
  uint32_t cols;
  // Row by row, as Matrix holds it, while the records mostly list their values column by column.
  std::vector<double> rowMajor;
};

// Kept as bits because NA is a NaN: it equals nothing under ==, and only a comparison of bits
// tells it from another NaN.
const double kNa = fromBits(0x7FF840F440000000);

// The order of the list has a use: the sweep test splits the cases by whether their index is even
// or odd. A case inserted in the middle moves those after it to the other part.
std::vector<GoodCase> goodCases() {
  return {
      {"matrix of doubles",
       [](const Bin& b) {
         // Column by column: 1 and 3 are the first column, 2 and 4.5 the second, which reads as
         // the rows 1 2 and 3 4.5.
         return b.record("v", "matrix", b.dims({2, 2}) + b.doubles({1, 3, 2, 4.5}));
       },
       2,
       2,
       {1, 2, 3, 4.5}},
      {"matrix stored as uint8 and int8",
       [](const Bin& b) {
         // The first byte of each string is the save type, 0 for uint8 and 3 for int8. The
         // explicit length 3 is needed because a string starting with a zero byte would otherwise
         // be empty. In the second record fe is -2, and this later v is the one expected.
         return b.record("v", "matrix", b.dims({1, 2}) + std::string("\x00\x01\xff", 3)) +
                b.record("v", "matrix", b.dims({1, 2}) + std::string("\x03\xfe\x05", 3));
       },
       1,
       2,
       {-2, 5}},
      {"matrix stored as uint16, uint32, int16 and int32",
       [](const Bin& b) {
         // The three records named w are not compared. They must be stepped over with the right
         // width for save types 1, 2 and 4, or the start of v would be missed. v itself holds both
         // ends of the int32 range under save type 5.
         return b.record("w", "matrix", b.dims({1, 1}) + "\x01" + b.n(65535, 2)) +
                b.record("w", "matrix", b.dims({1, 1}) + "\x02" + b.n(4294967295u, 4)) +
                b.record("w", "matrix", b.dims({1, 1}) + "\x04" + b.n(0x8000, 2)) +
                b.record("v", "matrix",
                         b.dims({1, 2}) + "\x05" + b.i32(-2147483648LL) + b.i32(2147483647));
       },
       1,
       2,
       {-2147483648.0, 2147483647.0}},
      {"matrix stored as single (save -float-binary)",
       [](const Bin& b) {
         // The expected value is the single 0.1f widened to double, about 0.10000000149, and not
         // the double 0.1.
         return b.record("v", "matrix", b.dims({1, 2}) + "\x06" + b.f32(0.1f) + b.f32(-2.5f));
       },
       1,
       2,
       {static_cast<double>(0.1f), -2.5}},
      {"the NA of older Octaves becomes today's",
       [](const Bin& b) {
         // The first value must come back with other bits than were stored, the second with its
         // sign bit kept. Both would be lost on a comparison by value.
         return b.record("v", "matrix",
                         b.dims({1, 2}) + b.doubles({fromBits(0x7FF00000000007A2), -0.0}));
       },
       1,
       2,
       {kNa, -0.0}},
      {"float matrix, stored as singles and as doubles",
       [](const Bin& b) {
         // In the second record a variable of class single is stored as doubles. Its 0.1 must
         // still be rounded to single, because the class and not the storage decides the
         // precision.
         return b.record("v", "float matrix", b.dims({1, 1}) + "\x06" + b.f32(1.5f)) +
                b.record("v", "float matrix", b.dims({2, 1}) + b.doubles({0.1, 3}));
       },
       2,
       1,
       {static_cast<double>(0.1f), 3}},
      {"scalar and float scalar",
       [](const Bin& b) {
         // Scalars have a save type but no dimensions. The double scalar that comes last must stay
         // 0.1 without rounding to single.
         return b.record("v", "float scalar", "\x06" + b.f32(0.5f)) +
                b.record("v", "scalar", b.doubles({0.1}));
       },
       1,
       1,
       {0.1}},
      {"integer matrices",
       [](const Bin& b) {
         // Integer classes carry no save type byte, as the class already fixes the width. The
         // values are -1, 2, -32768 and 32767 down the columns, so the first row is -1, -32768.
         return b.record(
             "v", "int16 matrix",
             b.dims({2, 2}) + b.n(0xFFFF, 2) + b.n(2, 2) + b.n(0x8000, 2) + b.n(0x7FFF, 2));
       },
       2,
       2,
       {-1, -32768, 2, 32767}},
      {"int64 and uint64 values a double holds",
       [](const Bin& b) {
         // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64. Taken as signed it
         // would come out as -2048. The int64 value is -2^53.
         return b.record("v", "uint64 matrix",
                         b.dims({1, 2}) + b.n(18446744073709549568ull, 8) + b.n(7, 8)) +
                b.record("w", "int64 scalar", b.n(static_cast<uint64_t>(-9007199254740992LL), 8));
       },
       1,
       2,
       {18446744073709549568.0, 7}},
      {"int8, uint8, uint16, int32 and uint32 scalars",
       [](const Bin& b) {
         // Four scalars of 1, 1, 2 and 4 bytes stand before v. A wrong width for one of them would
         // shift the start of the next record.
         return b.record("a", "int8 scalar", "\x80") + b.record("b", "uint8 scalar", "\xff") +
                b.record("c", "uint16 scalar", b.n(65535, 2)) +
                b.record("d", "uint32 scalar", b.n(4294967295u, 4)) +
                b.record("v", "int32 scalar", b.i32(-5));
       },
       1,
       1,
       {-5}},
      {"bool matrix, any byte but 0 true as Octave loads it",
       [](const Bin& b) {
         // The last byte is 2 and must be read as 1, not as 2.
         return b.record("v", "bool matrix", b.dims({1, 3}) + std::string("\x01\x00\x02", 3));
       },
       1,
       3,
       {1, 0, 1}},
      {"bool", [](const Bin& b) { return b.record("v", "bool", "\x01"); }, 1, 1, {1}},
      {"char matrix, column by column",
       [](const Bin& b) {
         // Down the columns "ac" and "bd", so the rows are "ab" and "cd" and the values are the
         // character codes 97 to 100.
         return b.record("v", "sq_string", b.dims({2, 2}) + "acbd");
       },
       2,
       2,
       {97, 98, 99, 100}},
      {"string of an older Octave, row by row",
       [](const Bin& b) {
         // A row count, then a length before each row's characters. ff must become 255 and not -1.
         // It stands apart from "d" because d is a hex digit and "\xffd" would be taken as one
         // escape.
         return b.oldRecord("v", 7, b.i32(2) + b.i32(2) + "ab" + b.i32(2) + "\xff" + "d");
       },
       2,
       2,
       {97, 98, 255, 100}},
      {"string of type code 5",
       [](const Bin& b) { return b.oldRecord("v", 5, b.i32(2) + "hi"); },
       1,
       2,
       {104, 105}},
      {"diagonal matrix",
       [](const Bin& b) {
         // Plain row and column counts without a negative count before them, then only the values
         // on the diagonal. A 2 x 3 matrix has two, and the other four elements are filled in as
         // 0.
         return b.record("v", "diagonal matrix", b.i32(2) + b.i32(3) + b.doubles({1.5, -2}));
       },
       2,
       3,
       {1.5, 0, 0, 0, -2, 0}},
      {"float diagonal matrix",
       [](const Bin& b) {
         return b.record("v", "float diagonal matrix",
                         b.i32(2) + b.i32(2) + "\x06" + b.f32(0.1f) + b.f32(2));
       },
       2,
       2,
       {static_cast<double>(0.1f), 0, 0, 2}},
      {"range, expanded as Octave expands it",
       [](const Bin& b) {
         // Start, limit and increment. 0:0.1:0.3 has four elements, and the last must be the limit
         // 0.3 itself: computed as 0.1 * 3 it would be 0.30000000000000004 and fail the comparison
         // of bits.
         return b.record("v", "double_range", "\x07" + b.f64(0) + b.f64(0.3) + b.f64(0.1));
       },
       1,
       4,
       {0, 0.1, 0.1 * 2, 0.3}},
      {"range of increment 0, its count in the limit's place",
       [](const Bin& b) { return b.oldRecord("v", 6, "\x07" + b.f64(7) + b.f64(3) + b.f64(0)); },
       1,
       3,
       {7, 7, 7}},
      {"permutation matrix by columns",
       [](const Bin& b) {
         // The size, a byte that is 1 for columns, then zero-based 8-byte indices. Index k gives
         // the row of the 1 in column k: 1, 2, 0 puts them in row 1, row 2 and row 0.
         return b.record("v", "permutation matrix",
                         b.i32(3) + "\x01" + b.n(1, 8) + b.n(2, 8) + b.n(0, 8));
       },
       3,
       3,
       {0, 0, 1, 1, 0, 0, 0, 1, 0}},
      {"permutation matrix by rows",
       [](const Bin& b) {
         // The same indices with the byte 0 give the column of the 1 in each row, which is the
         // transpose of the case above. The zero byte is built as a string of length 1, since a
         // "\0" literal would append nothing.
         return b.record("v", "permutation matrix",
                         b.i32(3) + std::string(1, '\0') + b.n(1, 8) + b.n(2, 8) + b.n(0, 8));
       },
       3,
       3,
       {0, 1, 0, 0, 0, 1, 1, 0, 0}},
      {"lazy_index, its indices a nested matrix",
       [](const Bin& b) {
         // The data is a whole record with a name of its own. The variable still has to be
         // reported as v, and the indices 2 and 5 come back as stored, counted from 1.
         return b.record("v", "lazy_index",
                         b.record("index_value", "matrix", b.dims({1, 2}) + b.doubles({2, 5})));
       },
       1,
       2,
       {2, 5}},
      {"matrix of an older Octave: type code 2, rows and columns",
       [](const Bin& b) {
         // A positive row count comes first here, where the newer layout has its negative count of
         // dimensions.
         return b.oldRecord("v", 2, b.i32(1) + b.i32(2) + b.doubles({4, 5}));
       },
       1,
       2,
       {4, 5}},
      {"global",
       [](const Bin& b) { return b.record("v", "scalar", b.doubles({9}), 1); },
       1,
       1,
       {9}},
      {"empty matrix keeps its shape",
       [](const Bin& b) {
         // No values follow the save type, and the result must be 0 x 3 rather than 0 x 0.
         return b.record("v", "matrix", b.dims({0, 3}) + "\x07");
       },
       0,
       3,
       {}},
      {"empty matrix of -float-binary, its save type left out, before another variable",
       [](const Bin& b) {
         // The name of seven letters is on purpose. Its length starts with the byte 07 in
         // little-endian order, and so looks like the save type that is missing before it. A
         // reader that takes it for one loses its place by a byte. In big-endian order the byte is
         // 00, which is a save type as well.
         return b.record("v", "matrix", b.dims({3, 0})) + b.record("abcdefg", "bool", "\x01") +
                b.record("w", "float matrix", b.dims({0, 0}) + "\x06") +
                b.record("v", "matrix", b.dims({0, 2}) + "\x07") +
                b.record("w", "diagonal matrix", b.i32(0) + b.i32(4));
       },
       0,
       2,
       {}},
      {"trailing dimensions of 1",
       [](const Bin& b) {
         // A third dimension of 1 adds no elements, so the array still counts as a 2 x 1 matrix.
         return b.record("v", "int8 matrix", b.dims({2, 1, 1}) + std::string("\x01\x02", 2));
       },
       2,
       1,
       {1, 2}},
  };
}

// Each case is read from both byte orders as the only variable of a file
// named otherwise, and as the variable named like the file after others.
TEST_F(OctaveBinaryTest, ReadsEveryTypeInBothByteOrders) {
  for (const GoodCase& c : goodCases()) {
    for (const bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (big ? ", big-endian" : ", little-endian"));
      Bin b{big};
      const std::string record = c.record(b);
      // Stops at a failed read, since the shape and values compared next would then be those of
      // the -7 matrix.
      ASSERT_EQ(read(b.file(record), "v.mat"), 0) << err;
      expectSameBits(matrix, c.rows, c.cols, c.rowMajor);
      EXPECT_EQ(info.format, "Octave binary");
      EXPECT_EQ(info.name, "v");
      // A read that succeeds must print nothing at all.
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(OctaveBinaryTest, RefusesWhatItCannotHoldByName) {
  const Bin b;
  std::string manyInt64;
  // Writes 0 to 19998, which is 19999 values, so the one appended after the loop is number 20000
  // and fills the 200 x 100 matrix exactly.
  for (uint64_t k = 0; k + 1 < 200 * 100; ++k)
    manyInt64 += b.n(k, 8);
  // 9007199254740993 is 2^53 + 1, the first positive integer that a double cannot hold.
  manyInt64 += b.n(9007199254740993, 8);
  // Well-formed files whose content cannot be given as a matrix of doubles. The diagonal and range
  // cases show why expansion has a limit: 5000 one-byte values stand for 25000000 elements, and a
  // range of three numbers for 20000000, both above 2^24 = 16777216.
  const struct {
    std::string bytes;
    std::string what;
  } cases[] = {
      {b.file(b.record("z", "complex matrix", b.dims({1, 1}) + b.doubles({1, 2}))),
       "variable 'z': complex matrices are not supported"},
      {b.file(b.record("z", "float complex scalar", "\x06" + b.f32(1) + b.f32(2))),
       "variable 'z': complex matrices are not supported"},
      {b.file(b.record("z", "sparse matrix",
                       b.i32(-2) + b.i32(2) + b.i32(2) + b.i32(1) + b.i32(0) + b.i32(1) + b.i32(1) +
                           b.i32(0) + b.doubles({5}))),
       "variable 'z': sparse matrices are not supported"},
      {b.file(b.record("z", "cell", b.dims({1, 1}) + b.record("<cell-element>", "bool", "\x01"))),
       "variable 'z': cell arrays are not supported"},
      {b.file(b.record("z", "scalar struct", b.i32(1) + b.record("f", "bool", "\x01"))),
       "variable 'z': structs are not supported"},
      {b.file(b.record("z", "function handle", b.i32(13) + "sin@<simple>\n")),
       "variable 'z': function handles are not supported"},
      {b.file(b.record("z", "object", "anything")),
       "variable 'z': objects (string, table, datetime, \xE2\x80\xA6) are not supported"},
      {b.file(b.record("z", "matrix", b.dims({1, 2, 2}) + b.doubles({1, 2, 3, 4}))),
       "variable 'z': arrays of more than 2 dimensions are not supported"},
      {b.file(b.record("z", "int64 matrix", b.dims({1, 2}) + b.n(1, 8) + b.n(9007199254740993, 8))),
       "variable 'z': int64 value 9007199254740993 cannot be held exactly by a double"},
      // The last of 200 x 100: told the same after the values were read at
      // their offset.
      {b.file(b.record("z", "int64 matrix", b.dims({200, 100}) + manyInt64)),
       "variable 'z': int64 value 9007199254740993 cannot be held exactly by a double"},
      {b.file(
           b.record("z", "diagonal matrix",
                    b.i32(5000) + b.i32(5000) + std::string(1, '\0') + std::string(5000, '\x01'))),
       "variable 'z': its diagonal matrix stands for 25000000 values, more than the 16777216 a "
       "range or diagonal matrix is expanded to; save it with -v7"},
      {b.file(b.record("z", "range", "\x07" + b.f64(1) + b.f64(2e7) + b.f64(1))),
       "variable 'z': its range stands for 20000000 values, more than the 16777216 a range or "
       "diagonal matrix is expanded to; save it with -v7"},
      {std::string("Octave-1-L\x02") + b.record("z", "bool", "\x01"),
       "its floating-point format 2 is not supported (only IEEE 754 is)"},
      // A layout not known ends the search: the variable there is refused.
      {b.file(b.record("a", "scalar", b.doubles({1})) + b.record("z", "object", "anything")),
       "variable 'z': objects (string, table, datetime, \xE2\x80\xA6) are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.bytes, "z.mat"), -1);
    // The whole text is compared, so a second line or a different prefix fails. Damaged files get
    // another prefix, which keeps the two kinds of refusal apart.
    EXPECT_EQ(err, "unsupported MAT variable in " + path + ": " + c.what + "\n");
    expectUnchanged();
  }
}

TEST_F(OctaveBinaryTest, RefusesDamagedFilesWithTheReason) {
  const Bin b;
  // An intact record for the last case. It is 42 bytes long, so the damaged record after it is
  // reported at byte 11 + 42 = 53.
  const std::string v = b.record("v", "matrix", b.dims({1, 1}) + b.doubles({1}));
  // Most of these claim more than the file holds, and the expected reason gives both figures: a 2
  // x 2 matrix of doubles claims 32 bytes where 24 follow. Others break a rule of the layout, such
  // as 100000 x 100000 = 10^10 elements, above the 4294967295 allowed.
  const struct {
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"Octave-1-L", "the file ends within the 11-byte header of an Octave binary file"},
      {b.file(""), "the file holds no variables"},
      {b.file(b.i32(-1)), "the variable at byte 11: its name length -1 is negative"},
      {b.file(b.i32(100) + "abc"),
       "the variable at byte 11: its name claims 100 bytes but 3 follow"},
      {b.file(b.i32(1) + "v" + b.i32(0) + std::string(1, '\0')),
       "variable 'v': the file ends within its type"},
      {b.file(b.oldRecord("v", 9, "")), "variable 'v': its type code 9 is not valid"},
      {b.file(b.record("v", "matrix", b.dims({2, 2}) + b.doubles({1, 2, 3}))),
       "variable 'v': its values claim 32 bytes but 24 follow"},
      {b.file(b.record("v", "matrix", b.dims({1, 1}) + "\x0c" + b.f64(1))),
       "variable 'v': its values are stored as type 12, which is none of Octave's save types"},
      {b.file(b.record("v", "matrix", b.dims({100000, 100000}) + "\x07")),
       "variable 'v': its dimensions 100000 x 100000 hold more than 2^32 - 1 elements"},
      {b.file(b.record("v", "matrix", b.dims({2, -1}) + "\x07")),
       "variable 'v': dimension 2 is negative"},
      {b.file(b.record("v", "matrix", b.i32(-2000000000))),
       "variable 'v': its 2000000000 dimensions need 8000000000 bytes but 0 follow"},
      {b.file(b.record("v", "int8 matrix", b.i32(1) + b.i32(1) + "\x01")),
       "variable 'v': its dimensions do not begin with their negative count"},
      {b.file(b.record("v", "cell", b.dims({1000, 1000}))),
       "variable 'v': it claims 1000000 nested variables, more than the bytes after it hold"},
      {b.file(b.record("v", "cell", b.dims({1, 2}) + b.record("<cell-element>", "bool", "\x01"))),
       "the file ends within a cell or struct"},
      {b.file(b.record("v", "permutation matrix", b.i32(2) + "\x01" + b.n(1, 8) + b.n(1, 8))),
       "variable 'v': it is not a permutation of 1 to 2"},
      {b.file(b.record("v", "lazy_index",
                       b.record("index_value", "matrix", b.dims({1, 1}) + b.doubles({0.5})))),
       "variable 'v': it holds an index that is not a whole number of at least 1"},
      {b.file(b.record("v", "sq_string", b.i32(2) + b.i32(1) + "a" + b.i32(2) + "bc")),
       "variable 'v': row 2 has 2 characters where row 1 has 1"},
      {b.file(b.record("v", "sparse matrix", b.i32(-3))),
       "variable 'v': a sparse matrix has 2 dimensions, not -3"},
      // A damaged variable after the one read is found all the same.
      {b.file(v + b.i32(5) + "w"), "the variable at byte " + std::to_string(11 + v.size()) +
                                       ": its name claims 5 bytes but 1 follow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(read(c.bytes, "v.mat"), -1);
    // Two lines are expected here: a fixed first line, then the path with the reason.
    EXPECT_EQ(err, "input stream left in error state\n" + path + ": " + c.reason + "\n");
    expectUnchanged();
  }
}

// Function handles as Octave 7 writes them: a simple one is its name; an
// anonymous one its name with the count of the variables it captured, its
// text, and those variables as records of their own.
std::string simpleHandle(const Bin& b, const std::string& name) {
  // One length covers the name, the marker and the path line together.
  const std::string text = name + "@<simple>\n/usr\n";
  // The handle to sin is saved in a variable named f, so the refusal must name the variable and
  // not the function.
  return b.record(name == "sin" ? "f" : name, "function handle",
                  b.i32(static_cast<int64_t>(text.size())) + text);
}
// Captured takes finished records, which may themselves be cells or other handles, so handles can
// be nested.
std::string anonymousHandle(const Bin& b, const std::string& name, const std::string& text,
                            const std::vector<std::string>& captured) {
  std::string head = "@<anonymous>";
  // The count is written only when something was captured: "@<anonymous> 2" for two variables,
  // plain "@<anonymous>" for none.
  if (!captured.empty()) head += " " + std::to_string(captured.size());
  std::string data = b.i32(static_cast<int64_t>(head.size())) + head +
                     b.i32(static_cast<int64_t>(text.size())) + text;
  // The records follow with no total length before them. To reach the next variable of the file a
  // reader has to step through each of them by its own layout.
  for (const std::string& r : captured)
    data += r;
  return b.record(name, "function handle", data);
}

// A function handle is passed over wherever it stands, with whatever its
// anonymous function captured (which is no variable of the file), and
// refused only when it is the variable chosen.
TEST_F(OctaveBinaryTest, FunctionHandlesArePassedOverAndRefusedOnlyWhenChosen) {
  for (const bool big : {false, true}) {
    const Bin b{big};
    const std::string data = b.record("data", "matrix", b.dims({1, 3}) + b.doubles({1, 2, 3}));
    const std::string f = simpleHandle(b, "sin");
    const std::string a = b.record("a", "scalar", b.doubles({2}));
    // It captures a scalar and a matrix, and neither may be listed as a variable of the file: the
    // last case below expects g and f to count as two.
    const std::string g =
        anonymousHandle(b, "g", "@(x) a * x + m",
                        {a, b.record("m", "matrix", b.dims({2, 2}) + b.doubles({1, 3, 2, 4}))});
    // Captured: a cell, and a handle that captured a variable named data.
    const std::string h = anonymousHandle(
        b, "h", "@() c{1} + k ()",
        {b.record("c", "cell", b.dims({1, 1}) + b.record("<cell-element>", "bool", "\x01")),
         anonymousHandle(b, "k", "@() data", {data})});
    const std::string none = anonymousHandle(b, "n", "@() 1", {});
    // All are read as data.mat. With data present the handles around it must not matter. Without
    // it, a lone handle is refused as such, and several variables are refused by listing their
    // names.
    const struct {
      const char* label;
      std::string records;
      std::string refusal;  // empty: data is read
    } cases[] = {
        {"simple, first", f + data, ""},
        {"simple, last", data + f, ""},
        {"anonymous, first", g + data, ""},
        {"anonymous, last", data + g, ""},
        {"nothing captured", none + data + none, ""},
        {"a cell and a handle captured", h + data, ""},
        {"every kind around", f + g + data + h + none, ""},
        {"the only variable", f, "variable 'f': function handles are not supported"},
        {"named like the file", b.record("data", "function handle", b.i32(3) + "sin") + a,
         "variable 'data': function handles are not supported"},
        {"what it captured is no variable", h, "variable 'h': function handles are not supported"},
        {"none named like the file", g + f,
         "it holds 2 variables (g, f) and none is named 'data'; save the one to use as 'data'"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (big ? ", big-endian" : ", little-endian"));
      if (c.refusal.empty()) {
        ASSERT_EQ(read(b.file(c.records)), 0) << err;
        expectSameBits(matrix, 1, 3, {1, 2, 3});
        EXPECT_EQ(err, "");
      } else {
        EXPECT_EQ(read(b.file(c.records)), -1);
        EXPECT_EQ(err, "unsupported MAT variable in " + path + ": " + c.refusal + "\n");
        expectUnchanged();
      }
    }
  }
}

TEST_F(OctaveBinaryTest, DamagedFunctionHandlesAreRefusedWithTheReason) {
  const Bin b;
  // An intact variable of the wanted name comes first, so these cases also show that damage after
  // it still refuses the whole file.
  const std::string data = b.record("data", "matrix", b.dims({1, 1}) + b.doubles({1}));
  // Wraps raw bytes as the data of the handle g, which lets a case break off at any point within
  // it.
  const auto handle = [&b](const std::string& bytes) {
    return b.record("g", "function handle", bytes);
  };
  // Puts the true length before a text. Cases that need a false length write it with i32 instead.
  const auto text = [&b](const std::string& t) {
    return b.i32(static_cast<int64_t>(t.size())) + t;
  };
  // They follow the handle's layout from front to back: name length, name, the count in the name,
  // text length, text, captured variables. In the last case two are claimed and one is there, so
  // the search for the second reaches the end of the file.
  const struct {
    std::string bytes;
    std::string reason;
  } cases[] = {
      {handle(b.i32(-1)), "variable 'g': its function name length -1 is negative"},
      {handle(b.i32(50) + "sin"), "variable 'g': its function name claims 50 bytes but 3 follow"},
      {handle("\x01"), "variable 'g': the file ends within its function name length"},
      {handle(text("@<anonymous>x")),
       "variable 'g': its anonymous function's name is not '@<anonymous>' and a count"},
      {handle(text("@<anonymous> 12345678901")),
       "variable 'g': its anonymous function's name is not '@<anonymous>' and a count"},
      {handle(text("@<anonymous> 1") + b.i32(-5)),
       "variable 'g': its function text length -5 is negative"},
      {handle(text("@<anonymous> 1") + b.i32(9) + "@()"),
       "variable 'g': its function text claims 9 bytes but 3 follow"},
      {handle(text("@<anonymous> 1000") + text("@() a")),
       "variable 'g': it claims 1000 nested variables, more than the bytes after it hold"},
      // Its captured variables are looked for after it, and must be there.
      {handle(text("@<anonymous> 2") + text("@() a") + b.record("a", "bool", "\x01")),
       "the file ends within a cell or struct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(read(b.file(data + c.bytes)), -1);
    EXPECT_EQ(err, "input stream left in error state\n" + path + ": " + c.reason + "\n");
    expectUnchanged();
  }
}

// Each layout in a file of its own, after a variable that a file holding it
// alone reads and before the one named like the file: every shorter prefix
// is refused but the one of the first variable alone (a prefix ending
// between variables holds several of which none is named so), every changed
// byte is read or refused, and a refusal leaves the caller's matrix
// untouched. A file of each layout rather than one of all keeps each read
// to a few records; the file of all is read whole, and damage anywhere in a
// file of many variables is the fuzz target's (read_octave_binary_fuzzer).
// The sweep in parts, each a test of its own: a byte order and every other
// layout, so that no part takes long where a file's write is slow (Wine).
struct SweepPart {
  bool big;
  // 0 takes the cases of even index, 1 those of odd index.
  size_t half;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it the struct would be shown as raw bytes.
void PrintTo(const SweepPart& part, std::ostream* out) {
  *out << (part.big ? "big-endian" : "little-endian") << ", part " << part.half;
}

class OctaveBinarySweepTest : public OctaveBinaryTest,
                              public testing::WithParamInterface<SweepPart> {};

TEST_P(OctaveBinarySweepTest, SurvivesEveryTruncationAndChangedByte) {
  {
    const bool big = GetParam().big;
    const Bin b{big};
    const std::string first = b.record("p0", "bool", "\x01");
    const std::string last = b.record("data", "matrix", b.dims({1, 2}) + b.doubles({1, 2}));
    // The header and the first variable are the same bytes in every file,
    // cut or changed there only in the first; the last variable is cut
    // (past its start) and changed in the first file only too.
    const size_t same = b.file(first).size();
    std::string all = first;
    bool firstFile = true;
    const std::vector<GoodCase> cases = goodCases();
    for (size_t k = 0; k < cases.size(); ++k) {
      const GoodCase& c = cases[k];
      // Stands before the check of the half, so `all` collects the layouts of both halves although
      // each part sweeps only one.
      all += c.record(b) + b.record("q", "bool", "\x01");
      if (k % 2 != GetParam().half) continue;
      SCOPED_TRACE(std::string(c.label) + (big ? ", big-endian" : ", little-endian"));
      const std::string whole = b.file(first + c.record(b) + last);
      ASSERT_EQ(read(whole), 0) << err;
      // An exclusive end. In the first file the longest prefix lacks one byte of the whole. In the
      // others it ends exactly where the last variable begins.
      const size_t cutEnd = firstFile ? whole.size() : whole.size() - last.size() + 1;
      for (size_t size = firstFile ? 0 : same; size < cutEnd; size += 1) {
        SCOPED_TRACE(size);
        // Only a prefix with p0 alone can be read, as the single variable of a file is taken
        // whatever its name. Once a second one is complete, data is asked for and is not there
        // yet.
        if (read(whole.substr(0, size)) == 0) {
          EXPECT_EQ(info.name, "p0");  // the only variable of the prefix
        } else {
          expectUnchanged();
        }
      }
      const size_t changedEnd = whole.size() - (firstFile ? 0 : last.size());
      // Bytes are changed in the little-endian parts only; with big set the loop does not run at
      // all.
      for (size_t at = firstFile ? 0 : same; at < changedEnd && !big; ++at) {
        std::string changed = whole;
        // Flips the highest and the lowest bit. A 00 becomes 81, which in the top byte of a length
        // or count makes it negative, and in a save type or flag gives a value out of range.
        changed[at] = static_cast<char>(changed[at] ^ 0x81);
        // A successful read is accepted too, because a changed byte inside a value or an unused
        // name is still a valid file.
        if (read(changed) != 0) expectUnchanged();
      }
      // Set after the first case that this part sweeps, which is index 1 and not 0 in the odd
      // half.
      firstFile = false;
    }
    // Every layout in one file, each followed by a small variable q, with data at the very end: it
    // is found only if all records before it were stepped over correctly.
    ASSERT_EQ(read(b.file(all + last)), 0) << err;
    expectSameBits(matrix, 1, 2, {1, 2});
  }
}

// Two byte orders times two halves, so together the four parts cut every layout in both orders.
INSTANTIATE_TEST_SUITE_P(Parts, OctaveBinarySweepTest,
                         testing::Values(SweepPart{false, 0}, SweepPart{false, 1},
                                         SweepPart{true, 0}, SweepPart{true, 1}),
                         [](const testing::TestParamInfo<SweepPart>& param) {
                           // Test names may hold only letters, digits and underscores, so the text
                           // of PrintTo would not do here. This gives names such as
                           // little_endian_part0.
                           return std::string(param.param.big ? "big" : "little") + "_endian_part" +
                                  std::to_string(param.param.half);
                         });

#ifndef _WIN32
TEST_F(OctaveBinaryTest, OverClaimingFilesStayWithinASmallMemoryBound) {
  if (NNEVAL_ASAN) GTEST_SKIP() << "AddressSanitizer reserves more address space than the bound";
  const Bin b;
  // 65535 x 65535 is 4294836225 elements, just under the limit of 2^32 - 1, so the limit on
  // elements does not refuse it. As doubles that would be about 32 GiB, so memory must not be
  // reserved before the claim is compared with the few bytes present.
  for (const std::string& bytes :
       {b.file(b.record("data", "matrix", b.dims({65535, 65535}) + b.doubles({1}))),
        b.file(b.record("data", "diagonal matrix", b.i32(65535) + b.i32(65535) + b.doubles({1}))),
        b.file(b.record("data", "cell", b.dims({65535, 65535}))),
        b.file(b.record("data", "permutation matrix", b.i32(65535) + "\x01" + b.n(0, 8)))}) {
    const std::string file = dir.file("data.mat");
    writeBytes(file, bytes);
    uint64_t grewKiB = 0;
    EXPECT_TRUE(refusedWithinMemoryBound(file, &grewKiB)) << grewKiB << " KiB";
  }
}
#endif

// ---------------------------------------------------------------------------
// Files that Octave itself writes.

// Each variable saved as -text, -binary and -float-binary: the binary file
// must give the text's bits; the float binary the same, but for arrays of
// doubles Octave stores as singles there (matrices and diagonal matrices
// whose values a single can hold), which must be the text's values rounded
// to single.
TEST_F(OctaveBinaryTest, OctaveFilesReadAsTheirTextTwins) {
  // Each entry must start with the variable's name and a space, as the name is cut off at the
  // first space and then also names the files.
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
      "u = \"x\\ty\"",
      "v = diag([1.5 -2 3])",
      "w = eye(3, 2) * 4",
      "fd = single(diag([0.1 2]))",
      "r1 = 0:0.1:1",
      "r2 = 1:5",
      "r3 = 10:-3:1",
      "r9 = 0:pi/7:10",
      "r12 = -0.3:0.1:0",
      "whole = (1:10000)' * 3",
      "big = rand(300, 200)",
      "gl = [1 2; 3 4]",
      "li = find([0 1 0 1 1])",
      "pm = eye(5)(:, [2 4 1 5 3])",
      "pr = eye(4)([3 1 4 2], :)",
      "x = zeros(0, 3)",
      "y = 3.25",
      "z = single(2.5)",
  };
  // A fixed seed gives the random matrices the same values on each run. gl is declared global
  // before its assignment below, so that it is saved with the global flag set.
  std::string script = "rand('seed', 7); global gl;\n";
  std::vector<std::string> names;
  for (const char* v : variables) {
    const std::string text = v;
    const std::string name = text.substr(0, text.find(' '));
    names.push_back(name);
    script += text + ";\n";
    script += "save -text " + name + ".txt " + name + ";\n";
    script += "save -binary " + name + ".bin " + name + ";\n";
    script += "save -float-binary " + name + ".fbin " + name + ";\n";
  }
  // Comes after the loop, when every variable exists, and names none, so the whole workspace is
  // saved.
  script += "save -binary all.bin;\n";
  std::string reason;
  // Without a usable Octave the test is skipped with the reason, not failed.
  if (!runOctave(dir, script, &reason)) GTEST_SKIP() << reason;
  // Checks that Octave wrote the little-endian header that Bin builds by hand. The length 11 is
  // given because the last byte is zero and would otherwise be left out.
  ASSERT_EQ(readBytes(dir.file("a.bin")).compare(0, 11, std::string("Octave-1-L\0", 11)), 0);
  std::string quiet;
  // Used in place of read(), which would write a file of its own first. Messages are kept only to
  // explain a failure.
  auto readFile = [&quiet](const std::string& file, Matrix& m, MatVariableInfo* i) {
    int32_t status = 0;
    quiet = capturedMessages([&] { status = readMatFile(file, m, i); });
    return status;
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Matrix expected;
    // The text file is the reference. The reader is thus compared with itself over two formats,
    // and a mistake common to both would go unnoticed.
    ASSERT_EQ(readFile(dir.file(name + ".txt"), expected, nullptr), 0) << quiet;
    Matrix m;
    MatVariableInfo i;
    ASSERT_EQ(readFile(dir.file(name + ".bin"), m, &i), 0) << quiet;
    EXPECT_EQ(i.format, "Octave binary");
    expectSameBits(m, expected.rows, expected.cols, values(expected));
    ASSERT_EQ(readFile(dir.file(name + ".fbin"), m, &i), 0) << quiet;
    std::vector<double> rounded = values(expected);
    // Rounds the reference only where a variable of class double was stored as singles: 0.1 is
    // then expected as about 0.10000000149. For the "float " classes the values are compared as
    // the text gives them.
    if (i.storedType == "single" && i.matlabClass.compare(0, 6, "float ") != 0) {
      for (double& x : rounded)
        x = static_cast<double>(static_cast<float>(x));
    }
    expectSameBits(m, expected.rows, expected.cols, rounded);
    // The whole workspace, read as the file named like each variable.
    const std::string named = dir.file(name + ".mat");
    writeBytes(named, readBytes(dir.file("all.bin")));
    ASSERT_EQ(readFile(named, m, nullptr), 0) << quiet;
    expectSameBits(m, expected.rows, expected.cols, values(expected));
  }
}

// Octave's own files with a function handle, simple (@sin) and anonymous
// with a captured variable (a = 2; g = @(x) a * x), before and after the
// variable to read: data is read, the handle refused when it is chosen, and
// every truncation is refused cleanly, but for the one that leaves data
// alone.
TEST_F(OctaveBinaryTest, OctaveFilesWithFunctionHandles) {
  const struct {
    const char* file;
    const char* handle;
    bool dataFirst;
  } files[] = {
      {"simple_first", "f", false},
      {"simple_last", "f", true},
      {"anonymous_first", "g", false},
      {"anonymous_last", "g", true},
  };
  std::string reason;
  // Only the variables named in a save command go into its file. a is therefore not saved by
  // itself and can appear only as what g captured.
  if (!runOctave(dir,
                 "data = [1 2 3]; f = @sin; a = 2; g = @(x) a * x;\n"
                 "save -binary simple_first.bin f data\n"
                 "save -binary simple_last.bin data f\n"
                 "save -binary anonymous_first.bin g data\n"
                 "save -binary anonymous_last.bin data g\n",
                 &reason)) {
    GTEST_SKIP() << reason;
  }
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const std::string whole = readBytes(dir.file(std::string(f.file) + ".bin"));
    ASSERT_EQ(whole.compare(0, 11, std::string("Octave-1-L\0", 11)), 0);
    ASSERT_EQ(read(whole), 0) << err;
    expectSameBits(matrix, 1, 3, {1, 2, 3});
    const std::string handle = f.handle;
    // The same bytes under the handle's name: what was passed over before is now the variable
    // chosen, and must be refused.
    EXPECT_EQ(read(whole, handle + ".mat"), -1);
    EXPECT_EQ(err, "unsupported MAT variable in " + path + ": variable '" + handle +
                       "': function handles are not supported\n");
    for (size_t size = 0; size < whole.size(); ++size) {
      SCOPED_TRACE(size);
      if (read(whole.substr(0, size)) == 0) {
        // A prefix can be read only when it holds data and nothing else, which takes a file that
        // starts with data.
        EXPECT_TRUE(f.dataFirst);
        EXPECT_EQ(info.name, "data");
        expectSameBits(matrix, 1, 3, {1, 2, 3});
        continue;
      }
      expectUnchanged();
      // Both refusals can occur: a cut within a record counts as damage, while a prefix that ends
      // right after a leading handle holds only a variable that is not supported.
      const bool damage = err.rfind("input stream left in error state\n" + path + ": ", 0) == 0;
      const bool unsupported = err.rfind("unsupported MAT variable in " + path + ": ", 0) == 0;
      EXPECT_TRUE(damage || unsupported) << err;
      // Two lines for damage and one for an unsupported variable, so any extra message fails.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), damage ? 2 : 1) << err;
    }
  }
}

// A matrix of several blocks of columns (a block holds about 2^17 values),
// saved as doubles, floats and shorts in both byte orders, lands in
// row-major order.
TEST_F(OctaveBinaryTest, MatricesOfManyBlocksAreReadIntoRowMajorOrder) {
  const uint32_t rows = 701;  // prime: no block or tile ends on a row's edge
  const uint32_t cols = 409;
  // 701 x 409 is 286709 values, more than two blocks of 2^17 = 131072. The pattern must consist of
  // whole numbers from 0 to 32767, or the shorts below could not hold it.
  const std::vector<double> expected = wholeNumberPattern(rows, cols);
  struct Saved {
    char code;
    const char* name;
  };
  // The code is the save type byte. The three differ in width, 8, 4 and 2 bytes, but must give the
  // same matrix.
  for (const Saved saved : {Saved{7, "doubles"}, Saved{6, "floats"}, Saved{4, "shorts"}}) {
    for (const bool big : {false, true}) {
      const Bin b{big};
      std::string data(1, saved.code);
      // Columns run in the outer loop because the file holds them one after another, while
      // expected is indexed by rows: element (i, j) is at i * cols + j.
      for (uint32_t j = 0; j < cols; ++j) {
        for (uint32_t i = 0; i < rows; ++i) {
          const double v = expected[uint64_t{i} * cols + j];
          data += saved.code == 7   ? b.f64(v)
                  : saved.code == 6 ? b.f32(static_cast<float>(v))
                                    : b.n(static_cast<uint64_t>(v), 2);
        }
      }
      SCOPED_TRACE(std::string(saved.name) + (big ? " big-endian" : " little-endian"));
      ASSERT_EQ(read(b.file(b.record("data", "matrix", b.dims({rows, cols}) + data))), 0) << err;
      expectSameBits(matrix, rows, cols, expected);
    }
  }
}

}  // namespace

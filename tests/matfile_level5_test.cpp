// Level 5 MAT files built here byte by byte from the format's definition, for
// what scipy does not write: narrowed storage, small data elements, big-endian
// files, refused and corrupt variables, other formats.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "matfile/core/inflate.h"
#include "matfile/core/mat_format.h"
#include "matfile/matfile.h"
#include "sanitizers.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Bytes of a file in one byte order.
struct Writer {
  // Set once per Writer and consulted by each number method below, so the byte order mark in
  // header(), the tags and the values agree. Two Writers of different order must not be mixed in
  // one file.
  bool big = false;

  // Keeps the low 16 bits of v and drops the rest, so a negative int16 has to be cast to uint16_t
  // by the caller. For 0x0100 the bytes are 00 01 little-endian and 01 00 big-endian.
  std::string u16(uint32_t v) const {
    const std::string b = le32(v).substr(0, 2);
    return big ? std::string{b[1], b[0]} : b;
  }
  std::string u32(uint32_t v) const { return big ? be32(v) : le32(v); }
  // The big-endian form is the little-endian one read backwards, all eight bytes of it; swapping
  // within halves would not do.
  std::string u64(uint64_t v) const {
    const std::string b = le64(v);
    return big ? std::string(b.rbegin(), b.rend()) : b;
  }
  std::string f64(double v) const { return big ? beDouble(v) : leDouble(v); }

  // The header has to come to exactly 128 bytes, since the first element starts there and expected
  // messages count from it: 116 of text, 8 zero bytes, 2 of version and 2 of byte order mark. The
  // mark is one 16-bit number, which is why it reads IM in a little-endian file and MI in a
  // big-endian one.
  std::string header(uint32_t version = 0x0100) const {
    std::string text = "MATLAB 5.0 MAT-file, made by hand for a test";
    text.resize(116, ' ');
    return text + std::string(8, '\0') + u16(version) + (big ? "MI" : "IM");
  }
  // An element with its tag, padded to 8 bytes.
  std::string element(uint32_t type, const std::string& data) const {
    // The tag holds the length of the data before padding, which is how a reader tells values from
    // filler. Six bytes of data give a tag of 6 and 14 bytes in all, which the next line rounds up
    // to 16. Data that is itself made of padded elements gains nothing.
    std::string e = u32(type) + u32(static_cast<uint32_t>(data.size())) + data;
    e.resize((e.size() + 7) / 8 * 8, '\0');
    return e;
  }
  // Data of 4 bytes or fewer packed into the tag.
  std::string small(uint32_t type, const std::string& data) const {
    // Precondition: at most 4 bytes of data. Anything longer is cut here, while the tag below
    // still takes its length from the uncut data.
    std::string d = data;
    d.resize(4, '\0');
    // Length and type share one 32-bit word, length in the upper half, so three bytes of miUINT8
    // give 3 << 16 | miUINT8. A nonzero upper half is what sets this form apart from an ordinary
    // tag. The word goes through u32() whole, so in a big-endian file the length bytes come first.
    return u32(static_cast<uint32_t>(data.size()) << 16 | type) + d;
  }
  // Writes array flags, dimensions and name in the order the format fixes, then parts as given.
  // Nothing checks parts against flags or dims, and the tests rely on that to build arrays that
  // contradict themselves. A complex array passes two data elements in parts, an empty array name
  // becomes a small element of length 0.
  std::string matrix(uint32_t flags, const std::vector<int32_t>& dims, const std::string& name,
                     const std::string& parts) const {
    std::string d;
    // Dimensions go out as their bit patterns, so a test can ask for -1 and the file holds FF FF
    // FF FF.
    for (const int32_t v : dims)
      d += u32(static_cast<uint32_t>(v));
    return element(miMATRIX, element(miUINT32, u32(flags) + u32(0)) + element(miINT32, d) +
                                 (name.size() <= 4 ? small(miINT8, name) : element(miINT8, name)) +
                                 parts);
  }
  // The values are written in the order given, so the caller lists them column by column. An empty
  // list still yields an element, with a length of 0, as an empty array needs.
  std::string doubles(const std::vector<double>& columnMajor) const {
    std::string d;
    for (const double v : columnMajor)
      d += f64(v);
    return element(miDOUBLE, d);
  }
};

// The zlib stream of bytes.
std::string zlibStream(const std::string& bytes, int level = 9) {
  // compressBound gives an upper limit for the buffer. compress2 replaces size with the length it
  // really used, and the string must be cut to that, or the filler would count as part of the
  // stream.
  uLongf size = compressBound(bytes.size());
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
            bytes.size(), level);
  z.resize(size);
  return z;
}

// The element as the zlib stream of an miCOMPRESSED element.
std::string compressed(const Writer& w, const std::string& element, int level = 9) {
  // The stream is not padded to 8 bytes, unlike what element() writes: a following element starts
  // right after its last byte. Tests depend on this when they take the last four bytes as the
  // checksum, or subtract 8 to get the stream's length. Level 0 stores the bytes uncompressed.
  const std::string z = zlibStream(element, level);
  return w.u32(miCOMPRESSED) + w.u32(static_cast<uint32_t>(z.size())) + z;
}

// An miMATRIX element whose tag claims extra bytes more than it holds.
std::string overclaiming(const Writer& w, std::string element, uint32_t extra) {
  // Bytes 4 to 7 of an element are its length, and size() - 8 is what truly follows the tag. A 3 x
  // 1 char with a short name has 48 bytes after its tag: with extra 4 the tag says 52, with extra
  // 8 it says 56. The bytes themselves stay as they are.
  element.replace(4, 4, w.u32(static_cast<uint32_t>(element.size() - 8 + extra)));
  return element;
}

// A MATLAB object (string, table, ...): an array of class opaque without
// dimensions, holding its name, type system and class names and an
// embedded array.
std::string object(const Writer& w, const std::string& name) {
  // The name follows the flags directly, in the place where matrix() puts the dimensions. Code
  // that expects dimensions there for any class would misread it, so the class has to be looked at
  // first.
  return w.element(miMATRIX,
                   w.element(miUINT32, w.u32(mxOPAQUE) + w.u32(0)) + w.element(miINT8, name) +
                       w.small(miINT8, "MCOS") + w.element(miINT8, "string") +
                       w.matrix(mxUINT32, {6, 1}, "", w.element(miUINT32, std::string(24, '\1'))));
}

// Shared by all tests and constant, so no test can change the byte order another one uses.
const Writer kLittle{false};
const Writer kBig{true};

// Holds one scratch directory and the outcome of the latest read(). A test calls read() first and
// then looks at result, info and err; a second read() overwrites all three.
class Level5Test : public testing::Test {
 protected:
  // Writes the bytes to a file and loads it, returning the reader's status. The file's name
  // matters, not just its contents: a variable named like the file is preferred over others, so
  // with the default a variable called "in" is the one picked.
  int32_t read(const std::string& bytes, const std::string& file = "in.mat") {
    path = dir.file(file);
    overwriteBytes(path, bytes);
    // A recognisable 1 x 2 matrix goes in before the load, so that a refusal can be shown to leave
    // the caller's matrix as it was. A half-filled or emptied result would differ from -7, -8.
    result = makeMatrix(1, 2, {-7, -8});
    // Cleared so that no description from an earlier read in the same test can satisfy a later
    // check.
    info = MatVariableInfo();
    int32_t status = 0;
    // The messages end up in err, which successful tests expect to be empty and failing ones
    // compare in full.
    err = capturedMessages([&] { status = readMatFile(path, result, &info); });
    return status;
  }
  // Call it right after a read() that returned -1. It compares the entire message, so text added
  // before or after the expected one fails too, and then checks that the matrix read() put in
  // place is untouched.
  void expectRefused(const std::string& message) {
    EXPECT_EQ(err, message);
    EXPECT_EQ(result.rows, 1u);
    EXPECT_EQ(result.cols, 2u);
    EXPECT_EQ(values(result), (std::vector<double>{-7, -8}));
  }

  ScratchDir dir;
  // Set by read() and quoted in the reader's messages, so expected texts can only be put together
  // after the call.
  std::string path;
  Matrix result;
  MatVariableInfo info;
  std::string err;
};

// A 2 x 3 double array holding 11 12 13 / 21 22 23, column-major on disk.
std::string jv(const Writer& w) {
  // The element takes 104 bytes: 8 of tag, 16 of flags, 16 of dimensions, 8 of name packed into
  // its tag, and 56 for the six doubles with theirs. A second element after it therefore starts at
  // byte 128 + 104 = 232.
  return w.matrix(mxDOUBLE, {2, 3}, "Jv", w.doubles({11, 21, 12, 22, 13, 23}));
}

TEST_F(Level5Test, ReadsArraysBuiltByHand) {
  // Read as signed 16-bit values these are -1, 2, 300 and -300. As a 2 x 2 array they fill columns
  // first, so the first row is -1, 300 and the second 2, -300.
  const std::string i16 = kLittle.u16(0xFFFF) + kLittle.u16(2) + kLittle.u16(300) +
                          kLittle.u16(static_cast<uint16_t>(-300));
  // The letter A and then the surrogate pair of U+1D11E. The array that holds them has dimensions
  // 1 x 3, because char dimensions count UTF-16 units and not characters.
  const std::string utf16 = kLittle.u16('A') + kLittle.u16(0xD834) + kLittle.u16(0xDD1E);
  // A row gives the expected class and stored type separately because they may differ: a double
  // array of small whole numbers can be stored as miUINT8. For example the bytes 1 2 3 4 5 255 in
  // a 2 x 3 array form the columns (1,2), (3,4), (5,255), hence 1 3 5 / 2 4 255 in rowMajor.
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
       kLittle.header() + kLittle.matrix(mxUINT8 | kLogicalFlag, {1, 2}, "b",
                                         kLittle.small(miUINT8, std::string("\x01\x00", 2))),
       1,
       2,
       {1, 0},
       "logical",
       "miUINT8",
       false},
      {"char as UTF-8, a 4-byte sequence giving two UTF-16 units",
       kLittle.header() + kLittle.matrix(mxCHAR, {1, 4}, "c",
                                         kLittle.element(miUTF8, "a\xC3\xA9\xF0\x9D\x84\x9E")),
       1,
       4,
       {97, 233, 0xD834, 0xDD1E},
       "char",
       "miUTF8",
       false},
      {"char as UTF-16, surrogates counted as units",
       kLittle.header() + kLittle.matrix(mxCHAR, {1, 3}, "c", kLittle.element(miUTF16, utf16)),
       1,
       3,
       {65, 0xD834, 0xDD1E},
       "char",
       "miUTF16",
       false},
      {"char as UTF-16, a lone surrogate as its value",
       kLittle.header() +
           kLittle.matrix(mxCHAR, {2, 1}, "c",
                          kLittle.small(miUTF16, kLittle.u16(0xDC00) + kLittle.u16('z'))),
       2,
       1,
       {0xDC00, 'z'},
       "char",
       "miUTF16",
       false},
      {"char as UTF-32",
       kBig.header() + kBig.matrix(mxCHAR, {1, 3}, "c",
                                   kBig.element(miUTF32, kBig.u32('A') + kBig.u32(0x1D11E))),
       1,
       3,
       {65, 0xD834, 0xDD1E},
       "char",
       "miUTF32",
       false},
      {"uint64",
       kLittle.header() + kLittle.matrix(mxUINT64, {1, 1}, "u",
                                         kLittle.element(miUINT64, kLittle.u64(uint64_t{1} << 53))),
       1,
       1,
       {9007199254740992.0},
       "uint64",
       "miUINT64",
       false},
      {"200 x 200 zeros, compressed beyond 1000 : 1",
       kLittle.header() +
           compressed(kLittle, kLittle.matrix(mxDOUBLE, {200, 200}, "z",
                                              kLittle.doubles(std::vector<double>(40000, 0.0)))),
       200, 200, std::vector<double>(40000, 0.0), "double", "miDOUBLE", true},
      {"Octave 7 -v6: a 3 x 1 char as the last element, its tag 4 bytes past the end",
       kLittle.header() +
           overclaiming(kLittle, kLittle.matrix(mxCHAR, {3, 1}, "x", kLittle.small(miUTF8, "abc")),
                        4),
       3,
       1,
       {'a', 'b', 'c'},
       "char",
       "miUTF8",
       false},
      {"Octave 7 -v7: a 2 x 2 char whose array claims 4 bytes more than its stream holds",
       kLittle.header() +
           compressed(
               kLittle,
               overclaiming(kLittle,
                            kLittle.matrix(mxCHAR, {2, 2}, "x", kLittle.small(miUTF8, "acbd")), 4)),
       2,
       2,
       {'a', 'b', 'c', 'd'},
       "char",
       "miUTF8",
       true},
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
      {"named like the file, after another variable",
       kLittle.header() + jv(kLittle) +
           kLittle.matrix(mxDOUBLE, {1, 1}, "in", kLittle.doubles({5})),
       1,
       1,
       {5},
       "double",
       "miDOUBLE",
       false},

  };
  // Most variables here are not called "in", so the load has to fall back on a variable of another
  // name; the last case has one named "in" after Jv and must give 5. In the UTF-8 case eight bytes
  // become four units: 97, 233, and D834 DD1E for the 4-byte sequence.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // ASSERT stops here on a refusal, since the checks after it would only compare the placeholder
    // matrix.
    ASSERT_EQ(read(c.bytes), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(result.rows, c.rows);
    EXPECT_EQ(result.cols, c.cols);
    // values() is compared in row-major order while the files hold columns, so this is where a
    // missing transposition would show. Cases with a single row or column cannot reveal it.
    EXPECT_EQ(values(result), c.rowMajor);
    EXPECT_EQ(info.level, 5);
    EXPECT_EQ(info.matlabClass, c.matlabClass);
    EXPECT_EQ(info.storedType, c.storedType);
    EXPECT_EQ(info.compressed, c.compressed);
  }
}

TEST_F(Level5Test, ReadsTheVariableNamedLikeTheFileWhereverItStands) {
  // A cell, an opaque object, a readable double and a compressed object stand before the wanted
  // variable. None of the unsupported ones may cause a refusal, since they are only passed over,
  // and the readable one must not be taken merely because it comes first.
  const std::string others =
      kLittle.matrix(mxCELL, {1, 1}, "cellfirst", "") + object(kLittle, "str") +
      compressed(kLittle, kLittle.matrix(mxDOUBLE, {1, 1}, "a", kLittle.doubles({1}))) +
      compressed(kLittle, object(kLittle, "obj"));
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    const std::string wanted = kLittle.matrix(mxDOUBLE, {1, 2}, "d_v0", kLittle.doubles({3, 4}));
    // The file is named after the variable, without its extension; under the default name nothing
    // would mark d_v0 as the one to read.
    ASSERT_EQ(read(kLittle.header() + others + (compress ? compressed(kLittle, wanted) : wanted),
                   "d_v0.mat"),
              0)
        << err;
    EXPECT_EQ(info.name, "d_v0");
    EXPECT_EQ(values(result), (std::vector<double>{3, 4}));
  }
}

// As a load that assigns in order leaves it.
TEST_F(Level5Test, OfTwoVariablesWithTheFilesNameTheLastIsRead) {
  const Writer& w = kLittle;
  const std::string older = w.matrix(mxDOUBLE, {1, 1}, "x", w.doubles({1}));
  // It differs from the older variable in class, shape and values, so the checks below can tell
  // which one was read, and a mixture of the two would be noticed as well.
  const std::string newer = w.matrix(mxINT8, {1, 2}, "x", w.small(miINT8, "\x02\x03"));
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    // Wraps an element in a compressed one, or passes it on, depending on the round. Jv between
    // the two is left plain in both rounds, so the second file mixes compressed and uncompressed
    // elements.
    const auto maybe = [&](const std::string& e) { return compress ? compressed(w, e) : e; };
    ASSERT_EQ(read(w.header() + maybe(older) + jv(w) + maybe(newer), "x.mat"), 0) << err;
    EXPECT_EQ(values(result), (std::vector<double>{2, 3}));
    EXPECT_EQ(info.matlabClass, "int8");
  }
}

TEST_F(Level5Test, NamesAreTheTextBeforeTheFirstZeroByte) {
  const Writer& w = kLittle;
  const std::string one = w.doubles({1});
  // Puts the miMATRIX together by hand because matrix() picks the form of the name element itself,
  // and here that form is what varies. The rest is a 1 x 1 double holding 1.
  auto named = [&](const std::string& nameElement) {
    return w.header() +
           w.element(miMATRIX, w.element(miUINT32, w.u32(mxDOUBLE) + w.u32(0)) +
                                   w.element(miINT32, w.u32(1) + w.u32(1)) + nameElement + one);
  };
  // In the padded case the tag gives a length of 7 though the name is only "ab": the length alone
  // does not end a name, the first zero byte does. The UTF-8 name has to come back as the same
  // bytes.
  const struct {
    const char* label;
    std::string bytes;
    const char* name;
  } cases[] = {
      {"miINT8", named(w.element(miINT8, "data")), "data"},
      {"UTF-8", named(w.element(miUTF8, "d\xC3\xA4ta")), "d\xC3\xA4ta"},
      {"padded with zero bytes", named(w.element(miINT8, std::string("ab\0\0\0\0\0", 7))), "ab"},
      {"in the tag", named(w.small(miUINT8, "v0")), "v0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(read(c.bytes), 0) << err;
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(values(result), (std::vector<double>{1}));
  }
}

// These files are in order, or belong to another format, but hold something the reader does not
// take. They get a one-line message that begins with "unsupported MAT variable", unlike the
// corrupt files further down.
TEST_F(Level5Test, RefusesWhatItCannotRead) {
  const Writer& w = kLittle;
  const std::string one = w.doubles({1});
  // 200 x 100 int64 values (160 KB, several chunks), the last beyond 2^53:
  // told the same after the values were read at their offset.
  std::string manyInt64;
  // Runs k from 0 to 19998, which leaves the last of the 20000 places for the value added after
  // the loop.
  for (uint64_t k = 0; k + 1 < 200 * 100; ++k)
    manyInt64 += w.u64(k);
  // 2^53 + 1 = 9007199254740993 is the smallest positive whole number a double cannot hold, as its
  // neighbours there are 2^53 and 2^53 + 2. Size alone does not matter: 3 << 60 is far larger and
  // is read without complaint in the test of good files.
  manyInt64 += w.u64((uint64_t{1} << 53) + 1);
  // Where a file has no known form, the message quotes its first four bytes as a little-endian
  // number: 7F 01 02 03 is 0x0302017F, or 50463103. In the same way "CDF" with a version byte of 3
  // gives 0x03464443, or 54936643, since only versions 1, 2 and 5 count as NetCDF here.
  const struct {
    const char* label;
    std::string bytes;
    const char* what;
  } cases[] = {
      {"int64 beyond 2^53",
       w.header() + w.matrix(mxINT64, {1, 2}, "i",
                             w.element(miINT64, w.u64(1) + w.u64((uint64_t{1} << 53) + 1))),
       "variable 'i': int64 value 9007199254740993 cannot be held exactly by a double"},
      {"int64 beyond 2^53, the last of many chunks",
       w.header() + w.matrix(mxINT64, {200, 100}, "i", w.element(miINT64, manyInt64)),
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
       "variable 'o': objects (string, table, datetime, \xE2\x80\xA6) are not supported"},
      {"MATLAB object named like the file, before another variable",
       w.header() + object(w, "in") + w.matrix(mxDOUBLE, {1, 1}, "x", one),
       "variable 'in': objects (string, table, datetime, \xE2\x80\xA6) are not supported"},
      {"compressed MATLAB object", w.header() + compressed(w, object(w, "t")),
       "variable 't': objects (string, table, datetime, \xE2\x80\xA6) are not supported"},
      {"function handle", w.header() + w.matrix(mxFUNCTION, {1, 1}, "f", ""),
       "variable 'f': function handles are not supported"},
      {"sparse", w.header() + w.matrix(mxSPARSE, {2, 2}, "sp", w.element(miINT32, w.u32(0))),
       "variable 'sp': sparse matrices are not supported"},
      {"complex", w.header() + w.matrix(mxDOUBLE | kComplexFlag, {1, 1}, "z", one + one),
       "variable 'z': complex matrices are not supported"},
      {"compressed complex",
       w.header() + compressed(w, w.matrix(mxDOUBLE | kComplexFlag, {1, 1}, "z", one + one)),
       "variable 'z': complex matrices are not supported"},
      {"not an array", w.header() + w.element(miDOUBLE, w.f64(1)),
       "a data element of type miDOUBLE is not an array"},
      {"compressed, not an array", w.header() + compressed(w, w.element(miUINT8, "abc")),
       "a compressed data element of type miUINT8 is not an array"},
      {"another version", w.header(0x0300) + jv(w),
       "it is a MAT-file of version 3.0, which is not read; save it with -v7 or -v4"},
      {"Octave text, complex",
       "# Created by Octave 7.3.0, Mon Jan 01 00:00:00 2024 UTC <user@host>\n# name: data\n"
       "# type: complex scalar\n(1,2)\n",
       "variable 'data': complex matrices are not supported"},
      {"neither level", "\x7F\x01\x02\x03 is not what this file is",
       "type 50463103: it is not a valid type code; the file is neither a Level 4 nor a Level 5 "
       "MAT-file"},
      {"text", "MATLAB is not what this file is", "it is a text file, not a MAT-file"},
      // The header of an empty NetCDF classic file (no records, dimensions,
      // attributes or variables), in its three versions.
      {"NetCDF classic", std::string("CDF\x01", 4) + std::string(28, '\0'),
       "it is a NetCDF file, not a MAT-file"},
      {"NetCDF 64-bit offset", std::string("CDF\x02", 4) + std::string(28, '\0'),
       "it is a NetCDF file, not a MAT-file"},
      {"NetCDF 64-bit data", std::string("CDF\x05", 4) + std::string(52, '\0'),
       "it is a NetCDF file, not a MAT-file"},
      {"no NetCDF version", std::string("CDF\x03", 4) + std::string(28, '\0'),
       "type 54936643: it is not a valid type code; the file is neither a Level 4 nor a Level 5 "
       "MAT-file"},
      {"CSV with a UTF-8 byte order mark",
       "\xEF\xBB\xBF"
       "0.5,1.5\r\n1,2\r\n",
       "it is a text file, not a MAT-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // EXPECT lets the remaining cases run after one fails; SCOPED_TRACE names the case in the
    // output.
    EXPECT_EQ(read(c.bytes), -1);
    expectRefused("unsupported MAT variable in " + path + ": " + c.what + "\n");
  }
}

#if !NNEVAL_HAVE_HDF5
// Where the library is built with HDF5 these are read (matfile_hdf5_test).
TEST_F(Level5Test, RefusesTheHdf5FormatsWithoutTheHdf5Library) {
  const Writer& w = kLittle;
  // The two files differ in where the HDF5 signature stands. A MATLAB 7.3 file has the 128-byte
  // header first and the signature at byte 512, hence 384 zero bytes between them, while a plain
  // HDF5 file begins with it. The messages tell the two apart.
  const struct {
    const char* label;
    std::string bytes;
    std::string what;
  } cases[] = {
      {"MATLAB 7.3", w.header(0x0200) + std::string(384, '\0') + "\x89HDF\r\n\x1a\n",
       "it is a MATLAB 7.3 MAT-file (HDF5), which is not read; save it with -v7 or -v4"},
      {"HDF5", std::string("\x89HDF\r\n\x1a\n", 8) + std::string(200, '\0'),
       "it is an HDF5 file, which is not read; save it with -v7 or -v4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read(c.bytes), -1);
    expectRefused("unsupported MAT variable in " + path + ": " + c.what + "\n");
  }
}
#endif

// A compressed element whose array claims just over what deflate can expand
// its stream to (1032 times its size).
std::string beyondTheBound(const Writer& w) {
  // Writing a new claim into the element can change how long its stream is, and the claim depends
  // on that length. The loop therefore repeats measuring and writing so that the two settle on
  // each other.
  std::string element = jv(w);
  for (int round = 0; round < 8; ++round) {
    // Measured with the claim of the round before already in the element, at the same default
    // level that compressed() uses at the end. With another level the length found here would not
    // be that of the final stream.
    const size_t z = zlibStream(element).size();
    // With the 8 bytes of its tag the array then comes to 1032 * z + 1 bytes, one more than the
    // bound allows. This is the - 8 + 1 that appears as - 7 in the message corruptFiles() expects.
    element.replace(4, 4, w.u32(static_cast<uint32_t>(1032 * z - 8 + 1)));
  }
  return compressed(w, element);
}

// Also used for good files in WholeAndPiecewiseInflateAgree, where the reason stays empty because
// that test compares two reads with each other and does not look at it.
struct CorruptFile {
  const char* label;
  std::string bytes;
  std::string reason;  // the line after "input stream left in error state", without the path
};

// Files whose headers claim what their bytes do not hold.
std::vector<CorruptFile> corruptFiles() {
  // Three tests share this list: one checks the messages, one compares both ways of inflating, one
  // limits memory. A case added here runs in all of them, so it has to be refused with the same
  // message however it is inflated, and without much memory.
  const Writer& w = kLittle;
  // The zlib stream of a 1 x 1 double whose miMATRIX claims 1000 bytes more
  // than the stream holds.
  const std::string claimsMore =
      overclaiming(w, w.matrix(mxDOUBLE, {1, 1}, "x", w.doubles({1})), 1000);
  // A compressed element of a few bytes whose miMATRIX claims 1 GiB of
  // doubles: beyond what deflate can expand those bytes to.
  std::string bomb = w.u32(miMATRIX) + w.u32(1u << 30) +
                     w.element(miUINT32, w.u32(mxDOUBLE) + w.u32(0)) +
                     w.element(miINT32, w.u32(16384) + w.u32(8192)) + w.small(miINT8, "x") +
                     w.u32(miDOUBLE) + w.u32(1u << 30);
  // Needed only for its length, which the expected message quotes; compressed() makes the same
  // stream again from the same bytes. The dimensions agree with the claim, 16384 x 8192 values of
  // 8 bytes being 2^30 bytes, so the array is not refused for contradicting itself.
  const std::string bombStream = zlibStream(bomb);
  std::string badStream = compressed(w, jv(w));
  // Byte 20 lies beyond the 8-byte tag and the 2-byte zlib header, so the change lands in the
  // deflate data and leaves the stream recognisable as zlib.
  badStream[20] = static_cast<char>(badStream[20] ^ 0x55);
  // Damage that leaves the deflate structure whole: only the checksum shows it.
  std::string badChecksum = compressed(w, jv(w));
  // A zlib stream ends with a 4-byte Adler-32 checksum and compressed() adds no padding, so the
  // last byte belongs to the checksum and the array's own data stays correct.
  badChecksum.back() = static_cast<char>(badChecksum.back() ^ 1);
  // Level 0 keeps the values in the stream as they are, so a single byte of one can be changed
  // without disturbing the deflate structure.
  std::string badStoredValue = compressed(w, jv(w), 0);
  // Ten bytes from the end: the last 4 are the checksum, the 8 before them the last double, so
  // this is the third byte of that double. It stays an ordinary number, only a slightly wrong one,
  // which nothing but the checksum can reveal.
  badStoredValue[badStoredValue.size() - 10] ^= 0x40;
  std::string badLargeValue = compressed(
      w, w.matrix(mxDOUBLE, {10000, 1}, "big", w.doubles(std::vector<double>(10000, 1))), 0);
  // The same change in an array of 80000 bytes of values. Here the expected reason names the
  // variable, where the small array's gives the byte position: the values near the end are wrong
  // but the name has long been read, and the result must still be left alone.
  badLargeValue[badLargeValue.size() - 10] ^= 0x40;
  // The extra text lies inside the compressed element but after the end of its zlib stream. The
  // array claims 100 bytes too many, and these 16 must not be taken for the missing ones.
  const std::string trailing = zlibStream(overclaiming(w, jv(w), 100)) + "after the stream";
  // Parts for the arrays put together by hand below, where matrix() would write a correct length,
  // type or name.
  const std::string flags = w.element(miUINT32, w.u32(mxDOUBLE) + w.u32(0));
  const std::string dims11 = w.element(miINT32, w.u32(1) + w.u32(1));
  const std::string jvBytes = jv(w);
  // The first element follows the 128-byte header. Reasons begin with this position where the
  // variable's name is not used, for instance when the flags or dimensions before the name are
  // already wrong.
  const std::string at128 = "the array at byte 128: ";
  const std::string wholeBeyond = beyondTheBound(w);
  // Some cases sit just past a limit. 65536 x 65537 is 2^32 + 65536 elements, which 32-bit
  // arithmetic would wrap round to a harmless-looking 65536. Dimensions -1 and 0 have a product of
  // 0, yet the negative one must still be refused. The 3 x 1 char claiming 8 bytes too many fails,
  // though 4 too many are accepted in ReadsArraysBuiltByHand.
  return {
      {"real part of the wrong size",
       w.header() + w.matrix(mxDOUBLE, {2, 2}, "x", w.doubles({1, 2, 3})),
       "variable 'x': its real part holds 24 bytes of miDOUBLE where its dimensions 2 x 2 need "
       "32"},
      {"a real part larger than its dimensions",
       w.header() + w.matrix(mxDOUBLE, {1, 1}, "x", w.doubles({1, 2})),
       "variable 'x': its real part holds 16 bytes of miDOUBLE where its dimensions 1 x 1 need "
       "8"},
      {"miUINT8 real part for 60000 x 60000",
       w.header() + w.matrix(mxDOUBLE, {60000, 60000}, "x", w.element(miUINT8, "abc")),
       "variable 'x': its dimensions 60000 x 60000 call for more values than its array holds"},
      // The 16 bytes of the element (tag, 3 bytes, padding) can hold 16 values.
      {"one value more than the array's bytes",
       w.header() + w.matrix(mxDOUBLE, {17, 1}, "x", w.element(miUINT8, "abc")),
       "variable 'x': its dimensions 17 x 1 call for more values than its array holds"},
      {"dimensions above 2^32 - 1 elements",
       w.header() + w.matrix(mxDOUBLE, {65536, 65537}, "x", w.doubles({1})),
       at128 + "its dimensions 65536 x 65537 hold more than 2^32 - 1 elements"},
      {"negative dimension", w.header() + w.matrix(mxDOUBLE, {-1, 1}, "x", w.doubles({1})),
       at128 + "dimension -1 is negative"},
      {"dimensions {-1, 0}", w.header() + w.matrix(mxDOUBLE, {-1, 0}, "x", w.doubles({})),
       at128 + "dimension -1 is negative"},
      {"array flags stored as miINT32",
       w.header() + w.element(miMATRIX, w.element(miINT32, w.u32(mxDOUBLE) + w.u32(0)) + dims11 +
                                            w.small(miINT8, "x") + w.doubles({1})),
       at128 + "its array flags are not 8 bytes of miUINT32"},
      {"element past the end of the file", w.header() + w.u32(miMATRIX) + w.u32(4096) + jvBytes,
       "the data element at byte 128 claims 4096 bytes but " + std::to_string(jvBytes.size()) +
           " follow its tag"},
      {"the last element 8 bytes past the end of the file",
       w.header() + overclaiming(w, w.matrix(mxCHAR, {3, 1}, "x", w.small(miUTF8, "abc")), 8),
       "the data element at byte 128 claims 56 bytes but 48 follow its tag"},
      {"sub-element past its element",
       w.header() + w.u32(miMATRIX) + w.u32(24) + flags + w.u32(miINT32) + w.u32(64) +
           std::string(64, '\0'),
       at128 + "its dimensions element claims 64 bytes, more than its array holds"},
      {"a name claiming 1 GiB in a small element",
       w.header() +
           w.element(miMATRIX, flags + dims11 + w.u32(miINT8) + w.u32(1u << 30) + w.u64('x')),
       at128 + "its name claims 1073741824 bytes, more than its array holds"},
      {"char data claiming 1 GiB in a small element",
       w.header() + w.matrix(mxCHAR, {1, 1}, "c", w.u32(miUTF8) + w.u32(1u << 30) + w.u64('a')),
       "variable 'c': its real part claims 1073741824 bytes, more than its array holds"},
      {"a small data element claiming 8 bytes",
       w.header() + w.matrix(mxDOUBLE, {1, 1}, "x", w.u32(8u << 16 | miDOUBLE) + w.u32(0)),
       "variable 'x': a small data element claims 8 bytes, more than the 4 its tag holds"},
      {"a corrupt element met while scanning",
       w.header() + jvBytes + w.element(miMATRIX, flags + dims11 + w.small(miDOUBLE, "x")),
       "the array at byte " + std::to_string(128 + jvBytes.size()) +
           ": its name is not stored as text"},
      {"header only", w.header(), "the file holds nothing after its header"},
      {"stream claims more than it holds", w.header() + compressed(w, claimsMore),
       "variable 'x': the compressed data ends early"},
      {"stream 8 bytes short of its array",
       w.header() +
           compressed(w, overclaiming(w, w.matrix(mxCHAR, {3, 1}, "x", w.small(miUTF8, "abc")), 8)),
       "variable 'x': the compressed data ends early"},
      {"bytes after the stream, which holds less than its array claims",
       w.header() + w.u32(miCOMPRESSED) + w.u32(static_cast<uint32_t>(trailing.size())) + trailing,
       "variable 'Jv': the compressed data ends early"},
      {"damaged stream", w.header() + badStream, at128 + "the compressed data is damaged"},
      {"stream failing its checksum", w.header() + badChecksum,
       at128 + "the compressed data fails its checksum"},
      {"stored stream with a changed value", w.header() + badStoredValue,
       at128 + "the compressed data fails its checksum"},
      {"a large stored stream with a changed value near its end", w.header() + badLargeValue,
       "variable 'big': the compressed data fails its checksum"},
      {"stream that is not zlib",
       w.header() + w.u32(miCOMPRESSED) + w.u32(16) + std::string(16, 'z'),
       at128 + "the compressed data is damaged"},
      {"beyond the 1032:1 bound", w.header() + compressed(w, bomb),
       at128 + "it claims 1073741824 bytes, more than its " + std::to_string(bombStream.size()) +
           " compressed bytes can hold"},
      {"just beyond the 1032:1 bound", w.header() + wholeBeyond,
       at128 + "it claims " + std::to_string(1032 * (wholeBeyond.size() - 8) - 7) +
           " bytes, more than its " + std::to_string(wholeBeyond.size() - 8) +
           " compressed bytes can hold"},
      {"invalid UTF-8", w.header() + w.matrix(mxCHAR, {1, 1}, "c", w.element(miUTF8, "\xC3")),
       "variable 'c': its text is not valid UTF-8"},
      {"overlong UTF-8",
       w.header() + w.matrix(mxCHAR, {1, 1}, "c", w.element(miUTF8, "\xE0\x80\xAF")),
       "variable 'c': its text is not valid UTF-8"},
      {"UTF-32 beyond U+10FFFF",
       w.header() + w.matrix(mxCHAR, {1, 1}, "c", w.element(miUTF32, w.u32(0x110000))),
       "variable 'c': its text is not valid UTF-32"},
      {"UTF-8 of the wrong length",
       w.header() + w.matrix(mxCHAR, {1, 3}, "c", w.element(miUTF8, "ab")),
       "variable 'c': its text holds fewer characters than its dimensions 1 x 3 call for"},
      {"4096 characters in a 1 x 1 char",
       w.header() + w.matrix(mxCHAR, {1, 1}, "c", w.element(miUTF8, std::string(4096, 'a'))),
       "variable 'c': its text holds more characters than its dimensions 1 x 1 call for"},
  };
}

TEST_F(Level5Test, CorruptFilesLeaveTheStreamInErrorState) {
  for (const auto& c : corruptFiles()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read(c.bytes), -1);
    // Two lines are expected: the fixed sentence about the stream, then the path with the reason.
    // The matrix must be unchanged even where the fault lies after the values, as with a bad
    // checksum.
    expectRefused("input stream left in error state\n" + path + ": " + c.reason + "\n");
  }
}

// Compression inside compression: a compressed element may claim 1032 times
// its own bytes, and a gzip file around it 1032 times its bytes again; the
// claim is held to 1032 times the gzip file's bytes too.
TEST_F(Level5Test, AGzipFileBoundsWhatTheElementsInsideMayClaim) {
  // One million doubles are 8000000 bytes; with 56 bytes of tags, flags, dimensions and name the
  // element has 8000056, and its own tag claims 8000048. That last number is what the message has
  // to quote.
  const std::string zeros = kLittle.matrix(mxDOUBLE, {1000, 1000}, "z",
                                           kLittle.doubles(std::vector<double>(1000000, 0.0)));
  const std::string plain = kLittle.header() + compressed(kLittle, zeros);
  const std::string gz = gzipBytes(plain);
  // The test means something only if the claim is out of reach of the gzip file, so this is
  // checked first. It holds as long as the gzip file has at most 7751 bytes, since 1032 * 7751 is
  // 7999032.
  ASSERT_LT(1032 * gz.size(), zeros.size());
  EXPECT_EQ(read(gz), -1);
  expectRefused("input stream left in error state\n" + path +
                ": the array at byte 128: it claims " + std::to_string(zeros.size() - 8) +
                " bytes, more than the " + std::to_string(gz.size()) +
                " bytes of the gzip file around it can hold\n");

  // The same element read without gzip, and a gzip file whose element
  // claims what its bytes can hold.
  EXPECT_EQ(read(plain), 0) << err;
  // The claim is the same as before, but without gzip only the element's own compressed bytes
  // limit it, and those suffice.
  EXPECT_EQ(result.count, 1000000u);
  const std::string small = kLittle.header() + compressed(kLittle, jv(kLittle));
  EXPECT_EQ(read(gzipBytes(small)), 0) << err;
  EXPECT_EQ(values(result), (std::vector<double>{11, 12, 13, 21, 22, 23}));
}

TEST_F(Level5Test, EveryTruncationIsRefused) {
  // Six letters serve as three int16 values. What they are does not matter, as only the status,
  // the messages and the untouched matrix are looked at.
  const std::string two =
      kLittle.matrix(mxINT16, {1, 3}, "second", kLittle.element(miINT16, "abcdef"));
  for (const bool compress : {false, true}) {
    const std::string whole =
        kLittle.header() + (compress ? compressed(kLittle, jv(kLittle)) + compressed(kLittle, two)
                                     : jv(kLittle) + two);
    // The complete file must load first; otherwise the refusals below could come from a fault in
    // the file rather than from the cut.
    ASSERT_EQ(read(whole, "second.mat"), 0) << err;
    // Cut right after the first variable, the file is whole: it holds that one.
    const size_t firstEnds = whole.size() - (compress ? compressed(kLittle, two) : two).size();
    // Starts with an empty file and stops one byte short of the complete one, so the cuts fall in
    // the header, in tags, in values and in checksums.
    for (size_t length = 0; length < whole.size(); ++length) {
      SCOPED_TRACE(std::to_string(length) + (compress ? " compressed" : ""));
      if (length == firstEnds) {
        // What is left holds only Jv, which is not named like the file, and so is read as the one
        // variable there is.
        EXPECT_EQ(read(whole.substr(0, length), "second.mat"), 0);
        continue;
      }
      EXPECT_EQ(read(whole.substr(0, length), "second.mat"), -1);
      const std::string errorState = "input stream left in error state\n" + path + ": ";
      // From 128 bytes on the header is complete and the reason depends on where the cut falls, so
      // only the start of the message is fixed. Two line ends show that one reason was given and
      // not several.
      if (length >= 128) {
        EXPECT_EQ(err.rfind(errorState, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
      } else if (length == 0) {
        EXPECT_EQ(err, errorState + "the file is empty\n");
      } else if (length >= 19) {
        // The first 19 characters of the header are "MATLAB 5.0 MAT-file". From that length on the
        // file is known to be Level 5 and cut short; with 1 to 18 bytes it can only be taken for
        // text.
        EXPECT_EQ(err, errorState + "the file ends within the 128-byte Level 5 header\n");
      } else {
        EXPECT_EQ(err,
                  "unsupported MAT variable in " + path + ": it is a text file, not a MAT-file\n");
      }
      EXPECT_EQ(values(result), (std::vector<double>{-7, -8}));
    }
  }
}

// The comparisons of whole and piecewise inflating prove nothing in a build
// configured with libdeflate that compiled the readers without it.
TEST(InflateTest, WholeInflateIsOnExactlyWhereTheBuildHasLibdeflate) {
#if NNEVAL_HAVE_LIBDEFLATE
  EXPECT_TRUE(wholeInflateAvailable());
#else
  EXPECT_FALSE(wholeInflateAvailable());
#endif
}

// Compressed files read whole in one inflate and piece by piece: the same
// values, description and messages, bit for bit.
TEST_F(Level5Test, WholeAndPiecewiseInflateAgree) {
  const Writer& w = kLittle;
  // Eighths from -40 to 82, which doubles hold exactly. The pattern repeats after 977 values, out
  // of step with the 300 rows, so columns do not look alike and a misplaced one would show.
  std::vector<double> large(300 * 200);
  for (size_t k = 0; k < large.size(); ++k)
    large[k] = static_cast<double>(k % 977) / 8 - 40;
  std::vector<CorruptFile> files = {
      {"double", w.header() + compressed(w, jv(w)), ""},
      {"big-endian double", kBig.header() + compressed(kBig, jv(kBig)), ""},
      {"stored block", w.header() + compressed(w, jv(w), 0), ""},
      {"300 x 200",
       w.header() + compressed(w, w.matrix(mxDOUBLE, {300, 200}, "x", w.doubles(large))), ""},
      {"row vector",
       w.header() + compressed(w, w.matrix(mxDOUBLE, {1, 5}, "x", w.doubles({1, 2, 3, 4, 5}))), ""},
      {"empty", w.header() + compressed(w, w.matrix(mxDOUBLE, {0, 3}, "x", w.doubles({}))), ""},
      {"int16",
       w.header() + compressed(w, w.matrix(mxINT16, {1, 3}, "x", w.element(miINT16, "abcdef"))),
       ""},
      {"char as UTF-8",
       w.header() + compressed(w, w.matrix(mxCHAR, {1, 3}, "x", w.element(miUTF8, "abc"))), ""},
      {"Octave's char 4 bytes short",
       w.header() +
           compressed(w, overclaiming(w, w.matrix(mxCHAR, {3, 1}, "x", w.small(miUTF8, "abc")), 4)),
       ""},
      {"two variables, the second wanted",
       w.header() + compressed(w, jv(w)) +
           compressed(w, w.matrix(mxDOUBLE, {1, 1}, "in", w.doubles({5}))),
       ""},
      {"a stream longer than its array", w.header() + compressed(w, jv(w) + std::string(64, '\0')),
       ""},
  };
  // The failing files are compared as well: both ways must give the same status, message and
  // untouched matrix.
  for (const CorruptFile& c : corruptFiles())
    files.push_back(c);
  for (const CorruptFile& c : files) {
    SCOPED_TRACE(c.label);
    // The setting is shared by the whole program and outlives this test, so the former value is
    // kept and put back after the second read.
    const bool before = setWholeInflate(false);
    const int32_t piecewiseStatus = read(c.bytes);
    const std::string piecewiseErr = err;
    // Saved before the second read() replaces result, err and info.
    const Matrix piecewise = result;
    const MatVariableInfo piecewiseInfo = info;
    setWholeInflate(true);
    // Compared with the first status and not with 0 or -1, since the list holds both good and bad
    // files.
    EXPECT_EQ(read(c.bytes), piecewiseStatus);
    setWholeInflate(before);
    EXPECT_EQ(err, piecewiseErr);
    EXPECT_EQ(result.rows, piecewise.rows);
    EXPECT_EQ(result.cols, piecewise.cols);
    // memcmp compares bits: with == a zero would equal a negative zero and a NaN would differ from
    // itself. An empty matrix is left out because memcmp needs valid pointers even for a length of
    // 0.
    EXPECT_EQ(result.count == 0 ? 0
                                : std::memcmp(result.data.get(), piecewise.data.get(),
                                              result.count * sizeof(double)),
              0);
    EXPECT_EQ(info.name, piecewiseInfo.name);
    EXPECT_EQ(info.matlabClass, piecewiseInfo.matlabClass);
    EXPECT_EQ(info.storedType, piecewiseInfo.storedType);
    EXPECT_EQ(info.compressed, piecewiseInfo.compressed);
  }
}

#ifndef _WIN32
// The stream is read 64 KiB at a time: its four checksum bytes may start
// in one read and end in the next, and are checked whole either way, in the
// piece-by-piece inflate a large element takes.
TEST_F(Level5Test, AChecksumSplitBetweenTwoReadsIsCheckedWhole) {
  const Writer& w = kLittle;
  // Values that do not compress, short of 64 KiB of stream, then zeros that
  // make the stream longer by a byte every few values: as many as put its
  // end where it should be.
  uint64_t x = 88172645463325252u;
  // A xorshift generator with a fixed start, so each run builds the same streams. The state is
  // captured by reference and moves on with each call. The top 53 bits over 2^53 give a value from
  // 0 up to, but not including, 1. The start must not be 0, which would stay 0 forever.
  auto random = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return static_cast<double>(x >> 11) / 9007199254740992.0;
  };
  std::vector<double> noise;
  // Returns a copy and leaves noise alone, so the search below can try many counts of zeros on the
  // same beginning.
  auto withZeros = [&](size_t zeros) {
    std::vector<double> column = noise;
    column.resize(noise.size() + zeros, 0.0);
    return column;
  };
  auto streamOf = [&](const std::vector<double>& column) {
    // One row, so column-major and row-major order are the same and the values can be compared
    // directly afterwards. The search and the file that is read both use this function, hence the
    // same level and the same lengths.
    return compressed(
        w, w.matrix(mxDOUBLE, {1, static_cast<int>(column.size())}, "v", w.doubles(column)), 1);
  };
  // Fills up most of what is missing and measures again, stopping once at most 64 bytes are
  // missing. The first round adds 65536 / 9 = 7281 values, or 58248 bytes. Dividing by 9 instead
  // of 8 leaves room for what deflate adds, so the stream comes close to 64 KiB from below.
  for (size_t missing = 65536; missing > 64;) {
    for (size_t i = 0; i < std::max<size_t>(1, missing / 9); ++i)
      noise.push_back(random());
    // Minus the 8-byte tag, which is not part of the stream.
    const size_t size = streamOf(noise).size() - 8;
    missing = size < 65536 ? 65536 - size : 0;
  }
  // The piecewise inflate, whatever the test ends with.
  struct Piecewise {
    // The initialiser does the switching and keeps the former setting for the destructor. An
    // ASSERT that fails returns from the test in the middle, and the destructor runs then too.
    bool before = setWholeInflate(false);
    ~Piecewise() { setWholeInflate(before); }
  } piecewise;
  // How far the stream reaches beyond 65536 bytes. With 0 the checksum ends exactly at the
  // boundary, with 1 to 3 it is split, and with 4 it begins right after the boundary.
  for (const size_t inSecond : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}}) {
    SCOPED_TRACE(inSecond);
    // The fewest zeros that make the stream this long, then the next few.
    size_t low = 0;
    size_t high = 20000;
    // Halves the range until low is the fewest zeros whose stream has at least the wanted length.
    // This counts on the stream not getting shorter as zeros are added.
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (streamOf(withZeros(mid)).size() - 8 < 65536 + inSecond) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    std::string stream;
    std::vector<double> column;
    // The length found may already be past the target, or differ from it by a byte, so the next 40
    // counts are tried for an exact match. column keeps the values that belong to the stream
    // chosen, because the loop ends as soon as there is one.
    for (size_t zeros = low; zeros < low + 40 && stream.empty(); ++zeros) {
      column = withZeros(zeros);
      const std::string z = streamOf(column);
      if (z.size() - 8 == 65536 + inSecond) stream = z;
    }
    // Without a stream of the exact length the checks below would not test the split, so the test
    // stops here.
    ASSERT_FALSE(stream.empty());
    ASSERT_EQ(read(w.header() + stream), 0) << err;
    EXPECT_EQ(values(result), column);
    // Counted from the end, 4 is the first byte of the checksum and 1 the last. When the checksum
    // is split, one lies in the first read and the other in the second, so a comparison of only
    // one part would let one of the changes through.
    for (const size_t byte : {size_t{1}, size_t{4}}) {
      std::string damaged = stream;
      damaged[damaged.size() - byte] ^= 0x10;
      EXPECT_EQ(read(w.header() + damaged), -1);
      // Looks for the reason alone, as the text before it holds the path and the place in the
      // file.
      EXPECT_NE(err.find(": the compressed data fails its checksum\n"), std::string::npos) << err;
    }
  }
}

TEST_F(Level5Test, HostileFilesStayWithinASmallMemoryBound) {
  if (NNEVAL_ASAN) GTEST_SKIP() << "AddressSanitizer reserves more address space than the bound";
  for (const auto& c : corruptFiles()) {
    SCOPED_TRACE(c.label);
    const std::string file = dir.file("hostile.mat");
    // The file is written directly and not through read(), because the load has to happen where
    // its memory can be limited and measured.
    writeBytes(file, c.bytes);
    uint64_t grewKiB = 0;
    EXPECT_TRUE(refusedWithinMemoryBound(file, &grewKiB));
    // The growth may not reach 8 MiB, though some of these files claim 1 GiB. Memory therefore has
    // to follow what a file holds and not what its tags say.
    EXPECT_LT(grewKiB, 8u * 1024);
  }
}
#endif

// Matrices of several blocks of columns (a block holds about 2^17 values):
// every stored type's values land in row-major order, plain and compressed,
// in both byte orders, inflated whole or piece by piece.
TEST_F(Level5Test, MatricesOfManyBlocksAreReadIntoRowMajorOrder) {
  const uint32_t rows = 701;  // prime: no block or tile ends on a row's edge
  const uint32_t cols = 409;
  // The values have to survive all three stored types: whole numbers that int16 holds and that are
  // exact in single precision. Otherwise the comparison of bits at the end would fail for the
  // narrower types.
  const std::vector<double> expected = wholeNumberPattern(rows, cols);
  struct Stored {
    uint32_t type;
    const char* name;
  };
  for (const Stored stored :
       {Stored{miDOUBLE, "miDOUBLE"}, Stored{miINT16, "miINT16"}, Stored{miSINGLE, "miSINGLE"}}) {
    for (const Writer& w : {kLittle, kBig}) {
      std::string data;
      // Columns on the outside and rows on the inside give the order of the file, while expected
      // is laid out by rows. Row 1, column 2 is taken from index 1 * 409 + 2 = 411. The 701 x 409
      // = 286709 values are more than twice 2^17, so they fill several blocks.
      for (uint32_t j = 0; j < cols; ++j) {
        for (uint32_t i = 0; i < rows; ++i) {
          const double v = expected[uint64_t{i} * cols + j];
          if (stored.type == miDOUBLE) {
            data += w.f64(v);
          } else if (stored.type == miINT16) {
            // Needs values from 0 to 32767: a negative double must not be converted to an unsigned
            // type, and a larger one would come back from int16 as another number.
            data += w.u16(static_cast<uint32_t>(v));
          } else {
            const float f = static_cast<float>(v);
            uint32_t bits;
            // Takes the float's bit pattern as an integer, so that u32() can put its bytes in the
            // order of the file.
            std::memcpy(&bits, &f, sizeof bits);
            data += w.u32(bits);
          }
        }
      }
      // The class stays double for all three stored types, so the reader has to widen the narrower
      // ones.
      const std::string array =
          w.matrix(mxDOUBLE, {static_cast<int32_t>(rows), static_cast<int32_t>(cols)}, "in",
                   w.element(stored.type, data));
      for (const bool compress : {false, true}) {
        for (const bool whole : {false, true}) {
          // The way of inflating makes no difference to an array that is not compressed, so that
          // combination would only repeat a case.
          if (whole && !compress) continue;
          SCOPED_TRACE(std::string(stored.name) + (w.big ? " big-endian" : " little-endian") +
                       (compress ? whole ? " compressed, inflated whole" : " compressed" : ""));
          const bool before = setWholeInflate(whole);
          const int32_t status = read(w.header() + (compress ? compressed(w, array, 1) : array));
          // Put back before the ASSERT below, which would otherwise leave the test with the
          // setting changed for those that follow.
          setWholeInflate(before);
          ASSERT_EQ(status, 0) << err;
          expectSameBits(result, rows, cols, expected);
        }
      }
    }
  }
}

}  // namespace

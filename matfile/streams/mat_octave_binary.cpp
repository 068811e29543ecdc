// The reader of Octave's native binary format (`save -binary`). A file is
// the 10 bytes "Octave-1-L" (or "-B": the byte order of its integers), one
// byte naming the order of its floating-point numbers (0 little-endian IEEE,
// 1 big-endian), then one record per variable:
//
//   int32 name length, name, int32 doc length, doc, global flag byte,
//   type byte: 255 and then int32 length and the type's name, or one of the
//   codes 1 to 7 of the types older Octaves saved,
//   the type's own data.
//
// Arrays begin with -ndims and ndims int32 dimensions (older files give rows
// and columns, both not negative). Double and single arrays then name in one
// byte the type their values are stored as (Octave narrows whole values to
// the smallest integer type that holds them); integer arrays hold their own
// type, bool arrays one byte a value, char arrays one byte a character.
// A function handle is one text, its name: "sin@<simple>\n<octave home>\n"
// and the file of the function; for an anonymous function "@<anonymous>" or
// "@<anonymous> <n>", then its text (a length and the text), then the n
// variables it captured, each a record of its own.
// Nothing in a record gives its length: a type whose layout is not known
// here cannot be passed over.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "matfile/core/byte_order.h"
#include "matfile/core/column_blocks.h"
#include "matfile/core/exact_io.h"
#include "matfile/core/mat_convert.h"
#include "matfile/memory/strided_index.h"
#include "matfile/streams/octave_types.h"
#include "matfile/streams/stream_formats.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kHeaderBytes = 11;
// Octave's NA as older versions stored it.
constexpr uint64_t kOldNaBits = 0x7FF00000000007A2;
// Type names are short; a longer one is kept only this far, to be named.
constexpr size_t kLongestTypeName = 256;
// Octave's index type on the 64-bit systems that write these files.
constexpr uint64_t kIndexBytes = 8;
// Each record takes at least its two lengths, its flag and its type code.
constexpr uint64_t kSmallestRecord = 10;

struct Input {
  std::FILE* file = nullptr;
  uint64_t size = 0;
  uint64_t pos = 0;
  bool seekNeeded = false;
  bool intBig = false;                      // the byte order of integers
  bool floatBig = false;                    // the byte order of doubles and singles
  std::string where;                        // what the reasons below are about
  std::string error;                        // what is wrong, once something is
  StoredType stored = StoredType::kDouble;  // of the last values read
  bool storedKnown = false;
};

bool fail(Input& in, const std::string& reason) {
  if (in.error.empty()) in.error = in.where + reason;
  return false;
}

uint64_t bytesLeft(const Input& in) {
  return in.size - in.pos;
}

bool fits(Input& in, uint64_t n, const std::string& what) {
  if (fitsBytesLeft(n, 1, bytesLeft(in))) return true;
  return fail(in, what + " claims " + std::to_string(n) + " bytes but " +
                      std::to_string(bytesLeft(in)) + " follow");
}

// Reads n bytes of what; n must fit.
bool take(Input& in, void* out, size_t n, const char* what) {
  if (n > bytesLeft(in)) return fail(in, std::string("the file ends within its ") + what);
  if (in.seekNeeded && !seekFile(in.file, in.pos)) return fail(in, readFailure(in.file));
  in.seekNeeded = false;
  if (!readExact(in.file, out, n)) return fail(in, readFailure(in.file));
  in.pos += n;
  return true;
}

void skip(Input& in, uint64_t n) {
  in.pos += n;
  in.seekNeeded = true;
}

bool takeByte(Input& in, unsigned char* b, const char* what) {
  return take(in, b, 1, what);
}

bool takeInt32(Input& in, int32_t* v, const char* what) {
  unsigned char b[4];
  if (!take(in, b, 4, what)) return false;
  *v = static_cast<int32_t>(load32(b, in.intBig));
  return true;
}

// An int32 that must not be negative.
bool takeCount(Input& in, uint64_t* n, const char* what) {
  int32_t v = 0;
  if (!takeInt32(in, &v, what)) return false;
  if (v < 0) return fail(in, std::string("its ") + what + " " + std::to_string(v) + " is negative");
  *n = static_cast<uint64_t>(v);
  return true;
}

bool readFromInput(void* source, void* out, size_t n) {
  return take(*static_cast<Input*>(source), out, n, "values");
}

// Text of length bytes, of which the first limit are kept; the rest is
// passed over.
bool takeText(Input& in, uint64_t length, size_t limit, std::string* text, const char* what) {
  if (!fits(in, length, std::string("its ") + what)) return false;
  text->assign(static_cast<size_t>(std::min<uint64_t>(length, limit)), '\0');
  if (!take(in, &(*text)[0], text->size(), what)) return false;
  skip(in, length - text->size());
  return true;
}

// ---------------------------------------------------------------------------
// Records.

struct Record {
  uint64_t offset = 0;
  std::string name;
  std::string type;
  bool oldString = false;  // type code 5: a length and the characters
  uint64_t data = 0;       // where the type's data begin
};

// Reads the header of the record at in.pos. False on damage (error set).
bool readRecordHeader(Input& in, size_t nameLimit, Record* r) {
  r->offset = in.pos;
  in.where = "the variable at byte " + std::to_string(in.pos) + ": ";
  uint64_t length = 0;
  if (!takeCount(in, &length, "name length") ||
      !takeText(in, length, nameLimit, &r->name, "name")) {
    return false;
  }
  r->name.erase(std::min(r->name.size(), r->name.find('\0')));
  in.where = "variable '" + r->name + "': ";
  std::string doc;
  unsigned char global = 0;
  unsigned char code = 0;
  if (!takeCount(in, &length, "doc length") || !takeText(in, length, 0, &doc, "doc") ||
      !takeByte(in, &global, "global flag") || !takeByte(in, &code, "type")) {
    return false;
  }
  static const char* const kOldTypes[] = {nullptr,          "scalar", "matrix", "complex scalar",
                                          "complex matrix", "string", "range",  "string"};
  r->oldString = code == 5;
  if (code >= 1 && code <= 7) {
    r->type = kOldTypes[code];
  } else if (code == 255) {
    if (!takeCount(in, &length, "type name length") ||
        !takeText(in, length, kLongestTypeName, &r->type, "type name")) {
      return false;
    }
  } else {
    return fail(in, "its type code " + std::to_string(code) + " is not valid");
  }
  r->data = in.pos;
  return true;
}

// ---------------------------------------------------------------------------
// Values.

// What the save type byte of a double or single array says its values are.
bool savedAs(unsigned char code, StoredType* type) {
  static const StoredType kSaveTypes[] = {
      StoredType::kUint8, StoredType::kUint16, StoredType::kUint32, StoredType::kInt8,
      StoredType::kInt16, StoredType::kInt32,  StoredType::kSingle, StoredType::kDouble};
  if (code >= sizeof kSaveTypes / sizeof kSaveTypes[0]) return false;
  *type = kSaveTypes[code];
  return true;
}

bool takeSaveType(Input& in, StoredType* type) {
  unsigned char code = 0;
  if (!takeByte(in, &code, "save type")) return false;
  return savedAs(code, type) || fail(in, "its values are stored as type " + std::to_string(code) +
                                             ", which is none of Octave's save types");
}

// The byte order of stored values: integers as the header says, floating
// point as the format byte says.
bool storedBigEndian(const Input& in, StoredType type) {
  return type == StoredType::kDouble || type == StoredType::kSingle ? in.floatBig : in.intBig;
}

// Each value takes at least a byte: checked before values are allocated,
// before their stored type is known.
bool mayHold(Input& in, uint64_t count) {
  if (fitsBytesLeft(count, 1, bytesLeft(in))) return true;
  return fail(in, "its values claim at least " + std::to_string(count) + " bytes but " +
                      std::to_string(bytesLeft(in)) + " follow");
}

// Nothing is allocated for values the file cannot hold.
bool valuesFit(Input& in, uint64_t count, unsigned size) {
  if (fitsBytesLeft(count, size, bytesLeft(in))) return true;
  const uint64_t bytes = count * size;  // count is at most 2^32 - 1 here
  return fail(in, "its values claim " + std::to_string(bytes) + " bytes but " +
                      std::to_string(bytesLeft(in)) + " follow");
}

// Reads count values stored as type into out as the number kind of the
// variable holds them, or passes over them when out is null. With a shape,
// the values (count of them) are its columns, and out receives them in
// row-major order.
VariableStatus takeValues(Input& in, Number number, StoredType type, uint64_t count, double* out,
                          std::string* refusal, const VariableShape* shape = nullptr) {
  if (!valuesFit(in, count, storedBytes(type))) return VariableStatus::kDamaged;
  if (out == nullptr) {
    skip(in, count * storedBytes(type));
    return VariableStatus::kOk;
  }
  in.stored = type;
  in.storedKnown = number != Number::kChar;
  const bool bigEndian = storedBigEndian(in, type);
  const auto rows = shape != nullptr ? static_cast<uint32_t>(shape->rows) : 0;
  const auto cols = shape != nullptr ? static_cast<uint32_t>(shape->cols) : 0;
  // The values lie at in.pos: they are read there on threads, and through
  // the stream, which says what is wrong, should that fail.
  const int fd = streamDescriptor(in.file);
  if (shape != nullptr && fd >= 0 &&
      readFileValuesInRows(fd, in.pos, type, bigEndian, out, rows, cols, usableProcessors())) {
    skip(in, count * storedBytes(type));
  } else {
    // Reads at an offset move a Windows file's position under the stream.
    in.seekNeeded = true;
    const VariableStatus status =
        shape != nullptr
            ? readValuesInRows(readFromInput, &in, type, bigEndian, out, rows, cols, refusal)
            : readValues(readFromInput, &in, type, bigEndian, out, count, refusal);
    if (status != VariableStatus::kOk) return status;
  }
  if (type == StoredType::kDouble && number == Number::kDouble) {
    for (uint64_t k = 0; k < count; ++k) {
      uint64_t bits;
      std::memcpy(&bits, &out[k], sizeof bits);
      if (bits == kOldNaBits) std::memcpy(&out[k], &kOctaveNaBits, sizeof bits);
    }
  } else if (type == StoredType::kDouble && number == Number::kFloat) {
    // A single array stored as doubles is read back as singles.
    for (uint64_t k = 0; k < count; ++k)
      out[k] = static_cast<double>(static_cast<float>(out[k]));
  }
  return VariableStatus::kOk;
}

// Octave writes the save type of no values only when it is the array's own
// (double for doubles, single for singles); a narrower one, as -float-binary
// chooses, is left out, and the next record follows at once. The byte is
// taken to be there when it is the array's own type, unless, in a
// little-endian file, three zero bytes follow it: then it begins the next
// record's name length.
bool emptyHasSaveType(Input& in, Number number) {
  unsigned char next[4] = {0, 0, 0, 0};
  const auto n = static_cast<size_t>(std::min<uint64_t>(sizeof next, bytesLeft(in)));
  if (n == 0 || !take(in, next, n, "save type")) return false;
  in.pos -= n;
  in.seekNeeded = true;
  const unsigned char own = number == Number::kDouble ? 7 : 6;
  if (next[0] != own) return false;
  return in.intBig || n < 4 || next[1] != 0 || next[2] != 0 || next[3] != 0;
}

// The values of an array of the given number kind: a save type and the
// values for doubles and singles, the type's own values for integers, one
// byte each for bools (any but 0 is true, as Octave loads it) and chars.
// With a shape, out receives them in row-major order (as takeValues).
VariableStatus takeArrayValues(Input& in, Number number, uint64_t count, double* out,
                               std::string* refusal, const VariableShape* shape = nullptr) {
  StoredType type = StoredType::kUint8;
  if ((number == Number::kDouble || number == Number::kFloat) && count == 0) {
    if (!emptyHasSaveType(in, number)) return VariableStatus::kOk;
    unsigned char code = 0;
    return takeByte(in, &code, "save type") ? VariableStatus::kOk : VariableStatus::kDamaged;
  }
  if (number == Number::kDouble || number == Number::kFloat) {
    if (!takeSaveType(in, &type)) return VariableStatus::kDamaged;
  } else if (!storedTypeOf(number, &type)) {
    type = StoredType::kUint8;
  }
  const VariableStatus r = takeValues(in, number, type, count, out, refusal, shape);
  if (r == VariableStatus::kOk && out != nullptr && number == Number::kBool) {
    for (uint64_t k = 0; k < count; ++k)
      out[k] = out[k] != 0 ? 1 : 0;
  }
  return r;
}

// The shape's limits, as damage.
bool withinLimits(Input& in, const VariableShape& shape) {
  std::string reason;
  return shapeWithinLimits(shape, &reason) || fail(in, reason);
}

// -ndims and the dimensions, of which first has been read; where older is
// allowed, rows and columns.
bool takeShapeAfter(Input& in, int32_t first, bool older, VariableShape* shape) {
  *shape = VariableShape();
  if (first >= 0) {
    if (!older) return fail(in, "its dimensions do not begin with their negative count");
    uint64_t cols = 0;
    if (!takeCount(in, &cols, "column count")) return false;
    *shape = matrixShape(static_cast<uint64_t>(first), cols);
  } else {
    const uint64_t ndims = uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(first));
    if (ndims < 2) return fail(in, std::to_string(ndims) + " dimensions cannot be");
    if (!fitsBytesLeft(ndims, 4, bytesLeft(in))) {
      return fail(in, "its " + std::to_string(ndims) + " dimensions need " +
                          std::to_string(ndims * 4) + " bytes but " +
                          std::to_string(bytesLeft(in)) + " follow");
    }
    for (uint64_t k = 0; k < ndims; ++k) {
      int32_t d = 0;
      if (!takeInt32(in, &d, "dimensions")) return false;
      if (d < 0) return fail(in, "dimension " + std::to_string(k + 1) + " is negative");
      addDimension(shape, static_cast<uint64_t>(d));
    }
  }
  return withinLimits(in, *shape);
}

bool takeShape(Input& in, bool older, VariableShape* shape) {
  int32_t first = 0;
  return takeInt32(in, &first, "dimensions") && takeShapeAfter(in, first, older, shape);
}

// ---------------------------------------------------------------------------
// A variable's data.

// What a variable's data give: its values (column-major unless said), or
// the nested records of a cell or struct that follow.
struct Body {
  VariableShape shape;
  bool rowMajor = false;
  Array<double> values;
  uint64_t nested = 0;
  std::string storedType;
};

// The nested records must fit the bytes after their header.
bool nestedFit(Input& in, uint64_t nested) {
  if (fitsBytesLeft(nested, kSmallestRecord, bytesLeft(in))) return true;
  return fail(in, "it claims " + std::to_string(nested) +
                      " nested variables, more than the bytes after it hold");
}

constexpr char kAnonymous[] = "@<anonymous>";
// "@<anonymous> 4294967295" and a little room: more is no anonymous name.
constexpr size_t kLongestHandleName = 64;

// The count of captured variables after "@<anonymous>": none, or a space and
// a decimal number, as Octave writes it.
bool capturedCount(const std::string& rest, uint64_t* count) {
  *count = 0;
  if (rest.empty()) return true;
  if (rest[0] != ' ' || rest.size() < 2 || rest.size() > 11) return false;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    *count = *count * 10 + static_cast<uint64_t>(rest[i] - '0');
  }
  return true;
}

// Passes over a function handle's data; *nested is the count of the
// variables an anonymous function captured, which follow as records.
bool passFunctionHandle(Input& in, uint64_t* nested) {
  *nested = 0;
  uint64_t length = 0;
  std::string name;
  if (!takeCount(in, &length, "function name length") ||
      !takeText(in, length, kLongestHandleName, &name, "function name")) {
    return false;
  }
  const size_t prefix = sizeof kAnonymous - 1;
  if (name.compare(0, prefix, kAnonymous) != 0) return true;
  if (length > kLongestHandleName || !capturedCount(name.substr(prefix), nested)) {
    return fail(in, "its anonymous function's name is not '@<anonymous>' and a count");
  }
  std::string unused;
  return takeCount(in, &length, "function text length") &&
         takeText(in, length, 0, &unused, "function text") && nestedFit(in, *nested);
}

// Complex and sparse values are passed over: their variable is refused.
VariableStatus passComplexOrSparse(Input& in, const TypeInfo& info) {
  std::string unused;
  if (info.kind == Kind::kSparse) {
    int32_t header = 0;
    uint64_t rows = 0;
    uint64_t cols = 0;
    uint64_t nnz = 0;
    if (!takeInt32(in, &header, "dimensions")) return VariableStatus::kDamaged;
    if (header != -2) {
      fail(in, "a sparse matrix has 2 dimensions, not " + std::to_string(header));
      return VariableStatus::kDamaged;
    }
    if (!takeCount(in, &rows, "row count") || !takeCount(in, &cols, "column count") ||
        !takeCount(in, &nnz, "count of nonzero values")) {
      return VariableStatus::kDamaged;
    }
    const uint64_t indices = (cols + 1 + nnz) * 4;
    if (!fits(in, indices, "its indices")) return VariableStatus::kDamaged;
    skip(in, indices);
    const uint64_t n = info.layout == Kind::kComplex ? 2 * nnz : nnz;
    return takeArrayValues(in, info.number, n, nullptr, &unused);
  }
  uint64_t count = 1;
  if (info.layout == Kind::kMatrix) {
    VariableShape shape;
    if (!takeShape(in, true, &shape)) return VariableStatus::kDamaged;
    count = shape.count;
  } else if (info.layout == Kind::kDiagonal) {
    uint64_t rows = 0;
    uint64_t cols = 0;
    if (!takeCount(in, &rows, "row count") || !takeCount(in, &cols, "column count")) {
      return VariableStatus::kDamaged;
    }
    count = std::min(rows, cols);
  }
  return takeArrayValues(in, info.number, 2 * count, nullptr, &unused);
}

VariableStatus takeDiagonal(Input& in, const TypeInfo& info, bool keep, Body* b,
                            std::string* refusal) {
  uint64_t rows = 0;
  uint64_t cols = 0;
  if (!takeCount(in, &rows, "row count") || !takeCount(in, &cols, "column count")) {
    return VariableStatus::kDamaged;
  }
  b->shape = matrixShape(rows, cols);
  b->rowMajor = true;
  if (!withinLimits(in, b->shape)) return VariableStatus::kDamaged;
  const uint64_t n = std::min(rows, cols);
  // The diagonal is read past before its expansion is refused.
  const bool tooLarge = b->shape.count > allowedExpansion(bytesLeft(in));
  if (tooLarge) keep = false;
  if (!mayHold(in, n)) return VariableStatus::kDamaged;
  Array<double> d = allocateValues(keep ? n : 0);
  const VariableStatus r = takeArrayValues(in, info.number, n, keep ? d.get() : nullptr, refusal);
  if (r == VariableStatus::kOk && tooLarge) {
    *refusal = expansionRefusal("diagonal matrix", b->shape.count);
    return VariableStatus::kUnsupported;
  }
  if (r != VariableStatus::kOk || !keep) return r;
  b->values = allocateValues(b->shape.count, true);
  for (uint64_t i = 0; i < n; ++i)
    b->values[i * cols + i] = d[i];
  return VariableStatus::kOk;
}

// A range: a save type byte that Octave does not heed, then base, limit and
// increment in the integers' byte order, as Octave reads them; with an
// increment of 0 the limit's place holds the count.
VariableStatus takeRange(Input& in, bool keep, Body* b, std::string* refusal) {
  unsigned char ignored = 0;
  unsigned char bytes[24];
  if (!takeByte(in, &ignored, "save type") || !take(in, bytes, sizeof bytes, "range")) {
    return VariableStatus::kDamaged;
  }
  const double base = loadDouble(bytes, in.intBig);
  const double limit = loadDouble(bytes + 8, in.intBig);
  const double inc = loadDouble(bytes + 16, in.intBig);
  double n = 0;
  if (inc == 0) {
    n = limit >= 0 && limit == std::floor(limit) ? limit : -1;
  } else {
    n = rangeCount(base, limit, inc);
  }
  if (n < 0 || n > kMaxElements) {
    fail(in, "its range has no count of at most 2^32 - 1");
    return VariableStatus::kDamaged;
  }
  const auto count = static_cast<uint64_t>(n);
  b->shape = matrixShape(1, count);
  if (count > allowedExpansion(bytesLeft(in))) {
    *refusal = expansionRefusal("range", count);
    return VariableStatus::kUnsupported;
  }
  if (keep)
    b->values = inc == 0 ? expandRange(base, base, 0, count) : expandRange(base, limit, inc, count);
  return VariableStatus::kOk;
}

// Char arrays: -ndims, dimensions and the characters column by column; or,
// as older Octaves saved them, the count of rows and each row as its length
// and characters (type code 5: one row).
VariableStatus takeString(Input& in, const Record& r, bool keep, Body* b) {
  std::string unused;
  int32_t first = 1;
  if (!r.oldString) {
    if (!takeInt32(in, &first, "dimensions")) return VariableStatus::kDamaged;
  }
  if (first < 0) {
    if (!takeShapeAfter(in, first, false, &b->shape)) return VariableStatus::kDamaged;
    if (b->shape.moreThanTwoDimensions) keep = false;
    if (!mayHold(in, b->shape.count)) return VariableStatus::kDamaged;
    if (keep) b->values = allocateValues(b->shape.count);
    return takeValues(in, Number::kChar, StoredType::kUint8, b->shape.count,
                      keep ? b->values.get() : nullptr, &unused);
  }
  const auto rows = static_cast<uint64_t>(first);
  b->rowMajor = true;
  // Each row takes at least its length.
  if (!fitsBytesLeft(rows, 4, bytesLeft(in))) {
    fail(in, "it claims " + std::to_string(rows) + " rows of characters, more than the " +
                 std::to_string(bytesLeft(in)) + " bytes after it hold");
    return VariableStatus::kDamaged;
  }
  double* out = nullptr;
  for (uint64_t i = 0; i < rows; ++i) {
    uint64_t length = 0;
    if (!takeCount(in, &length, "row length")) return VariableStatus::kDamaged;
    if (i == 0) {
      if (!fitsBytesLeft(rows * length, 1, bytesLeft(in))) {
        fail(in, "it claims " + std::to_string(rows) + " x " + std::to_string(length) +
                     " characters, more than the " + std::to_string(bytesLeft(in)) +
                     " bytes after it hold");
        return VariableStatus::kDamaged;
      }
      b->shape = matrixShape(rows, length);
      if (!withinLimits(in, b->shape)) return VariableStatus::kDamaged;
      if (keep) {
        b->values = allocateValues(b->shape.count);
        out = b->values.get();
      }
    } else if (length != b->shape.cols) {
      fail(in, "row " + std::to_string(i + 1) + " has " + std::to_string(length) +
                   " characters where row 1 has " + std::to_string(b->shape.cols));
      return VariableStatus::kDamaged;
    }
    const VariableStatus s =
        takeValues(in, Number::kChar, StoredType::kUint8, length, out, &unused);
    if (s != VariableStatus::kOk) return s;
    if (out != nullptr) out += length;
  }
  return VariableStatus::kOk;
}

// A permutation matrix: its size, whether the vector permutes columns, and
// the vector as 0-based 64-bit indices: for columns, the row of the one in
// each column; for rows, the column of the one in each row.
VariableStatus takePermutation(Input& in, bool keep, Body* b, std::string* refusal) {
  uint64_t n = 0;
  unsigned char byColumns = 0;
  if (!takeCount(in, &n, "size") || !takeByte(in, &byColumns, "orientation")) {
    return VariableStatus::kDamaged;
  }
  b->shape = matrixShape(n, n);
  b->rowMajor = true;
  if (!withinLimits(in, b->shape)) return VariableStatus::kDamaged;
  if (!valuesFit(in, n, kIndexBytes)) return VariableStatus::kDamaged;
  if (b->shape.count > allowedExpansion(bytesLeft(in))) {
    skip(in, n * kIndexBytes);
    *refusal = expansionRefusal("permutation matrix", b->shape.count);
    return VariableStatus::kUnsupported;
  }
  if (!keep) {
    skip(in, n * kIndexBytes);
    return VariableStatus::kOk;
  }
  std::vector<bool> seen(n);
  b->values = allocateValues(b->shape.count, true);
  for (uint64_t i = 0; i < n; ++i) {
    unsigned char bytes[kIndexBytes];
    if (!take(in, bytes, sizeof bytes, "values")) return VariableStatus::kDamaged;
    const uint64_t k = load64(bytes, in.intBig);
    if (k >= n || seen[k]) {
      fail(in, "it is not a permutation of 1 to " + std::to_string(n));
      return VariableStatus::kDamaged;
    }
    seen[k] = true;
    b->values[byColumns != 0 ? k * n + i : i * n + k] = 1;
  }
  return VariableStatus::kOk;
}

VariableStatus takeBody(Input& in, const Record& r, const TypeInfo& info, bool keep, Body* b,
                        std::string* refusal);

// What find returns: a nested record "index_value" of the 1-based indices
// as a matrix; Octave loads those values, refusing any that is no index.
VariableStatus takeLazyIndex(Input& in, bool keep, Body* b, std::string* refusal) {
  const std::string where = in.where;
  Record inner;
  if (!readRecordHeader(in, kLongestTypeName, &inner)) return VariableStatus::kDamaged;
  in.where = where;
  const TypeInfo* info = typeInfo(inner.type);
  if (inner.name != "index_value" || info == nullptr ||
      (info->kind != Kind::kMatrix && info->kind != Kind::kScalar) ||
      info->number != Number::kDouble) {
    fail(in,
         "expected its index values but found '" + inner.name + "' of type '" + inner.type + "'");
    return VariableStatus::kDamaged;
  }
  const VariableStatus s = takeBody(in, inner, *info, keep, b, refusal);
  if (s != VariableStatus::kOk || !b->values) return s;
  for (uint64_t i = 0; i < b->shape.count; ++i) {
    const double x = b->values[i];
    if (!(x >= 1 && x == std::floor(x))) {
      fail(in, "it holds an index that is not a whole number of at least 1");
      return VariableStatus::kDamaged;
    }
  }
  return VariableStatus::kOk;
}

// Reads the data of a variable of a known type, or passes over them (keep
// false, or a type that is refused); a cell or struct gives the count of
// the nested records after it.
VariableStatus takeBody(Input& in, const Record& r, const TypeInfo& info, bool keep, Body* b,
                        std::string* refusal) {
  switch (info.kind) {
    case Kind::kComplex:
    case Kind::kSparse:
      return passComplexOrSparse(in, info);
    case Kind::kCell:
      if (!takeShape(in, false, &b->shape)) return VariableStatus::kDamaged;
      b->nested = b->shape.count;
      return nestedFit(in, b->nested) ? VariableStatus::kOk : VariableStatus::kDamaged;
    case Kind::kStruct:
      if (!info.scalarStruct && !takeShape(in, false, &b->shape)) return VariableStatus::kDamaged;
      if (!takeCount(in, &b->nested, "field count")) return VariableStatus::kDamaged;
      return nestedFit(in, b->nested) ? VariableStatus::kOk : VariableStatus::kDamaged;
    case Kind::kScalar:
      b->shape = matrixShape(1, 1);
      if (keep) b->values = allocateValues(1);
      return takeArrayValues(in, info.number, 1, keep ? b->values.get() : nullptr, refusal);
    case Kind::kMatrix: {
      const bool older = info.number == Number::kDouble || info.number == Number::kFloat;
      if (!takeShape(in, older, &b->shape)) return VariableStatus::kDamaged;
      // Values of an array of more than 2 dimensions are only passed.
      if (b->shape.moreThanTwoDimensions) keep = false;
      if (!mayHold(in, b->shape.count)) return VariableStatus::kDamaged;
      if (keep) b->values = allocateValues(b->shape.count);
      b->rowMajor = keep;
      return takeArrayValues(in, info.number, b->shape.count, keep ? b->values.get() : nullptr,
                             refusal, &b->shape);
    }
    case Kind::kDiagonal:
      return takeDiagonal(in, info, keep, b, refusal);
    case Kind::kRange:
      return takeRange(in, keep, b, refusal);
    case Kind::kString:
      return takeString(in, r, keep, b);
    case Kind::kPermutation:
      return takePermutation(in, keep, b, refusal);
    case Kind::kLazyIndex:
      return takeLazyIndex(in, keep, b, refusal);
  }
  return VariableStatus::kDamaged;
}

}  // namespace

int32_t readOctaveBinary(const std::string& path, const std::string& wanted, std::FILE* f,
                         uint64_t fileSize, Matrix& matrix, MatVariableInfo* info) {
  unsigned char header[kHeaderBytes];
  if (fileSize < kHeaderBytes) {
    return reportErrorState(path,
                            "the file ends within the 11-byte header of an Octave binary file");
  }
  if (!seekFile(f, 0) || !readExact(f, header, sizeof header)) {
    return reportErrorState(path, readFailure(f));
  }
  if (header[10] > 1) {
    return reportUnsupported(path, "its floating-point format " + std::to_string(header[10]) +
                                       " is not supported (only IEEE 754 is)");
  }
  Input in;
  in.file = f;
  in.size = fileSize;
  in.pos = kHeaderBytes;
  in.intBig = header[9] == 'B';
  in.floatBig = header[10] == 1;
  const size_t nameLimit = std::max<size_t>(4096, wanted.size() + 1);

  // Every variable's header is read and its data passed over, so that all
  // names are known; the variable named like the file (the last of that
  // name, as a load that assigns in order keeps), else the only one, is
  // then read. A type whose layout is not known ends the search: it cannot
  // be passed over. Function handles are passed over, and refused only when
  // chosen.
  VariableNames names;
  Record first;
  Record named;
  bool haveFirst = false;
  bool haveNamed = false;
  Record top;      // the variable that holds the record being read
  Record blocked;  // the variable whose type ended the search
  bool stopped = false;
  uint64_t pending = 0;  // nested records of cells and structs still to pass
  while (in.pos < in.size) {
    Record r;
    if (!readRecordHeader(in, nameLimit, &r)) return reportErrorState(path, in.error);
    const bool nested = pending > 0;
    if (nested) {
      --pending;
    } else {
      top = r;
      addVariableName(&names, r.name);
      if (r.name == wanted) {
        named = r;
        haveNamed = true;
      } else if (!haveFirst || r.name == first.name) {
        first = r;
      }
      haveFirst = true;
    }
    const TypeInfo* type = typeInfo(r.type);
    if (type == nullptr && r.type == "function handle") {
      uint64_t captured = 0;
      if (!passFunctionHandle(in, &captured)) return reportErrorState(path, in.error);
      pending += captured;
      continue;
    }
    if (type == nullptr) {
      blocked = top;
      stopped = true;
      break;
    }
    Body b;
    std::string refusal;
    const VariableStatus s = takeBody(in, r, *type, false, &b, &refusal);
    if (s == VariableStatus::kDamaged) return reportErrorState(path, in.error);
    pending += b.nested;
  }
  if (!haveFirst) return reportErrorState(path, "the file holds no variables");
  if (!stopped && pending > 0) {
    return reportErrorState(path, "the file ends within a cell or struct");
  }
  if (!haveNamed && stopped && blocked.name != first.name) {
    return reportUnsupported(path, "variable '" + blocked.name +
                                       "': " + refusalOf(typeInfo(blocked.type), blocked.type));
  }
  if (!haveNamed && !stopped && names.count > 1) {
    return reportUnsupported(path, unnamedVariablesRefusal(names, wanted));
  }
  const Record& chosen = haveNamed ? named : first;
  const TypeInfo* type = typeInfo(chosen.type);
  const std::string refusal = refusalOf(type, chosen.type);
  const std::string variable = "variable '" + chosen.name + "': ";
  if (!refusal.empty()) return reportUnsupported(path, variable + refusal);

  in.pos = chosen.data;
  in.seekNeeded = true;
  in.where = variable;
  in.error.clear();
  Body b;
  std::string why;
  const VariableStatus s = takeBody(in, chosen, *type, true, &b, &why);
  if (s == VariableStatus::kDamaged) return reportErrorState(path, in.error);
  if (s == VariableStatus::kUnsupported) return reportUnsupported(path, variable + why);
  if (b.shape.moreThanTwoDimensions) {
    return reportUnsupported(path, variable + refusalText(Refused::kMoreDimensions));
  }
  const auto rows = static_cast<uint32_t>(b.shape.rows);
  const auto cols = static_cast<uint32_t>(b.shape.cols);
  if (!b.values) b.values = allocateValues(0);
  matrix = b.rowMajor ? Matrix(std::move(b.values), rows, cols)
                      : matrixFromColumns(std::move(b.values), rows, cols);
  if (info != nullptr) {
    *info = MatVariableInfo();
    info->kind = MatFormat::kOctaveBinary;
    info->format = "Octave binary";
    info->level = 0;
    info->name = chosen.name;
    info->matlabClass = chosen.type;
    if (in.storedKnown) info->storedType = storedTypeName(in.stored);
  }
  return 0;
}

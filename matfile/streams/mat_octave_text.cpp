// The reader of Octave's text format, what `save` writes by default. A file
// is a sequence of blocks, one per variable:
//
//   # name: x
//   # type: matrix
//   # rows: 2
//   # columns: 3
//    1 2 3
//    4 5 6
//
// Matrices are written as rows of values, or after "# ndims:" and a line of
// dimensions as one value per line in column-major order (integer arrays
// always, others with more than 2 dimensions). Char arrays give each row as
// "# length: <n>" and n raw bytes. Cells and structs hold nested blocks.
// Doubles are written with 17 significant digits, so a correctly rounded
// conversion gives back the saved bits; Octave's NA is a NaN of its own.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "matfile/core/byte_order.h"
#include "matfile/core/exact_io.h"
#include "matfile/core/mat_convert.h"
#include "matfile/memory/strided_index.h"
#include "matfile/streams/octave_types.h"
#include "matfile/streams/stream_formats.h"
#include "platform/platform.h"

namespace {

// The file passes through a buffer of this size, refilled in one place.
constexpr size_t kBufferBytes = size_t{1} << 20;
// No number or header line is longer; the buffer always holds this much
// ahead of a token unless the file ends first.
constexpr size_t kLongestToken = 4096;

struct Text {
  std::FILE* file = nullptr;
  uint64_t fileSize = 0;
  uint64_t read = 0;  // bytes read from the file into the buffer so far
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
  size_t next = 0;
  size_t end = 0;
  uint64_t line = 1;  // of buffer[next]
  std::string error;  // what is wrong, once something is
};

bool fail(Text& t, const std::string& reason) {
  if (t.error.empty()) t.error = reason;
  return false;
}

bool failAt(Text& t, uint64_t line, const std::string& reason) {
  return fail(t, "line " + std::to_string(line) + ": " + reason);
}

uint64_t bytesLeft(const Text& t) {
  return t.fileSize - t.read + (t.end - t.next);
}

bool atFileEnd(const Text& t) {
  return t.read == t.fileSize;
}

// Makes at least want bytes available at next, or all that the file still
// holds. False only when a read fails.
bool refill(Text& t, size_t want) {
  if (t.end - t.next >= want || atFileEnd(t)) return true;
  std::memmove(t.buffer.get(), t.buffer.get() + t.next, t.end - t.next);
  t.end -= t.next;
  t.next = 0;
  const auto n = static_cast<size_t>(std::min<uint64_t>(t.capacity - t.end, t.fileSize - t.read));
  if (!readExact(t.file, t.buffer.get() + t.end, n)) return fail(t, readFailure(t.file));
  t.end += n;
  t.read += n;
  return true;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Skips blanks and line ends. False at the end of the file or on a failed
// read (error set).
bool skipBlanks(Text& t) {
  for (;;) {
    const char* b = t.buffer.get();
    while (t.next < t.end) {
      const char c = b[t.next];
      if (c == '\n') {
        ++t.line;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return true;
      }
      ++t.next;
    }
    if (atFileEnd(t) || !refill(t, kLongestToken)) return false;
  }
}

// The next token (up to a blank), within the buffer. False at the end of
// the file, on a failed read, or for a token longer than kLongestToken.
bool nextToken(Text& t, const char** begin, const char** end) {
  if (!skipBlanks(t) || !refill(t, kLongestToken)) return false;
  const char* p = t.buffer.get() + t.next;
  const char* e = t.buffer.get() + t.end;
  const char* q = p;
  while (q < e && !isBlank(*q))
    ++q;
  if (q == e && !atFileEnd(t)) {
    return failAt(t, t.line,
                  "a value of more than " + std::to_string(kLongestToken) + " characters");
  }
  *begin = p;
  *end = q;
  t.next += static_cast<size_t>(q - p);
  return true;
}

std::string quoted(const char* p, const char* e) {
  const size_t n = std::min<size_t>(static_cast<size_t>(e - p), 40);
  return "'" + std::string(p, n) + (static_cast<size_t>(e - p) > n ? "...'" : "'");
}

// The rest of the current line (without its line end), which must be
// shorter than kLongestToken; the line end is consumed. False at the end of
// the file.
bool readLine(Text& t, std::string* text) {
  if (!refill(t, kLongestToken)) return false;
  if (t.next == t.end) return false;
  const char* p = t.buffer.get() + t.next;
  const size_t avail = t.end - t.next;
  const void* nl = std::memchr(p, '\n', avail);
  size_t n = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - p) : avail;
  if (nl == nullptr && !atFileEnd(t)) return failAt(t, t.line, "a line of more than 4096 bytes");
  text->assign(p, n);
  if (!text->empty() && text->back() == '\r') text->pop_back();
  t.next += n;
  if (nl != nullptr) {
    ++t.next;
    ++t.line;
  }
  return true;
}

// Reads the next header line "# <keyword>: <value>" and gives its value.
bool readKeyword(Text& t, const char* keyword, std::string* value) {
  if (!skipBlanks(t)) return t.error.empty() ? fail(t, "the file ends early") : false;
  const uint64_t line = t.line;
  std::string text;
  if (!readLine(t, &text)) return false;
  const std::string prefix = std::string("# ") + keyword + ":";
  if (text.compare(0, prefix.size(), prefix) != 0) {
    return failAt(
        t, line,
        "expected '" + prefix + "' but found " + quoted(text.data(), text.data() + text.size()));
  }
  const size_t start = text.find_first_not_of(' ', prefix.size());
  *value = start == std::string::npos ? std::string() : text.substr(start);
  return true;
}

bool parseCount(const std::string& text, uint64_t* n) {
  const char* e = text.data() + text.size();
  const auto r = std::from_chars(text.data(), e, *n);
  return r.ec == std::errc() && r.ptr == e && !text.empty();
}

bool readCount(Text& t, const char* keyword, uint64_t* n) {
  std::string value;
  const uint64_t line = t.line;
  if (!readKeyword(t, keyword, &value)) return false;
  return parseCount(value, n) ||
         failAt(t, line, "'# " + std::string(keyword) + ": " + value + "' is not a count");
}

// ---------------------------------------------------------------------------
// Values.

bool endsToken(const Text& t, const char* p) {
  return p == t.buffer.get() + t.end ? atFileEnd(t) : isBlank(*p);
}

// Whether a number that from_chars finds out of range lies beyond the
// largest value of its type (else below the smallest subnormal): the
// decimal position of its leading digit tells.
bool beyondLargest(const char* p, const char* e) {
  if (p < e && (*p == '-' || *p == '+')) ++p;
  int64_t integerDigits = 0;  // after leading zeros
  int64_t zerosAfterPoint = 0;
  bool point = false;
  bool nonzero = false;
  for (; p < e && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      point = true;
    } else if (!point) {
      nonzero = nonzero || *p != '0';
      if (nonzero) ++integerDigits;
    } else if (!nonzero) {
      if (*p != '0') break;
      ++zerosAfterPoint;
    }
  }
  const int64_t lead = integerDigits > 0 ? integerDigits - 1 : -zerosAfterPoint - 1;
  int64_t exponent = 0;
  bool negative = false;
  if (p < e) ++p;
  if (p < e && (*p == '-' || *p == '+')) negative = *p++ == '-';
  for (; p < e && exponent < 1000000000; ++p)
    exponent = exponent * 10 + (*p - '0');
  return lead + (negative ? -exponent : exponent) > 0;
}

// A decimal number as Octave reads it: correctly rounded, and beyond the
// type's range an infinity (as Octave turns the stream's overflow into one)
// or, below its smallest subnormal, zero; both keep the sign. Gives the end
// of the number, or null when there is none at p.
template <typename Real>
const char* parseReal(const char* p, const char* e, Real* v) {
  const auto r = std::from_chars(p, e, *v);
  if (r.ec == std::errc()) return r.ptr;
  if (r.ec != std::errc::result_out_of_range) return nullptr;
  const Real magnitude = beyondLargest(p, r.ptr) ? std::numeric_limits<Real>::infinity() : 0;
  *v = *p == '-' ? -magnitude : magnitude;
  return r.ptr;
}

bool isNa(const char* p, const char* e) {
  return e - p == 2 && p[0] == 'N' && p[1] == 'A';
}

// The limits of an integer type, as int64 and uint64 bounds.
void integerLimits(Number n, int64_t* low, uint64_t* high) {
  switch (n) {
    case Number::kInt8:
      *low = INT8_MIN, *high = INT8_MAX;
      return;
    case Number::kUint8:
    case Number::kBool:
      *low = 0, *high = n == Number::kBool ? 1 : UINT8_MAX;
      return;
    case Number::kInt16:
      *low = INT16_MIN, *high = INT16_MAX;
      return;
    case Number::kUint16:
      *low = 0, *high = UINT16_MAX;
      return;
    case Number::kInt32:
      *low = INT32_MIN, *high = INT32_MAX;
      return;
    case Number::kUint32:
      *low = 0, *high = UINT32_MAX;
      return;
    case Number::kInt64:
      *low = INT64_MIN, *high = INT64_MAX;
      return;
    default:
      *low = 0, *high = UINT64_MAX;
      return;
  }
}

struct Refusal {
  std::string what;
};

// Reads count numeric values into out (which may be null: the values are
// then checked and dropped). Integers are converted through the one table of
// stored types, so a 64-bit value a double cannot hold is refused as the
// binary formats refuse it.
VariableStatus readNumbers(Text& t, Number number, const std::string& variable,
                           const VariableShape& shape, double* out, Refusal* refusal) {
  const bool integer = number != Number::kDouble && number != Number::kFloat;
  int64_t low = 0;
  uint64_t high = 0;
  if (integer) integerLimits(number, &low, &high);
  const bool isUnsigned = low == 0;
  const StoredType stored = isUnsigned ? StoredType::kUint64 : StoredType::kInt64;
  unsigned char chunk[kChunkBytes];
  const size_t perChunk = sizeof chunk / 8;
  size_t inChunk = 0;
  uint64_t chunkStart = 0;
  uint64_t lastLine = t.line;  // of the last value, or of the line before the first
  bool refused = false;
  for (uint64_t k = 0; k < shape.count; ++k) {
    const char* p;
    const char* e;
    if (!skipBlanks(t) || !refill(t, kLongestToken)) {
      if (!t.error.empty()) return VariableStatus::kDamaged;
      failAt(t, lastLine,
             "variable '" + variable + "' ends with the file after " + std::to_string(k) +
                 " of its " + shapeText(shape) + " values");
      return VariableStatus::kDamaged;
    }
    p = t.buffer.get() + t.next;
    e = t.buffer.get() + t.end;
    if (*p == '#') {
      failAt(t, t.line,
             "variable '" + variable + "' ends after " + std::to_string(k) + " of its " +
                 shapeText(shape) + " values");
      return VariableStatus::kDamaged;
    }
    const uint64_t line = t.line;
    const char* q = e;
    bool ok = false;
    if (number == Number::kDouble) {
      double v = 0;
      q = parseReal(p, e, &v);
      ok = q != nullptr && endsToken(t, q);
      if (!ok && (q = p + 2, isNa(p, std::min(q, e)) && endsToken(t, q))) {
        std::memcpy(&v, &kOctaveNaBits, sizeof v);
        ok = true;
      }
      if (ok && out != nullptr) out[k] = v;
    } else if (number == Number::kFloat) {
      float v = 0;
      q = parseReal(p, e, &v);
      ok = q != nullptr && endsToken(t, q);
      if (!ok && (q = p + 2, isNa(p, std::min(q, e)) && endsToken(t, q))) {
        std::memcpy(&v, &kOctaveNaFloatBits, sizeof v);
        ok = true;
      }
      if (ok && out != nullptr) out[k] = static_cast<double>(v);
    } else if (isUnsigned) {
      uint64_t v = 0;
      const auto r = std::from_chars(p, e, v);
      q = r.ptr;
      ok = r.ec == std::errc() && endsToken(t, q) && v <= high;
      if (ok) storeLE64(chunk + 8 * inChunk++, v);
    } else {
      int64_t v = 0;
      const auto r = std::from_chars(p, e, v);
      q = r.ptr;
      ok = r.ec == std::errc() && endsToken(t, q) && v >= low && v <= static_cast<int64_t>(high);
      if (ok) storeLE64(chunk + 8 * inChunk++, static_cast<uint64_t>(v));
    }
    if (!ok) {
      const char* tokenEnd = p;
      while (tokenEnd < e && !isBlank(*tokenEnd))
        ++tokenEnd;
      const std::string what = number == Number::kBool ? std::string("a bool value (0 or 1)")
                               : integer ? std::string("an ") + numberName(number) + " value"
                                         : std::string("a number");
      failAt(t, line, quoted(p, tokenEnd) + " is not " + what);
      return VariableStatus::kDamaged;
    }
    t.next += static_cast<size_t>(q - p);
    lastLine = line;
    if (integer && (inChunk == perChunk || k + 1 == shape.count)) {
      // A value a double cannot hold refuses the variable, but the rest of
      // its values are still passed, or the blocks after it could not be
      // found.
      if (out != nullptr &&
          !convertValues(chunk, stored, false, out + chunkStart, inChunk, &refusal->what)) {
        out = nullptr;
        refused = true;
      }
      chunkStart += inChunk;
      inChunk = 0;
    }
  }
  return refused ? VariableStatus::kUnsupported : VariableStatus::kOk;
}

// Reads n raw bytes (char data) into out as their byte values (out may be
// null).
bool readRawBytes(Text& t, uint64_t n, double* out) {
  while (n > 0) {
    if (t.next == t.end && (atFileEnd(t) || !refill(t, kLongestToken) || t.next == t.end)) {
      return t.error.empty() ? fail(t, "the file ends early") : false;
    }
    const auto m = static_cast<size_t>(std::min<uint64_t>(n, t.end - t.next));
    const auto* p = reinterpret_cast<const unsigned char*>(t.buffer.get() + t.next);
    for (size_t i = 0; i < m; ++i) {
      if (p[i] == '\n') ++t.line;
      if (out != nullptr) *out++ = p[i];
    }
    t.next += m;
    n -= m;
  }
  return true;
}

// The line end after a line of dimensions or a row of characters; a file
// may end without one, as Octave loads it.
bool readLineEnd(Text& t) {
  if (!refill(t, 2)) return false;
  if (t.next == t.end) return true;
  if (t.next < t.end && t.buffer[t.next] == '\r') ++t.next;
  if (t.next < t.end && t.buffer[t.next] == '\n') {
    ++t.next;
    ++t.line;
    return true;
  }
  return failAt(t, t.line, "expected the end of the line");
}

// ---------------------------------------------------------------------------
// Blocks.

// Dimensions after "# ndims:". trailing dimensions of 1 change nothing.
bool readDimensions(Text& t, VariableShape* shape) {
  uint64_t ndims = 0;
  if (!readCount(t, "ndims", &ndims)) return false;
  const uint64_t line = t.line;
  if (ndims < 2 || !fitsBytesLeft(ndims, 2, bytesLeft(t))) {
    return failAt(t, line - 1, std::to_string(ndims) + " dimensions cannot be");
  }
  *shape = VariableShape();
  for (uint64_t k = 0; k < ndims; ++k) {
    const char* p;
    const char* e;
    if (!nextToken(t, &p, &e)) return t.error.empty() ? fail(t, "the file ends early") : false;
    uint64_t d = 0;
    const auto r = std::from_chars(p, e, d);
    if (r.ec != std::errc() || r.ptr != e) {
      return failAt(t, t.line, quoted(p, e) + " is not a dimension");
    }
    addDimension(shape, d);
  }
  std::string reason;
  return shapeWithinLimits(*shape, &reason) || failAt(t, line, reason);
}

// "# rows:" and "# columns:" or "# ndims:" and dimensions; columnMajor says
// which.
bool readShape(Text& t, VariableShape* shape, bool* columnMajor) {
  if (!skipBlanks(t)) return t.error.empty() ? fail(t, "the file ends early") : false;
  if (!refill(t, 16)) return false;
  const char* p = t.buffer.get() + t.next;
  const size_t avail = t.end - t.next;
  if (avail >= 8 && std::memcmp(p, "# ndims:", 8) == 0) {
    *columnMajor = true;
    return readDimensions(t, shape);
  }
  *columnMajor = false;
  const uint64_t line = t.line;
  uint64_t rows = 0;
  uint64_t cols = 0;
  if (!readCount(t, "rows", &rows) || !readCount(t, "columns", &cols)) return false;
  *shape = matrixShape(rows, cols);
  std::string reason;
  return shapeWithinLimits(*shape, &reason) || failAt(t, line, reason);
}

// Nothing is allocated for values the rest of the file cannot hold: each
// takes at least a digit and a separator.
bool valuesFit(Text& t, uint64_t line, const std::string& variable, const VariableShape& shape,
               uint64_t perValue) {
  const uint64_t left = bytesLeft(t);
  if (fitsBytesLeft(shape.count, perValue, left, 1)) return true;
  return failAt(t, line,
                "variable '" + variable + "' claims " + shapeText(shape) +
                    " values, more than the " + std::to_string(left) + " bytes after it can hold");
}

// One block's result: the values (row-major or column-major), or a refusal.
struct Block {
  std::string name;
  std::string type;
  uint64_t line = 0;
  VariableShape shape;
  bool columnMajor = false;
  Array<double> values;
  std::string refusal;
};

VariableStatus readRange(Text& t, Block& b, bool keep, Refusal* refusal) {
  if (!skipBlanks(t))
    return t.error.empty()          ? fail(t, "the file ends early"),
           VariableStatus::kDamaged : VariableStatus::kDamaged;
  const uint64_t line = t.line;
  std::string comment;
  if (!readLine(t, &comment)) return VariableStatus::kDamaged;
  const bool byLength = comment == "# base, length, increment";
  if (!byLength && comment != "# base, limit, increment") {
    failAt(t, line,
           "expected '# base, limit, increment' but found " +
               quoted(comment.data(), comment.data() + comment.size()));
    return VariableStatus::kDamaged;
  }
  double v[3];
  VariableShape three;
  three.rows = 1;
  three.cols = 3;
  three.count = 3;
  const VariableStatus r = readNumbers(t, Number::kDouble, b.name, three, v, refusal);
  if (r != VariableStatus::kOk) return r;
  const double base = v[0];
  const double inc = v[2];
  double n = 0;
  if (byLength) {
    n = v[1] >= 0 && v[1] == std::floor(v[1]) ? v[1] : -1;
  } else {
    n = rangeCount(base, v[1], inc);
  }
  if (n < 0 || n > kMaxElements) {
    failAt(t, line + 1, "variable '" + b.name + "': its range has no count of at most 2^32 - 1");
    return VariableStatus::kDamaged;
  }
  const auto count = static_cast<uint64_t>(n);
  b.shape = matrixShape(1, count);
  if (count > allowedExpansion(bytesLeft(t))) {
    refusal->what = expansionRefusal("range", count);
    return VariableStatus::kUnsupported;
  }
  if (!keep) return VariableStatus::kOk;
  // Given by its length, every element is the base.
  b.values = byLength ? expandRange(base, base, 0, count) : expandRange(base, v[1], inc, count);
  return VariableStatus::kOk;
}

VariableStatus readString(Text& t, Block& b, bool keep) {
  if (!skipBlanks(t)) {
    if (t.error.empty()) fail(t, "the file ends early");
    return VariableStatus::kDamaged;
  }
  if (!refill(t, 16)) return VariableStatus::kDamaged;
  if (t.end - t.next >= 8 && std::memcmp(t.buffer.get() + t.next, "# ndims:", 8) == 0) {
    if (!readDimensions(t, &b.shape)) return VariableStatus::kDamaged;
    b.columnMajor = true;
    if (!fitsBytesLeft(b.shape.count, 1, bytesLeft(t))) {
      failAt(t, t.line,
             "variable '" + b.name + "' claims " + shapeText(b.shape) +
                 " characters, more than the " + std::to_string(bytesLeft(t)) +
                 " bytes after it hold");
      return VariableStatus::kDamaged;
    }
    if (keep && !b.shape.moreThanTwoDimensions) b.values = allocateValues(b.shape.count);
    if (!readLineEnd(t) || !readRawBytes(t, b.shape.count, b.values ? b.values.get() : nullptr)) {
      return VariableStatus::kDamaged;
    }
    return VariableStatus::kOk;
  }
  uint64_t rows = 0;
  const uint64_t line = t.line;
  if (!readCount(t, "elements", &rows)) return VariableStatus::kDamaged;
  // Each row takes at least "# length: 0" and its line end.
  if (!fitsBytesLeft(rows, 12, bytesLeft(t)) || rows > kMaxElements) {
    failAt(t, line,
           "variable '" + b.name + "' claims " + std::to_string(rows) +
               " rows of characters, more than the " + std::to_string(bytesLeft(t)) +
               " bytes after it hold");
    return VariableStatus::kDamaged;
  }
  b.shape.rows = rows;
  double* out = nullptr;
  for (uint64_t i = 0; i < rows; ++i) {
    uint64_t length = 0;
    const uint64_t lengthLine = t.line;
    if (!readCount(t, "length", &length)) return VariableStatus::kDamaged;
    if (i == 0) {
      if (!fitsBytesLeft(length, 1, bytesLeft(t)) || length > kMaxElements ||
          !fitsBytesLeft(rows * length, 1, bytesLeft(t)) || rows * length > kMaxElements) {
        failAt(t, lengthLine,
               "variable '" + b.name + "' claims " + std::to_string(rows) + " x " +
                   std::to_string(length) + " characters, more than the " +
                   std::to_string(bytesLeft(t)) + " bytes after it hold");
        return VariableStatus::kDamaged;
      }
      b.shape.cols = length;
      b.shape.count = rows * length;
      if (keep) {
        b.values = allocateValues(b.shape.count);
        out = b.values.get();
      }
    } else if (length != b.shape.cols) {
      failAt(t, lengthLine,
             "variable '" + b.name + "': row " + std::to_string(i + 1) + " has " +
                 std::to_string(length) + " characters where row 1 has " +
                 std::to_string(b.shape.cols));
      return VariableStatus::kDamaged;
    }
    if (!readRawBytes(t, length, out) || !readLineEnd(t)) return VariableStatus::kDamaged;
    if (out != nullptr) out += length;
  }
  return VariableStatus::kOk;
}

// A permutation matrix as Octave loads it: the vector holds, for orientation
// 'c', the row of the one in each column, for 'r' the column of the one in
// each row. Its n values expand to n x n, so they are read (and checked to
// be a permutation) whether kept or not.
VariableStatus readPermutation(Text& t, Block& b, bool keep, Refusal* refusal) {
  const uint64_t line = t.line;
  uint64_t n = 0;
  std::string orient;
  if (!readCount(t, "size", &n)) return VariableStatus::kDamaged;
  const uint64_t orientLine = t.line;
  if (!readKeyword(t, "orient", &orient)) return VariableStatus::kDamaged;
  if (orient != "c" && orient != "r") {
    failAt(t, orientLine, "'# orient: " + orient + "' is neither 'c' nor 'r'");
    return VariableStatus::kDamaged;
  }
  b.shape = matrixShape(n, n);
  std::string reason;
  if (!shapeWithinLimits(b.shape, &reason)) {
    failAt(t, line, reason);
    return VariableStatus::kDamaged;
  }
  const VariableShape vector = matrixShape(n, 1);
  if (!valuesFit(t, line, b.name, vector, 2)) return VariableStatus::kDamaged;
  // The vector is read past, so that the blocks after it are still found,
  // before its expansion is refused.
  const bool tooLarge = b.shape.count > allowedExpansion(bytesLeft(t));
  Array<double> v = allocateValues(n);
  const VariableStatus r = readNumbers(t, Number::kDouble, b.name, vector, v.get(), refusal);
  if (r != VariableStatus::kOk) return r;
  if (tooLarge) {
    refusal->what = expansionRefusal("permutation matrix", b.shape.count);
    return VariableStatus::kUnsupported;
  }
  std::vector<bool> seen(n);
  for (uint64_t i = 0; i < n; ++i) {
    const double x = v[i];
    if (!(x >= 1 && x <= static_cast<double>(n) && x == std::floor(x)) ||
        seen[static_cast<uint64_t>(x) - 1]) {
      failAt(t, line,
             "variable '" + b.name + "' is not a permutation of 1 to " + std::to_string(n));
      return VariableStatus::kDamaged;
    }
    seen[static_cast<uint64_t>(x) - 1] = true;
  }
  if (!keep) return VariableStatus::kOk;
  b.values = allocateValues(b.shape.count, true);
  for (uint64_t i = 0; i < n; ++i) {
    const auto k = static_cast<uint64_t>(v[i]) - 1;
    b.values[orient == "c" ? k * n + i : i * n + k] = 1;
  }
  return VariableStatus::kOk;
}

bool readBlockHeader(Text& t, Block* b);
VariableStatus readBody(Text& t, const TypeInfo& info, Block& b, bool keep, Refusal* refusal);

// What `find` returns, saved as its 1-based indices in a nested block of
// doubles; Octave loads those values, refusing any that is no index.
VariableStatus readLazyIndex(Text& t, Block& b, bool keep, Refusal* refusal) {
  Block inner;
  if (!readBlockHeader(t, &inner)) {
    if (t.error.empty()) fail(t, "the file ends early");
    return VariableStatus::kDamaged;
  }
  if (inner.name != "index_value" || (inner.type != "matrix" && inner.type != "scalar")) {
    failAt(t, inner.line,
           "variable '" + b.name + "': expected its index values but found '" + inner.name +
               "' of type '" + inner.type + "'");
    return VariableStatus::kDamaged;
  }
  const VariableStatus r = readBody(t, *typeInfo(inner.type), b, keep, refusal);
  if (r != VariableStatus::kOk || !b.values) return r;
  for (uint64_t i = 0; i < b.shape.count; ++i) {
    const double x = b.values[i];
    if (!(x >= 1 && x == std::floor(x))) {
      failAt(t, inner.line,
             "variable '" + b.name + "' holds an index that is not a whole number of at least 1");
      return VariableStatus::kDamaged;
    }
  }
  return VariableStatus::kOk;
}

// Reads the values of a block of a readable type, or skips those of a
// refused one; keep says whether its values are wanted.
VariableStatus readBody(Text& t, const TypeInfo& info, Block& b, bool keep, Refusal* refusal) {
  const uint64_t line = t.line;
  const Kind layout = info.layout;
  // Complex values are single "(re,im)" tokens: skipped as numbers of no kind.
  if (info.kind == Kind::kComplex || info.kind == Kind::kSparse) {
    VariableShape shape;
    if (info.kind == Kind::kSparse) {
      uint64_t nnz = 0;
      if (!readCount(t, "nnz", &nnz) || !readCount(t, "rows", &shape.rows) ||
          !readCount(t, "columns", &shape.cols)) {
        return VariableStatus::kDamaged;
      }
      shape.count = nnz > UINT64_MAX / 3 ? UINT64_MAX : nnz * 3;
    } else if (layout == Kind::kScalar) {
      shape.count = 1;
    } else {
      bool columnMajor = false;
      if (!readShape(t, &shape, &columnMajor)) return VariableStatus::kDamaged;
      if (layout == Kind::kDiagonal) shape.count = std::min(shape.rows, shape.cols);
    }
    if (!valuesFit(t, line, b.name, shape, 2)) return VariableStatus::kDamaged;
    for (uint64_t k = 0; k < shape.count; ++k) {
      const char* p;
      const char* e;
      if (!nextToken(t, &p, &e) || *p == '#') {
        if (t.error.empty()) {
          failAt(t, t.line,
                 "variable '" + b.name + "' ends after " + std::to_string(k) + " of its " +
                     std::to_string(shape.count) + " values");
        }
        return VariableStatus::kDamaged;
      }
    }
    return VariableStatus::kOk;
  }
  switch (layout) {
    case Kind::kScalar:
      b.shape.rows = b.shape.cols = b.shape.count = 1;
      break;
    case Kind::kMatrix:
      if (!readShape(t, &b.shape, &b.columnMajor)) return VariableStatus::kDamaged;
      break;
    case Kind::kDiagonal: {
      bool columnMajor = false;
      if (!readShape(t, &b.shape, &columnMajor)) return VariableStatus::kDamaged;
      if (columnMajor) {
        failAt(t, line, "a diagonal matrix has rows and columns");
        return VariableStatus::kDamaged;
      }
      VariableShape diagonal = b.shape;
      diagonal.count = std::min(b.shape.rows, b.shape.cols);
      if (!valuesFit(t, line, b.name, diagonal, 2)) return VariableStatus::kDamaged;
      // The diagonal's values are read past, so that the blocks after it
      // are still found, before its expansion is refused.
      const bool tooLarge = b.shape.count > allowedExpansion(bytesLeft(t));
      if (tooLarge) keep = false;
      Array<double> d = allocateValues(keep ? diagonal.count : 0);
      const VariableStatus r =
          readNumbers(t, info.number, b.name, diagonal, keep ? d.get() : nullptr, refusal);
      if (r == VariableStatus::kOk && tooLarge) {
        refusal->what = expansionRefusal("diagonal matrix", b.shape.count);
        return VariableStatus::kUnsupported;
      }
      if (r != VariableStatus::kOk || !keep) return r;
      b.values = allocateValues(b.shape.count, true);
      for (uint64_t i = 0; i < diagonal.count; ++i)
        b.values[i * b.shape.cols + i] = d[i];
      return VariableStatus::kOk;
    }
    case Kind::kRange:
      return readRange(t, b, keep, refusal);
    case Kind::kString:
      return readString(t, b, keep);
    case Kind::kPermutation:
      return readPermutation(t, b, keep, refusal);
    case Kind::kLazyIndex:
      return readLazyIndex(t, b, keep, refusal);
    default:
      return VariableStatus::kDamaged;
  }
  if (!valuesFit(t, line, b.name, b.shape, 2)) return VariableStatus::kDamaged;
  // Values of an array of more than 2 dimensions are only checked.
  if (b.shape.moreThanTwoDimensions) keep = false;
  if (keep) b.values = allocateValues(b.shape.count);
  return readNumbers(t, info.number, b.name, b.shape, keep ? b.values.get() : nullptr, refusal);
}

// How many nested blocks follow the header of a cell or struct.
bool nestedBlocks(Text& t, const TypeInfo& info, const std::string& variable, uint64_t* nested) {
  const uint64_t line = t.line;
  VariableShape shape;
  if (info.kind == Kind::kCell) {
    bool columnMajor = false;
    if (!readShape(t, &shape, &columnMajor)) return false;
    *nested = shape.count;
  } else {
    if (!readDimensions(t, &shape) || !readCount(t, "length", nested)) return false;
  }
  // Each nested block takes at least its two header lines.
  if (!fitsBytesLeft(*nested, 16, bytesLeft(t))) {
    return failAt(t, line,
                  "variable '" + variable + "' claims " + std::to_string(*nested) +
                      " nested variables, more than the bytes after it hold");
  }
  return true;
}

// Passes the rest of the current line, however long. False only on a
// failed read.
bool skipLine(Text& t) {
  for (;;) {
    const void* nl = std::memchr(t.buffer.get() + t.next, '\n', t.end - t.next);
    if (nl != nullptr) {
      t.next = static_cast<size_t>(static_cast<const char*>(nl) - t.buffer.get()) + 1;
      ++t.line;
      return true;
    }
    t.next = t.end;
    if (atFileEnd(t)) return true;
    if (!refill(t, kLongestToken)) return false;
  }
}

bool startsWith(const Text& t, const char* text) {
  const size_t n = std::strlen(text);
  return t.end - t.next >= n && std::memcmp(t.buffer.get() + t.next, text, n) == 0;
}

// Passes over the body of a block of a type not read, so that the blocks
// after it are still found; nested counts the blocks that belong to it.
// Function handles and old-style class objects are passed as Octave writes
// them (an anonymous function's captured variables and an object's fields
// are nested blocks); the body of any other type is taken to run to the
// next line that begins a block.
bool passOver(Text& t, const std::string& type, const std::string& variable, uint64_t* nested) {
  *nested = 0;
  const uint64_t line = t.line;
  if (type == "function handle") {
    if (!skipBlanks(t) || !refill(t, kLongestToken)) {
      return t.error.empty() ? fail(t, "the file ends early") : false;
    }
    if (startsWith(t, "@<anonymous>")) {
      // That line and the function's text; then its captured variables.
      if (!skipLine(t) || !skipLine(t)) return false;
      if (skipBlanks(t) && refill(t, kLongestToken) && startsWith(t, "# length:")) {
        if (!readCount(t, "length", nested)) return false;
      }
      if (!t.error.empty()) return false;
    } else {
      // Header lines, then the function's name.
      while (startsWith(t, "#")) {
        if (!skipLine(t) || !skipBlanks(t) || !refill(t, kLongestToken)) {
          return t.error.empty() ? fail(t, "the file ends early") : false;
        }
      }
      if (!skipLine(t)) return false;
    }
  } else if (type == "object") {
    std::string className;
    if (!readKeyword(t, "classname", &className) || !readCount(t, "length", nested)) return false;
  } else {
    while (skipBlanks(t) && refill(t, kLongestToken) && !startsWith(t, "# name:")) {
      if (!skipLine(t)) return false;
    }
    return t.error.empty();
  }
  // Each nested block takes at least its two header lines.
  if (!fitsBytesLeft(*nested, 16, bytesLeft(t))) {
    return failAt(t, line,
                  "variable '" + variable + "' claims " + std::to_string(*nested) +
                      " nested variables, more than the bytes after it hold");
  }
  return true;
}

// Reads the header lines of the next block: false at the end of the file
// (error empty) or when they are damaged (error set). Comment lines and
// blank lines between blocks are passed over.
bool readBlockHeader(Text& t, Block* b) {
  for (;;) {
    if (!skipBlanks(t)) return false;
    b->line = t.line;
    std::string text;
    if (!readLine(t, &text)) return false;
    if (text.compare(0, 7, "# name:") == 0) {
      const size_t start = text.find_first_not_of(' ', 7);
      b->name = start == std::string::npos ? std::string() : text.substr(start);
      break;
    }
    if (text.empty() || text[0] != '#') {
      return failAt(
          t, b->line,
          "expected '# name:' but found " + quoted(text.data(), text.data() + text.size()));
    }
  }
  if (!readKeyword(t, "type", &b->type)) return false;
  // A global is saved as its value under a type of "global <type>".
  if (b->type.compare(0, 7, "global ") == 0) b->type.erase(0, 7);
  return true;
}

}  // namespace

int32_t readOctaveText(const std::string& path, const std::string& wanted, std::FILE* f,
                       uint64_t fileSize, Matrix& matrix, MatVariableInfo* info) {
  Text t;
  t.file = f;
  t.fileSize = fileSize;
  t.capacity = static_cast<size_t>(std::min<uint64_t>(kBufferBytes, fileSize));
  t.buffer.reset(new char[t.capacity]);

  // The variable named like the file, else the first; of either, the last
  // block of its name (a save -append adds one after the earlier), as a
  // load that assigns in order keeps. Both are read as they pass, the
  // others only checked.
  Block first;
  Block named;
  bool haveFirst = false;
  bool haveNamed = false;
  uint64_t pending = 0;  // nested blocks of a cell or struct still to pass
  VariableNames names;
  for (;;) {
    Block b;
    if (!readBlockHeader(t, &b)) {
      if (!t.error.empty()) return reportErrorState(path, t.error);
      if (pending > 0) {
        return reportErrorState(
            path, "line " + std::to_string(t.line) + ": the file ends within a cell or struct");
      }
      break;
    }
    const bool nested = pending > 0;
    if (nested) --pending;
    if (!nested) addVariableName(&names, b.name);
    const TypeInfo* typeOf = typeInfo(b.type);
    b.refusal = refusalOf(typeOf, b.type);
    const bool candidate =
        !nested && (!haveFirst || b.name == wanted || (!haveNamed && b.name == first.name));
    if (typeOf == nullptr) {
      uint64_t more = 0;
      if (!passOver(t, b.type, b.name, &more)) return reportErrorState(path, t.error);
      pending += more;
    } else if (typeOf->kind == Kind::kCell || typeOf->kind == Kind::kStruct) {
      uint64_t more = 0;
      if (!nestedBlocks(t, *typeOf, b.name, &more)) return reportErrorState(path, t.error);
      pending += more;
    } else {
      Refusal refusal;
      const bool keep = candidate && b.refusal.empty();
      const VariableStatus r = readBody(t, *typeOf, b, keep, &refusal);
      if (r == VariableStatus::kDamaged) return reportErrorState(path, t.error);
      if (r == VariableStatus::kUnsupported) b.refusal = refusal.what;
      if (b.refusal.empty() && b.shape.moreThanTwoDimensions) {
        b.refusal = refusalText(Refused::kMoreDimensions);
      }
    }
    if (!candidate) continue;
    haveFirst = true;
    if (b.name == wanted) {
      named = std::move(b);
      haveNamed = true;
      first = Block();
    } else {
      first = std::move(b);
    }
  }
  if (!haveFirst) return reportErrorState(path, "the file holds no variable");
  if (!haveNamed && names.count > 1) {
    return reportUnsupported(path, unnamedVariablesRefusal(names, wanted));
  }
  Block& chosen = haveNamed ? named : first;
  if (!chosen.refusal.empty()) {
    return reportUnsupported(path, "variable '" + chosen.name + "': " + chosen.refusal);
  }
  const auto rows = static_cast<uint32_t>(chosen.shape.rows);
  const auto cols = static_cast<uint32_t>(chosen.shape.cols);
  // A char block of no rows makes no array of its own; a matrix's never is null.
  if (!chosen.values && uint64_t{rows} * cols == 0) chosen.values = allocateValues(0);
  if (chosen.columnMajor) {
    matrix = matrixFromColumns(std::move(chosen.values), rows, cols);
  } else {
    matrix = Matrix(std::move(chosen.values), rows, cols);
  }
  if (info != nullptr) {
    *info = MatVariableInfo();
    info->kind = MatFormat::kOctaveText;
    info->format = "Octave text";
    info->level = 0;
    info->name = std::move(chosen.name);
    info->matlabClass = std::move(chosen.type);
  }
  return 0;
}

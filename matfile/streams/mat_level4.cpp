// The Level 4 MAT-file reader and writer: a 20-byte header, the name, then
// the real part in column-major order.
#include <algorithm>
#include <cstring>

#include "matfile/core/byte_order.h"
#include "matfile/core/column_blocks.h"
#include "matfile/core/exact_io.h"
#include "matfile/core/mat_convert.h"
#include "matfile/streams/stream_formats.h"
#include "platform/platform.h"

namespace {

// ---------------------------------------------------------------------------
// Type codes: type = 1000 * M + 100 * O + 10 * P + T.

enum Precision : unsigned { kDouble, kSingle, kInt32, kInt16, kUint16, kUint8 };
constexpr unsigned kElementBytes[] = {8, 4, 4, 2, 2, 1};
constexpr StoredType kStoredAs[] = {StoredType::kDouble, StoredType::kSingle, StoredType::kInt32,
                                    StoredType::kInt16,  StoredType::kUint16, StoredType::kUint8};

struct TypeCode {
  int32_t value;
  bool bigEndian;
  Precision precision;
};

constexpr const char* kNotATypeCode =
    "it is not a valid type code; the file is neither a Level 4 nor a Level 5 MAT-file";

// Stored as a full matrix of its triplets: refused, but its size is known.
const char* const kSparse = refusalText(Refused::kSparse);

bool looksLikeTypeCode(int32_t v) {
  return v >= 0 && v < 10000;
}

// The header's first word is read in both byte orders: a file's M digit says
// which order its own integers are in. Returns nullptr when the code is
// supported, otherwise what is not.
const char* decodeType(const unsigned char* header, TypeCode* code) {
  const auto little = static_cast<int32_t>(load32(header, false));
  const auto big = static_cast<int32_t>(load32(header, true));
  if (little >= 0 && little < 1000) {
    *code = {little, false, kDouble};
  } else if (big >= 1000 && big < 2000) {
    *code = {big, true, kDouble};
  } else {
    // A refused code is named as the file's own byte order gives it: the
    // order in which it reads as a type code at all.
    code->value = !looksLikeTypeCode(little) && looksLikeTypeCode(big) ? big : little;
    return code->value >= 2000 && code->value < 5000 ? "its number format is not supported"
                                                     : kNotATypeCode;
  }
  const int32_t o = code->value / 100 % 10;
  const int32_t p = code->value / 10 % 10;
  const int32_t t = code->value % 10;
  if (o != 0) return kNotATypeCode;
  if (p > 5) return "its precision is not supported";
  if (t == 2) return kSparse;
  if (t > 2) return "its matrix class is not supported";
  code->precision = static_cast<Precision>(p);
  return nullptr;
}

bool readFromFile(void* file, void* out, size_t n) {
  return readExact(static_cast<std::FILE*>(file), out, n);
}

// Reads the rows x cols elements of the given precision into out as doubles
// in row-major order.
bool readElements(std::FILE* f, const TypeCode& code, double* out, uint32_t rows, uint32_t cols) {
  std::string unused;  // no Level 4 precision holds a value a double cannot
  return readValuesInRows(readFromFile, f, kStoredAs[code.precision], code.bigEndian, out, rows,
                          cols, &unused) == VariableStatus::kOk;
}

// Reads namlen name bytes, keeping the text before the first zero byte when
// name is not null.
bool readName(std::FILE* f, uint64_t namlen, std::string* name) {
  unsigned char chunk[4096];
  bool ended = false;
  while (namlen > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(namlen, sizeof chunk));
    if (!readExact(f, chunk, n)) return false;
    if (name != nullptr && !ended) {
      const auto* zero = static_cast<const unsigned char*>(std::memchr(chunk, 0, n));
      const size_t keep = zero != nullptr ? static_cast<size_t>(zero - chunk) : n;
      name->append(reinterpret_cast<const char*>(chunk), keep);
      ended = zero != nullptr;
    }
    namlen -= n;
  }
  return true;
}

// One variable's header, with where it lies.
struct Header {
  uint64_t offset = 0;
  TypeCode code{};
  const char* refused = nullptr;  // what cannot be read, or nullptr
  uint32_t rows = 0;
  uint32_t cols = 0;
  uint32_t imagf = 0;
  uint32_t namlen = 0;
};

constexpr const char* kElementNames[] = {"doubles",      "singles",       "int32 values",
                                         "int16 values", "uint16 values", "uint8 values"};

// Whether the type code tells the size of its variable.
bool sizeKnown(const Header& h) {
  return h.refused == nullptr || h.refused == kSparse;
}

// Bytes of name and values after the 20-byte header: an imaginary part
// doubles the values.
uint64_t bytesAfterHeader(const Header& h) {
  const int32_t p = h.code.value / 10 % 10;
  const uint64_t values = uint64_t{h.rows} * h.cols * kElementBytes[p] * (h.imagf != 0 ? 2 : 1);
  return uint64_t{h.namlen} + values;
}

// What is wrong when the header does not fit the file; empty when it fits.
std::string misfit(const Header& h, uint64_t fileSize) {
  const uint64_t count = uint64_t{h.rows} * h.cols;
  const std::string shape = std::to_string(h.rows) + " x " + std::to_string(h.cols);
  if (count > kMaxElements) {
    return "the header announces " + shape + " elements, more than 2^32 - 1";
  }
  // A name holds at least the zero byte that ends it: a header of zeros, as
  // a file cut short by a crash may hold, names nothing.
  if (h.namlen == 0) return "the header announces a name of 0 bytes, too short for any name";
  const uint64_t follow = fileSize - h.offset - kMatHeaderBytes;
  if (h.namlen > follow) {
    return "the header announces a name of " + std::to_string(h.namlen) + " bytes but " +
           std::to_string(follow) + " bytes follow it";
  }
  const int32_t precision = h.code.value / 10 % 10;
  if (!fitsBytesLeft(count * (h.imagf != 0 ? 2 : 1), kElementBytes[precision], follow - h.namlen)) {
    return "the header announces " + shape + " " + kElementNames[precision] + " (" +
           std::to_string(bytesAfterHeader(h) - h.namlen) + " bytes) but " +
           std::to_string(follow - h.namlen) + " bytes follow it";
  }
  return std::string();
}

void decodeHeader(const unsigned char* bytes, uint64_t offset, Header* h) {
  h->offset = offset;
  h->refused = decodeType(bytes, &h->code);
  h->rows = load32(bytes + 4, h->code.bigEndian);
  h->cols = load32(bytes + 8, h->code.bigEndian);
  h->imagf = load32(bytes + 12, h->code.bigEndian);
  h->namlen = load32(bytes + 16, h->code.bigEndian);
}

// The name field's text before its first zero byte, of its first limit
// bytes at most.
bool readNamePrefix(std::FILE* f, const Header& h, size_t limit, std::string* name) {
  std::string bytes(static_cast<size_t>(std::min<uint64_t>(h.namlen, limit)), '\0');
  if (!readExact(f, &bytes[0], bytes.size())) return false;
  *name = bytes.substr(0, bytes.find('\0'));
  return true;
}

// Doubles in little-endian order, whatever the host's.
bool writeDoublesLE(std::FILE* f, const double* values, uint64_t count) {
  if (hostIsLittleEndian()) {
    return writeExact(f, values, static_cast<size_t>(count * sizeof(double)));
  }
  unsigned char chunk[kChunkBytes];
  const uint64_t perChunk = kChunkBytes / sizeof(double);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(perChunk, count - done);
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t bits;
      std::memcpy(&bits, &values[done + k], sizeof bits);
      storeLE64(chunk + k * 8, bits);
    }
    if (!writeExact(f, chunk, static_cast<size_t>(n * 8))) return false;
    done += n;
  }
  return true;
}

bool writeToFile(void* file, const double* values, uint64_t count) {
  return writeDoublesLE(static_cast<std::FILE*>(file), values, count);
}

}  // namespace

MatRecord::MatRecord(const std::string& variableName, const Matrix& m)
    : type(0),
      rows(m.rows),
      cols(m.cols),
      imagf(0),
      namlen(static_cast<uint32_t>(matNameLength(variableName.size()))),
      name(variableName),
      matrix(m) {}

bool MatRecord::write(std::FILE* stream) const {
  unsigned char header[kMatHeaderBytes];
  storeLE32(header + 0, static_cast<uint32_t>(type));
  storeLE32(header + 4, rows);
  storeLE32(header + 8, cols);
  storeLE32(header + 12, static_cast<uint32_t>(imagf));
  storeLE32(header + 16, namlen);
  if (!writeExact(stream, header, sizeof header)) return false;

  const unsigned char zeros[4] = {0, 0, 0, 0};
  if (!writeExact(stream, name.data(), name.size())) return false;
  if (!writeExact(stream, zeros, namlen - name.size())) return false;

  return writeValuesInColumns(matrix.data.get(), matrix.rows, matrix.cols, writeToFile, stream,
                              usableProcessors());
}

bool MatRecord::fileBytes(uint64_t* bytes) const {
  const uint64_t before = kMatHeaderBytes + uint64_t{namlen};
  if (matrix.count > (UINT64_MAX - before) / sizeof(double)) return false;
  *bytes = before + matrix.count * sizeof(double);
  return true;
}

int32_t readLevel4(const std::string& path, const std::string& wanted, std::FILE* f,
                   uint64_t fileSize, Matrix& matrix, MatVariableInfo* info) {
  unsigned char bytes[kMatHeaderBytes];
  if (fileSize < kMatHeaderBytes) {
    return reportErrorState(path, "the file ends within the 20-byte header");
  }
  if (!readExact(f, bytes, sizeof bytes)) return reportErrorState(path, readFailure(f));
  Header h;
  decodeHeader(bytes, 0, &h);
  auto refuse = [&path](const Header& v, const char* what) {
    return reportUnsupported(path, "type " + std::to_string(v.code.value) + ": " + what);
  };
  if (!sizeKnown(h)) return refuse(h, h.refused);

  // A file saved from a workspace holds one variable after another. Their
  // headers are scanned, each checked against the file; the variable named
  // like the file (the last of that name) is read, else the first. Bytes
  // after the last variable that do not read as a header are not part of
  // any.
  const size_t nameLimit = std::max<size_t>(4096, wanted.size() + 1);
  VariableNames names;
  Header chosen = h;
  bool found = false;
  for (uint64_t index = 0;; ++index) {
    const std::string where =
        index == 0 ? std::string() : "the variable at byte " + std::to_string(h.offset) + ": ";
    const std::string wrong = misfit(h, fileSize);
    if (!wrong.empty()) {
      // The first variable is refused for what it is before its size is judged.
      if (index == 0 && (h.refused != nullptr || h.imagf != 0)) break;
      return reportErrorState(path, where + wrong);
    }
    std::string name;
    if (!readNamePrefix(f, h, nameLimit, &name)) return reportErrorState(path, readFailure(f));
    addVariableName(&names, name);
    if (name == wanted) {
      chosen = h;
      found = true;
    } else if (!found && name == names.shown.front()) {
      chosen = h;  // the last of the first name: the only variable, if no other follows
    }
    const uint64_t next = h.offset + kMatHeaderBytes + bytesAfterHeader(h);
    if (fileSize - next < kMatHeaderBytes) break;
    if (!seekFile(f, next) || !readExact(f, bytes, sizeof bytes)) {
      return reportErrorState(path, readFailure(f));
    }
    Header later;
    decodeHeader(bytes, next, &later);
    if (!sizeKnown(later) || later.code.bigEndian != h.code.bigEndian || later.namlen == 0) break;
    h = later;
  }
  if (!found && names.count > 1) {
    return reportUnsupported(path, unnamedVariablesRefusal(names, wanted));
  }
  h = chosen;

  if (h.refused != nullptr) return refuse(h, h.refused);
  if (h.imagf != 0) return refuse(h, refusalText(Refused::kComplex));
  // Nothing is allocated before the header is known to fit the file.
  const std::string wrong = misfit(h, fileSize);
  if (!wrong.empty()) return reportErrorState(path, wrong);

  if (!seekFile(f, h.offset + kMatHeaderBytes)) return reportErrorState(path, readFailure(f));
  std::string name;
  if (!readName(f, h.namlen, info != nullptr ? &name : nullptr)) {
    return reportErrorState(path, readFailure(f));
  }
  const uint64_t count = uint64_t{h.rows} * h.cols;
  Array<double> values = allocateValues(count);
  // The values are read on threads at their offsets; should that fail, they
  // are read again in order through the stream, which says what is wrong.
  const uint64_t valuesAt = h.offset + kMatHeaderBytes + h.namlen;
  const int fd = streamDescriptor(f);
  if (fd < 0 || !readFileValuesInRows(fd, valuesAt, kStoredAs[h.code.precision], h.code.bigEndian,
                                      values.get(), h.rows, h.cols, usableProcessors())) {
    if (!seekFile(f, valuesAt) || !readElements(f, h.code, values.get(), h.rows, h.cols)) {
      return reportErrorState(path, readFailure(f));
    }
  }

  matrix = Matrix(std::move(values), h.rows, h.cols);
  if (info != nullptr) {
    *info = MatVariableInfo();
    info->kind = MatFormat::kLevel4;
    info->format = "Level 4";
    info->level = 4;
    info->type = h.code.value;
    info->name = std::move(name);
    info->storedType = storedTypeName(kStoredAs[h.code.precision]);
    info->matlabClass = h.code.value % 10 == 1 ? "char" : info->storedType;
  }
  return 0;
}

// The Level 4 MAT-file reader: a 20-byte header, the name, then the real
// part in column-major order.
#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "mat_reader.h"

namespace {

// ---------------------------------------------------------------------------
// Type codes: type = 1000 * M + 100 * O + 10 * P + T.

enum Precision : unsigned { kDouble, kSingle, kInt32, kInt16, kUint16, kUint8 };
constexpr unsigned kElementBytes[] = {8, 4, 4, 2, 2, 1};

struct TypeCode {
  int32_t value;
  bool bigEndian;
  Precision precision;
};

constexpr const char* kNotATypeCode =
    "it is not a valid type code; the file is neither a Level 4 nor a Level 5 MAT-file";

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
  if (t == 2) return "sparse matrices are not supported";
  if (t > 2) return "its matrix class is not supported";
  code->precision = static_cast<Precision>(p);
  return nullptr;
}

double decodeElement(const unsigned char* p, Precision precision, bool bigEndian) {
  switch (precision) {
    case kDouble:
      return loadDouble(p, bigEndian);
    case kSingle:
      return loadFloat(p, bigEndian);
    case kInt32:
      return static_cast<int32_t>(load32(p, bigEndian));
    case kInt16:
    case kUint16: {
      const uint16_t bits = load16(p, bigEndian);
      return precision == kInt16 ? static_cast<double>(static_cast<int16_t>(bits)) : bits;
    }
    case kUint8:
      return p[0];
  }
  return 0.0;
}

// Reads count elements of the given precision into out as doubles.
bool readElements(std::FILE* f, const TypeCode& code, double* out, uint64_t count) {
  if (code.precision == kDouble && code.bigEndian != hostIsLittleEndian()) {
    return readExact(f, out, static_cast<size_t>(count * sizeof(double)));
  }
  const unsigned size = kElementBytes[code.precision];
  unsigned char chunk[kChunkBytes];
  const uint64_t perChunk = kChunkBytes / size;
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(perChunk, count - done);
    if (!readExact(f, chunk, static_cast<size_t>(n * size))) return false;
    for (uint64_t k = 0; k < n; ++k) {
      out[done + k] = decodeElement(chunk + k * size, code.precision, code.bigEndian);
    }
    done += n;
  }
  return true;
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

}  // namespace

int32_t readLevel4(const std::string& path, std::FILE* f, uint64_t fileSize, Matrix& matrix,
                   MatVariableInfo* info) {
  unsigned char header[kMatHeaderBytes];
  if (!readExact(f, header, sizeof header)) return reportErrorState();
  TypeCode code;
  if (const char* what = decodeType(header, &code)) {
    return reportUnsupported(path, "type " + std::to_string(code.value) + ": " + what);
  }
  const uint32_t rows = load32(header + 4, code.bigEndian);
  const uint32_t cols = load32(header + 8, code.bigEndian);
  const uint32_t imagf = load32(header + 12, code.bigEndian);
  const uint32_t namlen = load32(header + 16, code.bigEndian);
  if (imagf != 0) {
    return reportUnsupported(
        path, "type " + std::to_string(code.value) + ": complex matrices are not supported");
  }

  // Nothing is allocated before the header is known to fit the file.
  const uint64_t count = uint64_t{rows} * cols;
  if (count > UINT32_MAX) return reportErrorState();
  const uint64_t needed =
      kMatHeaderBytes + uint64_t{namlen} + count * kElementBytes[code.precision];
  if (needed > fileSize) return reportErrorState();

  std::string name;
  if (!readName(f, namlen, info != nullptr ? &name : nullptr)) return reportErrorState();
  Array<double> columns = allocateDoubles(count, false);
  if (!readElements(f, code, columns.get(), count)) return reportErrorState();

  matrix = matrixFromColumns(std::move(columns), rows, cols);
  if (info != nullptr) {
    *info = MatVariableInfo();
    info->type = code.value;
    info->name = std::move(name);
  }
  return 0;
}

/*
 * Turns numbers in any of the stored types into doubles, refusing 64-bit integers that would be
 * rounded. readValues pulls bytes from the caller's source into a chunk buffer and hands each
 * chunk to convertValues, which picks a loop by type and decodes every value in the file's byte
 * order. When the stored bytes already are host doubles, both the buffer and the conversion are
 * skipped.
 */
#include "matfile/core/mat_convert.h"

#include <algorithm>
#include <memory>

#include "matfile/core/byte_order.h"
#include "matfile/core/exact_io.h"

namespace {

// Whether v is held exactly by a double: at most 53 significant bits.
bool fitsDouble(uint64_t v) {
  // Trailing zero bits go into the exponent and cost no precision: 2^53 + 2 shifts once to 2^52 +
  // 1 and fits, while 2^53 + 1 is odd and does not. The test for zero keeps the loop from running
  // forever.
  while (v != 0 && (v & 1) == 0)
    v >>= 1;
  return v < (uint64_t{1} << 53);
}

uint64_t magnitude(int64_t v) {
  // Negates in unsigned arithmetic, since the lowest int64 has no positive counterpart: it yields
  // 2^63, which fitsDouble then accepts.
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

}  // namespace

unsigned storedBytes(StoredType type) {
  switch (type) {
    case StoredType::kInt8:
    case StoredType::kUint8:
      return 1;
    case StoredType::kInt16:
    case StoredType::kUint16:
      return 2;
    case StoredType::kInt32:
    case StoredType::kUint32:
    case StoredType::kSingle:
      return 4;
    case StoredType::kInt64:
    case StoredType::kUint64:
    case StoredType::kDouble:
      return 8;
  }
  // Not reached by any enumerator; the value is nonzero because readValues divides by it.
  return 8;
}

const char* storedTypeName(StoredType type) {
  switch (type) {
    case StoredType::kInt8:
      return "int8";
    case StoredType::kUint8:
      return "uint8";
    case StoredType::kInt16:
      return "int16";
    case StoredType::kUint16:
      return "uint16";
    case StoredType::kInt32:
      return "int32";
    case StoredType::kUint32:
      return "uint32";
    case StoredType::kInt64:
      return "int64";
    case StoredType::kUint64:
      return "uint64";
    case StoredType::kSingle:
      return "single";
    case StoredType::kDouble:
      return "double";
  }
  return "double";
}

bool convertValues(const unsigned char* p, StoredType type, bool bigEndian, double* out, size_t n,
                   std::string* refusal) {
  switch (type) {
    // The signed cases cast to the signed type of the same width before widening, so the byte 0xFF
    // becomes -1 and not 255.
    case StoredType::kInt8:
      for (size_t k = 0; k < n; ++k)
        out[k] = static_cast<int8_t>(p[k]);
      return true;
    case StoredType::kUint8:
      for (size_t k = 0; k < n; ++k)
        out[k] = p[k];
      return true;
    case StoredType::kInt16:
      for (size_t k = 0; k < n; ++k)
        out[k] = static_cast<int16_t>(load16(p + 2 * k, bigEndian));
      return true;
    case StoredType::kUint16:
      for (size_t k = 0; k < n; ++k)
        out[k] = load16(p + 2 * k, bigEndian);
      return true;
    case StoredType::kInt32:
      for (size_t k = 0; k < n; ++k)
        out[k] = static_cast<int32_t>(load32(p + 4 * k, bigEndian));
      return true;
    case StoredType::kUint32:
      for (size_t k = 0; k < n; ++k)
        out[k] = load32(p + 4 * k, bigEndian);
      return true;
    case StoredType::kSingle:
      for (size_t k = 0; k < n; ++k)
        out[k] = loadFloat(p + 4 * k, bigEndian);
      return true;
    case StoredType::kDouble:
      for (size_t k = 0; k < n; ++k)
        out[k] = loadDouble(p + 8 * k, bigEndian);
      return true;
    case StoredType::kInt64:
      for (size_t k = 0; k < n; ++k) {
        const auto v = static_cast<int64_t>(load64(p + 8 * k, bigEndian));
        // Tested before the store, so on a refusal out holds the values before k and nothing from
        // k on.
        if (!fitsDouble(magnitude(v))) {
          *refusal = "int64 value " + std::to_string(v) + " cannot be held exactly by a double";
          return false;
        }
        out[k] = static_cast<double>(v);
      }
      return true;
    case StoredType::kUint64:
      for (size_t k = 0; k < n; ++k) {
        const uint64_t v = load64(p + 8 * k, bigEndian);
        if (!fitsDouble(v)) {
          *refusal = "uint64 value " + std::to_string(v) + " cannot be held exactly by a double";
          return false;
        }
        out[k] = static_cast<double>(v);
      }
      return true;
  }
  return false;
}

VariableStatus readValues(ByteSource read, void* source, StoredType type, bool bigEndian,
                          double* out, uint64_t count, std::string* refusal) {
  // The two flags differ exactly when file and host agree: a little-endian file on a little-endian
  // host compares false with true.
  if (type == StoredType::kDouble && bigEndian != hostIsLittleEndian()) {
    return read(source, out, static_cast<size_t>(count * sizeof(double)))
               ? VariableStatus::kOk
               : VariableStatus::kDamaged;
  }
  const unsigned size = storedBytes(type);
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunkBytes]);
  // Every stored size divides the chunk evenly, so no value straddles two chunks: 65536 bytes hold
  // 8192 doubles or 65536 int8 values.
  const uint64_t perChunk = kChunkBytes / size;
  for (uint64_t done = 0; done < count;) {
    // The last chunk asks only for what remains, so the source is never read past the values:
    // 10000 int64 values go as 8192 and then 1808.
    const auto n = static_cast<size_t>(std::min(perChunk, count - done));
    if (!read(source, chunk.get(), n * size)) return VariableStatus::kDamaged;
    if (!convertValues(chunk.get(), type, bigEndian, out + done, n, refusal)) {
      return VariableStatus::kUnsupported;
    }
    done += n;
  }
  return VariableStatus::kOk;
}

// Numbers as MAT files store them, turned into doubles: one table of stored
// types and one chunked loop, for both levels. Internal to the library.
#ifndef NNEVAL_MATFILE_CORE_MAT_CONVERT_H
#define NNEVAL_MATFILE_CORE_MAT_CONVERT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "matfile/core/mat_gate.h"

enum class StoredType {
  kInt8,
  kUint8,
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kSingle,
  kDouble
};

// Bytes per value.
unsigned storedBytes(StoredType type);

// "int8", "uint8", ..., "uint64", "single", "double": the class of numbers of
// the type, as MATLAB and the readers' messages name it.
const char* storedTypeName(StoredType type);

// Converts n values at p, in the given byte order, to doubles in out. Every
// value becomes its exact double; false, with refusal saying which value,
// at the first 64-bit integer a double cannot hold.
bool convertValues(const unsigned char* p, StoredType type, bool bigEndian, double* out, size_t n,
                   std::string* refusal);

// Fills out with exactly n bytes taken from source, or returns false.
using ByteSource = bool (*)(void* source, void* out, size_t n);

// Reads count values of type from source into out as doubles, a chunk at a
// time (doubles already in the host's byte order go straight to out).
// kDamaged when source fails, kUnsupported (refusal filled) as for
// convertValues. Throws std::bad_alloc.
VariableStatus readValues(ByteSource read, void* source, StoredType type, bool bigEndian,
                          double* out, uint64_t count, std::string* refusal);

#endif

// Octave's type names, as both its text and its binary format name a saved
// variable's type, and what each is: its layout, the numbers it holds, and
// why it is refused when it is. Internal to the library.
#ifndef NNEVAL_MATFILE_STREAMS_OCTAVE_TYPES_H
#define NNEVAL_MATFILE_STREAMS_OCTAVE_TYPES_H

#include <string>

#include "matfile/core/mat_convert.h"

enum class Number {
  kDouble,
  kFloat,
  kInt8,
  kUint8,
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kBool,
  kChar
};

// Octave's NA, a NaN with a payload of its own, as a double and a single.
constexpr uint64_t kOctaveNaBits = 0x7FF840F440000000;
constexpr uint32_t kOctaveNaFloatBits = 0x7FC207A2;

// "double", "single", "int8", ..., "uint64" (the names of mat_convert.h),
// "bool", "char".
const char* numberName(Number n);

// The stored type of the numbers of a numeric Number; false for kBool and
// kChar.
bool storedTypeOf(Number n, StoredType* type);

enum class Kind {
  kMatrix,       // a matrix of any number of dimensions
  kScalar,       // one value
  kDiagonal,     // rows and columns, then the diagonal
  kRange,        // base, limit (or count), increment
  kString,       // char arrays
  kComplex,      // a complex matrix, scalar or diagonal matrix (layout says which)
  kSparse,       // a sparse matrix
  kCell,         // a nested variable for each element
  kStruct,       // nested variables for the fields
  kPermutation,  // the permutation of 1 to its size
  kLazyIndex,    // what find returns: the 1-based indices, as a nested variable
};

struct TypeInfo {
  const char* name;
  Kind kind;
  Number number;  // kComplex: kDouble or kFloat
  Kind layout;    // kComplex: the layout of the values; else kind
  bool scalarStruct = false;
};

// The type of this name; null for one not known.
const TypeInfo* typeInfo(const std::string& type);

// Why a variable of this type (info null for a type not known) is not read,
// in the words that follow "variable '<name>': "; empty when it is read.
std::string refusalOf(const TypeInfo* info, const std::string& type);

#endif

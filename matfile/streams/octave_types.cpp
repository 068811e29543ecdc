#include "matfile/streams/octave_types.h"

#include "matfile/core/mat_gate.h"

namespace {

const TypeInfo kTypes[] = {
    {"matrix", Kind::kMatrix, Number::kDouble, Kind::kMatrix},
    {"scalar", Kind::kScalar, Number::kDouble, Kind::kScalar},
    {"diagonal matrix", Kind::kDiagonal, Number::kDouble, Kind::kDiagonal},
    {"range", Kind::kRange, Number::kDouble, Kind::kRange},
    {"double_range", Kind::kRange, Number::kDouble, Kind::kRange},
    {"float matrix", Kind::kMatrix, Number::kFloat, Kind::kMatrix},
    {"float scalar", Kind::kScalar, Number::kFloat, Kind::kScalar},
    {"float diagonal matrix", Kind::kDiagonal, Number::kFloat, Kind::kDiagonal},
    {"int8 matrix", Kind::kMatrix, Number::kInt8, Kind::kMatrix},
    {"int16 matrix", Kind::kMatrix, Number::kInt16, Kind::kMatrix},
    {"int32 matrix", Kind::kMatrix, Number::kInt32, Kind::kMatrix},
    {"int64 matrix", Kind::kMatrix, Number::kInt64, Kind::kMatrix},
    {"uint8 matrix", Kind::kMatrix, Number::kUint8, Kind::kMatrix},
    {"uint16 matrix", Kind::kMatrix, Number::kUint16, Kind::kMatrix},
    {"uint32 matrix", Kind::kMatrix, Number::kUint32, Kind::kMatrix},
    {"uint64 matrix", Kind::kMatrix, Number::kUint64, Kind::kMatrix},
    {"int8 scalar", Kind::kScalar, Number::kInt8, Kind::kScalar},
    {"int16 scalar", Kind::kScalar, Number::kInt16, Kind::kScalar},
    {"int32 scalar", Kind::kScalar, Number::kInt32, Kind::kScalar},
    {"int64 scalar", Kind::kScalar, Number::kInt64, Kind::kScalar},
    {"uint8 scalar", Kind::kScalar, Number::kUint8, Kind::kScalar},
    {"uint16 scalar", Kind::kScalar, Number::kUint16, Kind::kScalar},
    {"uint32 scalar", Kind::kScalar, Number::kUint32, Kind::kScalar},
    {"uint64 scalar", Kind::kScalar, Number::kUint64, Kind::kScalar},
    {"bool matrix", Kind::kMatrix, Number::kBool, Kind::kMatrix},
    {"bool", Kind::kScalar, Number::kBool, Kind::kScalar},
    {"string", Kind::kString, Number::kChar, Kind::kString},
    {"sq_string", Kind::kString, Number::kChar, Kind::kString},
    {"permutation matrix", Kind::kPermutation, Number::kDouble, Kind::kPermutation},
    {"lazy_index", Kind::kLazyIndex, Number::kDouble, Kind::kLazyIndex},
    {"complex matrix", Kind::kComplex, Number::kDouble, Kind::kMatrix},
    {"complex scalar", Kind::kComplex, Number::kDouble, Kind::kScalar},
    {"complex diagonal matrix", Kind::kComplex, Number::kDouble, Kind::kDiagonal},
    {"float complex matrix", Kind::kComplex, Number::kFloat, Kind::kMatrix},
    {"float complex scalar", Kind::kComplex, Number::kFloat, Kind::kScalar},
    {"float complex diagonal matrix", Kind::kComplex, Number::kFloat, Kind::kDiagonal},
    {"sparse matrix", Kind::kSparse, Number::kDouble, Kind::kSparse},
    {"sparse complex matrix", Kind::kSparse, Number::kDouble, Kind::kComplex},
    {"sparse bool matrix", Kind::kSparse, Number::kBool, Kind::kSparse},
    {"cell", Kind::kCell, Number::kDouble, Kind::kCell},
    {"struct", Kind::kStruct, Number::kDouble, Kind::kStruct},
    {"scalar struct", Kind::kStruct, Number::kDouble, Kind::kStruct, true},
};

}  // namespace

const char* numberName(Number n) {
  StoredType type;
  if (storedTypeOf(n, &type)) return storedTypeName(type);
  return n == Number::kBool ? "bool" : "char";
}

bool storedTypeOf(Number n, StoredType* type) {
  switch (n) {
    case Number::kDouble:
      *type = StoredType::kDouble;
      return true;
    case Number::kFloat:
      *type = StoredType::kSingle;
      return true;
    case Number::kInt8:
      *type = StoredType::kInt8;
      return true;
    case Number::kUint8:
      *type = StoredType::kUint8;
      return true;
    case Number::kInt16:
      *type = StoredType::kInt16;
      return true;
    case Number::kUint16:
      *type = StoredType::kUint16;
      return true;
    case Number::kInt32:
      *type = StoredType::kInt32;
      return true;
    case Number::kUint32:
      *type = StoredType::kUint32;
      return true;
    case Number::kInt64:
      *type = StoredType::kInt64;
      return true;
    case Number::kUint64:
      *type = StoredType::kUint64;
      return true;
    case Number::kBool:
    case Number::kChar:
      return false;
  }
  return false;
}

const TypeInfo* typeInfo(const std::string& type) {
  for (const TypeInfo& info : kTypes) {
    if (type == info.name) return &info;
  }
  return nullptr;
}

std::string refusalOf(const TypeInfo* info, const std::string& type) {
  if (info == nullptr) {
    if (type == "function handle") return refusalText(Refused::kFunctionHandle);
    if (type == "object" || type == "classdef_object") return refusalText(Refused::kObject);
    return "its type '" + type + "' is not supported";
  }
  switch (info->kind) {
    case Kind::kComplex:
      return refusalText(Refused::kComplex);
    case Kind::kSparse:
      return refusalText(Refused::kSparse);
    case Kind::kCell:
      return refusalText(Refused::kCell);
    case Kind::kStruct:
      return refusalText(Refused::kStruct);
    default:
      return std::string();
  }
}

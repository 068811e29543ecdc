// The reader of the HDF5 files Octave saves (save -hdf5). Each variable is a
// group of the root group, marked with the attribute OCTAVE_NEW_FORMAT, that
// holds a string dataset "type" (Octave's type name: "matrix", "int8
// scalar", "bool matrix", "string", ...) and a dataset "value". The value's
// dimensions are Octave's reversed, so its values are in column-major order;
// a scalar has a scalar dataspace. An empty array's group carries
// OCTAVE_EMPTY_MATRIX and its value holds the dimensions. Strings are int8
// character codes; a range is a compound of base, limit and increment with
// its element count in the attribute OCTAVE_RANGE_NELEM.
#include <cmath>
#include <cstring>

#include "matfile/core/mat_gate.h"
#include "matfile/hdf5/hdf5_file.h"
#include "matfile/hdf5/hdf5_readers.h"
#include "matfile/memory/strided_index.h"

namespace {

enum class Kind { kNumbers, kText, kRange, kRefused };

// How a value of an Octave type is read; for refused types, why.
Kind kindOf(const std::string& type, std::string* refusal) {
  static const char* const numbers[] = {
      "matrix",        "scalar",          "float matrix",          "float scalar",  "bool matrix",
      "bool",          "diagonal matrix", "float diagonal matrix", "int8 matrix",   "int16 matrix",
      "int32 matrix",  "int64 matrix",    "uint8 matrix",          "uint16 matrix", "uint32 matrix",
      "uint64 matrix", "int8 scalar",     "int16 scalar",          "int32 scalar",  "int64 scalar",
      "uint8 scalar",  "uint16 scalar",   "uint32 scalar",         "uint64 scalar"};
  for (const char* t : numbers) {
    if (type == t) return Kind::kNumbers;
  }
  if (type == "string" || type == "sq_string") return Kind::kText;
  if (type == "range" || type == "double_range") return Kind::kRange;
  if (type.find("complex") != std::string::npos) {
    *refusal = refusalText(Refused::kComplex);
  } else if (type.rfind("sparse", 0) == 0) {
    *refusal = refusalText(Refused::kSparse);
  } else if (type == "cell") {
    *refusal = refusalText(Refused::kCell);
  } else if (type == "struct" || type == "scalar struct") {
    *refusal = refusalText(Refused::kStruct);
  } else if (type == "function handle") {
    *refusal = refusalText(Refused::kFunctionHandle);
  } else if (type == "object" || type == "classdef_object") {
    *refusal = refusalText(Refused::kObject);
  } else {
    std::string shown;
    for (const char c : type.substr(0, 64))
      shown += c >= 0x20 && c < 0x7F ? c : '?';
    *refusal = "its Octave type '" + shown + "' is not supported";
  }
  return Kind::kRefused;
}

// Whether n elements are what base, limit and increment give, give or take
// one where rounding decides. With an increment of 0 Octave keeps the
// element count in the limit's place.
bool countFits(double base, double limit, double increment, uint64_t n) {
  if (n == 0) return true;
  if (!std::isfinite(base) || !std::isfinite(increment) || std::isnan(limit)) return false;
  if (increment == 0) return limit == static_cast<double>(n);
  const double steps = (limit - base) / increment;
  const auto last = static_cast<double>(n - 1);
  return steps >= -1 && last <= steps + 1 && last >= steps - 1;
}

bool isOctaveVariable(hid_t object) {
  return H5Iget_type(object) == H5I_GROUP && hasAttribute(object, "OCTAVE_NEW_FORMAT");
}

// Whether any member is a variable as Octave saves it: a file that holds
// one is Octave's, and whatever else is wrong with it is told as such.
bool holdsOctaveVariable(hid_t file, const std::vector<RootMember>& members) {
  for (const RootMember& m : members) {
    if (!m.hard) continue;
    const Hdf5Id object = openRootMember(file, m);
    if (object.valid() && isOctaveVariable(object.id)) return true;
  }
  return false;
}

// What a file that holds no variable of Octave's is: a NetCDF-4 file (told by
// the attribute the NetCDF library puts on its root group) or another
// program's HDF5 file. Empty for a file of Octave's.
std::string otherProgramRefusal(hid_t file, const std::vector<RootMember>& members) {
  if (hasAttribute(file, "_NCProperties")) return "it is a NetCDF file, not a MAT-file";
  if (!holdsOctaveVariable(file, members)) {
    return "it is an HDF5 file of another program, not a MAT-file";
  }
  return std::string();
}

struct RangeValues {
  double base = 0;
  double limit = 0;
  double increment = 0;
};

}  // namespace

int32_t readOctaveHdf5(const std::string& path, const std::string& wanted, std::FILE* f,
                       uint64_t fileSize, Matrix& matrix, MatVariableInfo* info) {
  Hdf5Id file;
  std::string reason;
  if (!openHdf5File(path, f, &file, &reason)) return reportErrorState(path, reason);
  std::vector<RootMember> members;
  if (!listRootMembers(file.id, &members, &reason)) return reportErrorState(path, reason);
  reason.clear();
  const RootMember* chosen = chooseMember(members, wanted, &reason);
  if (chosen == nullptr && !reason.empty()) {
    // Another program's file is named as such before its variables count.
    const std::string other = otherProgramRefusal(file.id, members);
    return reportUnsupported(path, other.empty() ? reason : other);
  }
  if (chosen == nullptr) return reportErrorState(path, "the file holds no variables");

  const std::string variable = "variable '" + chosen->name + "': ";
  if (!chosen->hard) {
    return reportUnsupported(path, variable + "it is a link to another object, which is not read");
  }
  const Hdf5Id group = openRootMember(file.id, *chosen);
  if (!group.valid()) {
    return reportErrorState(path, variable + "the HDF5 library cannot open it: " + hdf5ErrorText());
  }
  if (!isOctaveVariable(group.id)) {
    const std::string other = otherProgramRefusal(file.id, members);
    if (!other.empty()) return reportUnsupported(path, other);
    return reportUnsupported(path, variable +
                                       "it is not a variable as Octave saves it (a group marked "
                                       "OCTAVE_NEW_FORMAT); the file is neither Octave's nor a "
                                       "MATLAB 7.3 MAT-file");
  }
  const Hdf5Id typeData = openChild(group.id, "type");
  const Hdf5Id value = openChild(group.id, "value");
  if (!typeData.valid() || H5Iget_type(typeData.id) != H5I_DATASET) {
    return reportErrorState(path, variable + "its group holds no dataset 'type'");
  }
  std::string type;
  const VariableStatus typeRead = readStringDataset(typeData.id, fileSize, &type, &reason);
  if (typeRead == VariableStatus::kUnsupported) return reportUnsupported(path, variable + reason);
  if (typeRead != VariableStatus::kOk)
    return reportErrorState(path, variable + "its type: " + reason);
  std::string refusal;
  const Kind kind = kindOf(type, &refusal);
  if (kind == Kind::kRefused) return reportUnsupported(path, variable + refusal);
  // Cells, structs and the like hold a group there.
  if (!value.valid() || H5Iget_type(value.id) != H5I_DATASET) {
    return reportErrorState(path, variable + "its group holds no dataset 'value'");
  }

  int64_t empty = 0;
  if (readIntegerAttribute(group.id, "OCTAVE_EMPTY_MATRIX", &empty) != VariableStatus::kOk) {
    return reportErrorState(path, variable + "its OCTAVE_EMPTY_MATRIX attribute is not one number");
  }
  VariableShape shape;
  Array<double> columns;
  bool rowMajor = false;
  std::string stored = "double";
  if (empty != 0) {
    const VariableStatus r = storedDimensions(value.id, fileSize, &shape, &reason);
    if (r != VariableStatus::kOk) return reportVariable(path, r, variable + reason);
    stored = "int64";
    columns = allocateValues(0);
  } else if (kind == Kind::kRange) {
    // Stored as three doubles and a count; the values are computed.
    int64_t n = 0;
    if (!hasAttribute(value.id, "OCTAVE_RANGE_NELEM") ||
        readIntegerAttribute(value.id, "OCTAVE_RANGE_NELEM", &n) != VariableStatus::kOk || n < 0 ||
        n > INT64_C(0xFFFFFFFF)) {
      return reportErrorState(path, variable + "its range has no valid element count");
    }
    const Hdf5Id fileType(H5Dget_type(value.id));
    VariableShape one;
    if (!fileType.valid() || H5Tget_class(fileType.id) != H5T_COMPOUND ||
        !datasetShape(value.id, &one, &reason) || one.count != 1) {
      return reportErrorState(path, variable + "its range is not one compound of three numbers");
    }
    const Hdf5Id memory(H5Tcreate(H5T_COMPOUND, sizeof(RangeValues)));
    const char* const fields[] = {"base", "limit", "increment"};
    const size_t offsets[] = {offsetof(RangeValues, base), offsetof(RangeValues, limit),
                              offsetof(RangeValues, increment)};
    for (int k = 0; k < 3; ++k) {
      const int member = H5Tget_member_index(fileType.id, fields[k]);
      if (member < 0 ||
          H5Tget_member_class(fileType.id, static_cast<unsigned>(member)) != H5T_FLOAT ||
          H5Tinsert(memory.id, fields[k], offsets[k], H5T_NATIVE_DOUBLE) < 0) {
        return reportErrorState(path, variable + "its range has no " + fields[k]);
      }
    }
    // The library converts members where the file says they lie, without
    // checking that they lie within the compound.
    const int memberCount = H5Tget_nmembers(fileType.id);
    const size_t compoundBytes = H5Tget_size(fileType.id);
    for (int k = 0; k < memberCount; ++k) {
      const Hdf5Id memberType(H5Tget_member_type(fileType.id, static_cast<unsigned>(k)));
      const size_t offset = H5Tget_member_offset(fileType.id, static_cast<unsigned>(k));
      const size_t bytes = memberType.valid() ? H5Tget_size(memberType.id) : 0;
      if (bytes == 0 || offset > compoundBytes || bytes > compoundBytes - offset) {
        return reportErrorState(path, variable + "its range's members do not lie within it");
      }
    }
    const VariableStatus checked = checkStorage(value.id, fileSize, 1, &reason);
    if (checked != VariableStatus::kOk) return reportVariable(path, checked, variable + reason);
    RangeValues r;
    if (H5Dread(value.id, memory.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, &r) < 0) {
      return reportErrorState(
          path, variable + "the HDF5 library cannot read its data: " + hdf5ErrorText());
    }
    const auto count = static_cast<uint64_t>(n);
    if (!countFits(r.base, r.limit, r.increment, count)) {
      return reportErrorState(path, variable + "its range of " + std::to_string(count) +
                                        " elements does not fit its base, limit and increment");
    }
    // A range stands for more values than its bytes hold: the gate bounds
    // what it may expand to.
    if (count > allowedExpansion(fileSize)) {
      return reportUnsupported(path, variable + expansionRefusal("range", count));
    }
    shape = matrixShape(1, count);
    // A child reading for its parent leaves the expansion to the parent,
    // which expands the three numbers within the same bound.
    if (count > 0 && chunkDeferralOn()) {
      columns = allocateValues(count);
      rowMajor = deferRangeRead(r.base, r.limit, r.increment, count, columns.get());
    }
    if (!rowMajor) columns = expandRange(r.base, r.limit, r.increment, count);
  } else {
    if (isComplexType(value.id)) {
      return reportUnsupported(path, variable + refusalText(Refused::kComplex));
    }
    if (!datasetShape(value.id, &shape, &reason)) return reportErrorState(path, variable + reason);
  }
  const VariableStatus shaped = checkShape(shape, &reason);
  if (shaped != VariableStatus::kOk) return reportVariable(path, shaped, variable + reason);
  if (empty == 0 && kind != Kind::kRange) {
    // Nothing is allocated before the storage is known to back the values.
    CheckedStorage found;
    VariableStatus r = checkStorage(value.id, fileSize, shape.count, &reason, &found);
    if (r != VariableStatus::kOk) return reportVariable(path, r, variable + reason);
    columns = allocateValues(shape.count);
    // Text is read as Octave's characters, wherever it is read: a parent
    // may read it too.
    r = readDatasetValues(value.id, fileSize, shape.count, columns.get(), &stored, &reason,
                          &rowMajor, true, kind == Kind::kText, &found);
    if (r != VariableStatus::kOk) return reportVariable(path, r, variable + reason);
  }

  const auto rows = static_cast<uint32_t>(shape.rows);
  const auto cols = static_cast<uint32_t>(shape.cols);
  matrix = rowMajor ? Matrix(std::move(columns), rows, cols)
                    : matrixFromColumns(std::move(columns), rows, cols);
  if (info != nullptr) {
    *info = MatVariableInfo();
    info->kind = MatFormat::kOctaveHdf5;
    info->format = "Octave HDF5";
    info->level = 0;
    info->name = chosen->name;
    info->matlabClass = type;
    info->storedType = stored;
  }
  return 0;
}

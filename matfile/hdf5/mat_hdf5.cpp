// The MATLAB 7.3 MAT-file reader. Such a file is an HDF5 file behind a
// 512-byte user block that begins with the 128-byte MAT-file header. Each
// variable is a dataset (or, for structs, objects and sparse arrays, a
// group) of the root group, its class in the string attribute MATLAB_class.
// The dataset's dimensions are MATLAB's reversed, so its values are in
// column-major order. logical is stored as uint8, char as uint16 (UTF-16
// code units), complex values as a compound of real and imag, cell arrays as
// object references into #refs#; an empty array is a uint64 dataset holding
// its dimensions, marked with MATLAB_empty.
#include <cstring>

#include "matfile/core/exact_io.h"
#include "matfile/core/mat_convert.h"
#include "matfile/core/mat_format.h"
#include "matfile/core/mat_gate.h"
#include "matfile/hdf5/hdf5_file.h"
#include "matfile/hdf5/hdf5_readers.h"
#include "matfile/memory/strided_index.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kUserBlockBytes = 512;

bool isNumericClass(const std::string& cls) {
  for (int t = 0; t <= static_cast<int>(StoredType::kDouble); ++t) {
    if (cls == storedTypeName(static_cast<StoredType>(t))) return true;
  }
  return cls == "logical" || cls == "char";
}

// What a variable of a class that is not read is, for the refusal.
const char* refusedClass(const std::string& cls) {
  if (cls == "cell") return refusalText(Refused::kCell);
  if (cls == "struct") return refusalText(Refused::kStruct);
  if (cls == "function_handle") return refusalText(Refused::kFunctionHandle);
  return refusalText(Refused::kObject);
}

}  // namespace

int32_t readMatlab73(const std::string& path, const std::string& wanted, std::FILE* f,
                     uint64_t fileSize, Matrix& matrix, MatVariableInfo* info) {
  unsigned char signature[8];
  if (fileSize < kUserBlockBytes + sizeof signature) {
    return reportErrorState(path, "the file ends before its HDF5 part at byte 512");
  }
  if (!seekFile(f, kUserBlockBytes) || !readExact(f, signature, sizeof signature)) {
    return reportErrorState(path, readFailure(f));
  }
  if (std::memcmp(signature, kHdf5Signature, sizeof signature) != 0) {
    return reportErrorState(path, "it has no HDF5 signature at byte 512");
  }

  Hdf5Id file;
  std::string reason;
  if (!openHdf5File(path, f, &file, &reason)) return reportErrorState(path, reason);
  std::vector<RootMember> members;
  if (!listRootMembers(file.id, &members, &reason)) return reportErrorState(path, reason);
  reason.clear();
  const RootMember* chosen = chooseMember(members, wanted, &reason);
  if (chosen == nullptr && !reason.empty()) return reportUnsupported(path, reason);
  if (chosen == nullptr) return reportErrorState(path, "the file holds no variables");

  const std::string variable = "variable '" + chosen->name + "': ";
  if (!chosen->hard) {
    return reportUnsupported(path, variable + "it is a link to another object, which is not read");
  }
  const Hdf5Id object = openRootMember(file.id, *chosen);
  if (!object.valid()) {
    return reportErrorState(path, variable + "the HDF5 library cannot open it: " + hdf5ErrorText());
  }
  std::string cls;
  const bool hasClass = hasAttribute(object.id, "MATLAB_class");
  if (readStringAttribute(object.id, "MATLAB_class", &cls) != VariableStatus::kOk) {
    return reportErrorState(path, variable + "its MATLAB_class attribute is not one short string");
  }
  const H5I_type_t kind = H5Iget_type(object.id);
  if (kind == H5I_GROUP) {
    if (hasAttribute(object.id, "MATLAB_sparse")) {
      return reportUnsupported(path, variable + refusalText(Refused::kSparse));
    }
    return reportUnsupported(path, variable + refusedClass(cls.empty() ? "struct" : cls));
  }
  if (kind != H5I_DATASET) {
    return reportUnsupported(path, variable + "it is an HDF5 object of another kind, not an array");
  }
  if (!hasClass) {
    return reportUnsupported(path, variable +
                                       "it has no MATLAB_class attribute, so it is not a "
                                       "MATLAB variable");
  }
  if (!isNumericClass(cls)) return reportUnsupported(path, variable + refusedClass(cls));
  if (isComplexType(object.id)) {
    return reportUnsupported(path, variable + refusalText(Refused::kComplex));
  }

  int64_t empty = 0;
  if (readIntegerAttribute(object.id, "MATLAB_empty", &empty) != VariableStatus::kOk) {
    return reportErrorState(path, variable + "its MATLAB_empty attribute is not one number");
  }
  VariableShape shape;
  if (empty != 0) {
    const VariableStatus r = storedDimensions(object.id, fileSize, &shape, &reason);
    if (r != VariableStatus::kOk) return reportVariable(path, r, variable + reason);
  } else if (!datasetShape(object.id, &shape, &reason)) {
    return reportErrorState(path, variable + reason);
  }
  const VariableStatus shaped = checkShape(shape, &reason);
  if (shaped != VariableStatus::kOk) return reportVariable(path, shaped, variable + reason);

  std::string stored = "uint64";
  Array<double> columns;
  bool rowMajor = false;
  if (empty != 0) {
    columns = allocateValues(0);
  } else {
    // Nothing is allocated before the storage is known to back the values.
    CheckedStorage found;
    VariableStatus r = checkStorage(object.id, fileSize, shape.count, &reason, &found);
    if (r != VariableStatus::kOk) return reportVariable(path, r, variable + reason);
    columns = allocateValues(shape.count);
    // The values are the matrix's as they are: a parent may read them.
    r = readDatasetValues(object.id, fileSize, shape.count, columns.get(), &stored, &reason,
                          &rowMajor, true, false, &found);
    if (r != VariableStatus::kOk) return reportVariable(path, r, variable + reason);
  }

  const std::string storage = storageText(object.id);
  const auto rows = static_cast<uint32_t>(shape.rows);
  const auto cols = static_cast<uint32_t>(shape.cols);
  matrix = rowMajor ? Matrix(std::move(columns), rows, cols)
                    : matrixFromColumns(std::move(columns), rows, cols);
  if (info != nullptr) {
    *info = MatVariableInfo();
    info->kind = MatFormat::kMatlab73;
    info->format = "MATLAB 7.3 (HDF5)";
    info->level = 0;
    info->name = chosen->name;
    info->matlabClass = cls;
    info->storedType = stored;
    info->storage = storage;
  }
  return 0;
}

// What a reader saw of the variable it read besides its elements: enough to
// name the file's format, the variable's class and how it was stored.
#ifndef NNEVAL_MATFILE_CORE_MAT_VARIABLE_INFO_H
#define NNEVAL_MATFILE_CORE_MAT_VARIABLE_INFO_H

#include <cstdint>
#include <string>

enum class MatFormat { kLevel4, kLevel5, kOctaveText, kMatlab73, kOctaveHdf5, kOctaveBinary };

struct MatVariableInfo {
  MatFormat kind = MatFormat::kLevel4;
  // The format's name: "Level 4", "Level 5", "Octave text", "MATLAB 7.3
  // (HDF5)", "Octave HDF5" or "Octave binary".
  std::string format = "Level 4";
  int level = 4;     // the MAT-file level of Level 4 and 5 files; 0 for the others
  int32_t type = 0;  // Level 4: the type code, as read in the file's byte order
  std::string name;  // the stored name up to its first zero byte
  // The variable's class or type: Level 4 the class its precision reads as
  // ("double", "single", "int32", "int16", "uint16", "uint8"; "char" for a
  // text matrix); Level 5 and
  // MATLAB 7.3 the array's class ("double", "single", "int8", ..., "uint64",
  // "char", "logical"); Octave's formats Octave's type ("matrix", "bool
  // matrix", "string", ...).
  std::string matlabClass;
  // The type its values were stored as: Level 5 the data type ("miDOUBLE",
  // "miUINT8", "miUTF8", ...); the others the class name of the stored
  // numbers ("double", "uint16", ...), empty for Octave text.
  std::string storedType;
  bool compressed = false;  // Level 5: the variable was in a compressed element
  // MATLAB 7.3: the dataset's layout and filters ("contiguous", "chunked,
  // deflate").
  std::string storage;
};

#endif

// MAT variable files: one real matrix per file. Results are written in the
// Level 4 MAT-file layout; inputs may be Level 4 or Level 5.
//
// A Level 4 file is a 20-byte header (type, rows, cols, imagf, namlen as 32-bit
// integers), namlen bytes of zero-terminated name, then rows * cols elements
// in column-major order. The writer always writes type 0: little-endian
// doubles, full matrix, no imaginary part.
#ifndef NNEVAL_MATFILE_MATFILE_H
#define NNEVAL_MATFILE_MATFILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "matrix.h"

constexpr size_t kMatHeaderBytes = 20;

// namlen for a name of nameBytes bytes: the next multiple of 4 above it, so
// that at least one zero byte follows the name.
constexpr uint64_t matNameLength(uint64_t nameBytes) {
  return 4 * (nameBytes / 4 + 1);
}

// One variable as it is laid out on disk.
struct MatRecord {
  int32_t type;
  uint32_t rows;
  uint32_t cols;
  int32_t imagf;
  uint32_t namlen;
  std::string name;
  const Matrix& matrix;

  // type 0, imagf 0, rows and cols of matrix, namlen from the name's length
  // (which must be below 2^32 - 4 bytes).
  MatRecord(const std::string& name, const Matrix& matrix);

  // Writes header, zero-padded name and elements to stream. Returns false
  // with errno set when a write fails. Requires matrix.count == rows * cols.
  // Throws std::bad_alloc.
  bool write(std::FILE* stream) const;
};

// One file of a set of saves: matrix as the variable name, written to path;
// an empty path means dataDirectory() + "/" + name + ".mat".
struct MatFileToSave {
  const Matrix& matrix;
  std::string name;
  std::string path;

  MatFileToSave(const Matrix& matrix, std::string name, std::string path = std::string());
};

// Writes the files as one set, in order: each is written in full to a
// temporary file beside the file it replaces, and only when all are complete
// are they renamed into place. When any of them cannot be written, none is
// replaced or created and no temporary file stays behind; replacing them
// therefore takes room for a second copy of each. Each earlier file is
// renamed aside just before its new one takes its name (the name is absent
// between the two renames), and all are put back if a later one fails; one
// that cannot be put back stays under its temporary name, reported as "the
// earlier <path> is kept as <temporary path>\n".
// A symbolic link stays in place and the file it finally names is replaced;
// an existing file keeps its permission bits, and its owner and group as far
// as the process may set them. An existing file the process may not write is
// refused (EACCES), a directory in a file's place too (EISDIR). Where the
// directory takes no new file (EACCES, EPERM, EROFS), or refuses to let a
// file be renamed (EACCES, EPERM: the sticky bit, on a file another user
// owns), but the existing file may be written, it is truncated and rewritten
// in place, as is a device or a pipe; such a file is not part of the set's
// all-or-nothing replacement, and a failure can leave it cut short.
// Temporary files are named nneval-<process id, 8 hex digits>-<4 hex
// digits>.tmp; a name that is taken is never written through, the next one
// is tried.
// Returns 0, or -1 after writing "cannot write output file <path>: <system
// error text>\n" to standard error for the first file that failed. Throws
// std::bad_alloc.
int32_t saveMatFiles(const std::vector<MatFileToSave>& files);

// saveMatFiles for one file.
int32_t saveMatFile(const Matrix& matrix, const std::string& name,
                    const std::string& path = std::string());

// The temporary file name a save tries at attempt of the set's process.
std::string temporaryFileName(unsigned long process, unsigned attempt);

// What the reader saw besides the elements, enough to name the file's format.
struct MatVariableInfo {
  int level = 4;     // the MAT-file level: 4 or 5
  int32_t type = 0;  // Level 4: the type code, as read in the file's byte order
  std::string name;  // the stored name up to its first zero byte
  // Level 5: the array's class ("double", "single", "int8", ..., "uint64",
  // "char", "logical"), the data type its values were stored as ("miDOUBLE",
  // "miUINT8", "miUTF8", ...) and whether the variable was in a compressed
  // element.
  std::string matlabClass;
  std::string storedType;
  bool compressed = false;
};

// Reads the file at path into matrix (row-major). The format is recognised
// from the first bytes:
// - Level 4: type codes 1000 * M + 100 * O + 10 * P + T with M 0
//   (little-endian) or 1 (big-endian), O 0, P 0 to 5 (double, single, int32,
//   int16, uint16, uint8), T 0 (full) or 1 (text), imagf 0.
// - Level 5 (MATLAB 5 to 7, "-v6" and "-v7", compressed or not, either byte
//   order): real 2-D arrays of class double, single, int8 to uint64, char
//   (UTF-16 code units, as MATLAB holds them) and logical.
// Of several variables (a Level 4 workspace or any Level 5 file) the one
// named like the file is read (data in data.mat; the last of that name),
// otherwise the first.
// Every value is converted to double exactly; an integer a double cannot
// hold is refused.
// Returns 0, or -1 after a message on standard error, leaving matrix as it
// was: "cannot open input file <path>: <system error text>\n" followed by
// "input stream is not readable\n" when it cannot be opened; "input stream
// left in error state\n" followed by "<path>: <reason>\n" when it is a
// directory or another kind of file that is not regular, is empty, is
// shorter than its header says, is corrupt, or holds more than 2^32 - 1
// elements; "unsupported MAT variable in <path>: <what>\n" for anything else
// it cannot read, including text files, MATLAB 7.3, HDF5 and Octave text
// files, which <what> names with the save options that give a readable file.
// Fills info when it is not null. Throws std::bad_alloc when a matrix the
// file does hold cannot be allocated.
int32_t readMatFile(const std::string& path, Matrix& matrix, MatVariableInfo* info = nullptr);

#endif

// MAT variable files: one real matrix per file. Results are written in the
// Level 4 MAT-file layout; inputs may be Level 4, Level 5 or Octave text.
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

#include "matfile/core/mat_format.h"
#include "matfile/core/mat_variable_info.h"
#include "matfile/memory/matrix.h"

// One file of a set of saves: matrix as the variable name, saved as
// <directory>/<name>.mat.
struct MatFileToSave {
  const Matrix& matrix;
  std::string name;
};

// Writes the files' matrices into directory as one set, each as the Level 4
// variable of its name in <directory>/<name>.mat, replacing the files as
// replaceFiles (file_replace.h) does: when any cannot be written, none is
// replaced or created, and a set interrupted while it is renamed is put back
// by undoInterruptedSaves; results rewritten in place are sized first, and
// named in a further message when a write fails after they changed. A
// matrix whose count is not rows * cols, or a name of 2^32 - 4 bytes or
// more, fails with EINVAL before anything is written. Returns 0, or -1 after
// the message "cannot write output file <path>: <system error text>\n" for
// the first file that failed. Throws std::bad_alloc.
int32_t saveMatFiles(const std::string& directory, const std::vector<MatFileToSave>& files);

// Writes matrix as the Level 4 variable name to the file at path, replacing
// it at once (its earlier contents stay whole if the save fails), with the
// messages and errors of saveMatFiles.
int32_t saveMatFile(const Matrix& matrix, const std::string& name, const std::string& path);

// Puts back what a set of saves into directory that was interrupted while
// it was renamed (the process killed, a power cut) left there, and removes
// temporary files that no process will finish: undoInterruptedReplacements
// (file_replace.h), with its messages. Returns 0, or -1 when a set cannot be
// put back. Throws std::bad_alloc.
int32_t undoInterruptedSaves(const std::string& directory);

// Reads the file at path into matrix (row-major). The format is recognised
// from the first bytes:
// - Level 4: type codes 1000 * M + 100 * O + 10 * P + T with M 0
//   (little-endian) or 1 (big-endian), O 0, P 0 to 5 (double, single, int32,
//   int16, uint16, uint8), T 0 (full) or 1 (text), imagf 0.
// - Level 5 (MATLAB 5 to 7, "-v6" and "-v7", compressed or not, either byte
//   order): real 2-D arrays of class double, single, int8 to uint64, char
//   (UTF-16 code units, as MATLAB holds them) and logical.
// - Octave text (Octave's default "save"): matrix, scalar, their float,
//   integer and bool types, diagonal matrices, ranges and char arrays.
// - MATLAB 7.3 (HDF5 behind a 128-byte header in a 512-byte user block) and
//   Octave's HDF5 files ("save -hdf5"), read through the HDF5 library where
//   the library is built with it: the same classes, and Octave's real
//   matrices, scalars, integer and bool types, strings and ranges.
// - Octave's binary files ("save -binary"): the types of its text format.
// - Any of these but the HDF5 ones compressed with gzip (Octave's
//   "save -z"), inflated within 1032 times the file's bytes first.
// Of several variables the one named like the file is read (data in
// data.mat; the last of that name); a file of one variable is read whatever
// its name; several of which none is named so are refused ("it holds N
// variables (...) and none is named '<name>'; ...").
// Every value is converted to double exactly; an integer a double cannot
// hold is refused.
// Returns 0, or -1 after its messages (messages.h), leaving matrix as it
// was: "cannot open input file <path>: <system error text>\n" followed by
// "input stream is not readable\n" when it cannot be opened; "input stream
// left in error state\n" followed by "<path>: <reason>\n" when it is a
// directory or another kind of file that is not regular, is empty, is
// shorter than its header says, is corrupt, or holds more than 2^32 - 1
// elements; "unsupported MAT variable in <path>: <what>\n" for anything else
// it cannot read, including text files, NetCDF files, HDF5 files of other
// programs, and MATLAB 7.3 and HDF5 files where the library is built
// without HDF5, which <what> names with the save options that give a
// readable file.
// Fills info when it is not null. Throws std::bad_alloc when a matrix the
// file does hold cannot be allocated.
int32_t readMatFile(const std::string& path, Matrix& matrix, MatVariableInfo* info = nullptr);

// While one lives, the HDF5 inputs readMatFile reads share one process
// that reads them (started at the first, started anew after a read that
// did not end in good order); it ends with the last of them. Without one,
// each HDF5 input has a process of its own.
struct MatReadingSession {
  MatReadingSession() noexcept;
  ~MatReadingSession();
  MatReadingSession(const MatReadingSession&) = delete;
  MatReadingSession& operator=(const MatReadingSession&) = delete;
};

#endif

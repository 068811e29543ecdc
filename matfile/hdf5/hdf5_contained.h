// The HDF5 readers run in a child process of their own, so that whatever
// the HDF5 library does with a damaged file (crashes, loops without end,
// asks for gigabytes) ends the child, not the run. Internal to the library,
// apart from serveContainedRead, which a program's main calls; tests set the
// seam below.
#ifndef NNEVAL_MATFILE_HDF5_HDF5_CONTAINED_H
#define NNEVAL_MATFILE_HDF5_HDF5_CONTAINED_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "matfile/core/mat_variable_info.h"
#include "matfile/memory/matrix.h"

// A reader of the kind stream_formats.h declares: fills matrix and info and returns 0, or
// returns -1 after its messages; throws std::bad_alloc when the matrix
// cannot be allocated.
using Hdf5Reader = int32_t (*)(const std::string& path, const std::string& wanted, std::FILE* f,
                               uint64_t fileSize, Matrix& matrix, MatVariableInfo* info);

// Runs reader in a child process with a limit on its time (a few seconds,
// more for a larger file) and on the memory beyond the matrix it allocates
// (64 MB, and room for the library's work on the values), both set here from
// the file's size and the gate before the child starts: nothing the child
// sends moves them past that. A child that closes its channel is given two
// seconds to end, then killed with all it started; on Linux it dies with this
// process. What the reader says is printed here, in order, up to 8 KB in all:
// the rest is left out, and a line "<path>: the messages of the process
// reading it are cut here, at 8 KB" says so. The matrix's values, where the
// library's metadata shows them stored as hdf5_value_plan.h reads them, are
// read here from f into the matrix, and any other matrix comes back in the
// pages the child wrote it to, sealed first (on Windows copied once into a fenced array
// while fencing is on). Returns what the reader returned, or -1 after
// "input stream left in error state\n<path>: <what happened>\n" when the
// child crashed, ran out of time or memory, could not be started, or ended
// without a usable answer (each way it can end named for what it is).
// Throws std::bad_alloc when the matrix itself could not be allocated.
// Where the child is this program started again (Windows), reader runs here
// instead unless the program's main calls serveContainedRead and reader is
// one of the library's or of those setContainedReaderChoices offers.
int32_t readHdf5Contained(Hdf5Reader reader, const std::string& path, const std::string& wanted,
                          std::FILE* f, uint64_t fileSize, Matrix& matrix, MatVariableInfo* info);

// Between beginSharedReads and endSharedReads (which nest), the reads
// share one child: started at the first, given each next file, and ended
// by the last endSharedReads; a child whose read did not end in good order
// is ended, and the read is made again by a child of its own when that
// child had read a file before. A file whose read may need more memory than
// the child's latest one has a child of its own. Outside them, each read
// has a child of its own.
void beginSharedReads() noexcept;
void endSharedReads() noexcept;

// For a program's main, before it looks at its arguments: where the child is
// this program started again (Windows), declares that the program answers
// the reading mode and, when args (after the program's name) are that
// mode's, serves the read and ends the process. Returns otherwise, args not
// taken: also for a reading mode whose handles are not those a parent gives.
// Throws std::bad_alloc.
void serveContainedRead(const std::vector<std::string>& args);

// Whether readHdf5Contained starts a child (true, the default) or runs the
// reader here, as fuzz targets need to see the library's faults themselves.
// Returns the previous setting.
bool setHdf5Containment(bool on) noexcept;

// For tests: a reader run in the child in place of the one given (nullptr:
// the one given) and the time limit for files of a few kilobytes, in
// seconds (0: the usual one).
void setContainedReaderSeam(Hdf5Reader reader, double seconds) noexcept;

// For tests, in parent and child alike before either reads: the readers the
// seam may give where the child is this program started again, which names
// them to it by their place in this list (at most 90).
void setContainedReaderChoices(const Hdf5Reader* readers, size_t count) noexcept;

#endif

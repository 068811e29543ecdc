// A chunked dataset filtered by deflate, with or without shuffle and
// Fletcher-32, read chunk by chunk here: each chunk's stored bytes read from
// the file, checked and inflated on the processors the process may use,
// straight into its place among the values. A child process that has the
// HDF5 library read the file's metadata can leave that read to its parent
// as a plan. Internal to the library.
#ifndef NNEVAL_MATFILE_HDF5_HDF5_CHUNKS_H
#define NNEVAL_MATFILE_HDF5_HDF5_CHUNKS_H

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "matfile/core/mat_gate.h"

enum class ChunkRead {
  kRead,     // raw holds every value
  kLibrary,  // not read here: H5Dread reads it all
  kDamaged,  // a chunk is not what its dataset needs, or more than its file
             // backs; reason says which
  kLate,     // the deadline passed before every chunk was read
};

// Where a chunked dataset's chunks lie in its file and how they were
// filtered: all that reading them takes besides the file. The dataset is
// seen as rows x cols values (HDF5's order, cols fastest; a one-dimensional
// one as a row), in chunks of chunkRows x chunkCols.
struct ChunkPlace {
  uint64_t row, col;  // of the chunk's first value
  uint64_t address;   // in the file
  uint64_t bytes;     // stored
};
struct ChunkPlan {
  uint64_t rows = 1, cols = 1;
  uint64_t chunkRows = 1, chunkCols = 1;
  uint32_t valueBytes = 0;
  bool shuffled = false;
  bool checksummed = false;
  bool transposed = false;  // raw receives the values in the opposite order
  std::vector<ChunkPlace> chunks;
};

// Fills raw with the dataset's count values of valueBytes each, as H5Dread
// gives them in the file's own type, in HDF5's order (the last dimension
// fastest) or, when transposed is true, in the opposite order (the first
// dimension fastest: a MATLAB matrix's values as a Matrix holds them). Only for a dataset whose
// storage has been checked (hdf5_file.h) and whose every chunk was written. kLibrary, with raw in
// any state, when the dataset is not one read so (another layout or
// filter, a chunk stored unfiltered or partly, a library without the chunk
// queries) or a chunk's stream or checksum is damaged: H5Dread then reads
// it and names the fault in its own words. kDamaged when a chunk's stream
// inflates to more or fewer bytes than a chunk holds, which the library
// lets pass, and when the chunks ask for more work than the file backs (as
// checkChunkListing).
ChunkRead readChunksHere(hid_t dataset, uint64_t fileSize, size_t valueBytes, uint64_t count,
                         bool transposed, unsigned char* raw, std::string* reason) noexcept;

// Carries out a plan made by deferChunkRead, in this process or another,
// reading the chunks from the open file fd of fileSize bytes: as
// readChunksHere, for count values. A plan that does not hold together
// (chunks missing, twice, out of place or outside the file) gives kLibrary;
// one whose chunks share stored bytes or inflate to more than the gate
// allows the bytes they store, kDamaged before anything is read. kLate once
// the clock (monotonicSeconds) passes deadline. The threads' buffers take
// no more memory than the values (allowedWorkers, mat_gate.h).
ChunkRead readPlannedChunks(const ChunkPlan& plan, int fd, uint64_t fileSize, uint64_t count,
                            unsigned char* raw, std::string* reason, double deadline) noexcept;

// Checks the library's listing of a chunked dataset of the given rank and
// chunk size in bytes, of every chunk written, against the file as a plan
// is checked: no two share stored bytes and their inflated bytes stay within
// the gate's bound for compressed data, so that no read of it, here or by
// the library, does more work than the file backs. kDamaged with reason
// otherwise; kOk when the library cannot list the chunks (its read then
// names that). Throws std::bad_alloc.
VariableStatus checkChunkListing(hid_t dataset, int rank, uint64_t chunkBytes, uint64_t fileSize,
                                 std::string* reason);

// In a child process that reads an input for its parent: while deferral is
// on, deferChunkRead plans the read of a dataset of count doubles in the
// host's order that readChunksHere would read (transposed as there), keeps
// the plan for the array values and returns true, with *transposedOut
// saying the order; the values are not read. Only a reader that takes the
// values as they are asks for it (readDatasetValues, hdf5_file.h). False,
// nothing kept, when deferral is off, a plan is kept already, or the
// dataset is not one read so. takeDeferredChunkRead gives the plan kept for
// values and forgets it; chunkReadDeferred says whether a plan is kept, for
// any array. Turning deferral on or off forgets any plan kept.
bool setChunkDeferral(bool on) noexcept;
bool deferChunkRead(hid_t dataset, uint64_t fileSize, uint64_t count, bool transposed,
                    const void* values, bool* transposedOut) noexcept;
bool takeDeferredChunkRead(const void* values, ChunkPlan* plan) noexcept;
bool chunkReadDeferred() noexcept;

// How many datasets readChunksHere has read in this process: for tests that
// a file takes this path.
uint64_t chunkedReadsHere() noexcept;

#endif

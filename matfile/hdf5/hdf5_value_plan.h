// A dataset's values read here from the file without the HDF5 library,
// from a plan made of the library's metadata: contiguous, compact or
// chunked, each chunk's stored bytes read, checked and inflated (deflate,
// shuffle, Fletcher-32) on the processors the process may use, straight
// into its place among the values, what was never written the fill value,
// then converted to doubles; an Octave range expanded from its three
// numbers. A child process that has the library read the file's metadata
// leaves that read to its parent as the same plan.
// Internal to the library.
#ifndef NNEVAL_MATFILE_HDF5_HDF5_VALUE_PLAN_H
#define NNEVAL_MATFILE_HDF5_HDF5_VALUE_PLAN_H

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "matfile/core/mat_convert.h"
#include "matfile/core/mat_gate.h"

enum class ChunkRead {
  kRead,     // every value read
  kLibrary,  // not read here: H5Dread reads it all
  kDamaged,  // a chunk is not what its dataset needs, or more than its file
             // backs; reason says which
  kLate,     // the deadline passed before every value was read
  kRefused,  // a 64-bit integer a double cannot hold; reason names the first
};

// How a dataset's values lie in its file.
enum class ValueLayout : uint32_t {
  kChunked,     // in chunks, each filtered or not, some perhaps never written
  kContiguous,  // in one extent of the file
  kCompact,     // in the dataset's header: the plan carries them
  kUnwritten,   // contiguous but never written: every value is the fill value
  kRange,       // Octave's range: its values computed from three numbers
};

// Where a written chunk lies in its file, and which of the dataset's
// filters were skipped when it was written (bit 0 shuffle, 1 deflate, 2
// Fletcher-32), as the chunk's filter mask says.
struct ChunkPlace {
  uint64_t row, col;  // of the chunk's first value
  uint64_t address;   // in the file
  uint64_t bytes;     // stored
  uint32_t skipped = 0;
};
constexpr uint32_t kSkippedShuffle = 1;
constexpr uint32_t kSkippedDeflate = 2;
constexpr uint32_t kSkippedChecksum = 4;

// All that reading a dataset's values takes besides the file: their type,
// where they lie and how they were filtered. The dataset is seen as rows x
// cols values (HDF5's order, cols fastest; a one-dimensional one as a row),
// in chunks of chunkRows x chunkCols.
struct ValuePlan {
  ValueLayout layout = ValueLayout::kChunked;
  StoredType type = StoredType::kDouble;
  bool bigEndian = false;
  uint32_t valueBytes = 0;  // storedBytes(type)
  bool text = false;        // Octave's characters: int8 codes, a negative one taken + 256
  uint64_t rows = 1, cols = 1;
  uint64_t chunkRows = 1, chunkCols = 1;
  bool shuffled = false;
  bool deflated = false;
  bool checksummed = false;
  bool transposed = false;         // the values come out in the opposite order
  uint64_t address = 0;            // kContiguous: where the values' bytes start
  uint64_t bytes = 0;              // kContiguous: how many there are
  std::string stored;              // kCompact: the values' bytes
  std::string fill;                // one value's bytes, for what was never written; empty: zeros
  std::vector<ChunkPlace> chunks;  // kChunked: the written chunks
  double base = 0, limit = 0, increment = 0;  // kRange, expanded as expandRange does
};

// The plan for a dataset of count values that the library's metadata
// shows stored in a way read here: a number type of mat_convert.h, any
// layout, no filters but deflate, shuffle and Fletcher-32 in the order
// they are written, chunks of at most two dimensions. transposed asks for a
// two-dimensional dataset's values in the opposite order (a MATLAB matrix's
// values as a Matrix holds them; never for 64-bit integers, whose refusal
// names the first in the file's order), which plan->transposed then says;
// text marks Octave's characters. listing, when not null, is the dataset's
// chunk listing as checkChunkListing gave it, taken over here; otherwise it
// is fetched. *libraryFd is the library's descriptor of the file, whose
// addresses the plan gives. False when the dataset is not one read so, the
// build has no whole inflate (wholeInflateAvailable, which turns this path
// off for comparisons), or the library cannot say where its values lie.
// type and bigEndian are the stored type as mat_convert.h names it,
// memoryType the library's type of the same layout (read without
// conversion: a compact dataset's bytes and the fill value come so).
bool planValues(hid_t dataset, uint64_t fileSize, uint64_t count, StoredType type, bool bigEndian,
                hid_t memoryType, bool transposed, bool text, std::vector<ChunkPlace>* listing,
                ValuePlan* plan, int* libraryFd) noexcept;

// Makes count values of type as the file stores them, at raw, doubles in
// values (raw may be values itself, or its end: value k is read before
// double k is written), each its exact double, and, for Octave's
// characters (text), bytes: a negative int8 code taken + 256. False, with
// reason naming it, at the first 64-bit integer a double cannot hold.
bool storedValuesToDoubles(const unsigned char* raw, StoredType type, bool bigEndian, bool text,
                           double* values, uint64_t count, std::string* reason);

// Checks a plan as if it came from anywhere: its shape makes count values,
// every written chunk once in its place, every extent within the file, no
// two chunks sharing stored bytes, compact and contiguous extents exactly
// the values' bytes, and what it inflates and fills within the gate's
// bounds for compressed and unwritten data. kLibrary for a plan that does
// not hold together, kDamaged with reason for one that asks for more than
// the file backs, kRead for one that may be carried out.
ChunkRead checkPlannedValues(const ValuePlan& plan, uint64_t fileSize, uint64_t count,
                             std::string* reason) noexcept;

// Carries out a plan, in this process or another, reading from the open
// file fd of fileSize bytes into values, count doubles: each converted to
// its exact double, Octave's characters made bytes, in HDF5's order or,
// transposed, in the opposite one; a range is expanded (within
// allowedExpansion of the file's size). Checks the plan first (as
// checkPlannedValues). kLibrary, values in any state, when a chunk's stream
// or checksum is damaged or a read fails: H5Dread then reads it and names
// the fault in its own words. kDamaged when a chunk inflates to more or
// fewer bytes than a chunk holds, which the library lets pass; kRefused at
// the first 64-bit integer a double cannot hold; kLate once the clock
// (monotonicSeconds) passes deadline. The threads' buffers take no more
// memory than the values (allowedWorkers, mat_gate.h).
ChunkRead readPlannedValues(const ValuePlan& plan, int fd, uint64_t fileSize, uint64_t count,
                            double* values, std::string* reason, double deadline) noexcept;

// Checks the library's listing of a chunked dataset of the given rank and
// chunk size in bytes, of every chunk written, against the file as a plan
// is checked: no two share stored bytes and their inflated bytes stay within
// the gate's bound for compressed data, so that no read of it, here or by
// the library, does more work than the file backs. kDamaged with reason
// otherwise; kOk when the library cannot list the chunks (its read then
// names that). Throws std::bad_alloc.
// listing, when not null, receives the chunks listed, for planValues, and
// *listed whether the library listed them.
VariableStatus checkChunkListing(hid_t dataset, int rank, uint64_t chunkBytes, uint64_t fileSize,
                                 std::string* reason, std::vector<ChunkPlace>* listing = nullptr,
                                 bool* listed = nullptr);

// In a child process that reads an input for its parent: while deferral is
// on, deferValueRead keeps a plan for the array values and returns true;
// the values are not read. Only a reader that takes the values as they are
// (or marks them as text) asks for it (readDatasetValues, hdf5_file.h).
// False, nothing kept, when deferral is off or a plan is kept already.
// deferChunkRead plans a dataset's values as planValues does (fetching its
// listing) and defers that, with *transposedOut saying the order.
// takeDeferredChunkRead gives the plan kept for values and forgets it;
// chunkReadDeferred says whether a plan is kept, for any array. Turning
// deferral on or off forgets any plan kept.
bool setChunkDeferral(bool on) noexcept;
bool chunkDeferralOn() noexcept;
bool deferValueRead(ValuePlan&& plan, const void* values) noexcept;
bool deferChunkRead(hid_t dataset, uint64_t fileSize, uint64_t count, bool transposed,
                    const void* values, bool* transposedOut) noexcept;
// Defers the expansion of a range of count values (count > 0, within
// allowedExpansion) into values, as a plan of kRange.
bool deferRangeRead(double base, double limit, double increment, uint64_t count,
                    const void* values) noexcept;
bool takeDeferredChunkRead(const void* values, ValuePlan* plan) noexcept;
bool chunkReadDeferred() noexcept;

// How many chunked datasets a plan has read in this process: for tests
// that a file takes this path.
uint64_t chunkedReadsHere() noexcept;

#endif

// The gate every reader passes between parsing a variable's header and
// allocating its values: the shape rules, the bound on what a file may make
// the program allocate, the expansion of values stored as a rule, the one
// status a read ends with and its messages, and the refusal wording (the
// names of stored types are with their table, mat_convert.h). Internal to
// the library.
#ifndef NNEVAL_MATFILE_CORE_MAT_GATE_H
#define NNEVAL_MATFILE_CORE_MAT_GATE_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "matfile/memory/matrix.h"

// ---------------------------------------------------------------------------
// How reading a variable ends, and its messages.

enum class VariableStatus { kOk, kDamaged, kUnsupported };

// kDamaged: "input stream left in error state" and "<path>: <reason>";
// kUnsupported: "unsupported MAT variable in <path>: <reason>". Returns -1
// (0 for kOk, which prints nothing).
int32_t reportVariable(const std::string& path, VariableStatus status, const std::string& reason);
int32_t reportErrorState(const std::string& path, const std::string& reason);
int32_t reportUnsupported(const std::string& path, const std::string& what);

// ---------------------------------------------------------------------------
// Shapes: dimensions in MATLAB's order, rows first, given one at a time.

struct VariableShape {
  uint64_t rows = 0;  // the first dimension; 1 when only one is given
  uint64_t cols = 0;  // the second
  uint64_t dimensions = 0;
  bool moreThanTwoDimensions = false;  // a dimension after the second is not 1
  uint64_t count = 0;                  // every dimension multiplied, held at UINT64_MAX
  uint64_t largestDimension = 0;
};

void addDimension(VariableShape* shape, uint64_t d);

// A rows x cols shape.
VariableShape matrixShape(uint64_t rows, uint64_t cols);

// "R x C", and " x ..." when there are more dimensions.
std::string shapeText(const VariableShape& shape);

// Every count and dimension of a matrix is at most this.
constexpr uint64_t kMaxElements = UINT32_MAX;

// The shape rules: each dimension and the element count at most 2^32 - 1
// (kDamaged), and at most 2 dimensions after trailing ones (kUnsupported).
// reason says which, in the words the readers print after "variable '...': ".
VariableStatus checkShape(const VariableShape& shape, std::string* reason);
// Only the count and dimension limits.
bool shapeWithinLimits(const VariableShape& shape, std::string* reason);

// ---------------------------------------------------------------------------
// What a file may make the program allocate.

// Deflate turns at most 258 bytes into 2 bits.
constexpr uint64_t kMaxInflateRatio = 1032;

// The most bytes deflate stores bytes in: it grows what it cannot shrink by
// a few bytes in a thousand (a stream larger than this was stored
// unfiltered, which HDF5's filter mask says).
uint64_t largestDeflatedBytes(uint64_t bytes);
// A range or a diagonal matrix stands for more values than its bytes hold;
// it may expand to this many (128 MiB of doubles), or to as many values as
// the bytes of the file that back it.
constexpr uint64_t kMaxExpandedValues = uint64_t{1} << 24;
// HDF5 chunks or datasets never written read as their fill value: they may
// add this much to what the written bytes back.
constexpr uint64_t kMaxUnwrittenBytes = uint64_t{64} << 20;

enum class Backing {
  kStored,      // the bytes are the values
  kCompressed,  // the bytes inflate to the values
  kUnwritten,   // the bytes inflate to some of the values; the rest is fill
};

// Whether count things a file claims (values, rows, dimensions, nested
// records), each taking at least bytesEach of its bytes (1 or more), fit in
// the bytesLeft of it that follow the claim, the last of them leaving out
// spare (a separator that follows every value but the last): the rule by
// which nothing is allocated for more than a file holds.
bool fitsBytesLeft(uint64_t count, uint64_t bytesEach, uint64_t bytesLeft, uint64_t spare = 0);

// How many bytes of values backedBytes of the file may stand for.
uint64_t allowedBytes(Backing backing, uint64_t backedBytes);

// How many values an expansion may give when backedBytes of the file lie
// after it.
uint64_t allowedExpansion(uint64_t backedBytes);

// How many workers, each with workerBytes of buffers of its own, may read
// values of valueBytes side by side: together their buffers take no more
// than the values, which have passed the bounds above; one at least, and
// never more than wanted.
uint64_t allowedWorkers(uint64_t wanted, uint64_t workerBytes, uint64_t valueBytes);

// The most bytes of doubles an HDF5 file of fileBytes may make a reader
// allocate for its variable: as many values as its bytes may stand for as
// stored values of one byte, some of them never written, or as an expansion
// of them gives, within the element-count limit. Limits set from the file
// alone, before anything in it is read, start here.
uint64_t allowedHdf5ArrayBytes(uint64_t fileBytes);

// A file a gzip stream inflated to may hold compressed data of its own (a
// Level 5 file run through gzip). While such a file is read, what that data
// claims is bounded by the gzip file's bytes as well, so that a compression
// inside another multiplies nothing: gzipFileBytes() is the gzip file's size,
// 0 outside one.
uint64_t gzipFileBytes() noexcept;
struct GzipFileScope {
  explicit GzipFileScope(uint64_t bytes) noexcept;
  ~GzipFileScope();
  GzipFileScope(const GzipFileScope&) = delete;
  GzipFileScope& operator=(const GzipFileScope&) = delete;
  uint64_t previous;
};

// The refusal of an expansion beyond allowedExpansion: what the variable is
// and what to save it as.
std::string expansionRefusal(const char* what, uint64_t count);

// ---------------------------------------------------------------------------
// The allocation, and values made from a rule.

// count doubles, uninitialised unless zeroed; the shared empty array for 0.
// Throws std::bad_alloc. Called only once the claim has passed the rules
// above.
Array<double> allocateValues(uint64_t count, bool zeroed = false);

// Octave's own count of a range's elements (a tolerant floor, corrected by
// one where the last element lies within 3 eps of the limit); 1 for a NaN
// base, limit or increment, 0 for a zero increment or one pointing away
// from the limit, -1 for a range without a finite count.
double rangeCount(double base, double limit, double increment);

// The count elements of a range as Octave expands it: the first exactly the
// base, the last base + (count - 1) * increment but never past the limit and
// rounded when base and increment are whole, the others base + i * increment.
// count must have passed allowedExpansion. Throws std::bad_alloc.
Array<double> expandRange(double base, double limit, double increment, uint64_t count);
// The same into out, which holds count doubles.
void expandRangeInto(double base, double limit, double increment, uint64_t count, double* out);

// ---------------------------------------------------------------------------
// Which variable of a file is read: the one named like the file, or the only
// one.

// The variables a reader meets in a file, in file order: how many distinct
// names, and the first few for a message. Names are told apart while they
// take at most kTrackedNameBytes in all; every name after that counts as a
// new one.
struct VariableNames {
  uint64_t count = 0;
  std::vector<std::string> shown;  // the first kShownNames distinct names
  std::set<std::string> seen;
  uint64_t seenBytes = 0;
};

constexpr size_t kShownNames = 5;
constexpr uint64_t kTrackedNameBytes = uint64_t{4} << 20;

void addVariableName(VariableNames* names, const std::string& name);

// The refusal of a file of several variables of which none is named wanted:
// "it holds N variables (a, b, ...) and none is named 'wanted'; save the one
// to use as 'wanted'", the names in file order, the first kShownNames of
// them, each cut to 64 bytes.
std::string unnamedVariablesRefusal(const VariableNames& names, const std::string& wanted);

// ---------------------------------------------------------------------------
// Words and names.

enum class Refused {
  kComplex,
  kSparse,
  kCell,
  kStruct,
  kFunctionHandle,
  kObject,
  kMoreDimensions,
};

// "complex matrices are not supported", ...
const char* refusalText(Refused what);

#endif

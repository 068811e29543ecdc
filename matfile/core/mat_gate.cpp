/*
 * Decides whether the size a file claims for a variable can be accepted before its values are
 * allocated, and words the refusal if not. addDimension builds a shape, checkShape turns it into a
 * status and a reason, and reportVariable prints them and gives the return code. Byte budgets
 * saturate at UINT64_MAX instead of wrapping, so an absurd claim still compares as too large.
 * rangeCount must come before expandRange, which takes its count. The one state kept between calls
 * is the gzip file's size.
 */
#include "matfile/core/mat_gate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "matfile/core/messages.h"

namespace {

uint64_t clampedProduct(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// Hagerty's FL5 function, as Octave counts a range: the largest integer not
// above x, give or take ct.
double tolerantFloor(double x, double ct) {
  const double q = x < 0 ? 1 - ct : 1;
  const double rmax = q / (2 - ct);
  double t1 = 1 + std::floor(x);
  // The tolerance grows with x but stays between ct and rmax. With ct near 6.7e-16, x =
  // 2.9999999999999996 gets 3 * ct, so the floor below gives 3, not 2.
  t1 = (ct / q) * (t1 < 0 ? -t1 : t1);
  t1 = std::min(rmax, t1);
  t1 = std::max(ct, t1);
  t1 = std::floor(x + t1);
  return x <= 0 || (t1 - x) < rmax ? t1 : t1 - 1;
}

bool nearlyEqual(double u, double v) {
  const double ct = 3 * std::numeric_limits<double>::epsilon();
  return std::abs(u - v) < std::max(std::abs(u), std::abs(v)) * ct;
}

double rangeLast(double base, double limit, double increment, uint64_t n) {
  if (std::isnan(base) || std::isnan(limit) || std::isnan(increment)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (n <= 1) return base;
  double last = base + static_cast<double>(n - 1) * increment;
  if ((increment > 0 && last >= limit) || (increment < 0 && last <= limit)) last = limit;
  // The limit just taken may lie a hair below a whole last element: 0 to 2.9999999999999996 by 1
  // has 4 elements and must end at 3.
  if (!std::isnan(last) && std::nearbyint(base) == base && std::nearbyint(increment) == increment) {
    last = std::round(last);
  }
  return last;
}

}  // namespace

int32_t reportVariable(const std::string& path, VariableStatus status, const std::string& reason) {
  switch (status) {
    case VariableStatus::kOk:
      return 0;
    case VariableStatus::kDamaged:
      printMessage("input stream left in error state\n" + path + ": " + reason + "\n");
      return -1;
    case VariableStatus::kUnsupported:
      printMessage("unsupported MAT variable in " + path + ": " + reason + "\n");
      return -1;
  }
  return -1;
}

int32_t reportErrorState(const std::string& path, const std::string& reason) {
  return reportVariable(path, VariableStatus::kDamaged, reason);
}

int32_t reportUnsupported(const std::string& path, const std::string& what) {
  return reportVariable(path, VariableStatus::kUnsupported, what);
}

void addDimension(VariableShape* shape, uint64_t d) {
  const uint64_t k = shape->dimensions++;
  if (k == 0) {
    shape->rows = d;
    shape->cols = 1;
    shape->count = d;
  } else {
    // Later dimensions of 1 change nothing: 2, 3, 1 stays a matrix of 6 elements, while 2, 3, 4
    // sets the flag and counts 24.
    if (k == 1) shape->cols = d;
    if (k >= 2 && d != 1) shape->moreThanTwoDimensions = true;
    shape->count = clampedProduct(shape->count, d);
  }
  // Kept apart from count because one zero dimension makes the product 0 and would hide a huge
  // one.
  shape->largestDimension = std::max(shape->largestDimension, d);
}

VariableShape matrixShape(uint64_t rows, uint64_t cols) {
  VariableShape shape;
  addDimension(&shape, rows);
  addDimension(&shape, cols);
  return shape;
}

std::string shapeText(const VariableShape& shape) {
  return std::to_string(shape.rows) + " x " + std::to_string(shape.cols) +
         (shape.moreThanTwoDimensions ? " x ..." : "");
}

bool shapeWithinLimits(const VariableShape& shape, std::string* reason) {
  if (shape.count > kMaxElements) {
    *reason = "its dimensions " + shapeText(shape) + " hold more than 2^32 - 1 elements";
    return false;
  }
  // An empty array may still name a dimension no matrix of this program
  // can have.
  if (shape.largestDimension > kMaxElements) {
    *reason = "its dimensions " + shapeText(shape) + " have one above 2^32 - 1";
    return false;
  }
  return true;
}

VariableStatus checkShape(const VariableShape& shape, std::string* reason) {
  // The limits come first, so 2^17 x 2^17 x 2 is reported as damaged and not as unsupported.
  if (!shapeWithinLimits(shape, reason)) return VariableStatus::kDamaged;
  if (shape.moreThanTwoDimensions) {
    *reason = refusalText(Refused::kMoreDimensions);
    return VariableStatus::kUnsupported;
  }
  return VariableStatus::kOk;
}

bool fitsBytesLeft(uint64_t count, uint64_t bytesEach, uint64_t bytesLeft, uint64_t spare) {
  // Three values of 2 bytes each, the last without its separator, fit in 5 bytes with spare 1:
  // room is 6, and 6 / 2 = 3. Dividing avoids a product that could wrap.
  const uint64_t room = bytesLeft > UINT64_MAX - spare ? UINT64_MAX : bytesLeft + spare;
  return count <= room / (bytesEach == 0 ? 1 : bytesEach);
}

uint64_t largestDeflatedBytes(uint64_t bytes) {
  const uint64_t grown = bytes / 64 + 1024;
  return bytes > UINT64_MAX - grown ? UINT64_MAX : bytes + grown;
}

uint64_t allowedBytes(Backing backing, uint64_t backedBytes) {
  switch (backing) {
    case Backing::kStored:
      return backedBytes;
    case Backing::kCompressed:
      return clampedProduct(kMaxInflateRatio, backedBytes);
    case Backing::kUnwritten: {
      const uint64_t inflated = clampedProduct(kMaxInflateRatio, backedBytes);
      return inflated > UINT64_MAX - kMaxUnwrittenBytes ? UINT64_MAX
                                                        : inflated + kMaxUnwrittenBytes;
    }
  }
  return backedBytes;
}

namespace {
uint64_t gzipBytes = 0;
}  // namespace

uint64_t gzipFileBytes() noexcept {
  return gzipBytes;
}

// previous takes the old size before the body overwrites it; nested scopes must end in reverse
// order, as local objects do.
GzipFileScope::GzipFileScope(uint64_t bytes) noexcept : previous(gzipBytes) {
  gzipBytes = bytes;
}

GzipFileScope::~GzipFileScope() {
  gzipBytes = previous;
}

uint64_t allowedExpansion(uint64_t backedBytes) {
  return std::max(kMaxExpandedValues, backedBytes);
}

uint64_t allowedWorkers(uint64_t wanted, uint64_t workerBytes, uint64_t valueBytes) {
  // With 8 wanted, 3 MiB per worker and 10 MiB of values, 3 workers are backed. Workers without
  // buffers are bounded by wanted alone, which also avoids dividing by zero.
  const uint64_t backed = workerBytes == 0 ? wanted : valueBytes / workerBytes;
  return std::max<uint64_t>(1, std::min(wanted, backed));
}

uint64_t allowedHdf5ArrayBytes(uint64_t fileBytes) {
  // The cap also keeps the product below from wrapping: it is at most 4294967295 * 8 bytes.
  const uint64_t values = std::min<uint64_t>(
      UINT32_MAX,
      std::max(allowedBytes(Backing::kUnwritten, fileBytes), allowedExpansion(fileBytes)));
  return values * sizeof(double);
}

std::string expansionRefusal(const char* what, uint64_t count) {
  return std::string("its ") + what + " stands for " + std::to_string(count) +
         " values, more than the " + std::to_string(kMaxExpandedValues) +
         " a range or diagonal matrix is expanded to; save it with -v7";
}

Array<double> allocateValues(uint64_t count, bool zeroed) {
  return allocateDoubles(count, zeroed);
}

double rangeCount(double base, double limit, double increment) {
  if (std::isnan(base) || std::isnan(limit) || std::isnan(increment)) return 1;
  if (increment == 0 || (limit < base && increment > 0) || (limit > base && increment < 0)) {
    return 0;
  }
  // One step already passes the limit, so only the base remains, as in 1 to 3 by 5. An infinite
  // step from a finite base towards a finite limit also ends here, before the finiteness test
  // below.
  if ((limit <= base && base + increment < limit) || (limit >= base && base + increment > limit)) {
    return 1;
  }
  const double steps = (limit - base) / increment;
  if (std::isnan(steps)) return 1;
  if (std::isinf(steps) || !std::isfinite(base) || !std::isfinite(increment)) return -1;
  const double ct = 3 * std::numeric_limits<double>::epsilon();
  double n = std::max(0.0, tolerantFloor((limit - base + increment) / increment, ct));
  if (n > 1e18) return -1;
  // If the last element misses the limit but a neighbour hits it, n moves by one. A range that
  // never meets its limit, such as 0 to 5 by 2 with n = 3, keeps its count.
  if (!nearlyEqual(base + (n - 1) * increment, limit)) {
    if (nearlyEqual(base + (n - 2) * increment, limit)) {
      n -= 1;
    } else if (nearlyEqual(base + n * increment, limit)) {
      n += 1;
    }
  }
  return n;
}

Array<double> expandRange(double base, double limit, double increment, uint64_t count) {
  Array<double> values = allocateValues(count);
  expandRangeInto(base, limit, increment, count, values.get());
  return values;
}

void expandRangeInto(double base, double limit, double increment, uint64_t count, double* out) {
  // i + 1 < count holds for no i when count is 0, where count - 1 would wrap. Multiplying instead
  // of adding up keeps rounding errors from piling up.
  for (uint64_t i = 1; i + 1 < count; ++i)
    out[i] = base + static_cast<double>(i) * increment;
  if (count > 1) {
    out[0] = base;
    out[count - 1] = rangeLast(base, limit, increment, count);
  } else if (count == 1) {
    // This is the base, except that a NaN limit or increment, which rangeCount counts as one
    // element, makes it NaN.
    out[0] = rangeLast(base, limit, increment, count);
  }
}

void addVariableName(VariableNames* names, const std::string& name) {
  // The total is tested before the insert, so one name may carry it past the limit; after that the
  // set no longer grows.
  if (names->seenBytes <= kTrackedNameBytes) {
    if (!names->seen.insert(name).second) return;
    names->seenBytes += name.size() + 1;
  }
  ++names->count;
  if (names->shown.size() < kShownNames) names->shown.push_back(name);
}

std::string unnamedVariablesRefusal(const VariableNames& names, const std::string& wanted) {
  constexpr size_t kShownBytes = 64;
  std::string list;
  for (const std::string& name : names.shown) {
    if (!list.empty()) list += ", ";
    if (name.size() <= kShownBytes) {
      list += name;
      continue;
    }
    // Cut at the start of a UTF-8 sequence, never inside one.
    size_t cut = kShownBytes;
    // name[cut] is the first byte dropped. If a three-byte character fills bytes 63 to 65, byte 64
    // is a continuation byte and the cut moves back to 63.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
      --cut;
    list += name.substr(0, cut) + "\xE2\x80\xA6";
  }
  if (names.count > names.shown.size()) list += ", \xE2\x80\xA6";
  return "it holds " + std::to_string(names.count) + " variables (" + list +
         ") and none is named '" + wanted + "'; save the one to use as '" + wanted + "'";
}

// The texts are literals: callers must not free them, and they stay valid for the whole run.
const char* refusalText(Refused what) {
  switch (what) {
    case Refused::kComplex:
      return "complex matrices are not supported";
    case Refused::kSparse:
      return "sparse matrices are not supported";
    case Refused::kCell:
      return "cell arrays are not supported";
    case Refused::kStruct:
      return "structs are not supported";
    case Refused::kFunctionHandle:
      return "function handles are not supported";
    case Refused::kObject:
      return "objects (string, table, datetime, \xE2\x80\xA6) are not supported";
    case Refused::kMoreDimensions:
      return "arrays of more than 2 dimensions are not supported";
  }
  return "it is not supported";
}

#include "matfile/hdf5/hdf5_value_plan.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "matfile/core/byte_order.h"
#include "matfile/core/column_blocks.h"
#include "matfile/core/inflate.h"
#include "matfile/core/mat_gate.h"
#include "matfile/memory/matrix.h"
#include "platform/platform.h"

namespace {

constexpr int kMaxRank = 32;

// Below this many bytes of values, starting threads costs more than it
// saves.
constexpr uint64_t kThreadedBytes = uint64_t{4} << 20;
// A chunk larger than this is left to the library, whose own buffers it
// sizes anyway.
constexpr uint64_t kMaxChunkBytes = uint64_t{256} << 20;
// A contiguous extent is read in slices of this size, the clock looked at
// before each.
constexpr uint64_t kContiguousSliceBytes = uint64_t{64} << 20;
// The threads do no more than inflate and copy: a small stack serves them
// and keeps a contained reader's address space small.
constexpr size_t kStackBytes = size_t{256} << 10;

std::atomic<uint64_t> readsHere{0};

// An identifier of the library, released when it goes.
struct LibraryId {
  hid_t id;
  explicit LibraryId(hid_t identifier) noexcept : id(identifier) {}
  LibraryId(const LibraryId&) = delete;
  LibraryId& operator=(const LibraryId&) = delete;
  ~LibraryId() {
    if (valid()) H5Idec_ref(id);
  }
  bool valid() const { return id >= 0; }
};

using Chunk = ChunkPlace;

struct Listing {
  std::vector<Chunk>* chunks;
  int rank;
  size_t limit = std::numeric_limits<size_t>::max();  // chunks listed at most
  bool all = false;  // also chunks stored unfiltered, which are not read here
  bool usable = true;
  bool over = false;  // more than limit chunks
};

int listChunk(const hsize_t* offset, unsigned filterMask, haddr_t address, hsize_t bytes,
              void* data) {
  auto* l = static_cast<Listing*>(data);
  // A chunk whose filters were skipped is stored as it is: the library
  // knows which.
  if (!l->all && (filterMask != 0 || address == HADDR_UNDEF)) {
    l->usable = false;
    return 1;
  }
  if (address == HADDR_UNDEF) return 0;
  if (l->chunks->size() >= l->limit) {
    l->over = true;
    return 1;
  }
  // A one-dimensional dataset is seen as one row; of more dimensions, the
  // last two count (those before are 1 in a dataset read).
  // The mask is the library's, by the filters' places in the pipeline,
  // until planValues names the filters.
  l->chunks->push_back(
      l->rank >= 2 ? Chunk{offset[l->rank - 2], offset[l->rank - 1], address, bytes, filterMask}
                   : Chunk{0, offset[0], address, bytes, filterMask});
  return 0;
}

// Every chunk's place in the dataset, file address and stored size, into
// l's chunks; false when the library cannot list them so.
bool listChunks(hid_t dataset, Listing& l) {
#if H5_VERSION_GE(1, 14, 0)
  if (H5Dchunk_iter(dataset, H5P_DEFAULT, listChunk, &l) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  return l.usable && !l.over;
#elif H5_VERSION_GE(1, 10, 5)
  hsize_t n = 0;
  if (H5Dget_num_chunks(dataset, H5S_ALL, &n) < 0) return H5Eclear2(H5E_DEFAULT), false;
  for (hsize_t i = 0; i < n && l.usable && !l.over; ++i) {
    hsize_t offset[kMaxRank] = {0};
    unsigned mask = 0;
    haddr_t address = HADDR_UNDEF;
    hsize_t bytes = 0;
    if (H5Dget_chunk_info(dataset, H5S_ALL, i, offset, &mask, &address, &bytes) < 0) {
      return H5Eclear2(H5E_DEFAULT), false;
    }
    listChunk(offset, mask, address, bytes, &l);
  }
  return l.usable && !l.over;
#else
  (void)dataset, (void)l;
  return false;
#endif
}

// HDF5's Fletcher-32: sums of the data's 16-bit big-endian words (a last
// odd byte as the high byte of one), folded every 360 words.
uint32_t fletcher32(const unsigned char* p, size_t bytes) {
  uint32_t sum1 = 0;
  uint32_t sum2 = 0;
  for (size_t words = bytes / 2; words > 0;) {
    size_t n = std::min<size_t>(words, 360);
    words -= n;
    for (; n > 0; --n, p += 2) {
      sum1 += uint32_t{p[0]} << 8 | p[1];
      sum2 += sum1;
    }
    sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
    sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  }
  if (bytes % 2 != 0) {
    sum1 += uint32_t{*p} << 8;
    sum2 += sum1;
    sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
    sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  }
  sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
  sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  return sum2 << 16 | sum1;
}

// A plan checked, with what the workers need to carry it out.
struct Plan {
  int fd = -1;
  hsize_t rows = 1, cols = 1;
  hsize_t chunkRows = 1, chunkCols = 1;
  size_t valueBytes = 0;
  size_t chunkBytes = 0;
  uint64_t largestStored = 0;  // of any chunk
  bool shuffled = false;
  bool deflated = false;
  bool checksummed = false;
  bool transposed = false;
  const std::vector<Chunk>* chunks = nullptr;
  unsigned char* raw = nullptr;
};

struct Worker {
  WholeInflater inflater;
  Array<double> stored;
  Array<double> inflated;
};

struct Shared {
  const Plan* plan;
  std::vector<Worker>* workers;
  double deadline;
  std::atomic<size_t> nextChunk{0};
  std::atomic<unsigned> nextWorker{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> late{false};
};

enum class Outcome { kOk, kUnread, kWrongSize };

// Byte b of value k of an inflated chunk of n values, of vb bytes each,
// shuffled into planes or not.
template <size_t vb, bool shuffled>
unsigned char chunkByte(const unsigned char* chunk, size_t n, size_t k, size_t b) {
  return shuffled ? chunk[b * n + k] : chunk[k * vb + b];
}

// Puts the inflated chunk c where its values go, the bytes of each value
// gathered from the shuffle's planes where it was shuffled. Transposed, a
// run of the chunk's first dimension becomes a run of the values, so each
// chunk is written in runs as long as its first dimension, while it is read
// from the cache.
template <size_t vb, bool shuffled>
void placeValues(const Plan& p, const Chunk& c, const unsigned char* chunk) {
  const hsize_t rows = std::min(p.chunkRows, p.rows - c.row);
  const hsize_t cols = std::min(p.chunkCols, p.cols - c.col);
  const auto n = static_cast<size_t>(p.chunkRows * p.chunkCols);
  if (p.transposed) {
    for (hsize_t k = 0; k < cols; ++k) {
      unsigned char* to = p.raw + ((c.col + k) * p.rows + c.row) * vb;
      for (hsize_t r = 0; r < rows; ++r, to += vb) {
        const auto from = static_cast<size_t>(r * p.chunkCols + k);
        if (!shuffled) {
          std::memcpy(to, chunk + from * vb, vb);
          continue;
        }
        for (size_t b = 0; b < vb; ++b)
          to[b] = chunkByte<vb, shuffled>(chunk, n, from, b);
      }
    }
    return;
  }
  for (hsize_t r = 0; r < rows; ++r) {
    unsigned char* to = p.raw + ((c.row + r) * p.cols + c.col) * vb;
    const auto first = static_cast<size_t>(r * p.chunkCols);
    if (!shuffled) {
      std::memcpy(to, chunk + first * vb, static_cast<size_t>(cols) * vb);
      continue;
    }
    for (hsize_t k = 0; k < cols; ++k) {
      for (size_t b = 0; b < vb; ++b)
        to[k * vb + b] = chunkByte<vb, shuffled>(chunk, n, first + k, b);
    }
  }
}

template <size_t vb>
void placeOfSize(const Plan& p, const Chunk& c, const unsigned char* chunk) {
  if (p.shuffled && (c.skipped & kSkippedShuffle) == 0) {
    placeValues<vb, true>(p, c, chunk);
  } else {
    placeValues<vb, false>(p, c, chunk);
  }
}

void place(const Plan& p, const Chunk& c, const unsigned char* chunk) {
  switch (p.valueBytes) {
    case 1:
      return placeOfSize<1>(p, c, chunk);
    case 2:
      return placeOfSize<2>(p, c, chunk);
    case 4:
      return placeOfSize<4>(p, c, chunk);
    default:
      return placeOfSize<8>(p, c, chunk);
  }
}

// kUnread when the chunk cannot be read or its checksum or stream is
// damaged; kWrongSize (*produced set, 0 for too many) when its stream is
// whole but not a chunk's bytes. A filter the chunk's mask skipped is not
// undone.
Outcome readChunk(const Plan& p, Worker& w, const Chunk& c, size_t* produced) {
  auto* stored = reinterpret_cast<unsigned char*>(w.stored.get());
  auto bytes = static_cast<size_t>(c.bytes);
  if (!readFileAt(p.fd, c.address, stored, bytes)) return Outcome::kUnread;
  if (p.checksummed && (c.skipped & kSkippedChecksum) == 0) {
    if (bytes < 4) return Outcome::kUnread;
    bytes -= 4;
    const unsigned char* s = stored + bytes;
    const uint32_t kept =
        uint32_t{s[0]} | uint32_t{s[1]} << 8 | uint32_t{s[2]} << 16 | uint32_t{s[3]} << 24;
    if (fletcher32(stored, bytes) != kept) return Outcome::kUnread;
  }
  const bool shuffled = p.shuffled && (c.skipped & kSkippedShuffle) == 0;
  // A whole chunk as wide as the dataset, not shuffled, goes straight to
  // its place.
  const bool inPlace =
      !shuffled && !p.transposed && p.chunkCols == p.cols && c.row + p.chunkRows <= p.rows;
  unsigned char* out = inPlace ? p.raw + c.row * p.cols * p.valueBytes
                               : reinterpret_cast<unsigned char*>(w.inflated.get());
  *produced = 0;
  if (!p.deflated || (c.skipped & kSkippedDeflate) != 0) {
    // Stored as it is: checkPlan saw that it holds a chunk's bytes.
    if (bytes != p.chunkBytes) return Outcome::kUnread;
    std::memcpy(out, stored, bytes);
  } else {
    switch (inflateZlib(w.inflater.get(), stored, bytes, out, p.chunkBytes, produced)) {
      case Inflated::kOk:
        if (*produced != p.chunkBytes) return Outcome::kWrongSize;
        break;
      case Inflated::kTooLong:
        *produced = 0;
        return Outcome::kWrongSize;
      case Inflated::kDamaged:
        return Outcome::kUnread;
    }
  }
  if (!inPlace) place(p, c, out);
  return Outcome::kOk;
}

void work(void* context) {
  auto* s = static_cast<Shared*>(context);
  const unsigned mine = s->nextWorker++;
  Worker& w = (*s->workers)[mine];
  for (;;) {
    const size_t k = s->nextChunk++;
    if (k >= s->plan->chunks->size() || s->failed) return;
    if (monotonicSeconds() > s->deadline) {
      s->late = true;
      s->failed = true;
      return;
    }
    size_t produced = 0;
    if (readChunk(*s->plan, w, (*s->plan->chunks)[k], &produced) != Outcome::kOk) s->failed = true;
  }
}

// The filters in the order they were applied when written: shuffle (with
// the values' size), deflate, Fletcher-32, each at most once; place[k] is
// the pipeline's place of shuffle, deflate and Fletcher-32 (-1: none), by
// which a chunk's filter mask names them.
bool readableFilters(hid_t dcpl, size_t valueBytes, Plan* p, int place[3]) {
  const int n = H5Pget_nfilters(dcpl);
  if (n < 0 || n > 3) return false;
  place[0] = place[1] = place[2] = -1;
  int last = -1;  // of the three, the latest seen
  for (int i = 0; i < n; ++i) {
    unsigned flags = 0;
    size_t values = 4;
    unsigned cd[4] = {0, 0, 0, 0};
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &values, cd, 0, nullptr, nullptr);
    int k = -1;
    if (id == H5Z_FILTER_SHUFFLE && values >= 1 && cd[0] == valueBytes) {
      k = 0;
    } else if (id == H5Z_FILTER_DEFLATE) {
      k = 1;
    } else if (id == H5Z_FILTER_FLETCHER32) {
      k = 2;
    }
    if (k <= last) return false;
    last = k;
    place[k] = i;
  }
  p->shuffled = place[0] >= 0;
  p->deflated = place[1] >= 0;
  p->checksummed = place[2] >= 0;
  return true;
}

// Which addresses the listing gives: those of the file, or those after its
// user block, as library versions differ. The first chunk as the library
// reads it decides.
bool findBase(hid_t dataset, int rank, int fd, const Chunk& first, uint64_t fileSize,
              uint64_t* base) {
  hsize_t userBlock = 0;
  {
    const LibraryId file(H5Iget_file_id(dataset));
    const LibraryId fcpl(file.valid() ? H5Fget_create_plist(file.id) : H5I_INVALID_HID);
    if (!fcpl.valid() || H5Pget_userblock(fcpl.id, &userBlock) < 0) return false;
  }
  if (userBlock == 0) return *base = 0, true;
  const auto bytes = static_cast<size_t>(first.bytes);
  std::vector<unsigned char> library(bytes);
  std::vector<unsigned char> here(bytes);
  hsize_t offset[kMaxRank] = {0};
  if (rank == 2) {
    offset[0] = first.row;
    offset[1] = first.col;
  } else {
    offset[0] = first.col;
  }
  uint32_t mask = 0;
  if (H5Dread_chunk(dataset, H5P_DEFAULT, offset, &mask, library.data()) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  for (const uint64_t candidate : {uint64_t{0}, uint64_t{userBlock}}) {
    if (first.address + candidate > fileSize || bytes > fileSize - first.address - candidate) {
      continue;
    }
    if (readFileAt(fd, first.address + candidate, here.data(), bytes) && here == library) {
      *base = candidate;
      return true;
    }
  }
  return false;
}

// Where chunk c starts, as MATLAB counts elements: rows are the dataset's
// last dimension.
std::string chunkPlace(const Chunk& c) {
  return "(" + std::to_string(c.col + 1) + ", " + std::to_string(c.row + 1) + ")";
}

// The first chunk in order that is not read, as one thread finds it.
ChunkRead firstFault(const Plan& p, Worker& w, double deadline, std::string* reason) {
  for (const Chunk& c : *p.chunks) {
    if (monotonicSeconds() > deadline) return ChunkRead::kLate;
    size_t produced = 0;
    switch (readChunk(p, w, c, &produced)) {
      case Outcome::kOk:
        continue;
      case Outcome::kUnread:
        return ChunkRead::kLibrary;
      case Outcome::kWrongSize:
        *reason = "its chunk at element " + chunkPlace(c) + " inflates to " +
                  (produced == 0 ? "more than " + std::to_string(p.chunkBytes)
                                 : std::to_string(produced)) +
                  " bytes where a chunk holds " + std::to_string(p.chunkBytes);
        return ChunkRead::kDamaged;
    }
  }
  return ChunkRead::kLibrary;
}

// Whether what a listing of chunks makes its reader do is what the file
// backs: no two chunks share a stored byte (a stream listed many times over
// would be inflated as often), and the chunks inflate (to chunkBytes each)
// to no more than the gate allows the bytes they store. False with reason
// otherwise.
bool backedByFile(const std::vector<Chunk>& chunks, uint64_t chunkBytes, std::string* reason) {
  std::vector<const Chunk*> byAddress;
  byAddress.reserve(chunks.size());
  for (const Chunk& c : chunks) {
    if (c.bytes != 0) byAddress.push_back(&c);
  }
  std::sort(byAddress.begin(), byAddress.end(), [](const Chunk* a, const Chunk* b) {
    return a->address != b->address ? a->address < b->address : a < b;
  });
  uint64_t stored = 0;
  const Chunk* reaching = nullptr;  // of the chunks before, the one that ends last
  uint64_t reach = 0;
  for (const Chunk* c : byAddress) {
    if (reaching != nullptr && c->address < reach) {
      const Chunk* first = std::min(reaching, c);
      *reason = "its chunks at elements " + chunkPlace(*first) + " and " +
                chunkPlace(*std::max(reaching, c)) + " share stored bytes";
      return false;
    }
    const uint64_t end = c->address > UINT64_MAX - c->bytes ? UINT64_MAX : c->address + c->bytes;
    reaching = c;
    reach = end;
    stored = stored > UINT64_MAX - c->bytes ? UINT64_MAX : stored + c->bytes;
  }
  if (chunkBytes != 0 && chunks.size() > allowedBytes(Backing::kCompressed, stored) / chunkBytes) {
    *reason = "its " + std::to_string(chunks.size()) + " chunks of " + std::to_string(chunkBytes) +
              " bytes each inflate to more than their " + std::to_string(stored) +
              " stored bytes can hold";
    return false;
  }
  return true;
}

// The chunk grid of plan's shape for count values: the bytes of a chunk
// and how many chunks lie down and across; false when the dimensions do not
// make count without wrapping or a chunk is larger than is read here.
bool chunkGrid(const ValuePlan& plan, uint64_t count, uint64_t* chunkBytes, uint64_t* down,
               uint64_t* across) {
  const uint64_t vb = plan.valueBytes;
  if (plan.rows == 0 || plan.cols == 0 || plan.chunkRows == 0 || plan.chunkCols == 0 ||
      plan.cols > count / plan.rows || plan.rows * plan.cols != count ||
      plan.chunkCols > kMaxChunkBytes / vb / plan.chunkRows) {
    return false;
  }
  *chunkBytes = plan.chunkRows * plan.chunkCols * vb;
  *down = (plan.rows + plan.chunkRows - 1) / plan.chunkRows;
  *across = (plan.cols + plan.chunkCols - 1) / plan.chunkCols;
  return true;
}

// A chunk's filter mask, by the pipeline's places, as the plan names the
// filters; false when it skips a filter the dataset does not have.
bool namedMask(uint32_t libraryMask, const int place[3], uint32_t* skipped) {
  *skipped = 0;
  for (int k = 0; k < 3; ++k) {
    if (place[k] >= 0 && (libraryMask >> place[k] & 1) != 0) {
      *skipped |= 1u << k;
      libraryMask &= ~(1u << place[k]);
    }
  }
  return libraryMask == 0;
}

// The chunked part of planValues; plan's type and order already set.
bool planChunks(hid_t dataset, hid_t dcpl, uint64_t fileSize, uint64_t count, bool transposed,
                std::vector<Chunk>* listing, ValuePlan* plan, int fd) {
  Plan filters;
  int place[3];
  if (!readableFilters(dcpl, plan->valueBytes, &filters, place)) return false;
  unsigned options = 0;
  if (H5Pget_chunk_opts(dcpl, &options) < 0 || options != 0) return false;
  hsize_t chunk[kMaxRank];
  hsize_t dims[kMaxRank];
  const int rank = H5Pget_chunk(dcpl, kMaxRank, chunk);
  const LibraryId space(H5Dget_space(dataset));
  if (rank < 1 || rank > 2 || !space.valid() || H5Sget_simple_extent_ndims(space.id) != rank ||
      H5Sget_simple_extent_dims(space.id, dims, nullptr) != rank) {
    return false;
  }
  ValuePlan& q = *plan;
  q.shuffled = filters.shuffled;
  q.deflated = filters.deflated;
  q.checksummed = filters.checksummed;
  if (rank == 2) {
    q.rows = dims[0];
    q.chunkRows = chunk[0];
  }
  q.cols = dims[rank - 1];
  q.chunkCols = chunk[rank - 1];
  uint64_t chunkBytes = 0;
  uint64_t down = 0;
  uint64_t across = 0;
  if (!chunkGrid(q, count, &chunkBytes, &down, &across)) return false;
  // A vector's values are in the same order either way.
  q.transposed = transposed && q.rows > 1 && q.cols > 1;
  if (listing != nullptr) {
    q.chunks.swap(*listing);
  } else {
    Listing l{&q.chunks, rank};
    l.limit = static_cast<size_t>(std::min<uint64_t>(fileSize, SIZE_MAX));
    l.all = true;
    if (!listChunks(dataset, l)) return false;
  }
  if (q.chunks.size() > down * across) return false;
  for (Chunk& c : q.chunks) {
    if (!namedMask(c.skipped, place, &c.skipped)) return false;
  }
  if (q.chunks.empty()) return true;
  const Chunk& first = q.chunks.front();
  if (first.bytes == 0 || first.bytes > largestDeflatedBytes(chunkBytes)) return false;
  uint64_t base = 0;
  if (!findBase(dataset, rank, fd, first, fileSize, &base)) return false;
  for (Chunk& c : q.chunks) {
    if (c.address > UINT64_MAX - base) return false;
    c.address += base;
  }
  return true;
}

// The value that what was never written reads as, in the stored type's
// bytes: empty for zeros, as the library gives where no fill value is set
// or it is never written.
bool planFill(hid_t dcpl, hid_t memoryType, ValuePlan* plan) {
  H5D_fill_time_t time = H5D_FILL_TIME_IFSET;
  H5D_fill_value_t value = H5D_FILL_VALUE_DEFAULT;
  if (H5Pget_fill_time(dcpl, &time) < 0 || H5Pfill_value_defined(dcpl, &value) < 0) return false;
  // A damaged file gives values no enumerator names: they are looked at as
  // the integers they are, and such a dataset is left to the library.
  int when = 0;
  int defined = 0;
  static_assert(sizeof time == sizeof when && sizeof value == sizeof defined, "C enums are ints");
  std::memcpy(&when, &time, sizeof when);
  std::memcpy(&defined, &value, sizeof defined);
  if (when != H5D_FILL_TIME_ALLOC && when != H5D_FILL_TIME_NEVER && when != H5D_FILL_TIME_IFSET) {
    return false;
  }
  if (defined != H5D_FILL_VALUE_UNDEFINED && defined != H5D_FILL_VALUE_DEFAULT &&
      defined != H5D_FILL_VALUE_USER_DEFINED) {
    return false;
  }
  if (when == H5D_FILL_TIME_NEVER || defined == H5D_FILL_VALUE_UNDEFINED) return true;
  std::string fill(plan->valueBytes, '\0');
  if (H5Pget_fill_value(dcpl, memoryType, &fill[0]) < 0) return false;
  if (fill.find_first_not_of('\0') != std::string::npos) plan->fill = fill;
  return true;
}

bool planOf(hid_t dataset, uint64_t fileSize, uint64_t count, StoredType type, bool bigEndian,
            hid_t memoryType, bool transposed, bool text, std::vector<Chunk>* listing,
            ValuePlan* plan, int* libraryFd) {
  if (!wholeInflateAvailable() || count == 0) return false;
  ValuePlan& q = *plan;
  q = ValuePlan();
  q.type = type;
  q.bigEndian = bigEndian;
  q.valueBytes = storedBytes(type);
  q.text = text;
  q.cols = count;
  const uint64_t bytes = count * q.valueBytes;
  {
    const LibraryId file(H5Iget_file_id(dataset));
    void* handle = nullptr;
    if (!file.valid() || H5Fget_vfd_handle(file.id, H5P_DEFAULT, &handle) < 0 ||
        handle == nullptr) {
      H5Eclear2(H5E_DEFAULT);
      return false;
    }
    *libraryFd = *static_cast<const int*>(handle);
  }
  const LibraryId dcpl(H5Dget_create_plist(dataset));
  if (!dcpl.valid() || !planFill(dcpl.id, memoryType, &q)) return H5Eclear2(H5E_DEFAULT), false;
  switch (H5Pget_layout(dcpl.id)) {
    case H5D_CHUNKED:
      return planChunks(dataset, dcpl.id, fileSize, count, transposed, listing, &q, *libraryFd);
    case H5D_CONTIGUOUS: {
      if (H5Pget_nfilters(dcpl.id) != 0) return false;
      if (H5Dget_storage_size(dataset) == 0) {
        q.layout = ValueLayout::kUnwritten;
        return true;
      }
      const haddr_t at = H5Dget_offset(dataset);
      if (at == HADDR_UNDEF) return H5Eclear2(H5E_DEFAULT), false;
      q.layout = ValueLayout::kContiguous;
      q.address = at;
      q.bytes = bytes;
      // A matrix's values are read straight into the opposite order, a
      // block of columns at a time; Octave's characters as they lie.
      hsize_t dims[kMaxRank];
      const LibraryId space(H5Dget_space(dataset));
      if (transposed && !text && space.valid() && H5Sget_simple_extent_ndims(space.id) == 2 &&
          H5Sget_simple_extent_dims(space.id, dims, nullptr) == 2 && dims[0] > 1 && dims[1] > 1 &&
          dims[0] <= UINT32_MAX && dims[1] <= UINT32_MAX && dims[0] * dims[1] == count) {
        q.rows = dims[0];
        q.cols = dims[1];
        q.transposed = true;
      }
      H5Eclear2(H5E_DEFAULT);
      return true;
    }
    case H5D_COMPACT:
      // The values are in the dataset's header, which the library has
      // read: their bytes, as stored, come with the plan.
      if (H5Pget_nfilters(dcpl.id) != 0 || bytes > fileSize) return false;
      q.layout = ValueLayout::kCompact;
      q.stored.assign(static_cast<size_t>(bytes), '\0');
      if (H5Dread(dataset, memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, &q.stored[0]) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return false;
      }
      return true;
    default:
      return false;
  }
}

// Checks plan as if it came from anywhere: every chunk at most once, each
// in its place and within the file, no chunk larger than is read here, the
// extents and fill of its layout what its values take. Fills p but for its
// file and values. kLibrary or kDamaged (reason) as checkPlannedValues.
ChunkRead checkPlan(const ValuePlan& plan, uint64_t fileSize, uint64_t count, Plan* p,
                    std::string* reason) {
  const uint32_t vb = plan.valueBytes;
  if (static_cast<unsigned>(plan.type) > static_cast<unsigned>(StoredType::kDouble) ||
      vb != storedBytes(plan.type) || count == 0 || count > UINT64_MAX / vb ||
      (!plan.fill.empty() && plan.fill.size() != vb)) {
    return ChunkRead::kLibrary;
  }
  const uint64_t bytes = count * vb;
  p->valueBytes = vb;
  p->transposed = plan.transposed;
  switch (plan.layout) {
    case ValueLayout::kContiguous:
      // Transposed, its dimensions are a matrix's, read a block of columns
      // at a time.
      return plan.bytes == bytes && plan.address <= fileSize && bytes <= fileSize - plan.address &&
                     (!plan.transposed ||
                      (!plan.text && plan.rows > 1 && plan.cols > 1 && plan.rows <= UINT32_MAX &&
                       plan.cols <= UINT32_MAX && plan.rows * plan.cols == count))
                 ? ChunkRead::kRead
                 : ChunkRead::kLibrary;
    case ValueLayout::kCompact:
      return !plan.transposed && plan.stored.size() == bytes ? ChunkRead::kRead
                                                             : ChunkRead::kLibrary;
    case ValueLayout::kUnwritten:
      // Within the bound on data never written, as the reader checked it
      // (hdf5_file.cpp names the refusal).
      return !plan.transposed && bytes <= allowedBytes(Backing::kUnwritten, 0)
                 ? ChunkRead::kRead
                 : ChunkRead::kLibrary;
    case ValueLayout::kRange:
      // A range stands for more values than its bytes hold: the gate bounds
      // what it may expand to.
      return !plan.transposed && !plan.text && plan.type == StoredType::kDouble &&
                     count <= allowedExpansion(fileSize)
                 ? ChunkRead::kRead
                 : ChunkRead::kLibrary;
    case ValueLayout::kChunked:
      break;
    default:
      return ChunkRead::kLibrary;
  }
  uint64_t chunkBytes = 0;
  uint64_t down = 0;
  uint64_t across = 0;
  if (!chunkGrid(plan, count, &chunkBytes, &down, &across) ||
      (plan.transposed && (plan.rows < 2 || plan.cols < 2)) || down > UINT64_MAX / across ||
      plan.chunks.size() > down * across) {
    return ChunkRead::kLibrary;
  }
  const uint32_t filters = (plan.shuffled ? kSkippedShuffle : 0) |
                           (plan.deflated ? kSkippedDeflate : 0) |
                           (plan.checksummed ? kSkippedChecksum : 0);
  std::vector<uint64_t> cells;
  cells.reserve(plan.chunks.size());
  uint64_t stored = 0;
  for (const Chunk& c : plan.chunks) {
    const bool inflated = plan.deflated && (c.skipped & kSkippedDeflate) == 0;
    const bool summed = plan.checksummed && (c.skipped & kSkippedChecksum) == 0;
    if (c.row % plan.chunkRows != 0 || c.col % plan.chunkCols != 0 || c.row >= plan.rows ||
        c.col >= plan.cols || c.bytes == 0 || c.bytes > largestDeflatedBytes(chunkBytes) ||
        (c.skipped & ~filters) != 0 || (!inflated && c.bytes != chunkBytes + (summed ? 4 : 0)) ||
        c.address > fileSize || c.bytes > fileSize - c.address) {
      return ChunkRead::kLibrary;
    }
    cells.push_back(c.row / plan.chunkRows * across + c.col / plan.chunkCols);
    p->largestStored = std::max(p->largestStored, c.bytes);
    stored = stored > UINT64_MAX - c.bytes ? UINT64_MAX : stored + c.bytes;
  }
  std::sort(cells.begin(), cells.end());
  if (std::adjacent_find(cells.begin(), cells.end()) != cells.end()) return ChunkRead::kLibrary;
  if (!backedByFile(plan.chunks, chunkBytes, reason)) return ChunkRead::kDamaged;
  // Chunks never written read as the fill value, within the bound on data
  // never written (as the reader checked it: hdf5_file.cpp names the
  // refusal).
  if (plan.chunks.size() < down * across &&
      std::max(bytes, chunkBytes) > allowedBytes(Backing::kUnwritten, std::min(stored, fileSize))) {
    return ChunkRead::kLibrary;
  }
  p->rows = plan.rows;
  p->cols = plan.cols;
  p->chunkRows = plan.chunkRows;
  p->chunkCols = plan.chunkCols;
  p->chunkBytes = static_cast<size_t>(chunkBytes);
  p->shuffled = plan.shuffled;
  p->deflated = plan.deflated;
  p->checksummed = plan.checksummed;
  p->chunks = &plan.chunks;
  return ChunkRead::kRead;
}

// Fills bytes of raw with the plan's fill value.
void fillValues(const ValuePlan& plan, unsigned char* raw, uint64_t bytes) {
  if (plan.fill.empty()) {
    std::memset(raw, 0, static_cast<size_t>(bytes));
    return;
  }
  for (uint64_t at = 0; at < bytes; at += plan.valueBytes)
    std::memcpy(raw + at, plan.fill.data(), plan.valueBytes);
}

ChunkRead readChunks(Plan& p, uint64_t count, double deadline, std::string* reason) {
  const uint64_t valueTotal = count * p.valueBytes;
  // Each thread's buffers hold a stored and an inflated chunk: the gate
  // bounds them all by the values, not by the processors.
  const uint64_t workerBytes = (p.largestStored + 7) / 8 * 8 + (p.chunkBytes + 7) / 8 * 8;
  const unsigned threads =
      valueTotal < kThreadedBytes
          ? 1
          : static_cast<unsigned>(allowedWorkers(
                std::min<uint64_t>(usableProcessors(), p.chunks->size()), workerBytes, valueTotal));
  // Every buffer is made here: the threads allocate nothing.
  std::vector<Worker> workers(threads);
  for (Worker& w : workers) {
    if (p.deflated) w.inflater = makeWholeInflater();
    w.stored = allocateDoubles((p.largestStored + 7) / 8, false);
    w.inflated = allocateDoubles((p.chunkBytes + 7) / 8, false);
  }
  Shared shared;
  shared.plan = &p;
  shared.workers = &workers;
  shared.deadline = deadline;
  runOnThreads(threads, kStackBytes, work, &shared);
  if (shared.late) return ChunkRead::kLate;
  // Which chunk is at fault, and how, is told the same way however many
  // threads ran.
  if (shared.failed) return firstFault(p, workers.front(), deadline, reason);
  ++readsHere;
  return ChunkRead::kRead;
}

ChunkRead readPlanned(const ValuePlan& plan, int fd, uint64_t fileSize, uint64_t count,
                      double* values, std::string* reason, double deadline) {
  Plan p;
  const ChunkRead checked = checkPlan(plan, fileSize, count, &p, reason);
  if (checked != ChunkRead::kRead) return checked;
  // The stored values go to the end of the array of doubles and are widened
  // in place from its start: value k is read before double k overwrites it.
  const uint64_t bytes = count * p.valueBytes;
  auto* raw = reinterpret_cast<unsigned char*>(values) + count * (sizeof(double) - p.valueBytes);
  switch (plan.layout) {
    case ValueLayout::kContiguous:
      if (plan.transposed) {
        // The dataset's rows are the matrix's columns: each block of them
        // converted and placed on threads, the clock looked at before each.
        bool late = false;
        const bool read =
            readFileValuesInRows(fd, plan.address, plan.type, plan.bigEndian, values,
                                 static_cast<uint32_t>(plan.cols), static_cast<uint32_t>(plan.rows),
                                 usableProcessors(), ColumnBlockLimits(), deadline, &late);
        return late ? ChunkRead::kLate : read ? ChunkRead::kRead : ChunkRead::kLibrary;
      }
      // In slices, each under the clock.
      for (uint64_t at = 0; at < bytes; at += kContiguousSliceBytes) {
        if (monotonicSeconds() > deadline) return ChunkRead::kLate;
        const uint64_t n = std::min(kContiguousSliceBytes, bytes - at);
        if (!readFileAt(fd, plan.address + at, raw + at, static_cast<size_t>(n))) {
          return ChunkRead::kLibrary;
        }
      }
      break;
    case ValueLayout::kCompact:
      std::memcpy(raw, plan.stored.data(), static_cast<size_t>(bytes));
      break;
    case ValueLayout::kUnwritten:
      fillValues(plan, raw, bytes);
      break;
    case ValueLayout::kRange:
      expandRangeInto(plan.base, plan.limit, plan.increment, count, values);
      return ChunkRead::kRead;
    case ValueLayout::kChunked: {
      uint64_t down = 0;
      uint64_t across = 0;
      uint64_t chunkBytes = 0;
      chunkGrid(plan, count, &chunkBytes, &down, &across);
      if (plan.chunks.size() < down * across) fillValues(plan, raw, bytes);
      p.fd = fd;
      p.raw = raw;
      if (!plan.chunks.empty()) {
        const ChunkRead read = readChunks(p, count, deadline, reason);
        if (read != ChunkRead::kRead) return read;
      }
      break;
    }
  }
  return storedValuesToDoubles(raw, plan.type, plan.bigEndian, plan.text, values, count, reason)
             ? ChunkRead::kRead
             : ChunkRead::kRefused;
}

// The read a child process leaves to its parent.
struct Deferred {
  const void* values = nullptr;
  ValuePlan plan;
};
bool deferring = false;
Deferred deferred;

}  // namespace

bool planValues(hid_t dataset, uint64_t fileSize, uint64_t count, StoredType type, bool bigEndian,
                hid_t memoryType, bool transposed, bool text, std::vector<ChunkPlace>* listing,
                ValuePlan* plan, int* libraryFd) noexcept {
  try {
    return planOf(dataset, fileSize, count, type, bigEndian, memoryType, transposed, text, listing,
                  plan, libraryFd);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool storedValuesToDoubles(const unsigned char* raw, StoredType type, bool bigEndian, bool text,
                           double* values, uint64_t count, std::string* reason) {
  const bool hostDoubles = type == StoredType::kDouble && bigEndian != hostIsLittleEndian();
  if (!hostDoubles &&
      !convertValues(raw, type, bigEndian, values, static_cast<size_t>(count), reason)) {
    return false;
  }
  if (text) {
    // Octave's characters are bytes; int8 storage makes those above 127
    // negative.
    for (uint64_t i = 0; i < count; ++i) {
      if (values[i] < 0) values[i] += 256;
    }
  }
  return true;
}

ChunkRead checkPlannedValues(const ValuePlan& plan, uint64_t fileSize, uint64_t count,
                             std::string* reason) noexcept {
  try {
    Plan p;
    return checkPlan(plan, fileSize, count, &p, reason);
  } catch (const std::bad_alloc&) {
    return ChunkRead::kLibrary;
  }
}

ChunkRead readPlannedValues(const ValuePlan& plan, int fd, uint64_t fileSize, uint64_t count,
                            double* values, std::string* reason, double deadline) noexcept {
  try {
    return readPlanned(plan, fd, fileSize, count, values, reason, deadline);
  } catch (const std::bad_alloc&) {
    return ChunkRead::kLibrary;
  }
}

VariableStatus checkChunkListing(hid_t dataset, int rank, uint64_t chunkBytes, uint64_t fileSize,
                                 std::string* reason, std::vector<ChunkPlace>* listing,
                                 bool* listed) {
  std::vector<Chunk> own;
  std::vector<Chunk>& chunks = listing != nullptr ? *listing : own;
  chunks.clear();
  // Written chunks take a byte of the file each at least: a listing of more
  // cannot be what the file holds.
  Listing l{&chunks, rank};
  l.limit = static_cast<size_t>(std::min<uint64_t>(fileSize, SIZE_MAX));
  l.all = true;
  // The library's own read names a listing it cannot give.
  const bool whole = listChunks(dataset, l);
  if (listed != nullptr) *listed = whole;
  if (!whole) chunks.clear();
  if (!whole && !l.over) return VariableStatus::kOk;
  if (l.over) {
    *reason = "its chunk index lists more chunks than the file's " + std::to_string(fileSize) +
              " bytes can hold";
    return VariableStatus::kDamaged;
  }
  return backedByFile(chunks, chunkBytes, reason) ? VariableStatus::kOk : VariableStatus::kDamaged;
}

bool setChunkDeferral(bool on) noexcept {
  const bool previous = deferring;
  deferring = on;
  deferred = Deferred();
  return previous;
}

bool chunkDeferralOn() noexcept {
  return deferring;
}

bool deferValueRead(ValuePlan&& plan, const void* values) noexcept {
  if (!deferring || deferred.values != nullptr) return false;
  std::swap(deferred.plan, plan);
  deferred.values = values;
  return true;
}

bool deferChunkRead(hid_t dataset, uint64_t fileSize, uint64_t count, bool transposed,
                    const void* values, bool* transposedOut) noexcept {
  if (!deferring || deferred.values != nullptr) return false;
  ValuePlan plan;
  int fd = -1;
  if (!planValues(dataset, fileSize, count, StoredType::kDouble, !hostIsLittleEndian(),
                  H5T_NATIVE_DOUBLE, transposed, false, nullptr, &plan, &fd)) {
    return false;
  }
  *transposedOut = plan.transposed;
  return deferValueRead(std::move(plan), values);
}

bool deferRangeRead(double base, double limit, double increment, uint64_t count,
                    const void* values) noexcept {
  if (count == 0) return false;
  ValuePlan plan;
  plan.layout = ValueLayout::kRange;
  plan.type = StoredType::kDouble;
  plan.bigEndian = !hostIsLittleEndian();
  plan.valueBytes = sizeof(double);
  plan.cols = count;
  plan.base = base;
  plan.limit = limit;
  plan.increment = increment;
  return deferValueRead(std::move(plan), values);
}

bool takeDeferredChunkRead(const void* values, ValuePlan* plan) noexcept {
  if (deferred.values == nullptr || deferred.values != values) return false;
  std::swap(*plan, deferred.plan);
  deferred = Deferred();
  return true;
}

bool chunkReadDeferred() noexcept {
  return deferred.values != nullptr;
}

uint64_t chunkedReadsHere() noexcept {
  return readsHere;
}

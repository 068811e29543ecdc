#include "matfile/hdf5/hdf5_chunks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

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
  l->chunks->push_back(l->rank >= 2
                           ? Chunk{offset[l->rank - 2], offset[l->rank - 1], address, bytes}
                           : Chunk{0, offset[0], address, bytes});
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
  if (p.shuffled) {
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
// whole but not a chunk's bytes.
Outcome readChunk(const Plan& p, Worker& w, const Chunk& c, size_t* produced) {
  auto* stored = reinterpret_cast<unsigned char*>(w.stored.get());
  auto bytes = static_cast<size_t>(c.bytes);
  if (!readFileAt(p.fd, c.address, stored, bytes)) return Outcome::kUnread;
  if (p.checksummed) {
    if (bytes < 4) return Outcome::kUnread;
    bytes -= 4;
    const unsigned char* s = stored + bytes;
    const uint32_t kept =
        uint32_t{s[0]} | uint32_t{s[1]} << 8 | uint32_t{s[2]} << 16 | uint32_t{s[3]} << 24;
    if (fletcher32(stored, bytes) != kept) return Outcome::kUnread;
  }
  // A whole chunk as wide as the dataset, not shuffled, goes straight to
  // its place.
  const bool inPlace =
      !p.shuffled && !p.transposed && p.chunkCols == p.cols && c.row + p.chunkRows <= p.rows;
  unsigned char* out = inPlace ? p.raw + c.row * p.cols * p.valueBytes
                               : reinterpret_cast<unsigned char*>(w.inflated.get());
  *produced = 0;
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
// the values' size), deflate, Fletcher-32, each at most once, deflate
// always.
bool readableFilters(hid_t dcpl, size_t valueBytes, Plan* p) {
  const int n = H5Pget_nfilters(dcpl);
  bool deflated = false;
  for (int i = 0; i < n; ++i) {
    unsigned flags = 0;
    size_t values = 4;
    unsigned cd[4] = {0, 0, 0, 0};
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &values, cd, 0, nullptr, nullptr);
    if (id == H5Z_FILTER_SHUFFLE && i == 0 && values >= 1 && cd[0] == valueBytes) {
      p->shuffled = true;
    } else if (id == H5Z_FILTER_DEFLATE && !deflated) {
      deflated = true;
    } else if (id == H5Z_FILTER_FLETCHER32 && deflated && i == n - 1) {
      p->checksummed = true;
    } else {
      return false;
    }
  }
  return deflated;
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

// Deflate grows what it cannot shrink by a few bytes in a thousand; a
// chunk it grew further was stored unfiltered, which the mask says.
uint64_t largestStored(uint64_t chunkBytes) {
  return chunkBytes + chunkBytes / 64 + 1024;
}

// The chunk grid of plan's shape for count values: the bytes of a chunk
// and how many chunks lie down and across; false when the dimensions do not
// make count without wrapping or a chunk is larger than is read here.
bool chunkGrid(const ChunkPlan& plan, uint64_t count, uint64_t* chunkBytes, uint64_t* down,
               uint64_t* across) {
  const uint64_t vb = plan.valueBytes;
  if (vb != 1 && vb != 2 && vb != 4 && vb != 8) return false;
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

// The plan for the dataset's count values of valueBytes each, its chunk
// addresses those of the file; false when it is not one read here.
bool planChunks(hid_t dataset, uint64_t fileSize, size_t valueBytes, uint64_t count,
                bool transposed, ChunkPlan* plan, int* libraryFd) {
  if (!wholeInflateAvailable() || count == 0) return false;
  const LibraryId dcpl(H5Dget_create_plist(dataset));
  if (!dcpl.valid() || H5Pget_layout(dcpl.id) != H5D_CHUNKED) return false;
  Plan filters;
  if (!readableFilters(dcpl.id, valueBytes, &filters)) return false;
  unsigned options = 0;
  if (H5Pget_chunk_opts(dcpl.id, &options) < 0 || options != 0) return false;
  hsize_t chunk[kMaxRank];
  hsize_t dims[kMaxRank];
  const int rank = H5Pget_chunk(dcpl.id, kMaxRank, chunk);
  const LibraryId space(H5Dget_space(dataset));
  if (rank < 1 || rank > 2 || !space.valid() || H5Sget_simple_extent_ndims(space.id) != rank ||
      H5Sget_simple_extent_dims(space.id, dims, nullptr) != rank) {
    return false;
  }
  ChunkPlan& q = *plan;
  q = ChunkPlan();
  q.valueBytes = static_cast<uint32_t>(valueBytes);
  q.shuffled = filters.shuffled;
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
  // Every chunk takes at least a byte of the file.
  if (down > fileSize / across) return false;
  q.chunks.reserve(static_cast<size_t>(down * across));
  Listing listing{&q.chunks, rank};
  if (!listChunks(dataset, listing) || q.chunks.size() != down * across) return false;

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
  const Chunk& first = q.chunks.front();
  if (first.bytes == 0 || first.bytes > largestStored(chunkBytes)) return false;
  uint64_t base = 0;
  if (!findBase(dataset, rank, *libraryFd, first, fileSize, &base)) return false;
  for (Chunk& c : q.chunks) {
    if (c.address > UINT64_MAX - base) return false;
    c.address += base;
  }
  return true;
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

// Checks plan as if it came from anywhere: every chunk once, each in its
// place and within the file, no chunk larger than is read here. Fills p
// but for its file and values.
bool checkPlan(const ChunkPlan& plan, uint64_t fileSize, uint64_t count, Plan* p) {
  uint64_t chunkBytes = 0;
  uint64_t down = 0;
  uint64_t across = 0;
  if (!chunkGrid(plan, count, &chunkBytes, &down, &across) ||
      (plan.transposed && (plan.rows < 2 || plan.cols < 2))) {
    return false;
  }
  if (down > plan.chunks.size() / across || plan.chunks.size() != down * across) return false;
  std::vector<bool> seen(plan.chunks.size(), false);
  for (const Chunk& c : plan.chunks) {
    if (c.row % plan.chunkRows != 0 || c.col % plan.chunkCols != 0 || c.row >= plan.rows ||
        c.col >= plan.cols || c.bytes == 0 || c.bytes > largestStored(chunkBytes) ||
        c.address > fileSize || c.bytes > fileSize - c.address) {
      return false;
    }
    const auto k = static_cast<size_t>(c.row / plan.chunkRows * across + c.col / plan.chunkCols);
    if (seen[k]) return false;
    seen[k] = true;
    p->largestStored = std::max(p->largestStored, c.bytes);
  }
  p->rows = plan.rows;
  p->cols = plan.cols;
  p->chunkRows = plan.chunkRows;
  p->chunkCols = plan.chunkCols;
  p->valueBytes = plan.valueBytes;
  p->chunkBytes = static_cast<size_t>(chunkBytes);
  p->shuffled = plan.shuffled;
  p->checksummed = plan.checksummed;
  p->transposed = plan.transposed;
  p->chunks = &plan.chunks;
  return true;
}

ChunkRead readPlanned(const ChunkPlan& plan, int fd, uint64_t fileSize, uint64_t count,
                      unsigned char* raw, std::string* reason, double deadline) {
  Plan p;
  if (!checkPlan(plan, fileSize, count, &p)) return ChunkRead::kLibrary;
  if (!backedByFile(plan.chunks, p.chunkBytes, reason)) return ChunkRead::kDamaged;
  p.fd = fd;
  p.raw = raw;
  const uint64_t valueTotal = count * p.valueBytes;
  // Each thread's buffers hold a stored and an inflated chunk: the gate
  // bounds them all by the values, not by the processors.
  const uint64_t workerBytes = (p.largestStored + 7) / 8 * 8 + (p.chunkBytes + 7) / 8 * 8;
  const unsigned threads = valueTotal < kThreadedBytes
                               ? 1
                               : static_cast<unsigned>(allowedWorkers(
                                     std::min<uint64_t>(usableProcessors(), plan.chunks.size()),
                                     workerBytes, valueTotal));
  // Every buffer is made here: the threads allocate nothing.
  std::vector<Worker> workers(threads);
  for (Worker& w : workers) {
    w.inflater = makeWholeInflater();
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

// The read a child process leaves to its parent.
struct Deferred {
  const void* values = nullptr;
  ChunkPlan plan;
};
bool deferring = false;
Deferred deferred;

}  // namespace

ChunkRead readChunksHere(hid_t dataset, uint64_t fileSize, size_t valueBytes, uint64_t count,
                         bool transposed, unsigned char* raw, std::string* reason) noexcept {
  try {
    ChunkPlan plan;
    int fd = -1;
    if (!planChunks(dataset, fileSize, valueBytes, count, transposed, &plan, &fd)) {
      return ChunkRead::kLibrary;
    }
    // A child's own clock bounds its read, as does this process's caller.
    return readPlanned(plan, fd, fileSize, count, raw, reason,
                       std::numeric_limits<double>::infinity());
  } catch (const std::bad_alloc&) {
    return ChunkRead::kLibrary;
  }
}

ChunkRead readPlannedChunks(const ChunkPlan& plan, int fd, uint64_t fileSize, uint64_t count,
                            unsigned char* raw, std::string* reason, double deadline) noexcept {
  try {
    return readPlanned(plan, fd, fileSize, count, raw, reason, deadline);
  } catch (const std::bad_alloc&) {
    return ChunkRead::kLibrary;
  }
}

VariableStatus checkChunkListing(hid_t dataset, int rank, uint64_t chunkBytes, uint64_t fileSize,
                                 std::string* reason) {
  std::vector<Chunk> chunks;
  // Written chunks take a byte of the file each at least: a listing of more
  // cannot be what the file holds.
  Listing listing{&chunks, rank};
  listing.limit = static_cast<size_t>(std::min<uint64_t>(fileSize, SIZE_MAX));
  listing.all = true;
  // The library's own read names a listing it cannot give.
  if (!listChunks(dataset, listing) && !listing.over) return VariableStatus::kOk;
  if (listing.over) {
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

bool deferChunkRead(hid_t dataset, uint64_t fileSize, uint64_t count, bool transposed,
                    const void* values, bool* transposedOut) noexcept {
  if (!deferring || deferred.values != nullptr) return false;
  try {
    int fd = -1;
    if (!planChunks(dataset, fileSize, sizeof(double), count, transposed, &deferred.plan, &fd)) {
      deferred = Deferred();
      return false;
    }
    deferred.values = values;
    *transposedOut = deferred.plan.transposed;
    return true;
  } catch (const std::bad_alloc&) {
    deferred = Deferred();
    return false;
  }
}

bool takeDeferredChunkRead(const void* values, ChunkPlan* plan) noexcept {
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

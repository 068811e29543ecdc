#include "matfile/memory/array_memory.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// Blocks from this size on are rounded up to whole huge pages and kept for
// reuse when freed.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kLargeBlock = size_t{4} << 20;

size_t roundedSize(size_t bytes) noexcept {
  return bytes < kLargeBlock || bytes > SIZE_MAX - kHugePage
             ? bytes
             : (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// A fenced array ends where its fence begins, so that the first access past
// its last element faults, a read as much as a write: the fill after an array
// can show a stray write, never a read. Its start is then as aligned as its
// size allows, to 16 bytes (malloc's alignment) when the size is a multiple
// of 16 and to 8, all a double needs, otherwise. Sizes that are no multiple
// of this (byte buffers, never the arrays of a matrix) end less than it
// before the fence.
constexpr size_t kFenceAlign = 8;
// What lies between a fence and its array; a changed byte shows a stray write.
constexpr unsigned char kFill = 0xA5;

}  // namespace

namespace {

void* rawAllocate(size_t bytes) noexcept {
  return bytes < kLargeBlock ? std::malloc(bytes) : allocateLargeBlock(bytes, kHugePage);
}

void rawFree(void* p, size_t capacity) noexcept {
  if (capacity < kLargeBlock) {
    std::free(p);
  } else {
    freeLargeBlock(p);
  }
}

// A fenced block is one mapping [base, end): inaccessible pages from base up
// to the page that holds the array's start, the accessible pages, and one
// inaccessible page at the end. Its capacity token records, beside a marker
// bit, how many pages lie before and from the array's first page, so that
// the pointer and the token give the whole mapping back.
static_assert(sizeof(size_t) >= 8, "capacity tokens of fenced blocks need 64 bits");
constexpr size_t kFencedBit = size_t{1} << 63;
constexpr unsigned kPageFieldBits = 31;
constexpr size_t kPageFieldMax = (size_t{1} << kPageFieldBits) - 1;

bool isFenced(size_t capacity) noexcept {
  return (capacity & kFencedBit) != 0;
}

struct FencedBlock {
  unsigned char* base;
  unsigned char* end;
  unsigned char* start;  // the first accessible page
  unsigned char* fence;  // the last page, inaccessible
};

unsigned char* pageOf(const void* p) noexcept {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<unsigned char*>(a - a % pageSize());
}

FencedBlock decodeFenced(const void* p, size_t capacity) noexcept {
  const size_t page = pageSize();
  unsigned char* start = pageOf(p);
  const size_t lead = (capacity >> kPageFieldBits) & kPageFieldMax;
  const size_t tail = capacity & kPageFieldMax;
  return {start - lead * page, start + tail * page, start, start + (tail - 1) * page};
}

bool encodeFenced(const void* p, const FencedBlock& block, size_t* capacity) noexcept {
  const size_t page = pageSize();
  const size_t lead = static_cast<size_t>(pageOf(p) - block.base) / page;
  const size_t tail = static_cast<size_t>(block.end - pageOf(p)) / page;
  if (lead > kPageFieldMax || tail > kPageFieldMax) return false;
  *capacity = kFencedBit | lead << kPageFieldBits | tail;
  return true;
}

// Bytes an array of this size occupies up to its fence; 0 when too large.
size_t fencedSpan(size_t bytes) noexcept {
  return bytes > SIZE_MAX / 4 ? 0 : (bytes + kFenceAlign - 1) / kFenceAlign * kFenceAlign;
}

size_t usableBytes(const FencedBlock& block) noexcept {
  return static_cast<size_t>(block.fence - block.base) - pageSize();
}

void fillAround(unsigned char* p, size_t bytes, const FencedBlock& block) noexcept {
  unsigned char* first = pageOf(p);
  std::memset(first, kFill, static_cast<size_t>(p - first));
  std::memset(p + bytes, kFill, static_cast<size_t>(block.fence - (p + bytes)));
}

bool fillIntact(const unsigned char* from, const unsigned char* to) noexcept {
  for (const unsigned char* b = from; b < to; ++b) {
    if (*b != kFill) return false;
  }
  return true;
}

void releaseFenced(const void* p, size_t capacity) noexcept {
  const FencedBlock block = decodeFenced(p, capacity);
  unmapPages(block.base, static_cast<size_t>(block.end - block.base));
}

// A new mapping with its fences, the array placed against the end fence.
// Large blocks end on a huge-page boundary and are advised for huge pages.
void* freshFenced(size_t bytes, size_t* capacity) noexcept {
  const size_t page = pageSize();
  const size_t span = fencedSpan(bytes);
  if (span == 0 && bytes != 0) return nullptr;
  const size_t inner = (span + page - 1) / page * page;
  const size_t total = inner + 2 * page;
  FencedBlock block{};
  if (span >= kLargeBlock) {
    block.base = mapPagesAligned(total, page + inner, kHugePage);
    if (block.base != nullptr) adviseHugePages(block.base + page, inner);
  }
  if (block.base == nullptr) block.base = mapPages(total);
  if (block.base == nullptr) return nullptr;
  block.end = block.base + total;
  block.start = block.base + page;
  block.fence = block.end - page;
  unsigned char* p = block.fence - span;
  if (!protectPages(block.base, page, false) || !protectPages(block.fence, page, false) ||
      !encodeFenced(p, block, capacity)) {
    unmapPages(block.base, total);
    return nullptr;
  }
  fillAround(p, bytes, block);
  return p;
}

// Places a new array in a kept block: the pages in front of it that it does
// not need become part of the leading fence, pages it needs again are opened.
void* reuseFenced(void* old, size_t oldCapacity, size_t bytes, bool zeroed,
                  size_t* capacity) noexcept {
  FencedBlock block = decodeFenced(old, oldCapacity);
  unsigned char* p = block.fence - fencedSpan(bytes);
  unsigned char* start = pageOf(p);
  const bool opened =
      start < block.start
          ? protectPages(start, static_cast<size_t>(block.start - start), true)
          : protectPages(block.start, static_cast<size_t>(start - block.start), false);
  if (!opened || !encodeFenced(p, block, capacity)) {
    releaseFenced(old, oldCapacity);
    return nullptr;
  }
  block.start = start;
  fillAround(p, bytes, block);
  if (zeroed) std::memset(p, 0, bytes);
  return p;
}

// An adopted array whose fences are off is a plain mapping of its shared
// file: its capacity token records, beside a marker bit, the mapping's pages.
// The mapping starts on the array's page, as less than a page of the file
// lies in front of the array.
constexpr size_t kSharedBit = size_t{1} << 62;

bool isShared(size_t capacity) noexcept {
  return !isFenced(capacity) && (capacity & kSharedBit) != 0;
}

void releaseShared(void* p, size_t capacity) noexcept {
  unmapPages(pageOf(p), (capacity & ~kSharedBit) * pageSize());
}

ArrayGate arrayGate = nullptr;
size_t gateFailures = 0;

std::atomic<bool> fencesOn{false};
std::atomic<size_t> fencedInUse{0};

// Freed large blocks, kept for the next large allocation of the same kind.
// The state is plain data with constant initialisation, so it stays usable
// while other static objects are destroyed at exit; the releaser empties and
// closes it then.
struct CachedBlock {
  void* p;
  size_t capacity;
  size_t usable;  // bytes an array may take: the block, or up to its fence
};
// Under AddressSanitizer every block goes back to the allocator (or the
// system) at once, so that a use after free of a large array is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReuseBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kReuseBlocks = false;
#else
constexpr bool kReuseBlocks = true;
#endif
#else
constexpr bool kReuseBlocks = true;
#endif
CachedBlock cached[2] = {};
bool cacheClosed = false;
std::atomic_flag cacheLock = ATOMIC_FLAG_INIT;

class CacheGuard {
 public:
  CacheGuard() noexcept {
    while (cacheLock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~CacheGuard() { cacheLock.clear(std::memory_order_release); }
  CacheGuard(const CacheGuard&) = delete;
  CacheGuard& operator=(const CacheGuard&) = delete;
};

void releaseBlock(void* p, size_t capacity) noexcept {
  if (isFenced(capacity)) {
    releaseFenced(p, capacity);
  } else {
    rawFree(p, capacity);
  }
}

struct CacheReleaser {
  ~CacheReleaser() {
    const CacheGuard guard;
    for (CachedBlock& block : cached) {
      if (block.p != nullptr) releaseBlock(block.p, block.capacity);
      block = CachedBlock{};
    }
    cacheClosed = true;
  }
} cacheReleaser;

// The smallest kept block of the kind wanted that fits, unless it is over
// twice the size: a large block spent on a small array is missing for the
// next large one. Taken out of the cache.
bool takeCached(size_t size, bool fenced, CachedBlock* out) noexcept {
  const CacheGuard guard;
  CachedBlock* best = nullptr;
  for (CachedBlock& block : cached) {
    if (block.p != nullptr && isFenced(block.capacity) == fenced && block.usable >= size &&
        block.usable / 2 <= size && (best == nullptr || block.usable < best->usable)) {
      best = &block;
    }
  }
  if (best == nullptr) return false;
  *out = *best;
  *best = CachedBlock{};
  return true;
}

// Keeps the largest blocks: they are the expensive ones to make anew.
bool keepCached(void* p, size_t capacity, size_t usable) noexcept {
  if (!kReuseBlocks || usable < kLargeBlock) return false;
  const CacheGuard guard;
  if (cacheClosed) return false;
  CachedBlock* victim = nullptr;
  for (CachedBlock& block : cached) {
    if (victim == nullptr || block.p == nullptr ||
        (victim->p != nullptr && block.usable < victim->usable)) {
      victim = &block;
    }
    if (block.p == nullptr) break;
  }
  if (victim->p != nullptr && victim->usable >= usable) return false;
  if (victim->p != nullptr) releaseBlock(victim->p, victim->capacity);
  *victim = CachedBlock{p, capacity, usable};
  return true;
}

void* allocateFenced(size_t bytes, size_t* capacity, bool zeroed) noexcept {
  const size_t span = fencedSpan(bytes);
  void* p = nullptr;
  CachedBlock block{};
  if (span >= kLargeBlock && takeCached(span, true, &block)) {
    p = reuseFenced(block.p, block.capacity, bytes, zeroed, capacity);
  }
  if (p == nullptr) p = freshFenced(bytes, capacity);  // fresh pages are zero
  if (p != nullptr) fencedInUse.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* allocateUnwatched(size_t bytes, size_t* capacity, bool zeroed) noexcept {
  if (fencesOn.load(std::memory_order_relaxed)) return allocateFenced(bytes, capacity, zeroed);
  const size_t size = roundedSize(bytes);
  *capacity = size;
  void* p = nullptr;
  CachedBlock block{};
  if (size >= kLargeBlock && takeCached(size, false, &block)) {
    p = block.p;
    *capacity = block.capacity;
  } else {
    p = rawAllocate(size);
  }
  if (p != nullptr && zeroed) std::memset(p, 0, bytes);
  return p;
}

}  // namespace

void* allocateBlock(size_t bytes, size_t* capacity, bool zeroed) noexcept {
  if (arrayGate != nullptr && bytes != 0) {
    void* p = arrayGate(bytes) ? allocateUnwatched(bytes, capacity, zeroed) : nullptr;
    if (p == nullptr) ++gateFailures;
    return p;
  }
  return allocateUnwatched(bytes, capacity, zeroed);
}

void freeBlock(void* p, size_t capacity) noexcept {
  if (p == nullptr) return;
  if (isShared(capacity)) {
    releaseShared(p, capacity);
    return;
  }
  if (isFenced(capacity)) {
    fencedInUse.fetch_sub(1, std::memory_order_relaxed);
    if (!keepCached(p, capacity, usableBytes(decodeFenced(p, capacity)))) {
      releaseFenced(p, capacity);
    }
    return;
  }
  if (!keepCached(p, capacity, capacity)) rawFree(p, capacity);
}

bool setArrayFences(bool on) noexcept {
  return fencesOn.exchange(on);
}

size_t fencedArraysInUse() noexcept {
  return fencedInUse.load(std::memory_order_relaxed);
}

void* fencedEmptyArray(size_t* capacity) noexcept {
  // An array of no bytes lies against its fence with nothing in front: both
  // pages of its block are fences.
  void* p = freshFenced(0, capacity);
  if (p == nullptr) {
    *capacity = 0;
    return nullptr;
  }
  fencedInUse.fetch_add(1, std::memory_order_relaxed);
  return p;
}

bool arrayFence(const void* data, size_t capacity, ArrayFence* fence) noexcept {
  if (!isFenced(capacity)) return false;
  const FencedBlock block = decodeFenced(data, capacity);
  fence->base = reinterpret_cast<uintptr_t>(block.base);
  fence->start = reinterpret_cast<uintptr_t>(block.start);
  fence->fence = reinterpret_cast<uintptr_t>(block.fence);
  fence->end = reinterpret_cast<uintptr_t>(block.end);
  return true;
}

FillChange fenceFillChange(const ArrayFence& fence, const void* data, size_t bytes) noexcept {
  const auto* array = static_cast<const unsigned char*>(data);
  const auto* start = reinterpret_cast<const unsigned char*>(fence.start);
  const auto* end = reinterpret_cast<const unsigned char*>(fence.fence);
  if (!fillIntact(start, array)) return FillChange::kInFront;
  if (!fillIntact(array + bytes, end)) return FillChange::kBehind;
  return FillChange::kNone;
}

void watchArrayAllocations(ArrayGate gate) noexcept {
  arrayGate = gate;
  gateFailures = 0;
}

size_t failedArrayAllocations() noexcept {
  return gateFailures;
}

size_t sharedArrayFileBytes(size_t bytes) noexcept {
  const size_t page = pageSize();
  const size_t span = fencedSpan(bytes);
  if (span == 0 || span > SIZE_MAX - page) return 0;
  return (span + page - 1) / page * page;
}

int shareArray(const void* data, size_t bytes) noexcept {
  const size_t fileBytes = sharedArrayFileBytes(bytes);
  if (fileBytes == 0) return -1;
  const int fd = createSharedMemoryFile(fileBytes);
  if (fd < 0) return -1;
  unsigned char* mapping = mapSharedFile(fd, fileBytes, nullptr);
  if (mapping == nullptr) {
    closeDescriptor(fd);
    return -1;
  }
  std::memcpy(mapping + fileBytes - fencedSpan(bytes), data, bytes);
  unmapPages(mapping, fileBytes);
  return fd;
}

namespace {

// Where the system cannot put a file's pages between fences (Windows), the
// array is copied once from a view of the file into a fenced array.
void* copyShared(int fd, size_t fileBytes, size_t offset, size_t bytes, size_t* capacity) noexcept {
  const unsigned char* mapping = mapSealedFile(fd, fileBytes, nullptr);
  if (mapping == nullptr) return nullptr;
  void* p = allocateFenced(bytes, capacity, false);
  if (p != nullptr) std::memcpy(p, mapping + offset, bytes);
  unmapPages(const_cast<unsigned char*>(mapping), fileBytes);
  return p;
}

}  // namespace

void* adoptSharedArray(int fd, size_t bytes, size_t* capacity) noexcept {
  const size_t fileBytes = sharedArrayFileBytes(bytes);
  uint64_t actual = 0;
  // A file that is not what it should be is told from memory that cannot
  // be had by errno: ENOMEM only for the latter.
  const bool sealed = fileBytes != 0 && sealSharedFile(fd, &actual);
  if (!sealed || actual < fileBytes) {
    if (sealed || fileBytes == 0 || errno == ENOMEM) errno = EINVAL;
    return nullptr;
  }
  const size_t offset = fileBytes - fencedSpan(bytes);
  if (!fencesOn.load(std::memory_order_relaxed)) {
    unsigned char* mapping = mapSealedFile(fd, fileBytes, nullptr);
    if (mapping == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    *capacity = kSharedBit | fileBytes / pageSize();
    return mapping + offset;
  }
  // The file's pages replace the middle of a mapping whose first and last
  // pages are the fences.
  const size_t page = pageSize();
  FencedBlock block{};
  block.base = mapPages(fileBytes + 2 * page);
  if (block.base == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  block.start = block.base + page;
  block.fence = block.start + fileBytes;
  block.end = block.fence + page;
  unsigned char* p = block.start + offset;
  const bool placed = mapSealedFile(fd, fileBytes, block.start) != nullptr;
  const bool unplaceable = !placed && errno == ENOSYS;
  if (!placed || !protectPages(block.base, page, false) ||
      !protectPages(block.fence, page, false) || !encodeFenced(p, block, capacity)) {
    unmapPages(block.base, static_cast<size_t>(block.end - block.base));
    void* copied = unplaceable ? copyShared(fd, fileBytes, offset, bytes, capacity) : nullptr;
    if (copied == nullptr) errno = ENOMEM;
    return copied;
  }
  fillAround(p, bytes, block);
  fencedInUse.fetch_add(1, std::memory_order_relaxed);
  return p;
}

#include "memory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#ifndef _WIN32
#include <sys/mman.h>
#endif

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

}  // namespace

#ifdef _WIN32

namespace {

void* rawAllocate(size_t bytes) noexcept {
  return std::malloc(bytes);
}

void rawFree(void* p) noexcept {
  std::free(p);
}

}  // namespace

#else

namespace {

// Large blocks are aligned to huge pages and marked for them: the first touch
// of fresh memory then costs a fraction of what 4 KiB pages cost.
void* rawAllocate(size_t bytes) noexcept {
  if (bytes < kLargeBlock) return std::malloc(bytes);
  void* p = std::aligned_alloc(kHugePage, bytes);
#ifdef MADV_HUGEPAGE
  if (p != nullptr) madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return p;
}

void rawFree(void* p) noexcept {
  std::free(p);
}

}  // namespace

#endif

namespace {

// Freed large blocks, kept for the next large allocation. The state is plain
// data with constant initialisation, so it stays usable while other static
// objects are destroyed at exit; the releaser empties and closes it then.
struct CachedBlock {
  void* p;
  size_t bytes;
};
// Under AddressSanitizer every block goes back to the allocator at once, so
// that a use after free of a large array is still caught.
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

struct CacheReleaser {
  ~CacheReleaser() {
    const CacheGuard guard;
    for (CachedBlock& block : cached) {
      if (block.p != nullptr) rawFree(block.p);
      block = CachedBlock{};
    }
    cacheClosed = true;
  }
} cacheReleaser;

}  // namespace

void* platformAllocate(size_t bytes, size_t* capacity) noexcept {
  const size_t size = roundedSize(bytes);
  *capacity = size;
  if (size >= kLargeBlock) {
    // The smallest kept block that fits, unless it is over twice the size:
    // a large block spent on a small array is missing for the next large one.
    const CacheGuard guard;
    CachedBlock* best = nullptr;
    for (CachedBlock& block : cached) {
      if (block.p != nullptr && block.bytes >= size && block.bytes / 2 <= size &&
          (best == nullptr || block.bytes < best->bytes)) {
        best = &block;
      }
    }
    if (best != nullptr) {
      void* p = best->p;
      *capacity = best->bytes;
      *best = CachedBlock{};
      return p;
    }
  }
  return rawAllocate(size);
}

void platformFree(void* p, size_t capacity) noexcept {
  if (p == nullptr) return;
  const size_t size = capacity;
  if (kReuseBlocks && size >= kLargeBlock) {
    const CacheGuard guard;
    if (!cacheClosed) {
      // Keep the largest blocks: they are the expensive ones to make anew.
      CachedBlock* victim = nullptr;
      for (CachedBlock& block : cached) {
        if (victim == nullptr || block.p == nullptr ||
            (victim->p != nullptr && block.bytes < victim->bytes)) {
          victim = &block;
        }
        if (block.p == nullptr) break;
      }
      if (victim->p == nullptr || victim->bytes < size) {
        if (victim->p != nullptr) rawFree(victim->p);
        *victim = CachedBlock{p, size};
        return;
      }
    }
  }
  rawFree(p);
}

#include "memory.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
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

// A fenced array starts this aligned, as malloc's arrays do, so that vector
// loads an engine may rely on still work; its end lies less than this before
// the fence.
constexpr size_t kFenceAlign = 64;
// What lies between a fence and its array; a changed byte shows a stray write.
constexpr unsigned char kFill = 0xA5;

}  // namespace

#ifdef _WIN32

namespace {

void* rawAllocate(size_t bytes) noexcept {
  return std::malloc(bytes);
}

void rawFree(void* p) noexcept {
  std::free(p);
}

size_t queryPageSize() noexcept {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

// Fresh pages from the system are zero-filled.
void* reservePages(size_t bytes) noexcept {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void releasePages(void* p, size_t) noexcept {
  VirtualFree(p, 0, MEM_RELEASE);
}

bool protectPages(void* p, size_t bytes, bool accessible) noexcept {
  if (bytes == 0) return true;
  DWORD old = 0;
  return VirtualProtect(p, bytes, accessible ? PAGE_READWRITE : PAGE_NOACCESS, &old) != 0;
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

size_t queryPageSize() noexcept {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 4096;
}

void* reservePages(size_t bytes) noexcept {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void releasePages(void* p, size_t bytes) noexcept {
  if (bytes != 0) munmap(p, bytes);
}

bool protectPages(void* p, size_t bytes, bool accessible) noexcept {
  return bytes == 0 || mprotect(p, bytes, accessible ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
}

}  // namespace

#endif

namespace {

size_t pageSize() noexcept {
  static const size_t size = queryPageSize();
  return size;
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

void releaseFenced(const void* p, size_t capacity) noexcept {
  const FencedBlock block = decodeFenced(p, capacity);
  releasePages(block.base, static_cast<size_t>(block.end - block.base));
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
#ifndef _WIN32
  if (span >= kLargeBlock) {
    auto* raw = static_cast<unsigned char*>(reservePages(total + kHugePage));
    if (raw == nullptr) return nullptr;
    const uintptr_t innerEnd = reinterpret_cast<uintptr_t>(raw) + page + inner;
    unsigned char* fence =
        raw + (innerEnd + kHugePage - 1) / kHugePage * kHugePage - reinterpret_cast<uintptr_t>(raw);
    block.base = fence - inner - page;
    block.end = fence + page;
    releasePages(raw, static_cast<size_t>(block.base - raw));
    releasePages(block.end, static_cast<size_t>(raw + total + kHugePage - block.end));
#ifdef MADV_HUGEPAGE
    madvise(block.base + page, inner, MADV_HUGEPAGE);
#endif
  }
#endif
  if (block.base == nullptr) {
    block.base = static_cast<unsigned char*>(reservePages(total));
    if (block.base == nullptr) return nullptr;
    block.end = block.base + total;
  }
  block.start = block.base + page;
  block.fence = block.end - page;
  unsigned char* p = block.fence - span;
  if (!protectPages(block.base, page, false) || !protectPages(block.fence, page, false) ||
      !encodeFenced(p, block, capacity)) {
    releasePages(block.base, total);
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
    rawFree(p);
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

}  // namespace

void* platformAllocate(size_t bytes, size_t* capacity, bool zeroed) noexcept {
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

void platformFree(void* p, size_t capacity) noexcept {
  if (p == nullptr) return;
  if (isFenced(capacity)) {
    fencedInUse.fetch_sub(1, std::memory_order_relaxed);
    if (!keepCached(p, capacity, usableBytes(decodeFenced(p, capacity)))) {
      releaseFenced(p, capacity);
    }
    return;
  }
  if (!keepCached(p, capacity, capacity)) rawFree(p);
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

// The watch. Everything the fault handler reads is plain static data, written
// before the handler is installed; the handler itself makes only
// async-signal-safe calls.
namespace {

struct Watch {
  uintptr_t base, start, fence, end;  // the mapping, as in FencedBlock
  const unsigned char* array;
  size_t bytes;
  char label[80];  // "res (6 x 3 doubles)"
};

constexpr size_t kMaxWatches = 8;
Watch watches[kMaxWatches];
size_t watchCount = 0;
const char* watchActor = "";
const char* watchAdvice = "";
bool handlerInstalled = false;

size_t appendText(char* line, size_t n, size_t size, const char* text) noexcept {
  while (*text != '\0' && n + 1 < size)
    line[n++] = *text++;
  line[n] = '\0';
  return n;
}

// "<actor> <verb> past the end of <label><advice>"; returns its length.
size_t describe(char* line, size_t size, const Watch& watch, const char* verb,
                bool before) noexcept {
  size_t n = appendText(line, 0, size, watchActor);
  n = appendText(line, n, size, " ");
  n = appendText(line, n, size, verb);
  n = appendText(line, n, size, before ? " before the start of " : " past the end of ");
  n = appendText(line, n, size, watch.label);
  return appendText(line, n, size, watchAdvice);
}

// The watch whose fence holds address, and which fence; nullptr if none.
const Watch* fenceHit(uintptr_t address, bool* before) noexcept {
  for (size_t i = 0; i < watchCount; ++i) {
    const Watch& w = watches[i];
    if (address >= w.base && address < w.start) {
      *before = true;
      return &w;
    }
    if (address >= w.fence && address < w.end) {
      *before = false;
      return &w;
    }
  }
  return nullptr;
}

#ifdef _WIN32

PVOID vectoredHandler = nullptr;

LONG CALLBACK onException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  bool before = false;
  const Watch* watch = fenceHit(static_cast<uintptr_t>(record->ExceptionInformation[1]), &before);
  if (watch == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  const ULONG_PTR kind = record->ExceptionInformation[0];
  const char* verb = kind == 0 ? "read" : kind == 1 ? "wrote" : "went";
  static char line[256];
  size_t n = describe(line, sizeof line - 2, *watch, verb, before);
  // Standard error is in text mode on Windows: its lines end in CR LF.
  line[n++] = '\r';
  line[n++] = '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
  TerminateProcess(GetCurrentProcess(), 1);
  return EXCEPTION_CONTINUE_SEARCH;
}

bool installHandler() noexcept {
  vectoredHandler = AddVectoredExceptionHandler(1, onException);
  return vectoredHandler != nullptr;
}

void removeHandler() noexcept {
  RemoveVectoredExceptionHandler(vectoredHandler);
  vectoredHandler = nullptr;
}

#else

struct sigaction previousSegv;
struct sigaction previousBus;
stack_t previousStack;
// A fence hit may come from an overrun of the stack itself, so the handler
// runs on a stack of its own.
alignas(16) unsigned char handlerStack[64 * 1024];

void onFault(int sig, siginfo_t* info, void* context) {
  bool before = false;
  const Watch* watch = fenceHit(reinterpret_cast<uintptr_t>(info->si_addr), &before);
  if (watch != nullptr && info->si_code > 0) {
    const char* verb = "went";
#if defined(__linux__) && defined(__x86_64__)
    // Bit 1 of the page-fault error code is set for a write.
    verb =
        (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? "wrote" : "read";
#else
    (void)context;
#endif
    static char line[256];
    size_t n = describe(line, sizeof line - 1, *watch, verb, before);
    line[n++] = '\n';
    const ssize_t ignored = write(2, line, n);
    (void)ignored;
    _exit(1);
  }
  // Not ours: with the previous action back in place, the faulting access
  // runs again and the fault takes its ordinary course, core dump included.
  sigaction(sig, sig == SIGBUS ? &previousBus : &previousSegv, nullptr);
  if (info->si_code <= 0) raise(sig);
}

bool installHandler() noexcept {
  stack_t stack{};
  stack.ss_sp = handlerStack;
  stack.ss_size = sizeof handlerStack;
  if (sigaltstack(&stack, &previousStack) != 0) return false;
  struct sigaction action {};
  action.sa_sigaction = onFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &previousSegv) != 0) {
    sigaltstack(&previousStack, nullptr);
    return false;
  }
  if (sigaction(SIGBUS, &action, &previousBus) != 0) {
    sigaction(SIGSEGV, &previousSegv, nullptr);
    sigaltstack(&previousStack, nullptr);
    return false;
  }
  return true;
}

void removeHandler() noexcept {
  sigaction(SIGSEGV, &previousSegv, nullptr);
  sigaction(SIGBUS, &previousBus, nullptr);
  sigaltstack(&previousStack, nullptr);
}

#endif

bool patternIntact(const unsigned char* from, const unsigned char* to) noexcept {
  for (const unsigned char* b = from; b < to; ++b) {
    if (*b != kFill) return false;
  }
  return true;
}

}  // namespace

bool watchArrays(const WatchedArray* arrays, size_t count, const char* actor,
                 const char* advice) noexcept {
  if (handlerInstalled) removeHandler();
  handlerInstalled = false;
  watchCount = 0;
  watchActor = actor;
  watchAdvice = advice;
  for (size_t i = 0; i < count && watchCount < kMaxWatches; ++i) {
    const WatchedArray& a = arrays[i];
    if (!isFenced(a.capacity)) continue;
    const FencedBlock block = decodeFenced(a.data, a.capacity);
    Watch& w = watches[watchCount++];
    w.base = reinterpret_cast<uintptr_t>(block.base);
    w.start = reinterpret_cast<uintptr_t>(block.start);
    w.fence = reinterpret_cast<uintptr_t>(block.fence);
    w.end = reinterpret_cast<uintptr_t>(block.end);
    w.array = static_cast<const unsigned char*>(a.data);
    w.bytes = static_cast<size_t>(uint64_t{a.rows} * a.cols * sizeof(double));
    std::snprintf(w.label, sizeof w.label, "%s (%lu x %lu doubles)", a.name,
                  static_cast<unsigned long>(a.rows), static_cast<unsigned long>(a.cols));
  }
  handlerInstalled = watchCount != 0 && installHandler();
  return watchCount == 0 || handlerInstalled;
}

std::string unwatchArrays() {
  if (handlerInstalled) removeHandler();
  handlerInstalled = false;
  std::string message;
  for (size_t i = 0; i < watchCount && message.empty(); ++i) {
    const Watch& w = watches[i];
    const auto* start = reinterpret_cast<const unsigned char*>(w.start);
    const auto* fence = reinterpret_cast<const unsigned char*>(w.fence);
    const bool before = !patternIntact(start, w.array);
    if (before || !patternIntact(w.array + w.bytes, fence)) {
      char line[256];
      describe(line, sizeof line, w, "wrote", before);
      message = line;
    }
  }
  watchCount = 0;
  return message;
}

#include "engine_watch.h"

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

// Everything the fault handler reads is plain static data, written before the
// trap is installed; the handler itself makes only async-signal-safe calls.
namespace {

struct Watch {
  ArrayFence fence;
  const void* array;
  size_t bytes;
  char label[80];  // "res (6 x 3 doubles)"
};

constexpr size_t kMaxWatches = 8;
Watch watches[kMaxWatches];
size_t watchCount = 0;
const char* watchActor = "";
const char* watchAdvice = "";
bool trapInstalled = false;

size_t appendText(char* line, size_t n, size_t size, const char* text) noexcept {
  // Stops one byte short of size, so the terminator fits and longer text is cut; n must be below
  // size on entry.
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
    const ArrayFence& f = watches[i].fence;
    // Both ranges are half-open: an address from start up to but not including fence is no hit.
    if (address >= f.base && address < f.start) {
      *before = true;
      return &watches[i];
    }
    if (address >= f.fence && address < f.end) {
      *before = false;
      return &watches[i];
    }
  }
  return nullptr;
}

bool onFault(uintptr_t address, FaultAccess access) {
  bool before = false;
  const Watch* watch = fenceHit(address, &before);
  if (watch == nullptr) return false;
  const char* verb = access == FaultAccess::kRead    ? "read"
                     : access == FaultAccess::kWrite ? "wrote"
                                                     : "went";
  static char line[512];
  const size_t n = describe(line, sizeof line, *watch, verb, before);
  endProcessWithLine(line, n, 1);
}

}  // namespace

bool watchMatrices(const WatchedMatrix* matrices, size_t count, const char* actor,
                   const char* advice) noexcept {
  // The trap goes first, because the handler reads the table that is rewritten below.
  if (trapInstalled) removeFaultTrap();
  trapInstalled = false;
  watchCount = 0;
  watchActor = actor;
  watchAdvice = advice;
  for (size_t i = 0; i < count && watchCount < kMaxWatches; ++i) {
    const Matrix& m = *matrices[i].matrix;
    Watch& w = watches[watchCount];
    // An unfenced matrix takes no slot: watchCount stays, and the next matrix reuses w.
    if (!matrixFence(m, &w.fence)) continue;
    w.array = m.data.get();
    // Multiplied in 64 bits; 65536 x 65536 would wrap to 0 in 32.
    w.bytes = static_cast<size_t>(uint64_t{m.rows} * m.cols * sizeof(double));
    std::snprintf(w.label, sizeof w.label, "%s (%lu x %lu doubles)", matrices[i].name,
                  static_cast<unsigned long>(m.rows), static_cast<unsigned long>(m.cols));
    ++watchCount;
  }
  // Installed last, once the table is complete; having nothing to watch counts as success.
  trapInstalled = watchCount != 0 && installFaultTrap(onFault);
  return watchCount == 0 || trapInstalled;
}

std::string unwatchMatrices() {
  if (trapInstalled) removeFaultTrap();
  trapInstalled = false;
  std::string message;
  for (size_t i = 0; i < watchCount && message.empty(); ++i) {
    const Watch& w = watches[i];
    const FillChange change = fenceFillChange(w.fence, w.array, w.bytes);
    if (change != FillChange::kNone) {
      char line[512];
      describe(line, sizeof line, w, "wrote", change == FillChange::kInFront);
      message = line;
    }
  }
  watchCount = 0;
  return message;
}

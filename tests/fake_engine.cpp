/*
 * Implements the two engine entry points as a recorder that notes each argument it gets in one
 * shared log and fills the results with numbered values. A test first calls fakeEngineReset, which
 * clears the log and sets the output count, fault, delay and replacement data that the later calls
 * read. initDEDIRiz then records the configuration text and hands out a handle. sorv_Jv records
 * its arrays, does its ordinary writes, and only then commits the chosen fault. fakeEngineLog
 * exposes the same log to the test.
 */
#define DAVOR_BUILDING_LIBRARY
#include "fake_engine.h"

#include "platform/platform.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

FakeEngineLog theLog;
// No argument of sorv_Jv carries this count, yet the sizes of specs, res and jv follow from it, so
// it must match the inputs of the run.
int32_t theOutputs = 0;
std::string theDataFile;
// Only its address matters: it gives a non-null handle that a test can compare with the one
// sorv_Jv receives.
int theInstance = 0;
FakeMisbehaviour theMisbehaviour = FakeMisbehaviour::none;
int32_t theCallMilliseconds = 0;
// Reads the compiler may not drop.
volatile double sink = 0;

}  // namespace

void fakeEngineReset(int32_t outputs, const std::string& replaceDataFile,
                     FakeMisbehaviour misbehaviour, int32_t callMilliseconds) {
  // A fresh log puts the sizes back to -1, which tells a call that never came from one that passed
  // 0.
  theLog = FakeEngineLog{};
  theMisbehaviour = misbehaviour;
  theCallMilliseconds = callMilliseconds;
  theOutputs = outputs;
  theDataFile = replaceDataFile;
}

// The reference is to the live log, so a later reset or engine call changes what it shows.
const FakeEngineLog& fakeEngineLog() {
  return theLog;
}

extern "C" DAVOR_API EngineHandle initDEDIRiz(const char* text, int32_t length) {
  ++theLog.initCalls;
  theLog.length = length;
  theLog.text.assign(text, static_cast<size_t>(length));
  // Reads one byte beyond the given length, so the caller's buffer must hold at least length + 1
  // bytes.
  theLog.terminated = text[length] == '\0';
#ifdef __linux__
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    // An entry whose link cannot be read is skipped, and the rest are still listed.
    if (!error) theLog.openFiles.push_back(target.string());
  }
#endif
  if (!theDataFile.empty()) {
    // NN_DATA_DIR must be set here. The stream closes at the end of this block, so the new bytes
    // are written out before the handle is returned.
    std::ofstream out(std::string(std::getenv("NN_DATA_DIR")) + "/data.mat", std::ios::binary);
    out.write(theDataFile.data(), static_cast<std::streamsize>(theDataFile.size()));
  }
  theLog.returned = &theInstance;
  return theLog.returned;
}

extern "C" DAVOR_API void sorv_Jv(EngineHandle handle, const double* data, const double* specs,
                                  const double* v0, const double* d_v0, int32_t dataRows,
                                  int32_t dataCols, int32_t K, int32_t v0Length, int32_t K2,
                                  double* res, double* jv) {
  ++theLog.evalCalls;
  theLog.handle = handle;
  theLog.dataRows = dataRows;
  theLog.dataCols = dataCols;
  theLog.k = K;
  theLog.v0Length = v0Length;
  theLog.k2 = K2;
  // Widened before multiplying, since 65536 x 65536 would overflow 32 bits.
  theLog.data.assign(data, data + int64_t{dataRows} * dataCols);
  theLog.v0.assign(v0, v0 + v0Length);
  // An empty array lies between fences: its first element is out of bounds.
  if (theOutputs > 0) theLog.specsFirst = specs[0];
  if (int64_t{v0Length} * K > 0) theLog.dvFirst = d_v0[0];
  const void* const arrays[6] = {data, specs, v0, d_v0, res, jv};
  for (size_t i = 0; i < 6; ++i)
    theLog.addresses[i] = reinterpret_cast<uintptr_t>(arrays[i]);
  // Writing exactly the promised sizes: a short array shows under the sanitizers.
  const int64_t resCount = int64_t{theOutputs} * K;
  // With 3 outputs and K = 2, res gets 1000 to 1005 and jv, K times as long, 2000 to 2011.
  for (int64_t i = 0; i < resCount; ++i)
    res[i] = 1000.0 + static_cast<double>(i);
  for (int64_t i = 0; i < resCount * K; ++i)
    jv[i] = 2000.0 + static_cast<double>(i);

  switch (theMisbehaviour) {
    case FakeMisbehaviour::none:
      break;
    case FakeMisbehaviour::writePastRes:
      res[resCount] = 1;
      break;
    case FakeMisbehaviour::writePastJv:
      jv[resCount * K] = 1;
      break;
    case FakeMisbehaviour::writeBeforeRes:
      res[-1] = 1;
      break;
    case FakeMisbehaviour::readPastData:
      sink = data[int64_t{dataRows} * dataCols];
      break;
    case FakeMisbehaviour::readPastSpecs:
      sink = specs[theOutputs];
      break;
    case FakeMisbehaviour::readPastV0:
      sink = v0[v0Length];
      break;
    case FakeMisbehaviour::readPastDv0:
      sink = d_v0[int64_t{v0Length} * K];
      break;
    case FakeMisbehaviour::readPastRes:
      sink = res[resCount];
      break;
    case FakeMisbehaviour::readPastJv:
      sink = jv[resCount * K];
      break;
    case FakeMisbehaviour::writeFillAfterRes:
      reinterpret_cast<volatile unsigned char*>(res + resCount)[0] = 0;
      break;
    case FakeMisbehaviour::writeFenceAfterRes: {
      const uintptr_t page = pageSize();
      const uintptr_t after = reinterpret_cast<uintptr_t>(res + resCount);
      // With 4096-byte pages and res ending at 20480, this writes byte 24575.
      reinterpret_cast<volatile unsigned char*>(after / page * page + page - 1)[0] = 0;
      break;
    }
    case FakeMisbehaviour::writeFenceBeforeRes: {
      // A small res lies within the first page after its leading fence.
      const uintptr_t page = pageSize();
      // Rounds down to the page start: a res at 8144 gives 4096, so byte 4095 is written.
      const uintptr_t start = reinterpret_cast<uintptr_t>(res) / page * page;
      reinterpret_cast<volatile unsigned char*>(start - 1)[0] = 0;
      break;
    }
    case FakeMisbehaviour::writeNull: {
      // The pointer itself is volatile too, so the compiler cannot assume it is null and drop or
      // replace the store.
      volatile double* volatile nowhere = nullptr;
      *nowhere = 1;
      break;
    }
    case FakeMisbehaviour::killSegv:
#ifdef _WIN32
      std::raise(SIGSEGV);
#else
      // Delivers the signal without any faulting memory access.
      kill(getpid(), SIGSEGV);
#endif
      break;
  }
  if (theCallMilliseconds > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(theCallMilliseconds));
  }
}

// HDF5 inputs are read in a child process: a reader that crashes, never
// ends or takes ever more memory there ends with a message and the caller's
// matrix untouched; a good read hands its values over bit for bit. The
// readers are replaced in the child through the seam of hdf5_contained.h;
// where the child is this program started again (Windows), the program's
// main below serves it and offers the readers here by their number.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "matfile/core/inflate.h"
#include "matfile/core/messages.h"
#include "matfile/hdf5/hdf5_contained.h"
#include "matfile/hdf5/hdf5_contained_records.h"
#include "matfile/hdf5/hdf5_file.h"
#include "matfile/matfile.h"
#include "matfile/memory/array_memory.h"
#include "platform/platform.h"
#include "sanitizers.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

const char kSignature[] = "\x89HDF\r\n\x1a\n";

// Every value a double can hold apart from its number: signed zero, a NaN
// with a payload, infinities, a subnormal.
std::vector<uint64_t> patternBits(uint64_t count) {
  const uint64_t special[] = {0x8000000000000000, 0x7FF8DEADBEEF0001, 0xFFF0000000000000,
                              0x7FF0000000000000, 0x0000000000000001};
  std::vector<uint64_t> bits(count);
  for (uint64_t k = 0; k < count; ++k)
    bits[k] = k < 5 ? special[k] : 0x3FF0000000000000 + k * 0x9E3779B97F4A7C15 % (1ULL << 52);
  return bits;
}

constexpr uint32_t kRows = 300;
constexpr uint32_t kCols = 7;

int32_t readsValues(const std::string&, const std::string&, std::FILE*, uint64_t, Matrix& m,
                    MatVariableInfo* info) {
  Array<double> values = allocateDoubles(uint64_t{kRows} * kCols, false);
  const std::vector<uint64_t> bits = patternBits(uint64_t{kRows} * kCols);
  std::memcpy(values.get(), bits.data(), bits.size() * sizeof(double));
  m = Matrix(std::move(values), kRows, kCols);
  info->level = 0;
  info->format = "MATLAB 7.3 (HDF5)";
  info->type = -3;
  info->name = "x\xC3\xA9";
  info->matlabClass = "double";
  info->storedType = "double";
  info->compressed = true;
  info->storage = "chunked, deflate";
  return 0;
}

int32_t readsEmpty(const std::string&, const std::string&, std::FILE*, uint64_t, Matrix& m,
                   MatVariableInfo*) {
  m = Matrix(allocateDoubles(0, false), 0, 4);
  return 0;
}

int32_t refusesInTwoMessages(const std::string& path, const std::string&, std::FILE*, uint64_t,
                             Matrix&, MatVariableInfo*) {
  printMessage("first line\n");
  printMessage("input stream left in error state\n" + path + ": " + std::string(5000, 'w') + "\n");
  return -1;
}

// What a child says beyond the 8 KB kept: one message of 100 000 bytes, or
// 2 000 of a thousand each.
std::string oneLongMessage(const std::string& path) {
  return "input stream left in error state\n" + path + ": " + std::string(100000, 'w') + "\n";
}
std::string floodLine(int k) {
  std::string line = std::to_string(k) + ": ";
  return line + std::string(999 - line.size(), 'f') + "\n";
}
constexpr int kFloodLines = 2000;

int32_t saysTooMuchAtOnce(const std::string& path, const std::string&, std::FILE*, uint64_t,
                          Matrix&, MatVariableInfo*) {
  printMessage(oneLongMessage(path));
  return -1;
}

int32_t floodsMessages(const std::string&, const std::string&, std::FILE*, uint64_t, Matrix&,
                       MatVariableInfo*) {
  for (int k = 0; k < kFloodLines; ++k)
    printMessage(floodLine(k));
  return -1;
}

// Readers that fail without saying why in whole lines, as no reader does.
int32_t failsWithoutAWord(const std::string&, const std::string&, std::FILE*, uint64_t, Matrix&,
                          MatVariableInfo*) {
  return -1;
}
int32_t saysHalfALine(const std::string&, const std::string&, std::FILE*, uint64_t, Matrix&,
                      MatVariableInfo*) {
  printMessage("half a line");
  return -1;
}
int32_t returnsFive(const std::string&, const std::string&, std::FILE*, uint64_t, Matrix&,
                    MatVariableInfo*) {
  printMessage("a whole line\n");
  return 5;
}

// Where a child tells its process id, so that a test can see it gone.
std::string pidFile(const std::string& path) {
  return path + ".pid";
}

void tellProcessId(const std::string& path) {
  const std::string id = std::to_string(processId());
  std::FILE* f = std::fopen((pidFile(path) + ".part").c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(id.data(), 1, id.size(), f);
  std::fclose(f);
  std::rename((pidFile(path) + ".part").c_str(), pidFile(path).c_str());
}

// The mode in which this program, started again, reads through a child
// that never ends (Windows).
[[maybe_unused]] const char kReadsWithoutEnd[] = "--reads-without-end";
// The same, reading once in a session and waiting without end, its child
// kept for a next read.
[[maybe_unused]] const char kKeepsItsChild[] = "--keeps-its-child";

[[noreturn]] void loopForever() {
  for (volatile unsigned long n = 0;; n = n + 1) {
  }
}

int32_t tellsItsIdAndLoops(const std::string& path, const std::string&, std::FILE*, uint64_t,
                           Matrix&, MatVariableInfo*) {
  tellProcessId(path);
  loopForever();
}

int32_t tellsItsIdAndAnswers(const std::string& path, const std::string&, std::FILE*, uint64_t,
                             Matrix& m, MatVariableInfo*) {
  tellProcessId(path);
  m = makeMatrix(1, 1, {1});
  return 0;
}

// Closes every channel it has, the one to the parent among them, and goes
// on without end.
int32_t closesItsChannelAndLoops(const std::string& path, const std::string&, std::FILE*, uint64_t,
                                 Matrix&, MatVariableInfo*) {
  tellProcessId(path);
#ifdef _WIN32
  for (uintptr_t v = 4; v < 0x10000; v += 4) {
    const HANDLE h = reinterpret_cast<HANDLE>(v);
    if (GetFileType(h) == FILE_TYPE_PIPE) CloseHandle(h);
  }
#else
  for (int fd = 3; fd < 4096; ++fd)
    close(fd);
#endif
  loopForever();
}

// Claims an array of 2^50 bytes (fenced, so that the refusal is the
// system's and no sanitizer's), and then never ends.
int32_t claimsAPetabyteAndLoops(const std::string&, const std::string&, std::FILE*, uint64_t,
                                Matrix&, MatVariableInfo*) {
  setArrayFences(true);
  try {
    allocateDoubles(uint64_t{1} << 47, false);
  } catch (const std::bad_alloc&) {
  }
  loopForever();
}

int32_t crashes(const std::string&, const std::string&, std::FILE*, uint64_t, Matrix&,
                MatVariableInfo*) {
#ifdef _WIN32
  RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
#else
  std::raise(SIGSEGV);
#endif
  return 0;
}

int32_t neverEnds(const std::string&, const std::string&, std::FILE*, uint64_t, Matrix&,
                  MatVariableInfo*) {
  for (volatile unsigned long n = 0;; n = n + 1) {
  }
}

void* volatile keptBlock = nullptr;

// As the library does: ever more memory, each block used, until an
// allocation fails, which it reports as an error of its own.
int32_t takesEverMoreMemory(const std::string& path, const std::string&, std::FILE*, uint64_t,
                            Matrix&, MatVariableInfo*) {
  for (int k = 0; k < 1024; ++k) {
    void* p = std::malloc(size_t{64} << 20);
    if (p == nullptr) {
      printMessage("input stream left in error state\n" + path +
                   ": the HDF5 library cannot read it: memory allocation failed\n");
      return -1;
    }
    std::memset(p, 1, size_t{64} << 20);
    // Kept where the compiler must assume it is used, or clang drops the
    // allocation and the loop with it.
    keptBlock = p;
  }
  return 0;
}

int32_t throwsForItsOwnMemory(const std::string&, const std::string&, std::FILE*, uint64_t, Matrix&,
                              MatVariableInfo*) {
  std::vector<std::vector<char>> kept;
  for (int k = 0; k < 1024; ++k)
    kept.emplace_back(size_t{64} << 20, 'x');
  return 0;
}

int readsInThisProcess = 0;

// A 1 x 1 matrix of the id of the process that read it.
int32_t givesItsId(const std::string&, const std::string&, std::FILE*, uint64_t, Matrix& m,
                   MatVariableInfo*) {
  ++readsInThisProcess;
  m = makeMatrix(1, 1, {static_cast<double>(processId())});
  return 0;
}

// As givesItsId in a process's first read, crashing in any later one.
int32_t crashesOnItsSecondRead(const std::string& path, const std::string& wanted, std::FILE* f,
                               uint64_t size, Matrix& m, MatVariableInfo* info) {
  if (readsInThisProcess > 0) crashes(path, wanted, f, size, m, info);
  return givesItsId(path, wanted, f, size, m, info);
}

#ifndef _WIN32
// The system cannot give the matrix: no room above the hard limit.
int32_t cannotHaveTheMatrix(const std::string&, const std::string&, std::FILE*, uint64_t, Matrix& m,
                            MatVariableInfo*) {
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_max = limit.rlim_cur;
  setrlimit(RLIMIT_AS, &limit);
  m = Matrix(allocateDoubles(uint64_t{1} << 31, false), 1 << 16, 1 << 15);
  return 0;
}
#endif

struct RealFile;

class ContainmentTest : public testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("x.mat");
    writeBytes(path, std::string(kSignature, 8) + std::string(2000, '\0'));
  }
  void TearDown() override {
    setContainedReaderSeam(nullptr, 0);
    if (fencing) setArrayFences(fencesBefore);
    if (switched) setHdf5Containment(containedBefore);
  }
  // Whether the readers run in a child, until the test ends.
  void contain(bool on) {
    const bool before = setHdf5Containment(on);
    if (!switched) containedBefore = before;
    switched = true;
  }
  void fence(bool on) {
    const bool before = setArrayFences(on);
    if (!fencing) fencesBefore = before;
    fencing = true;
  }

  // Reads the file through reader into a sentinel matrix, capturing the
  // messages.
  int32_t read(Hdf5Reader reader, double seconds = 0) {
    setContainedReaderSeam(reader, seconds);
    result = makeMatrix(1, 2, {-7, -8});
    info = MatVariableInfo();
    int32_t status = 0;
    err = capturedMessages([&] { status = readMatFile(path, result, &info); });
    return status;
  }
  void expectUnchanged() const {
    EXPECT_EQ(result.rows, 1u);
    EXPECT_EQ(result.cols, 2u);
    EXPECT_EQ(values(result), (std::vector<double>{-7, -8}));
  }
  // r read through the real child, in this process and by the library,
  // compared.
  void expectReadThereAsHere(const RealFile& r);

  ScratchDir dir;
  std::string path;
  Matrix result;
  MatVariableInfo info;
  std::string err;
  bool fencing = false;
  bool fencesBefore = false;
  bool switched = false;
  bool containedBefore = true;
};

#ifdef _WIN32
const char kCrashed[] = "the HDF5 library crashed while reading it (exception 0xC0000005)";
#else
const char kCrashed[] = "the HDF5 library crashed while reading it (signal 11)";
#endif

TEST_F(ContainmentTest, WhatTheChildDoesEndsWithOneMessage) {
  const struct {
    const char* what;
    Hdf5Reader reader;
    double seconds;            // the time limit for the file
    const char* reason;        // what follows "<path>: "
    const char* reasonOnAsan;  // the same where AddressSanitizer ends the child its own way
  } cases[] = {
      // AddressSanitizer ends the process its own way on a crash and on an
      // allocation that fails. Rows that must end by other means than the
      // clock have time to spare for a loaded machine and for Wine, whose
      // pages come slowly on a busy one; the row that ends by the clock has
      // half a second, and a thousandth for its 2 KB, which says 1 s.
      {"crash", crashes, 20, kCrashed, "the HDF5 library "},
      {"endless loop", neverEnds, 0.5, "the HDF5 library did not finish reading it within 1 s",
       "the HDF5 library did not finish reading it within 1 s"},
      {"ever more memory", takesEverMoreMemory, 20,
       "the HDF5 library needed more than 64 MB to read it", "the HDF5 library "},
      {"memory of its own", throwsForItsOwnMemory, 20,
       "the HDF5 library needed more than 64 MB to read it", "the HDF5 library "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const double start = monotonicSeconds();
    EXPECT_EQ(read(c.reader, c.seconds), -1);
    // Ends: the limit is seconds, not the test's timeout.
    EXPECT_LT(monotonicSeconds() - start, 30.0);
    const std::string expected = "input stream left in error state\n" + path + ": " +
                                 (NNEVAL_ASAN ? c.reasonOnAsan : c.reason);
    if (NNEVAL_ASAN) {
      EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
    } else {
      EXPECT_EQ(err, expected + "\n");
    }
    expectUnchanged();
  }
}

TEST_F(ContainmentTest, TheReadersMessagesArriveWholeAndInOrder) {
  EXPECT_EQ(read(refusesInTwoMessages), -1);
  EXPECT_EQ(err, "first line\ninput stream left in error state\n" + path + ": " +
                     std::string(5000, 'w') + "\n");
  expectUnchanged();
}

// What a child says is kept to 8 KB in all, however it says it; a line
// marks the cut.
TEST_F(ContainmentTest, WhatTheChildSaysIsKeptToEightKilobytes) {
  std::string flood;
  for (int k = 0; k < kFloodLines; ++k)
    flood += floodLine(k);
  const struct {
    const char* what;
    Hdf5Reader reader;
    std::string said;
  } cases[] = {
      {"one long message", saysTooMuchAtOnce, oneLongMessage(path)},
      {"a flood of messages", floodsMessages, flood},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.reader, 20), -1);
    const std::string kept = c.said.substr(0, 8192);
    EXPECT_EQ(err, kept + (kept.back() == '\n' ? "" : "...\n") + path +
                       ": the messages of the process reading it are cut here, at 8 KB\n");
    expectUnchanged();
  }
}

// A child that lies to the parent, or stops talking to it, holds it no
// longer than the limits the parent set from the file, and is gone after.
TEST_F(ContainmentTest, AChildThatLiesOrFallsSilentIsEndedInTime) {
  const struct {
    const char* what;
    Hdf5Reader reader;
    double seconds;
    const char* reason;
    double most;  // seconds the read may take
  } cases[] = {
      // The time limit is far away: the closed channel ends it, two seconds on.
      {"closes its channel and loops", closesItsChannelAndLoops, 30,
       "the process reading it closed its channel without an answer and was ended", 8},
      // Its claim would once have moved the time limit out by a year.
      {"claims a petabyte and loops", claimsAPetabyteAndLoops, 0.5,
       "the HDF5 library did not finish reading it within 1 s", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    removeFile(pidFile(path));
    const double start = monotonicSeconds();
    EXPECT_EQ(read(c.reader, c.seconds), -1);
    EXPECT_LT(monotonicSeconds() - start, c.most);
    EXPECT_EQ(err, "input stream left in error state\n" + path + ": " + c.reason + "\n");
    expectUnchanged();
    const std::string id = readBytes(pidFile(path));
    if (!id.empty()) {
      EXPECT_FALSE(processExists(std::stoul(id))) << id;
    }
  }
}

// A failure the child does not explain in whole lines, or a result no
// reader returns, is a damaged record: the run says why all the same.
TEST_F(ContainmentTest, AFailureTheChildDoesNotExplainIsADamagedRecord) {
  const struct {
    const char* what;
    Hdf5Reader reader;
    const char* said;  // before the parent's own message
  } cases[] = {
      {"nothing said", failsWithoutAWord, ""},
      {"half a line", saysHalfALine, ""},
      {"a status no reader returns", returnsFive, "a whole line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.reader, 20), -1);
    EXPECT_EQ(err, std::string(c.said) + "input stream left in error state\n" + path +
                       ": the process reading it sent back a damaged record\n");
    expectUnchanged();
  }
}

// The parent's side alone (hdf5_contained_records.h): what a child claims
// is checked before it sizes anything here.
std::string u64(uint64_t v) {
  std::string out;
  for (int k = 0; k < 8; ++k)
    out += static_cast<char>((v >> (8 * k)) & 0xFF);
  return out;
}
std::string counted(const std::string& s) {
  return u64(s.size()) + s;
}

size_t largestAsked = 0;
bool refusesAboveAMegabyte(size_t bytes) {
  largestAsked = std::max(largestAsked, bytes);
  return bytes <= (size_t{1} << 20);
}

// A value plan as a child's result record carries it: layout, type, byte
// order, value bytes, text, rows, cols, chunk rows and cols, the filters,
// transposed, extent, compact bytes, fill, a range's three numbers, then the
// count of chunk places (sent before, in records of their own).
std::string planFields(const ValuePlan& p) {
  std::string bits;
  for (const double d : {p.base, p.limit, p.increment}) {
    uint64_t b = 0;
    std::memcpy(&b, &d, sizeof b);
    bits += u64(b);
  }
  return u64(static_cast<uint64_t>(p.layout)) + u64(static_cast<uint64_t>(p.type)) +
         u64(p.bigEndian) + u64(p.valueBytes) + u64(p.text) + u64(p.rows) + u64(p.cols) +
         u64(p.chunkRows) + u64(p.chunkCols) + u64(p.shuffled) + u64(p.deflated) +
         u64(p.checksummed) + u64(p.transposed) + u64(p.address) + u64(p.bytes) +
         counted(p.stored) + counted(p.fill) + bits + u64(p.chunks.size());
}

ValuePlan plannedDoubles(ValueLayout layout, uint64_t cols) {
  ValuePlan p;
  p.layout = layout;
  p.valueBytes = 8;
  p.cols = cols;
  return p;
}

// Plans the parent must not carry out for a file of 100 bytes: each is
// refused before anything is allocated for it, and read again by a second
// child (one that here says nothing).
struct PlanBeyondTheFile {
  const char* what;
  ValuePlan plan;
};

PlanBeyondTheFile plansBeyondTheFile(int k) {
  ValuePlan p;
  switch (k) {
    case 0:  // 32 GB
      p = plannedDoubles(ValueLayout::kChunked, UINT32_MAX);
      p.deflated = true;
      return {"1 x (2^32 - 1) doubles in chunks none of which was written", p};
    case 1:
      p = plannedDoubles(ValueLayout::kUnwritten, uint64_t{1} << 24);
      return {"128 MB never written, beyond the bound on data never written", p};
    case 6:
      p = plannedDoubles(ValueLayout::kChunked, uint64_t{1} << 24);
      p.chunkCols = 1024;
      return {"128 MB in chunks none of which was written, beyond the same bound", p};
    case 2:
      p = plannedDoubles(ValueLayout::kRange, uint64_t{1} << 25);
      p.increment = 1;
      return {"a range of 2^25 values, beyond the bound on expansions", p};
    case 3:
      p = plannedDoubles(ValueLayout::kContiguous, 4);
      p.address = 90;
      p.bytes = 32;
      return {"a contiguous extent past the file's end", p};
    case 4:
      p = plannedDoubles(ValueLayout::kCompact, 4);
      p.stored = std::string(24, '\0');
      return {"compact bytes fewer than the values", p};
    default:
      p = plannedDoubles(ValueLayout::kContiguous, 4);
      p.address = 0;
      p.bytes = 32;
      p.transposed = true;
      return {"a contiguous extent transposed", p};
  }
}

TEST(ContainedRecordsTest, APlanForMoreThanTheFileHoldsAllocatesNothing) {
  ScratchDir dir;
  const std::string path = dir.file("x.mat");
  writeBytes(path, std::string(100, '\0'));
  const std::string info = u64(4) + counted("MATLAB 7.3 (HDF5)") + u64(0) + u64(0) + counted("x") +
                           counted("double") + counted("double") + u64(0) +
                           counted("chunked, deflate");
  for (int k = 0; k < 7; ++k) {
    const PlanBeyondTheFile c = plansBeyondTheFile(k);
    SCOPED_TRACE(c.what);
    std::vector<HeardRead> reads(1);
    reads[0].exit.exited = true;
    reads[0].records = {
        {"s", -1},
        {"r" + u64(0) + u64(c.plan.rows) + u64(c.plan.cols) + info + u64(1) + planFields(c.plan),
         -1}};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Matrix m = makeMatrix(1, 2, {-7, -8});
    int32_t status = 0;
    largestAsked = 0;
    watchArrayAllocations(refusesAboveAMegabyte);
    const std::string err = capturedMessages(
        [&] { EXPECT_NO_THROW(status = hearContainedRead(reads, path, f, 100, m, nullptr)); });
    watchArrayAllocations(nullptr);
    std::fclose(f);
    EXPECT_LE(largestAsked, size_t{1} << 20);
    // Not this file's plan: read again, by a child that here says nothing.
    EXPECT_EQ(status, -1);
    EXPECT_EQ(err, "input stream left in error state\n" + path +
                       ": the process reading it ended without an answer\n");
    EXPECT_EQ(values(m), (std::vector<double>{-7, -8}));
  }
}

#ifdef _WIN32
// The same on Windows, where the job ends the child when the last handle to
// it, the parent's, closes: this program started again as a parent
// (main's kReadsWithoutEnd and kKeepsItsChild), and ended from outside while
// its child reads or waits for the next input.
TEST_F(ContainmentTest, AParentEndedTakesItsReadingChildWithIt) {
  for (const char* mode : {kReadsWithoutEnd, kKeepsItsChild}) {
    SCOPED_TRACE(mode);
    std::remove(pidFile(path).c_str());
    std::wstring image(32768, L'\0');
    image.resize(GetModuleFileNameW(nullptr, &image[0], static_cast<DWORD>(image.size())));
    std::wstring line =
        L"\"" + image + L"\" " + wideFromUtf8(mode) + L" \"" + wideFromUtf8(path) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(CreateProcessW(image.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &started));
    CloseHandle(started.hThread);
    std::string id;
    for (int k = 0; k < 1500 && id.empty(); ++k) {
      id = readBytes(pidFile(path));
      if (id.empty()) Sleep(10);
    }
    if (mode == kKeepsItsChild) Sleep(200);
    TerminateProcess(started.hProcess, 1);
    WaitForSingleObject(started.hProcess, INFINITE);
    CloseHandle(started.hProcess);
    ASSERT_FALSE(id.empty());
    const DWORD reading = static_cast<DWORD>(std::stoul(id));
    const HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, reading);
    if (child == nullptr) continue;  // already gone
    const bool ended = WaitForSingleObject(child, 2000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(child, 1);
    CloseHandle(child);
    EXPECT_TRUE(ended) << "the reading child outlived its parent";
  }
}
#endif

#ifdef __linux__
// A process killed while its child reads (kill -9 by a script's timeout), or
// while the child it keeps for its next input waits, leaves no reading
// process behind: the child dies with it. This process takes the orphan
// over while the test runs, to see how it ended.
TEST_F(ContainmentTest, AParentKilledTakesItsReadingChildWithIt) {
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "killed mid-read" : "killed between reads");
    std::remove(pidFile(path).c_str());
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      setContainedReaderSeam(reading ? tellsItsIdAndLoops : tellsItsIdAndAnswers, 60);
      const MatReadingSession session;
      Matrix m;
      readMatFile(path, m);
      for (;;)
        pause();
    }
    std::string id;
    for (int k = 0; k < 500 && id.empty(); ++k) {
      id = readBytes(pidFile(path));
      if (id.empty()) usleep(10000);
    }
    // Between reads, the parent has the answer once the child waits again.
    if (!reading) usleep(100000);
    kill(parent, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(parent, &status, 0), parent);
    ASSERT_FALSE(id.empty());
    const pid_t child = static_cast<pid_t>(std::stol(id));
    // Ended within two seconds: by the signal its parent's death sent it,
    // or, waiting, by its channel's end.
    const double start = monotonicSeconds();
    pid_t ended = 0;
    while (ended == 0 && monotonicSeconds() - start < 2) {
      ended = waitpid(child, &status, WNOHANG);
      if (ended == 0) usleep(5000);
    }
    if (ended == 0) {
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(ended, child) << "the reading child outlived its parent";
    // A waiting child may see its channel close before the signal comes.
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed || (!reading && WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    // Nothing is left of its process group.
    EXPECT_EQ(kill(-child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}
#endif

#ifndef _WIN32
TEST_F(ContainmentTest, AMatrixTheSystemCannotGiveIsOutOfMemory) {
  if (NNEVAL_ASAN) GTEST_SKIP() << "AddressSanitizer ends the process on a failed allocation";
  setContainedReaderSeam(cannotHaveTheMatrix, 0);
  result = makeMatrix(1, 2, {-7, -8});
  std::string said;
  EXPECT_THROW(said = capturedMessages([&] { readMatFile(path, result); }), std::bad_alloc);
  EXPECT_EQ(said, "");
  expectUnchanged();
}
#endif

// Reads in a session share one child, which a read that does not end in
// good order takes with it; a read never depends on the one before it.
TEST_F(ContainmentTest, ReadsInASessionShareOneChild) {
  const std::string larger = dir.file("larger.mat");
  writeBytes(larger, std::string(kSignature, 8) + std::string(4 << 20, '\0'));
  // The id of the process that read the file, or 0 when the read failed.
  const auto readerOf = [&](Hdf5Reader reader, const std::string& file) {
    setContainedReaderSeam(reader, 0);
    Matrix m;
    const int32_t status = readMatFile(file, m);
    EXPECT_EQ(status == 0, m.count == 1) << file;
    return status == 0 ? static_cast<unsigned long>(m.data[0]) : 0ul;
  };
  const unsigned long alone = readerOf(givesItsId, path);
  EXPECT_NE(alone, processId());
  EXPECT_NE(readerOf(givesItsId, path), alone) << "a read outside a session kept its child";

  unsigned long shared = 0;
  {
    const MatReadingSession session;
    shared = readerOf(givesItsId, path);
    EXPECT_NE(shared, processId());
    EXPECT_EQ(readerOf(givesItsId, path), shared);
    // A refusal is an answer in good order.
    std::string said =
        capturedMessages([&] { EXPECT_EQ(readerOf(refusesInTwoMessages, path), 0u); });
    EXPECT_NE(said, "");
    EXPECT_EQ(readerOf(givesItsId, path), shared);
    // A file that may need more memory than the child was last given has a
    // child of its own, which a smaller file may then share.
    const unsigned long large = readerOf(givesItsId, larger);
    EXPECT_NE(large, shared);
    EXPECT_EQ(readerOf(givesItsId, path), large);
    // A child that crashes on its second read is ended, and the read is
    // made again, in good order, by a child of its own.
    said = capturedMessages([&] { shared = readerOf(crashesOnItsSecondRead, path); });
    EXPECT_EQ(said, "");
    EXPECT_NE(shared, large);
    EXPECT_NE(shared, 0u);
    // A child that crashes on its first read fails that read alone.
    said = capturedMessages([&] { EXPECT_EQ(readerOf(crashes, path), 0u); });
    // AddressSanitizer ends a crashed process with a status of its own.
    EXPECT_NE(said.find(NNEVAL_ASAN ? "the HDF5 library " : kCrashed), std::string::npos) << said;
    const unsigned long after = readerOf(givesItsId, path);
    EXPECT_NE(after, shared);
    EXPECT_EQ(readerOf(givesItsId, path), after);
    shared = after;
  }
  // The session's end ends its child.
  const double start = monotonicSeconds();
  while (processExists(shared) && monotonicSeconds() - start < 5) {
  }
  EXPECT_FALSE(processExists(shared)) << "the session's child outlived it";
}

// The values come back in the pages the child wrote, fenced while fencing is
// on, and are freed like any array.
TEST_F(ContainmentTest, ValuesArriveBitForBitFencedOrNot) {
  for (const bool fenced : {true, false}) {
    SCOPED_TRACE(fenced ? "fenced" : "plain");
    fence(fenced);
    const size_t inUse = fencedArraysInUse();
    ASSERT_EQ(read(readsValues), 0) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(result.rows, kRows);
    ASSERT_EQ(result.cols, kCols);
    ASSERT_EQ(result.count, uint64_t{kRows} * kCols);
    const std::vector<uint64_t> bits = patternBits(result.count);
    EXPECT_EQ(std::memcmp(result.data.get(), bits.data(), bits.size() * sizeof(double)), 0);
    EXPECT_EQ(info.level, 0);
    EXPECT_EQ(info.format, "MATLAB 7.3 (HDF5)");
    EXPECT_EQ(info.type, -3);
    EXPECT_EQ(info.name, "x\xC3\xA9");
    EXPECT_EQ(info.matlabClass, "double");
    EXPECT_EQ(info.storedType, "double");
    EXPECT_TRUE(info.compressed);
    EXPECT_EQ(info.storage, "chunked, deflate");
    ArrayFence fence{};
    EXPECT_EQ(matrixFence(result, &fence), fenced);
    if (fenced) {
      const uintptr_t end = reinterpret_cast<uintptr_t>(result.data.get() + result.count);
      EXPECT_EQ(fence.fence, end);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(result.data.get()) % 16, 0u);
      EXPECT_EQ(fenceFillChange(fence, result.data.get(), result.count * sizeof(double)),
                FillChange::kNone);
      EXPECT_EQ(fencedArraysInUse(), inUse + 1);
    }
    result.data[0] = 1.5;  // the pages are this process's to write
    result = Matrix();
    EXPECT_EQ(fencedArraysInUse(), inUse);
  }
  ASSERT_EQ(read(readsEmpty), 0) << err;
  EXPECT_EQ(result.rows, 0u);
  EXPECT_EQ(result.cols, 4u);
  EXPECT_EQ(result.count, 0u);
}

struct RealFile {
  const char* what;
  const char* file;                // under fuzz/; a MATLAB 7.3 file's HDF5 part, or an Octave file
  bool userBlock;                  // the MATLAB 7.3 user block goes in front of it
  long cut;                        // bytes kept, or dropped from its end where negative; 0: all
  bool damagedChunk;               // a byte in the middle of its first chunk changed
  double seconds;                  // the time limit for a small file; 0: the usual one
  const char* reason;              // after "<path>: ", where the read cannot end here
  std::vector<double> first = {};  // the first values in row-major order, where given
};

const RealFile kRealFiles[] = {
    {"contiguous", "corpus/read_mat73/jv_latest_contiguous.h5", true, 0, false, 0, nullptr},
    {"compact", "corpus/read_mat73/jv_earliest_compact.h5", true, 0, false, 0, nullptr},
    {"deflated chunks, read here", "corpus/read_mat73/jv_earliest_chunked_deflate.h5", true, 0,
     false, 0, nullptr},
    {"int64 chunks", "corpus/read_mat73/int64_chunked.h5", true, 0, false, 0, nullptr},
    {"empty", "corpus/read_mat73/empty_0x3.h5", true, 0, false, 0, nullptr},
    {"refused: a struct", "corpus/read_mat73/struct.h5", true, 0, false, 0, nullptr},
    {"Octave's layout, deflated chunks", "corpus/read_octave_hdf5/chunked_deflate.mat", false, 0,
     false, 0, nullptr},
    {"Octave's range", "corpus/read_octave_hdf5/small_range.mat", false, 0, false, 0, nullptr},
    {"cut in its metadata", "corpus/read_mat73/jv_latest_contiguous.h5", true, 800, false, 0,
     nullptr},
    {"cut in its values", "corpus/read_mat73/jv_latest_contiguous.h5", true, -8, false, 0, nullptr},
    {"a damaged chunk, read again there", "corpus/read_mat73/jv_earliest_chunked_deflate.h5", true,
     0, true, 0, nullptr},
    // HDF5 1.14.5 never ends reading it; half a second, and a little for its
    // 6 KB, says 1 s.
    {"the library's endless loop", "known-limits/read_mat73/vlen-class-heap-loops.h5", true, 0,
     false, 0.5, "the HDF5 library did not finish reading it within 1 s"},
};

// Made with h5py by fuzz/make_value_plan_seeds.py: values lying in every way
// a plan reads them, and the files an HDF5 reader once got wrong.
const RealFile kValuesLaidOut[] = {
    {"grown to 30 000 chunks of 2 x 2, four written",
     "corpus/read_mat73/grown_tiny_chunks.h5",
     true,
     0,
     false,
     0,
     nullptr,
     {1, 3, 0}},
    {"chunks never written, a fill value of -2.5",
     "corpus/read_mat73/unwritten_chunks_fill.h5",
     true,
     0,
     false,
     0,
     nullptr,
     {1, 3, -2.5, -2.5, -2.5, 2, 4, -2.5}},
    {"big-endian doubles, contiguous",
     "corpus/read_mat73/big_endian_contiguous.h5",
     true,
     0,
     false,
     0,
     nullptr,
     {-0.5, 0, 0.5, -0.375}},
    {"big-endian int16, shuffled, deflated, Fletcher-32",
     "corpus/read_mat73/big_endian_int16_chunked.h5",
     true,
     0,
     false,
     0,
     nullptr,
     {-32768, -25789, -18810, -11831, -4852, -31771}},
    {"int32 in chunks without filters",
     "corpus/read_mat73/int32_unfiltered_chunks.h5",
     true,
     0,
     false,
     0,
     nullptr,
     {-10, -4, 2, 8, 14, -9}},
    {"uint8, compact",
     "corpus/read_mat73/uint8_compact.h5",
     true,
     0,
     false,
     0,
     nullptr,
     {0, 128, 255, 1, 7, 2}},
    // Refused there as here, by the first in the file's order (2^53 + 3).
    {"int64 values a double cannot hold", "corpus/read_mat73/int64_beyond_doubles.h5", true, 0,
     false, 0, nullptr},
    {"a chunk stored past its filter",
     "corpus/read_mat73/chunk_stored_unfiltered.h5",
     true,
     0,
     false,
     0,
     nullptr,
     {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, -1, -3, 3, 7, -2, -4}},
    {"a variable named in 70 000 characters",
     "corpus/read_mat73/long_name.h5",
     true,
     0,
     false,
     0,
     nullptr,
     {1.5, 3, 5e300, -2, 4, -0.0}},
    {"an Octave string of chunked, deflated doubles",
     "corpus/read_octave_hdf5/string_chunked_doubles.mat",
     false,
     0,
     false,
     0,
     nullptr,
     {255, 65, 200}},
    {"chunks sharing one deflate stream", "corpus/read_mat73/shared_stream.h5", true, 0, false, 0,
     "variable 'x': its chunks at elements (1, 1) and (1, 2) share stored bytes"},
};

// The place in the file of the first chunk of its dataset x.
bool firstChunk(const std::string& path, uint64_t* address, uint64_t* bytes) {
  const Hdf5Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  const Hdf5Id set(H5Dopen2(file.valid() ? file.id : H5I_INVALID_HID, "x", H5P_DEFAULT));
  if (!set.valid()) return false;
  hsize_t offset[2] = {0, 0};
  unsigned mask = 0;
  haddr_t at = 0;
  hsize_t size = 0;
  if (H5Dget_chunk_info(set.id, H5S_ALL, 0, offset, &mask, &at, &size) < 0) return false;
  *address = at;
  *bytes = size;
  return true;
}

// Real files through the real child, as a run reads them: the child, and
// this process, which reads the values the child plans, give what the
// readers give in this process, and what they give with the library reading
// every value, bit for bit and word for word; a read the library never
// ends ends with the time limit.
void ContainmentTest::expectReadThereAsHere(const RealFile& r) {
  std::string bytes = readBytes(std::string(FUZZ_DIR "/") + r.file);
  ASSERT_FALSE(bytes.empty());
  if (r.damagedChunk) {
    writeBytes(path, bytes);
    uint64_t address = 0;
    uint64_t size = 0;
    ASSERT_TRUE(firstChunk(path, &address, &size));
    ASSERT_LT(address + size, bytes.size());
    bytes[address + size / 2] = static_cast<char>(bytes[address + size / 2] ^ 0x10);
  }
  if (r.cut > 0) bytes.resize(static_cast<size_t>(r.cut));
  if (r.cut < 0) bytes.resize(bytes.size() - static_cast<size_t>(-r.cut));
  writeBytes(path, (r.userBlock ? mat73UserBlock() : std::string()) + bytes);

  const int32_t there = read(nullptr, r.seconds);
  if (r.reason != nullptr) {
    EXPECT_EQ(there, -1);
    EXPECT_EQ(err, "input stream left in error state\n" + path + ": " + r.reason + "\n");
    expectUnchanged();
    return;
  }
  const std::string thereSaid = err;
  const Matrix thereRead = std::move(result);
  const MatVariableInfo thereInfo = info;
  if (!r.first.empty()) {
    ASSERT_GE(thereRead.count, r.first.size());
    const std::vector<double> shown(thereRead.data.get(), thereRead.data.get() + r.first.size());
    EXPECT_EQ(shown, r.first);
  }
  contain(false);
  const bool whole = setWholeInflate(false);
  const int32_t library = read(nullptr);
  setWholeInflate(whole);
  const std::string librarySaid = err;
  const Matrix libraryRead = std::move(result);
  const int32_t here = read(nullptr);
  contain(true);
  EXPECT_EQ(there, here);
  EXPECT_EQ(thereSaid, err);
  EXPECT_TRUE(sameBits(thereRead, result));
  EXPECT_EQ(library, here);
  EXPECT_EQ(librarySaid, err);
  EXPECT_TRUE(sameBits(libraryRead, result));
  if (here == 0) {
    EXPECT_EQ(thereInfo.format, info.format);
    EXPECT_EQ(thereInfo.name, info.name);
    EXPECT_EQ(thereInfo.matlabClass, info.matlabClass);
    EXPECT_EQ(thereInfo.storedType, info.storedType);
    EXPECT_EQ(thereInfo.storage, info.storage);
  }
  if (r.cut != 0 || r.damagedChunk) {
    EXPECT_EQ(here, -1);
    EXPECT_EQ(err.rfind("input stream left in error state\n" + path + ": ", 0), 0u) << err;
  }
}

TEST_F(ContainmentTest, RealFilesReadThereAsHere) {
  for (const RealFile& r : kRealFiles) {
    SCOPED_TRACE(r.what);
    expectReadThereAsHere(r);
  }
}

// Every layout, type and fill value a plan reads, read by the parent from
// the child's plan as this process reads it, and as the library does.
TEST_F(ContainmentTest, ValuesLaidOutInEveryWayReadThereAsHere) {
  for (const RealFile& r : kValuesLaidOut) {
    SCOPED_TRACE(r.what);
    expectReadThereAsHere(r);
  }
}

// A MATLAB 7.3 file as MATLAB lays it out (tests/fixtures/make_h5_fixtures.py):
// one variable, 3 x 2 doubles of class matlabClass, named name, in the root
// group of an HDF5 file of the earliest format behind the 512-byte user block.
void writeMat73Variable(const std::string& path, const std::string& name, const char* matlabClass) {
  const std::string plain = path + ".h5";
  {
    const Hdf5Id file(H5Fcreate(plain.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    const hsize_t dims[2] = {2, 3};
    const Hdf5Id space(H5Screate_simple(2, dims, nullptr));
    const Hdf5Id set(H5Dcreate2(file.id, name.c_str(), H5T_IEEE_F64LE, space.id, H5P_DEFAULT,
                                H5P_DEFAULT, H5P_DEFAULT));
    const double v[6] = {1.5, -2, 3, 4, 5e300, -0.0};
    ASSERT_GE(H5Dwrite(set.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v), 0);
    const Hdf5Id type(H5Tcopy(H5T_C_S1));
    ASSERT_GE(H5Tset_size(type.id, std::strlen(matlabClass)), 0);
    const Hdf5Id scalar(H5Screate(H5S_SCALAR));
    const Hdf5Id attribute(
        H5Acreate2(set.id, "MATLAB_class", type.id, scalar.id, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_GE(H5Awrite(attribute.id, type.id, matlabClass), 0);
  }
  writeBytes(path, mat73UserBlock() + readBytes(plain));
  removeFile(plain);
}

// A variable named in 70 000 characters, more than one record of the
// channel holds: read, or refused by its name, there as here; a refusal
// there is cut where the child's messages are.
TEST_F(ContainmentTest, AVariableWithALongNameReadsThereAsHere) {
  const std::string name(70000, 'n');
  for (const char* matlabClass : {"double", "cell"}) {
    SCOPED_TRACE(matlabClass);
    writeMat73Variable(path, name, matlabClass);
    contain(false);
    const int32_t here = read(nullptr);
    const std::string hereSaid = err;
    const Matrix hereRead = std::move(result);
    const std::string hereName = info.name;
    contain(true);
    const int32_t there = read(nullptr);
    EXPECT_EQ(there, here);
    if (here == 0) {
      EXPECT_EQ(err, hereSaid);
      EXPECT_TRUE(sameBits(result, hereRead));
      EXPECT_EQ(info.name, name);
      EXPECT_EQ(hereName, name);
      EXPECT_EQ(result.rows, 3u);
    } else {
      ASSERT_GT(hereSaid.size(), 8192u);
      EXPECT_EQ(hereSaid.rfind("unsupported MAT variable in " + path + ": variable '" + name, 0),
                0u);
      EXPECT_EQ(err, hereSaid.substr(0, 8192) + "...\n" + path +
                         ": the messages of the process reading it are cut here, at 8 KB\n");
    }
  }
}

// The file that made the HDF5 library 1.10 grow to 22 GB (its attribute
// claims gigabytes) as a run's input: the run fails to load its data, in a
// small bound, and writes nothing.
TEST(Hdf5ContainmentRunTest, AFileTheLibraryCannotHandleFailsTheRunAlone) {
  const std::string header = mat73UserBlock();
  ScratchDir run;
  writeSmallDataDirectory(run, "outputs=3\ngain=2\n");
  const std::string specs = run.file("specs.mat");
  writeBytes(specs,
             header + readBytes(FUZZ_KNOWN_LIMITS "/read_mat73/attribute-claims-gigabytes.h5"));
  const ChildResult ran = runChild(NNEVAL_EXE, {}, {{"NN_DATA_DIR", run.path()}});
  EXPECT_EQ(ran.exitStatus, 1);
  // AddressSanitizer's own report of the child comes first where it ends it.
  const size_t ours = ran.err.rfind("input stream left in error state\n" + specs + ": ");
  EXPECT_EQ(ours, NNEVAL_ASAN && ours != std::string::npos ? ours : 0u) << ran.err;
  const std::string said = ran.err.substr(std::min(ours, ran.err.size()));
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << ran.err;
  EXPECT_EQ(said.substr(said.find('\n', said.find('\n') + 1) + 1), "Failed to load data\n");
  for (const char* name : {"res.mat", "Jv.mat", "t.mat"})
    EXPECT_FALSE(fileExists(run.file(name))) << name;
#ifndef _WIN32
  if (!NNEVAL_ASAN) {
    EXPECT_LT(ran.peakKiB, 96u * 1024);
  }
#endif
}

// The readers a child started anew may be asked to run, in one order in
// parent and child.
const Hdf5Reader kSeamReaders[] = {readsValues,
                                   readsEmpty,
                                   refusesInTwoMessages,
                                   crashes,
                                   neverEnds,
                                   takesEverMoreMemory,
                                   throwsForItsOwnMemory,
                                   saysTooMuchAtOnce,
                                   floodsMessages,
                                   closesItsChannelAndLoops,
                                   claimsAPetabyteAndLoops,
                                   tellsItsIdAndLoops,
                                   failsWithoutAWord,
                                   saysHalfALine,
                                   returnsFive,
                                   givesItsId,
                                   crashesOnItsSecondRead,
                                   tellsItsIdAndAnswers};

}  // namespace

int main(int argc, char** argv) {
  setContainedReaderChoices(kSeamReaders, sizeof kSeamReaders / sizeof kSeamReaders[0]);
  const std::vector<std::string> args = commandLineArguments(argc, argv);
  serveContainedRead(args);
#ifdef _WIN32
  if (args.size() == 2 && args[0] == kReadsWithoutEnd) {
    setContainedReaderSeam(tellsItsIdAndLoops, 60);
    Matrix m;
    readMatFile(args[1], m);
    return 0;
  }
  if (args.size() == 2 && args[0] == kKeepsItsChild) {
    setContainedReaderSeam(tellsItsIdAndAnswers, 60);
    const MatReadingSession session;
    Matrix m;
    readMatFile(args[1], m);
    Sleep(INFINITE);
  }
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// MATLAB 7.3 files written with h5py in MATLAB's layout, and Octave's HDF5
// files written by Octave itself, made when the tests start. Each readable
// one is compared with a Level 4 twin of the same values that the same tool
// wrote independently of our writer; refusals, damaged and over-claiming
// files come from the same scripts (tests/fixtures), described in a
// manifest of lines the tests below read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include "matfile/core/inflate.h"
#include "matfile/hdf5/hdf5_contained.h"
#include "matfile/matfile.h"
#include "sanitizers.h"
#include "test_support.h"

#ifdef __linux__
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>
#if NNEVAL_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace {

struct Entry {
  std::string kind;  // read, refuse, corrupt, hostile, sweep, change
  std::string file;
  std::string a;  // read: the Level 4 twin; refuse: what; corrupt: the reason's start
  std::string b;  // read: what matv4 show says after "PATH: "
};

// The fixtures of one maker: its scratch directory and manifest, or why it
// could not run.
struct Fixtures {
  std::unique_ptr<ScratchDir> dir;
  std::vector<Entry> entries;
  std::string skipReason;

  std::string file(const std::string& name) const { return dir->file(name); }
  std::vector<Entry> of(const std::string& kind) const {
    std::vector<Entry> found;
    for (const Entry& e : entries) {
      if (e.kind == kind) found.push_back(e);
    }
    return found;
  }
};

Fixtures make(const std::string& program, const std::vector<std::string>& args,
              const std::string& missing) {
  Fixtures f;
  if (program.empty()) {
    f.skipReason = missing;
    return f;
  }
  f.dir = std::make_unique<ScratchDir>();
  std::vector<std::string> all = args;
  all.push_back(f.dir->path());
  const ChildResult made = runChild(program, all, {});
  if (made.exitStatus != 0) {
    f.skipReason = "the fixture script failed: " + made.err;
    ADD_FAILURE() << f.skipReason;
    return f;
  }
  std::ifstream in(f.file("manifest.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, '\t'))
      fields.push_back(field);
    fields.resize(4);
    f.entries.push_back({fields[0], fields[1], fields[2], fields[3]});
  }
  return f;
}

const Fixtures& matlabFixtures() {
  static const Fixtures f = make(NNEVAL_H5PY_PYTHON, {FIXTURE_DIR "/make_h5_fixtures.py"},
                                 "python3 with h5py and numpy not found (Debian: python3-h5py)");
  return f;
}

const Fixtures& octaveFixtures() {
  static const Fixtures f =
      make(NNEVAL_OCTAVE, {"--no-init-file", "--no-gui", FIXTURE_DIR "/make_octave_fixtures.m"},
           "octave-cli not found (Debian: octave)");
  return f;
}

struct Maker {
  const char* name;
  const Fixtures& (*fixtures)();
  const char* run;  // the directory of a run's four inputs
  int part;         // of a test in parts: its cases k with k % kParts == part
};

const Maker kMakers[] = {{"matlab73", matlabFixtures, "run73", 0},
                         {"octave", octaveFixtures, "runoct", 0}};

// The sweeps in parts, each a test of its own: a case takes up to a
// millisecond under AddressSanitizer, and a file of a few kilobytes has a
// case for every byte. Reading every fixture through the child takes parts
// too: a child for each of 60 files is slow on a loaded machine.
constexpr int kParts = 8;

std::vector<Maker> sweepParts() {
  std::vector<Maker> parts;
  for (const Maker& m : kMakers) {
    for (int part = 0; part < kParts; ++part)
      parts.push_back({m.name, m.fixtures, m.run, part});
  }
  return parts;
}

// Test listings name a maker, not its bytes.
void PrintTo(const Maker& maker, std::ostream* out) {
  *out << maker.name;
}

class Hdf5Test : public testing::TestWithParam<Maker> {
 protected:
  void SetUp() override {
    if (!fixtures().skipReason.empty()) GTEST_SKIP() << fixtures().skipReason;
  }
  void TearDown() override {
    if (readingHere) setHdf5Containment(containedBefore);
    if (inflateSet) setWholeInflate(inflateBefore);
  }
  // The HDF5 readers run in this process until the test ends.
  void readHere() {
    if (!readingHere) containedBefore = setHdf5Containment(false);
    readingHere = true;
  }
  // Whether chunks are inflated by the reader (true) or by the library
  // alone, until the test ends.
  void inflateWhole(bool on) {
    const bool before = setWholeInflate(on);
    if (!inflateSet) inflateBefore = before;
    inflateSet = true;
  }
  const Fixtures& fixtures() const { return GetParam().fixtures(); }

  // Reads path into a sentinel matrix, capturing the messages.
  int32_t read(const std::string& path) {
    result = makeMatrix(1, 2, {-7, -8});
    int32_t status = 0;
    err = capturedMessages([&] { status = readMatFile(path, result); });
    return status;
  }
  void expectUnchanged() const {
    EXPECT_EQ(result.rows, 1u);
    EXPECT_EQ(result.cols, 2u);
    EXPECT_EQ(values(result), (std::vector<double>{-7, -8}));
  }
  bool unchanged() const {
    return result.rows == 1 && result.cols == 2 && values(result) == std::vector<double>{-7, -8};
  }

  Matrix result;
  std::string err;
  bool readingHere = false;
  bool containedBefore = true;
  bool inflateSet = false;
  bool inflateBefore = true;
};

class Hdf5PartTest : public Hdf5Test {
 protected:
  // This part's cases among those below count.
  std::vector<size_t> part(size_t count) const {
    std::vector<size_t> cases;
    for (size_t k = static_cast<size_t>(GetParam().part); k < count; k += kParts)
      cases.push_back(k);
    return cases;
  }
};

// In parts as the sweeps, each of the fixtures read through the child.
TEST_P(Hdf5PartTest, ReadsEachFixtureAsItsLevel4Twin) {
  const std::vector<Entry> all = fixtures().of("read");
  ASSERT_FALSE(all.empty());
  std::vector<Entry> cases;
  for (const size_t k : part(all.size()))
    cases.push_back(all[k]);
#ifdef MATV4_EXE
  // One run shows them all, each file's first line beginning with its path.
  std::vector<std::string> args = {"show"};
  for (const Entry& e : cases)
    args.push_back(fixtures().file(e.file));
  const ChildResult shown = runChild(MATV4_EXE, args, {});
  EXPECT_EQ(shown.exitStatus, 0) << shown.err;
#endif
  for (const Entry& e : cases) {
    SCOPED_TRACE(e.file);
    const std::string path = fixtures().file(e.file);
    ASSERT_EQ(read(path), 0) << err;
    Matrix twin;
    ASSERT_EQ(readMatFile(fixtures().file(e.a), twin), 0);
    EXPECT_TRUE(sameBits(result, twin))
        << result.rows << " x " << result.cols << " against " << twin.rows << " x " << twin.cols;
#ifdef MATV4_EXE
    const std::string head = path + ": ";
    const size_t at = shown.out.rfind("\n" + head);
    const size_t from = shown.out.compare(0, head.size(), head) == 0 ? 0 : at + 1;
    EXPECT_TRUE(from == 0 || at != std::string::npos) << shown.out;
    if (from == 0 || at != std::string::npos) {
      EXPECT_EQ(shown.out.substr(from, shown.out.find('\n', from) - from), head + e.b);
    }
#endif
  }
}

TEST_P(Hdf5Test, RefusesWhatItCannotReadByName) {
  const std::vector<Entry> cases = fixtures().of("refuse");
  ASSERT_FALSE(cases.empty());
  for (const Entry& e : cases) {
    SCOPED_TRACE(e.file);
    const std::string path = fixtures().file(e.file);
    EXPECT_EQ(read(path), -1);
    EXPECT_EQ(err, "unsupported MAT variable in " + path + ": " + e.a + "\n");
    expectUnchanged();
  }
}

TEST_P(Hdf5Test, CorruptFilesLeaveTheStreamInErrorState) {
  for (const Entry& e : fixtures().of("corrupt")) {
    SCOPED_TRACE(e.file);
    const std::string path = fixtures().file(e.file);
    EXPECT_EQ(read(path), -1);
    EXPECT_EQ(err.rfind("input stream left in error state\n" + path + ": " + e.a, 0), 0u) << err;
    expectUnchanged();
  }
}

// Every fixture read with chunks inflated by the reader and by the library
// alone (in this process, where the switch holds): the same status, messages
// and values, bit for bit.
TEST_P(Hdf5Test, ChunksInflatedHereAndByTheLibraryAgree) {
  readHere();
  for (const Entry& e : fixtures().entries) {
    if (e.kind != "read" && e.kind != "refuse" && e.kind != "corrupt") continue;
    SCOPED_TRACE(e.file);
    const std::string path = fixtures().file(e.file);
    inflateWhole(false);
    const int32_t libraryStatus = read(path);
    const std::string libraryErr = err;
    const Matrix library = result;
    inflateWhole(true);
    EXPECT_EQ(read(path), libraryStatus);
    EXPECT_EQ(err, libraryErr);
    EXPECT_TRUE(sameBits(result, library));
  }
}

#if defined(__linux__)
// Whether a crash, a read stopped by its time limit or one that
// AddressSanitizer ended happened inside the HDF5 library: its faults on
// damaged files are known limits, ours are failures. The innermost frame
// from `from` on outside the C library and the sanitizer's runtime that has
// a name decides: the library's own functions begin with H5 (its file-local
// ones have no exported name and are passed over, up to the API function
// called). Runs in a child that is about to die, which exits with kInLibrary
// or kInOurs, plus one of the kEnd offsets.
constexpr int kInLibrary = 70;
constexpr int kInOurs = 80;
constexpr int kEndCrash = 0;
constexpr int kEndLate = 1;
constexpr int kEndSanitizer = 2;

bool runtimeFrame(const char* name) {
  for (const char* part : {"sanitizer", "asan", "interceptor"}) {
    if (std::strstr(name, part) != nullptr) return true;
  }
  for (const char* allocator : {"malloc", "calloc", "realloc", "free", "posix_memalign"}) {
    if (std::strcmp(name, allocator) == 0) return true;
  }
  return false;
}

[[noreturn]] void exitClassified(void* const* frames, int n, int from, int end) {
  for (int k = from; k < n; ++k) {
    Dl_info where{};
    if (dladdr(frames[k], &where) == 0 || where.dli_fname == nullptr) break;
    if (std::strstr(where.dli_fname, "libc.so") != nullptr) continue;
    if (std::strstr(where.dli_fname, "libhdf5") != nullptr) _exit(kInLibrary + end);
    if (where.dli_sname == nullptr || runtimeFrame(where.dli_sname)) continue;
    _exit((std::strncmp(where.dli_sname, "H5", 2) == 0 ? kInLibrary : kInOurs) + end);
  }
  _exit(kInOurs + end);
}

void classifyCrash(int sig, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  void* frames[64];
  const int n = backtrace(frames, 64);
  const auto pc = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
  int k = 0;
  while (k < n && frames[k] != pc)
    ++k;
  exitClassified(frames, n, k == n ? 0 : k, sig == SIGVTALRM ? kEndLate : kEndCrash);
}

#if NNEVAL_ASAN
// AddressSanitizer ends the process where a release build goes on: on an
// allocation beyond what it gives, which the library asks for on some
// damaged sizes and, in a release build, reports as failed.
void classifySanitizerEnd() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  exitClassified(frames, n, 1, kEndSanitizer);
}
#endif

void sendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) _exit(2);
    sent += static_cast<size_t>(n);
  }
}

// Runs check on the cases from `from` on in a child, which sends back one
// record per case: a byte 'y', or 'n' with the failure's text after its
// length. Returns the place of the case the child stopped at (the end when it
// finished), with how it ended.
size_t sweepFrom(size_t from, const std::vector<size_t>& cases,
                 const std::function<std::string(size_t)>& check, int* exitStatus,
                 std::vector<std::pair<size_t, std::string>>* failures) {
  int channel[2];
  if (pipe(channel) != 0) {
    failures->emplace_back(cases[from], "no pipe for the sweep's child");
    *exitStatus = 0;
    return cases.size();
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(channel[0]);
    close(channel[1]);
    failures->emplace_back(cases[from], "no child for the sweep");
    *exitStatus = 0;
    return cases.size();
  }
  if (pid == 0) {
    close(channel[0]);
    struct sigaction action {};
    action.sa_sigaction = classifyCrash;
    action.sa_flags = SA_SIGINFO;
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL, SIGVTALRM})
      sigaction(sig, &action, nullptr);
#if NNEVAL_ASAN
    __sanitizer_set_death_callback(classifySanitizerEnd);
#endif
    for (size_t k = from; k < cases.size(); ++k) {
      // Processor time, which a loaded machine does not take away: a read
      // of a few kilobytes takes milliseconds, even under AddressSanitizer.
      itimerval limit{};
      limit.it_value.tv_sec = 5;
      setitimer(ITIMER_VIRTUAL, &limit, nullptr);
      const std::string failure = check(cases[k]);
      limit.it_value.tv_sec = 0;
      setitimer(ITIMER_VIRTUAL, &limit, nullptr);
      const uint32_t size = static_cast<uint32_t>(failure.size());
      sendAll(channel[1],
              failure.empty()
                  ? std::string("y")
                  : "n" + std::string(reinterpret_cast<const char*>(&size), sizeof size) + failure);
    }
    _exit(0);
  }
  close(channel[1]);
  std::string heard;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(channel[0], buffer, sizeof buffer);
    if (n <= 0) break;
    heard.append(buffer, static_cast<size_t>(n));
  }
  close(channel[0]);
  waitpid(pid, exitStatus, 0);
  size_t k = from;
  for (size_t at = 0; at < heard.size() && k < cases.size(); ++k) {
    if (heard[at] == 'y') {
      ++at;
      continue;
    }
    uint32_t size = 0;
    if (heard.size() - at < 1 + sizeof size) break;
    std::memcpy(&size, heard.data() + at + 1, sizeof size);
    at += 1 + sizeof size;
    failures->emplace_back(cases[k], heard.substr(at, size));
    at += size;
  }
  return k;
}
#endif

// What a sweep found beyond the failures it reported: the cases on which
// the HDF5 library crashed, ran out of time or was ended by
// AddressSanitizer.
struct SweepLimits {
  std::vector<size_t> crashes;
  std::vector<size_t> late;
  std::vector<size_t> sanitizerEnds;
};

// check on every case, each read in this process (the sweep's reads are the
// reader's and the library's, not those of the child that contains them:
// thousands of cases would take a child process each). On Linux the cases
// run in one child, started again after a case that ended it, so that the
// library's own crashes and endless loops on a damaged file are counted as
// its known limits; one of ours fails the test. Elsewhere, here.
SweepLimits sweep(const std::vector<size_t>& cases, const std::function<std::string(size_t)>& check,
                  const std::function<std::string(size_t)>& label) {
  SweepLimits limits;
#if defined(__linux__)
  for (size_t from = 0; from < cases.size();) {
    int status = 0;
    std::vector<std::pair<size_t, std::string>> failures;
    const size_t stopped = sweepFrom(from, cases, check, &status, &failures);
    for (const auto& f : failures)
      ADD_FAILURE() << label(f.first) << ": " << f.second;
    if (stopped == cases.size()) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the sweep's child ended with status " << status;
      }
      break;
    }
    const int how = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const size_t at = cases[stopped];
    if (how == kInLibrary + kEndCrash) {
      limits.crashes.push_back(at);
    } else if (how == kInLibrary + kEndLate) {
      limits.late.push_back(at);
    } else if (how == kInLibrary + kEndSanitizer) {
      limits.sanitizerEnds.push_back(at);
    } else {
      const char* outside = how == kInOurs + kEndCrash  ? "(a crash outside the HDF5 library)"
                            : how == kInOurs + kEndLate ? "(out of time outside the HDF5 library)"
                            : how == kInOurs + kEndSanitizer
                                ? "(AddressSanitizer, outside the library)"
                                : "";
      ADD_FAILURE() << label(at) << ": the read ended the process " << outside
                    << (WIFSIGNALED(status) ? " with signal " + std::to_string(WTERMSIG(status))
                                            : " with status " + std::to_string(how));
    }
    from = stopped + 1;
  }
#else
  for (const size_t k : cases) {
    const std::string failure = check(k);
    if (!failure.empty()) ADD_FAILURE() << label(k) << ": " << failure;
  }
#endif
  return limits;
}

void showLimits(const std::string& file, const SweepLimits& limits, const char* what) {
  for (const auto& list :
       {std::make_pair(&limits.crashes, "crashes"), std::make_pair(&limits.late, "does not finish"),
        std::make_pair(&limits.sanitizerEnds, "is ended by AddressSanitizer")}) {
    if (list.first->empty()) continue;
    std::string at;
    for (const size_t k : *list.first)
      at += " " + std::to_string(k);
    std::printf("%s: the HDF5 library %s with %s:%s\n", file.c_str(), list.second, what,
                at.c_str());
  }
}

// Every length short of the whole file: the reader refuses with two lines.
// Read in this process; ContainmentTest reads a few truncations through the
// child that contains the library.
TEST_P(Hdf5PartTest, EveryTruncationIsRefused) {
  const std::vector<Entry> cases = fixtures().of("sweep");
  ASSERT_FALSE(cases.empty());
  readHere();
  ScratchDir scratch;
  const std::string path = scratch.file("x.mat");
  const std::string errorState = "input stream left in error state\n" + path + ": ";
  for (const Entry& e : cases) {
    const std::string whole = readBytes(fixtures().file(e.file));
    writeBytes(path, whole);
    ASSERT_EQ(read(path), 0) << e.file << ": " << err;
    // Before byte 128 a 7.3 file is recognised by its header's text, and an
    // Octave file before byte 8 by nothing at all.
    const size_t recognisedFrom = whole.compare(0, 6, "MATLAB") == 0 ? 128 : 8;
    const SweepLimits limits = sweep(
        part(whole.size()),
        [&](size_t length) -> std::string {
          writeBytes(path, whole.substr(0, length));
          if (read(path) != -1) return "read";
          if (length >= recognisedFrom &&
              (err.rfind(errorState, 0) != 0 || std::count(err.begin(), err.end(), '\n') != 2)) {
            return "said " + err;
          }
          return unchanged() ? "" : "the matrix changed";
        },
        [&](size_t length) { return e.file + " cut to " + std::to_string(length); });
    showLimits(e.file, limits, "the file cut to");
  }
}

// Every byte changed in turn: the reader refuses or reads a whole matrix.
// Read in this process, as EveryTruncationIsRefused; a wider search for
// damage is the fuzz targets' (fuzz/), which change many bytes at once.
TEST_P(Hdf5PartTest, EveryChangedByteIsReadOrRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "a crash of the library on a changed byte would end the test program: the "
                  "sweep runs where a child can hold it";
#endif
  readHere();
  ScratchDir scratch;
  const std::string path = scratch.file("x.mat");
  const std::vector<Entry> cases = fixtures().of("change");
  ASSERT_FALSE(cases.empty());
  for (const Entry& e : cases) {
    const std::string whole = readBytes(fixtures().file(e.file));
    const SweepLimits limits = sweep(
        part(whole.size()),
        [&](size_t at) -> std::string {
          std::string changed = whole;
          changed[at] = static_cast<char>(changed[at] ^ 0x5A);
          writeBytes(path, changed);
          const int32_t status = read(path);
          if (status == 0) {
            return result.count == uint64_t{result.rows} * result.cols ? "" : "a partial matrix";
          }
          if (status != -1 || !unchanged() || err.empty() || err.back() != '\n') {
            return "status " + std::to_string(status) + ", said " + err;
          }
          return "";
        },
        [&](size_t at) { return e.file + " changed at byte " + std::to_string(at); });
    showLimits(e.file, limits, "the byte changed (^ 0x5A) at");
  }
}

#ifndef _WIN32
TEST_P(Hdf5Test, HostileFilesStayWithinASmallMemoryBound) {
  if (NNEVAL_ASAN) GTEST_SKIP() << "AddressSanitizer reserves more address space than the bound";
  std::vector<Entry> cases = fixtures().of("hostile");
  for (const Entry& e : fixtures().of("corrupt"))
    cases.push_back(e);
  for (const Entry& e : cases) {
    SCOPED_TRACE(e.file);
    uint64_t grewKiB = 0;
    const bool refused = refusedWithinMemoryBound(fixtures().file(e.file), &grewKiB);
    EXPECT_TRUE(refused);
    EXPECT_LT(grewKiB, 16u * 1024);
    // Refused for the reason the storage gives, not for running out: read
    // here only once the bounded child has shown it allocates nothing.
    if (refused && e.kind == "hostile" && !e.a.empty()) {
      const std::string path = fixtures().file(e.file);
      EXPECT_EQ(read(path), -1);
      EXPECT_EQ(err.rfind("input stream left in error state\n" + path + ": " + e.a, 0), 0u) << err;
    }
  }
}
#endif

#if defined(MATV4_EXE) && !defined(_WIN32)
// A run prints the reader's two lines and nothing else: the HDF5 library's
// own error printing stays off.
TEST_P(Hdf5Test, DamagedFilesPrintOnlyTheirMessages) {
  for (const Entry& e : fixtures().of("corrupt")) {
    SCOPED_TRACE(e.file);
    const std::string path = fixtures().file(e.file);
    EXPECT_EQ(read(path), -1);
    const ChildResult shown = runChild(MATV4_EXE, {"show", path}, {});
    EXPECT_EQ(shown.exitStatus, 1);
    EXPECT_EQ(shown.err, err);
  }
}
#endif

#if defined(MARKER_PLUGIN_DIR) && defined(MATV4_EXE)
// A file that needs a filter the library does not have (lzf) must not make
// it look for one among the plugins HDF5_PLUGIN_PATH names, even where a
// check of ours would let the data be read.
TEST(Hdf5PluginTest, AFilterPluginIsNeverLoaded) {
  const Fixtures& made = matlabFixtures();
  if (!made.skipReason.empty()) GTEST_SKIP() << made.skipReason;
  ScratchDir scratch;
  const std::string marker = scratch.file("loaded");
  const ChildResult shown =
      runChild(MATV4_EXE, {"show", made.file("lzf.mat")},
               {{"HDF5_PLUGIN_PATH", MARKER_PLUGIN_DIR}, {"NNEVAL_PLUGIN_MARKER", marker}});
  EXPECT_EQ(shown.exitStatus, 1);
  EXPECT_NE(shown.err.find("HDF5 filter 32000"), std::string::npos) << shown.err;
  EXPECT_FALSE(fileExists(marker));
}
#endif

// A chunk index whose chunks claim 4 GB in a file of a few KB: the claimed
// sizes are no measure of what the file stores (found by fuzzing; its
// maximum dimensions since raised to its dimensions, which HDF5 1.14 checks
// before anything of ours).
TEST(Hdf5HostileTest, ChunkSizesBeyondTheFileAreNotBelieved) {
  const std::string header = mat73UserBlock();
  ScratchDir dir;
  const std::string path = dir.file("x.mat");
  writeBytes(path, header + readBytes(FUZZ_REGRESSIONS "/read_mat73/chunk_sizes_beyond_file.h5"));
  Matrix m;
  int32_t status = 0;
  const std::string captured = capturedMessages([&] { status = readMatFile(path, m); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(captured.rfind("input stream left in error state\n" + path +
                               ": variable 'x': it claims 1879048240 bytes, more than its ",
                           0),
            0u)
      << captured;
}

// A chunked dataset whose chunks store S bytes may claim 1032 S bytes of
// values, and 64 MiB more where some chunks were never written: exactly that
// much is read, one value or one byte more is refused, before anything is
// allocated for it.
TEST(Hdf5BoundTest, AClaimAtTheBoundIsReadAndOneByteMoreIsRefused) {
  const Fixtures& made = matlabFixtures();
  if (!made.skipReason.empty()) GTEST_SKIP() << made.skipReason;
  const std::vector<Entry> cases = made.of("bound");
  ASSERT_EQ(cases.size(), 4u);
  for (const Entry& e : cases) {
    SCOPED_TRACE(e.file);
    const std::string path = made.file(e.file);
    Matrix m = makeMatrix(1, 2, {-7, -8});
    int32_t status = 0;
    const std::string err = capturedMessages([&] { status = readMatFile(path, m); });
    if (!e.a.empty()) {
      EXPECT_EQ(status, -1);
      EXPECT_EQ(err, "input stream left in error state\n" + path + ": " + e.a + "\n");
      EXPECT_EQ(values(m), (std::vector<double>{-7, -8}));
      continue;
    }
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(std::to_string(m.rows) + " x " + std::to_string(m.cols), e.b);
    // 1 to 8 in the chunk written, the fill value after them and in every
    // chunk never written.
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < m.count; ++i) {
      if (m.data[i] != (i < 8 ? static_cast<double>(i + 1) : -1.5)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// A run on the four inputs saved in the format writes what a run on the same
// values saved as Level 4 writes.
TEST_P(Hdf5Test, NnevalReadsItsInputsInTheFormat) {
  ScratchDir level4;
  writeSmallDataDirectory(level4, "outputs=3\ngain=2\n");
  ScratchDir formatted;
  writeBytes(formatted.file("config.txt"), readBytes(level4.file("config.txt")));
  for (const char* name : {"data.mat", "specs.mat", "v0.mat", "d_v0.mat"}) {
    writeBytes(formatted.file(name),
               readBytes(fixtures().file(std::string(GetParam().run) + "/" + name)));
  }
  for (const ScratchDir* dir : {&level4, &formatted}) {
    const ChildResult run = runChild(NNEVAL_EXE, {}, {{"NN_DATA_DIR", dir->path()}});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
  }
  for (const char* name : {"res.mat", "Jv.mat"}) {
    EXPECT_EQ(readBytes(formatted.file(name)), readBytes(level4.file(name))) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Makers, Hdf5Test, testing::ValuesIn(kMakers),
                         [](const testing::TestParamInfo<Maker>& param) {
                           return std::string(param.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Makers, Hdf5PartTest, testing::ValuesIn(sweepParts()),
                         [](const testing::TestParamInfo<Maker>& param) {
                           return std::string(param.param.name) + "_part" +
                                  std::to_string(param.param.part);
                         });

}  // namespace

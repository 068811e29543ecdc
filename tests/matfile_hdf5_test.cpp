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
#include <ostream>
#include <sstream>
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
};

const Maker kMakers[] = {{"matlab73", matlabFixtures, "run73"},
                         {"octave", octaveFixtures, "runoct"}};

// Test listings name a maker, not its bytes.
void PrintTo(const Maker& maker, std::ostream* out) {
  *out << maker.name;
}

class Hdf5Test : public testing::TestWithParam<Maker> {
 protected:
  void SetUp() override {
    if (!fixtures().skipReason.empty()) GTEST_SKIP() << fixtures().skipReason;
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

  Matrix result;
  std::string err;
};

TEST_P(Hdf5Test, ReadsEachFixtureAsItsLevel4Twin) {
  const std::vector<Entry> cases = fixtures().of("read");
  ASSERT_FALSE(cases.empty());
  for (const Entry& e : cases) {
    SCOPED_TRACE(e.file);
    const std::string path = fixtures().file(e.file);
    ASSERT_EQ(read(path), 0) << err;
    Matrix twin;
    ASSERT_EQ(readMatFile(fixtures().file(e.a), twin), 0);
    EXPECT_TRUE(sameBits(result, twin))
        << result.rows << " x " << result.cols << " against " << twin.rows << " x " << twin.cols;
#ifdef MATV4_EXE
    const ChildResult shown = runChild(MATV4_EXE, {"show", path}, {});
    EXPECT_EQ(shown.out.substr(0, shown.out.find('\n')), path + ": " + e.b);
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
  const bool contained = setHdf5Containment(false);
  for (const Entry& e : fixtures().entries) {
    if (e.kind != "read" && e.kind != "refuse" && e.kind != "corrupt") continue;
    SCOPED_TRACE(e.file);
    const std::string path = fixtures().file(e.file);
    const bool before = setWholeInflate(false);
    const int32_t libraryStatus = read(path);
    const std::string libraryErr = err;
    const Matrix library = result;
    setWholeInflate(true);
    EXPECT_EQ(read(path), libraryStatus);
    setWholeInflate(before);
    EXPECT_EQ(err, libraryErr);
    EXPECT_TRUE(sameBits(result, library));
  }
  setHdf5Containment(contained);
}

enum class Outcome { kRead, kRefused, kLibraryCrash, kCrash };

#if defined(__linux__) && !NNEVAL_ASAN
// Whether a crash happened inside the HDF5 library: its faults on damaged
// files are known limits, ours are failures. The innermost frame outside the
// C library that has a name decides: the library's own functions begin with
// H5 (its file-local ones have no exported name and are passed over, up to
// the API function called). Runs in a child that is about to die.
void classifyCrash(int, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  void* frames[64];
  const int n = backtrace(frames, 64);
  const auto pc = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
  int k = 0;
  while (k < n && frames[k] != pc)
    ++k;
  if (k == n) k = 0;
  for (; k < n; ++k) {
    Dl_info where{};
    if (dladdr(frames[k], &where) == 0 || where.dli_fname == nullptr) break;
    if (std::strstr(where.dli_fname, "libc.so") != nullptr) continue;
    if (std::strstr(where.dli_fname, "libhdf5") != nullptr) _exit(70);
    if (where.dli_sname == nullptr) continue;
    _exit(std::strncmp(where.dli_sname, "H5", 2) == 0 ? 70 : 71);
  }
  _exit(71);
}

// Reads path in a child, which tells how it ended.
Outcome readInChild(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    struct sigaction action {};
    action.sa_sigaction = classifyCrash;
    action.sa_flags = SA_SIGINFO;
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL})
      sigaction(sig, &action, nullptr);
    Matrix m = makeMatrix(1, 2, {-7, -8});
    int32_t status = 0;
    const std::string quiet = capturedMessages([&] { status = readMatFile(path, m); });
    if (status == 0) _exit(m.count == uint64_t{m.rows} * m.cols ? 0 : 72);
    _exit(status == -1 && values(m) == std::vector<double>{-7, -8} && !quiet.empty() &&
                  quiet.back() == '\n'
              ? 1
              : 72);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return Outcome::kCrash;
  switch (WEXITSTATUS(status)) {
    case 0:
      return Outcome::kRead;
    case 1:
      return Outcome::kRefused;
    case 70:
      return Outcome::kLibraryCrash;
    default:
      return Outcome::kCrash;
  }
}
#endif

// Every length short of the whole file: the reader refuses with two lines.
TEST_P(Hdf5Test, EveryTruncationIsRefused) {
  const std::vector<Entry> cases = fixtures().of("sweep");
  ASSERT_FALSE(cases.empty());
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
    for (size_t length = 0; length < whole.size(); ++length) {
      SCOPED_TRACE(e.file + " cut to " + std::to_string(length));
      writeBytes(path, whole.substr(0, length));
      EXPECT_EQ(read(path), -1);
      if (length >= recognisedFrom) {
        EXPECT_EQ(err.rfind(errorState, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
      }
      expectUnchanged();
    }
  }
}

// Every byte changed in turn, each read in a child: the reader refuses or
// reads a whole matrix. The HDF5 library trusts some sizes inside an
// object header's messages and crashes on a few such changes, below any
// check of ours; those are counted and shown, never ours.
TEST_P(Hdf5Test, EveryChangedByteIsReadOrRefused) {
#if defined(__linux__) && !NNEVAL_ASAN
  ScratchDir scratch;
  const std::string path = scratch.file("x.mat");
  const std::vector<Entry> cases = fixtures().of("change");
  ASSERT_FALSE(cases.empty());
  for (const Entry& e : cases) {
    const std::string whole = readBytes(fixtures().file(e.file));
    std::vector<size_t> libraryCrashes;
    for (size_t at = 0; at < whole.size(); ++at) {
      std::string changed = whole;
      changed[at] = static_cast<char>(changed[at] ^ 0x5A);
      writeBytes(path, changed);
      const Outcome outcome = readInChild(path);
      EXPECT_NE(outcome, Outcome::kCrash) << e.file << " changed at byte " << at;
      if (outcome == Outcome::kLibraryCrash) libraryCrashes.push_back(at);
    }
    if (!libraryCrashes.empty()) {
      std::string at;
      for (const size_t k : libraryCrashes)
        at += " " + std::to_string(k);
      std::printf("%s: the HDF5 library crashes with the byte changed (^ 0x5A) at:%s\n",
                  e.file.c_str(), at.c_str());
    }
  }
#else
  GTEST_SKIP() << "needs fork and its own crash handler (Linux, no AddressSanitizer)";
#endif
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

}  // namespace

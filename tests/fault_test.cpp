// nneval under damaged inputs and injected faults: each ends with its
// message and exit status 1, within a small memory bound, and leaves earlier
// results untouched.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "sanitizers.h"
#include "test_support.h"

#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Far below what any of the damaged headers claim, and well above what a
// run on small inputs needs.
constexpr uint64_t kPeakBoundKiB = 8 * 1024;

class FaultTest : public testing::Test {
 protected:
  FaultTest() {
    writeSmallDataDirectory(dir, "outputs=3\n");
    for (const char* name : {"res.mat", "Jv.mat", "t.mat"}) {
      writeBytes(dir.file(name), std::string("earlier ") + name);
    }
  }
  ChildResult run(const ChildLimits& limits = {}) {
    return runChild(NNEVAL_EXE, {}, {{"NN_DATA_DIR", dir.path()}}, limits);
  }
  void expectEarlierResultsUntouched() {
    for (const char* name : {"res.mat", "Jv.mat", "t.mat"}) {
      EXPECT_EQ(readBytes(dir.file(name)), std::string("earlier ") + name) << name;
    }
    EXPECT_EQ(dir.entries().size(), 8u) << "a temporary file was left behind";
  }
  ScratchDir dir;
};

TEST_F(FaultTest, DamagedInputsAreRefusedWithinASmallMemoryBound) {
  const std::string valid = matFileBytes("data", 2, 3, {11, 12, 13, 21, 22, 23});
  auto errorState = [&](const std::string& reason) {
    return "input stream left in error state\n" + dir.file("data.mat") + ": " + reason + "\n";
  };
  auto unsupported = [&](const std::string& what) {
    return "unsupported MAT variable in " + dir.file("data.mat") + ": " + what + "\n";
  };
  const struct {
    const char* label;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"truncated header", valid.substr(0, 13),
       errorState("the file ends within the 20-byte header")},
      {"truncated name", valid.substr(0, 22),
       errorState("the header announces a name of 8 bytes but 2 bytes follow it")},
      {"truncated elements", valid.substr(0, valid.size() - 1),
       errorState("the header announces 2 x 3 doubles (48 bytes) but 47 bytes follow it")},
      {"empty file", "", errorState("the file is empty")},
      {"rows x cols overflow", matHeader(0, 0x10000, 0x10001, 0, 4) + "abcd" + leDouble(1),
       errorState("the header announces 65536 x 65537 elements, more than 2^32 - 1")},
      {"40 bytes claiming 60000 x 60000",
       matHeader(0, 60000, 60000, 0, 4) + "abcd" + leDouble(1) + leDouble(2),
       errorState("the header announces 60000 x 60000 doubles (28800000000 bytes) but 16 bytes "
                  "follow it")},
      {"namlen 0xFFFFFFFF", matHeader(0, 1, 1, 0, 0xFFFFFFFF) + "abcd" + leDouble(1),
       errorState("the header announces a name of 4294967295 bytes but 12 bytes follow it")},
      {"CSV renamed", "0.5,1.5\n1,2\n", unsupported("it is a text file, not a MAT-file")},
      {"sparse", matHeader(2, 1, 1, 0, 4) + "abcd" + leDouble(1) + leDouble(1) + leDouble(1),
       unsupported("type 2: sparse matrices are not supported")},
      {"unknown class", matHeader(4, 1, 1, 0, 4) + "abcd" + leDouble(1),
       unsupported("type 4: its matrix class is not supported")},
      {"unknown precision", matHeader(70, 1, 1, 0, 4) + "abcd" + leDouble(1),
       unsupported("type 70: its precision is not supported")},
      {"O digit", matHeader(200, 1, 1, 0, 4) + "abcd" + leDouble(1),
       unsupported("type 200: it is not a valid type code; the file is neither a Level 4 nor a "
                   "Level 5 MAT-file")},
      {"VAX number format", matHeader(2000, 1, 1, 0, 4) + "abcd" + leDouble(1),
       unsupported("type 2000: its number format is not supported")},
      {"Cray number format", matHeader(4000, 1, 1, 0, 4) + "abcd" + leDouble(1),
       unsupported("type 4000: its number format is not supported")},
      {"negative type", matHeader(-5, 1, 1, 0, 4) + "abcd" + leDouble(1),
       unsupported("type -5: it is not a valid type code; the file is neither a Level 4 nor a "
                   "Level 5 MAT-file")},
      {"complex", matHeader(0, 1, 1, 1, 4) + "abcd" + leDouble(1) + leDouble(2),
       unsupported("type 0: complex matrices are not supported")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeBytes(dir.file("data.mat"), c.bytes);
    const ChildResult r = run();
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, c.message + "Failed to load data\n");
#ifndef _WIN32
    if (!NNEVAL_ASAN) {
      EXPECT_LT(r.peakKiB, kPeakBoundKiB);
    }
#endif
    expectEarlierResultsUntouched();
  }
}

TEST_F(FaultTest, ADirectoryNamedLikeAnInput) {
  std::filesystem::remove(dir.file("data.mat"));
  std::filesystem::create_directory(dir.file("data.mat"));
  const ChildResult r = run();
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "input stream left in error state\n" + dir.file("data.mat") +
                       ": it is a directory\nFailed to load data\n");
}

#ifndef _WIN32
TEST_F(FaultTest, MemoryExhaustedWhileLoading) {
  if (NNEVAL_ASAN) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit";
  // 2000 x 6000 doubles are 96 MB on disk; the limit leaves no room for
  // the matrix. That input fails alone: the others are still read, and a
  // missing one is reported after it.
  std::vector<double> big(2000 * 6000, 1.0);
  writeBytes(dir.file("data.mat"), matFileBytes("data", 2000, 6000, big));
  std::filesystem::remove(dir.file("v0.mat"));
  const ChildResult r = run({0, 96u << 20});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "out of memory while reading " + dir.file("data.mat") +
                       "\ncannot open input file " + dir.file("v0.mat") + ": " +
                       std::strerror(ENOENT) +
                       "\ninput stream is not readable\nFailed to load data\n");
  for (const char* name : {"res.mat", "Jv.mat", "t.mat"}) {
    EXPECT_EQ(readBytes(dir.file(name)), std::string("earlier ") + name) << name;
  }
}

TEST_F(FaultTest, MemoryExhaustedWhileReadingTheConfiguration) {
  if (NNEVAL_ASAN) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit";
  // One 64 MB line cannot be held under the limit: the text must not be cut short silently.
  writeBytes(dir.file("config.txt"), "header\noutputs=3 " + std::string(64u << 20, 'x') + "\n");
  const ChildResult r = run({0, 96u << 20});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "out of memory\n");
  for (const char* name : {"res.mat", "Jv.mat", "t.mat"}) {
    EXPECT_EQ(readBytes(dir.file(name)), std::string("earlier ") + name) << name;
  }
}

// The child starts with SIGXFSZ at its default, which would end it silently
// at the first write past the limit, leaving a temporary file.
TEST_F(FaultTest, NoRoomForTheResults) {
  const ChildResult r = run({16, 0});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 1);
  // The first result that fails stops the set.
  EXPECT_EQ(r.err,
            "cannot write output file " + dir.file("res.mat") + ": " + std::strerror(EFBIG) + "\n");
  expectEarlierResultsUntouched();
}

// A data directory the user may not write, whose results are the user's:
// they are rewritten in place, and a file-size limit that only Jv.mat passes
// (res.mat 72 bytes, Jv.mat 120, t.mat 32) is met before res.mat, which
// comes first, changes.
TEST_F(FaultTest, NoRoomForTheResultsRewrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the data directory to another user";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  for (const std::string& name : dir.entries())
    ASSERT_EQ(chown(dir.file(name).c_str(), kUser, kGroup), 0) << name;
  ASSERT_EQ(chown(dir.path().c_str(), kUser, kGroup), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  const ScratchDir logs;
  const std::string errPath = logs.file("stderr.txt");
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit{100, 100};
    if (std::freopen(errPath.c_str(), "w", stderr) == nullptr ||
        signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
        setgroups(0, nullptr) != 0 || setgid(kGroup) != 0 || setuid(kUser) != 0 ||
        setenv("NN_DATA_DIR", dir.path().c_str(), 1) != 0) {
      _exit(126);
    }
    execl(NNEVAL_EXE, NNEVAL_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readBytes(errPath),
            "cannot write output file " + dir.file("Jv.mat") + ": " + std::strerror(EFBIG) + "\n");
  expectEarlierResultsUntouched();
}
#endif

}  // namespace

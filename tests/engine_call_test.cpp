// What the run hands to the engine library, seen through a recording fake.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "fake_engine.h"
#include "matfile/matfile.h"
#include "matfile/memory/array_memory.h"
#include "matfile/saving/file_replace.h"
#include "matfile/saving/replace_record.h"
#include "platform/platform.h"
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef __linux__
#include <sys/syscall.h>
#include <time.h>

// The real-time clock as steps (NTP, a user setting the date) can leave it:
// while realTimeStepsBack is set, each reading lies 1000 s before the last.
namespace {
bool realTimeStepsBack = false;
long realTimeOffset = 0;
}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* t) noexcept {
  const int status = static_cast<int>(syscall(SYS_clock_gettime, clock, t));
  if (status == 0 && clock == CLOCK_REALTIME && realTimeStepsBack) {
    realTimeOffset += 1000;
    t->tv_sec -= realTimeOffset;
  }
  return status;
}
#endif

namespace {

class EngineCallTest : public testing::Test {
 protected:
  EngineCallTest() {
    setEnv("NN_DATA_DIR", dir.path());
    writeBytes(dir.file("config.txt"), "header line\r\noutputs=3\r\ngain=2\r\n");
    writeBytes(dir.file("data.mat"), matFileBytes("data", 2, 3, {11, 12, 13, 21, 22, 23}));
    writeBytes(dir.file("specs.mat"), matFileBytes("specs", 3, 1, {5, 6, 7}));
    writeBytes(dir.file("v0.mat"), matFileBytes("v0", 4, 1, {1, 2, 3, 4}));
    writeBytes(dir.file("d_v0.mat"), matFileBytes("d_v0", 5, 2, {9, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
  ~EngineCallTest() override { unsetEnv("NN_DATA_DIR"); }

  int run() {
    int status = 0;
    err = capturedMessages([&] { status = runProgram(); });
    // Fenced arrays are mapped pages that the leak checkers do not track.
    EXPECT_EQ(fencedArraysInUse(), 0u);
    return status;
  }
  Matrix load(const std::string& name) {
    Matrix m;
    EXPECT_EQ(readMatFile(dir.file(name), m), 0);
    return m;
  }

  ScratchDir dir;
  std::string err;
};

TEST_F(EngineCallTest, HandsOverTheTextAndTheTwelveArguments) {
  fakeEngineReset(3, "", FakeMisbehaviour::none, 20);
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(err, "");
  const FakeEngineLog& log = fakeEngineLog();
  EXPECT_EQ(log.initCalls, 1);
  EXPECT_EQ(log.text, " outputs=3 gain=2");
  EXPECT_EQ(log.length, 17);
  EXPECT_TRUE(log.terminated);

  EXPECT_EQ(log.evalCalls, 1);
  EXPECT_EQ(log.handle, log.returned);
  EXPECT_EQ(log.dataRows, 2);
  EXPECT_EQ(log.dataCols, 3);
  EXPECT_EQ(log.k, 2);
  EXPECT_EQ(log.k2, 2);
  EXPECT_EQ(log.v0Length, 4);
  EXPECT_EQ(log.data, (std::vector<double>{11, 12, 13, 21, 22, 23}));  // row-major
  EXPECT_EQ(log.v0, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(log.specsFirst, 5);
  EXPECT_EQ(log.dvFirst, 9);
  // Each array ends where its fence page begins, so that the element after
  // its last faults; it is 16-byte aligned where its size allows, 8 where
  // it holds an odd number of doubles (specs).
  const uint64_t counts[6] = {6, 3, 4, 10, 6, 12};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((log.addresses[i] + counts[i] * sizeof(double)) % pageSize(), 0u);
    EXPECT_EQ(log.addresses[i] % 16, counts[i] % 2 == 0 ? 0u : 8u);
  }

  // The fake numbered the elements in memory order: the files hold them row-major.
  const Matrix res = load("res.mat");
  EXPECT_EQ(res.rows, 3u);
  EXPECT_EQ(res.cols, 2u);
  EXPECT_EQ(values(res), (std::vector<double>{1000, 1001, 1002, 1003, 1004, 1005}));
  const Matrix jv = load("Jv.mat");
  EXPECT_EQ(jv.rows, 2u);
  EXPECT_EQ(jv.cols, 6u);
  for (uint64_t i = 0; i < jv.count; ++i)
    EXPECT_EQ(jv.data[i], 2000.0 + static_cast<double>(i));
  // The engine call took 20 ms. Clock readings near 1.7e9 seconds are
  // doubles a quarter of a microsecond apart.
  const Matrix t = load("t.mat");
  ASSERT_EQ(t.count, 1u);
  EXPECT_GE(t.data[0], 0.02 - 1e-6);
  EXPECT_LT(t.data[0], 60.0);
}

#ifdef __linux__
TEST_F(EngineCallTest, TheCallIsTimedByAClockThatDoesNotStep) {
  fakeEngineReset(3, "", FakeMisbehaviour::none, 20);
  realTimeStepsBack = true;
  const int status = run();
  realTimeStepsBack = false;
  ASSERT_EQ(status, 0);
  const Matrix t = load("t.mat");
  ASSERT_EQ(t.count, 1u);
  EXPECT_GE(t.data[0], 0.02);
  EXPECT_LT(t.data[0], 60.0);
}
#endif

// A set an earlier run left half renamed is put back before anything is
// read; one that cannot be put back stops the run before the engine starts.
TEST_F(EngineCallTest, AnInterruptedSaveIsUndoneFirst) {
  // No process has this id: Linux's ids stay below 2^22, Windows' below 2^26.
  const unsigned long process = 0x7FFFFFF0;
  ASSERT_FALSE(processExists(process));
  for (const bool changedSince : {false, true}) {
    SCOPED_TRACE(changedSince ? "res.mat changed since" : "as the run left it");
    // Killed between its renames: res.mat new, the earlier one aside.
    writeBytes(dir.file("res.mat"), "new res");
    const std::string aside = dir.file(temporaryFileName(process, 1));
    writeBytes(aside, "earlier res");
    ReplaceRecordEntry e;
    e.destination = dir.file("res.mat");
    e.temporary = dir.file(temporaryFileName(process, 0));
    e.aside = aside;
    ASSERT_TRUE(fileIdentity(e.destination, &e.fresh));
    if (changedSince) {
      std::filesystem::remove(dir.file("res.mat"));
      writeBytes(dir.file("res.mat"), "written since");
    }
    const std::string record = dir.file(replaceRecordName(process));
    writeBytes(record, encodeReplaceRecord(dir.path() + "/", {e}));
    std::filesystem::permissions(
        record, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove(dir.file("t.mat"));
    fakeEngineReset(3, "");
    if (!changedSince) {
      ASSERT_EQ(run(), 0);
      EXPECT_EQ(err,
                "undid an interrupted save: " + dir.file("res.mat") + " is as it was before it\n");
      EXPECT_EQ(fakeEngineLog().evalCalls, 1);
      EXPECT_FALSE(fileExists(record));
      EXPECT_FALSE(fileExists(aside));
    } else {
      EXPECT_EQ(run(), 1);
      EXPECT_EQ(err, "cannot undo an interrupted save: " + dir.file("res.mat") +
                         ": it changed since; the earlier file is " + aside + "\nits record " +
                         record + " is kept: remove it once the files are as they should be\n");
      EXPECT_EQ(fakeEngineLog().initCalls, 0);
      EXPECT_EQ(readBytes(dir.file("res.mat")), "written since");
      EXPECT_FALSE(fileExists(dir.file("t.mat")));
    }
  }
}

TEST_F(EngineCallTest, TheInstanceIsCreatedBeforeAnyInputIsRead) {
  // The fake rewrites data.mat when it is created: a run that loaded first
  // would hand over the old 2 x 3 data.
  fakeEngineReset(3, matFileBytes("data", 1, 1, {77}));
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(fakeEngineLog().data, std::vector<double>{77});
  EXPECT_EQ(fakeEngineLog().dataRows, 1);
}

TEST_F(EngineCallTest, AMissingOrUnreadableConfigurationGivesAnEmptyText) {
  // A directory opens as a file on POSIX and fails at the first read; on
  // Windows it does not open.
  for (const bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "config.txt is a directory" : "no config.txt");
    std::filesystem::remove(dir.file("config.txt"));
    std::filesystem::remove(dir.file("t.mat"));
    if (directory) std::filesystem::create_directory(dir.file("config.txt"));
    fakeEngineReset(3, "");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(fakeEngineLog().text, "");
    EXPECT_EQ(fakeEngineLog().length, 0);
    EXPECT_TRUE(fakeEngineLog().terminated);
    EXPECT_EQ(fakeEngineLog().evalCalls, 1);
    EXPECT_TRUE(fileExists(dir.file("t.mat")));
  }
}

#ifndef _WIN32
// A named pipe that no one writes (anyone may plant one in /tmp, the default
// data directory) would hold a run that waited to open or read it for ever;
// a device would feed the engine whatever it gives. Each run is in a child
// with an alarm, so that a run that waits ends the test instead of hanging it.
TEST_F(EngineCallTest, AConfigurationThatIsNotARegularFileIsRefused) {
  const std::string config = dir.file("config.txt");
  const std::string errPath = dir.file("stderr.txt");
  const struct {
    const char* label;
    std::function<void()> make;
  } cases[] = {
      {"a named pipe", [&] { ASSERT_EQ(mkfifo(config.c_str(), 0600), 0); }},
      {"a device", [&] { std::filesystem::create_symlink("/dev/zero", config); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(config);
    c.make();
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(30);
      fakeEngineReset(3, "");
      int status = -1;
      writeBytes(errPath, capturedMessages([&] { status = runProgram(); }));
      _exit(status == 1 && fakeEngineLog().initCalls == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the run did not end: signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "exit status 1 and no engine expected";
    EXPECT_EQ(readBytes(errPath), "configuration file " + config + " is not a regular file\n");
    for (const char* result : {"res.mat", "Jv.mat", "t.mat"})
      EXPECT_FALSE(fileExists(dir.file(result))) << result;
  }
}
#endif

#ifdef __linux__
// Nothing the run starts after reading config.txt (the engine, a reading
// child, the saves) holds it open: the fake engine looks at what the process
// has open when it is created.
TEST_F(EngineCallTest, TheConfigurationIsClosedBeforeTheEngineIsCreated) {
  const std::string config = std::filesystem::canonical(dir.file("config.txt")).string();
  // A file the test itself holds open shows that the fake sees open files.
  const std::string held = std::filesystem::canonical(dir.file("data.mat")).string();
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(held.c_str(), "rb"),
                                                             std::fclose);
  ASSERT_TRUE(file);
  fakeEngineReset(3, "");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(fakeEngineLog().text, " outputs=3 gain=2");
  const std::vector<std::string>& open = fakeEngineLog().openFiles;
  EXPECT_NE(std::find(open.begin(), open.end(), held), open.end());
  EXPECT_EQ(std::find(open.begin(), open.end(), config), open.end())
      << testing::PrintToString(open);
}
#endif

// The run takes a text up to its limit, kMaxConfigText, and refuses a longer
// one before the engine is created. A smaller limit stands in for it here,
// so that no config.txt of gigabytes is needed.
TEST_F(EngineCallTest, AConfigurationTextLongerThanTheEnginesLimitIsRefused) {
  const std::string text = " outputs=3 gain=2";
  for (const size_t limit : {text.size(), text.size() - 1}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    struct Limit {
      size_t previous;
      ~Limit() { setRunConfigTextLimit(previous); }
    } set{setRunConfigTextLimit(limit)};
    EXPECT_EQ(set.previous, kMaxConfigText);
    std::filesystem::remove(dir.file("res.mat"));
    fakeEngineReset(3, "");
    if (limit == text.size()) {
      EXPECT_EQ(run(), 0);
      EXPECT_EQ(err, "");
      EXPECT_EQ(fakeEngineLog().text, text);
      EXPECT_TRUE(fileExists(dir.file("res.mat")));
    } else {
      EXPECT_EQ(run(), 1);
      EXPECT_EQ(err, "configuration text too long for the engine\n");
      EXPECT_EQ(fakeEngineLog().initCalls, 0);
      EXPECT_FALSE(fileExists(dir.file("res.mat")));
    }
  }
}

TEST_F(EngineCallTest, FailedLoadsNeverReachTheEngine) {
  std::filesystem::remove(dir.file("specs.mat"));
  fakeEngineReset(3, "");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(fakeEngineLog().initCalls, 1);
  EXPECT_EQ(fakeEngineLog().evalCalls, 0);
  EXPECT_FALSE(fileExists(dir.file("res.mat")));
}

TEST_F(EngineCallTest, ZeroResultRowsStillCallTheEngine) {
  writeBytes(dir.file("specs.mat"), matFileBytes("specs", 0, 1, {}));
  fakeEngineReset(0, "");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(fakeEngineLog().evalCalls, 1);
  const Matrix res = load("res.mat");
  EXPECT_EQ(res.rows, 0u);
  EXPECT_EQ(res.cols, 2u);
  const Matrix jv = load("Jv.mat");
  EXPECT_EQ(jv.rows, 2u);
  EXPECT_EQ(jv.cols, 0u);
}

}  // namespace

// An engine that strays beyond the arrays it is given is stopped and named,
// whether it hits a fence page or only the fill between fence and array.
#include <gtest/gtest.h>

#include <csignal>

#include "sanitizers.h"
#include "test_support.h"

namespace {

// How the system reports a fence hit: read or written where it tells.
std::string verb(const char* known) {
#if defined(_WIN32) || (defined(__linux__) && defined(__x86_64__))
  return known;
#else
  (void)known;
  return "went";
#endif
}

// The line up to the inputs' shapes, which expectStopped adds.
std::string line(const std::string& what) {
  return "the engine " + what + ": does config.txt describe these inputs?";
}

// The inputs' shapes: data dataRows x dataCols, specs r x 1, v0 m x 1 and
// d_v0 m x k, so that res is r x k and Jv k x r*k.
struct Shapes {
  uint32_t dataRows, dataCols, r, m, k;
};

// Arrays that do not fill whole 64-byte lines, of an odd and of an even
// number of doubles, and empty ones: the element after the last of each
// must be a fence all the same.
constexpr Shapes kOdd{1, 3, 3, 3, 1};    // 3, 3, 3, 3, 3 and 3 doubles
constexpr Shapes kEven{2, 3, 2, 2, 3};   // 6, 2, 2, 6, 6 and 18 doubles
constexpr Shapes kEmpty{0, 0, 0, 0, 2};  // all six empty

std::vector<double> counting(uint32_t n) {
  std::vector<double> v(n);
  for (uint32_t i = 0; i < n; ++i)
    v[i] = i + 1.0;
  return v;
}

class FenceTest : public testing::Test {
 protected:
  // R rows of specs; K = 2. With R = 8, specs, d_v0, res and Jv each fill a
  // whole number of 64-byte lines. With R = 0, specs, res and Jv are empty;
  // emptyData makes data 0 x 0 too.
  void writeInputs(uint32_t r, bool emptyData = false) {
    inputShapes = std::string(emptyData ? "data 0 x 0" : "data 2 x 3") + ", specs " +
                  std::to_string(r) + " x 1, v0 4 x 1, d_v0 4 x 2";
    writeBytes(dir.file("config.txt"), "fenced arrays\noutputs=" + std::to_string(r) + "\n");
    writeBytes(dir.file("data.mat"), emptyData
                                         ? matFileBytes("data", 0, 0, {})
                                         : matFileBytes("data", 2, 3, {11, 12, 13, 21, 22, 23}));
    writeBytes(dir.file("specs.mat"), matFileBytes("specs", r, 1, std::vector<double>(r, 5.0)));
    writeBytes(dir.file("v0.mat"), matFileBytes("v0", 4, 1, {1, 2, 3, 4}));
    writeBytes(dir.file("d_v0.mat"), matFileBytes("d_v0", 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}));
  }
  void writeInputs(const Shapes& s) {
    const auto x = [](uint32_t rows, uint32_t cols) {
      return std::to_string(rows) + " x " + std::to_string(cols);
    };
    inputShapes = "data " + x(s.dataRows, s.dataCols) + ", specs " + x(s.r, 1) + ", v0 " +
                  x(s.m, 1) + ", d_v0 " + x(s.m, s.k);
    writeBytes(dir.file("config.txt"), "fenced arrays\noutputs=" + std::to_string(s.r) + "\n");
    writeBytes(dir.file("data.mat"),
               matFileBytes("data", s.dataRows, s.dataCols, counting(s.dataRows * s.dataCols)));
    writeBytes(dir.file("specs.mat"), matFileBytes("specs", s.r, 1, counting(s.r)));
    writeBytes(dir.file("v0.mat"), matFileBytes("v0", s.m, 1, counting(s.m)));
    writeBytes(dir.file("d_v0.mat"), matFileBytes("d_v0", s.m, s.k, counting(s.m * s.k)));
  }
  ChildResult run(const std::string& misbehaviour, uint32_t r) {
    return runChild(FAKE_RUN_EXE, {misbehaviour, std::to_string(r)}, {{"NN_DATA_DIR", dir.path()}});
  }
  // Runs the misbehaving fake on inputs already written: exit status 1, the
  // one line err followed by the inputs' shapes, and the earlier results as they were, with no
  // t.mat and no temporary file.
  void expectStopped(const std::string& misbehaviour, uint32_t r, const std::string& err) {
    writeBytes(dir.file("res.mat"), "earlier res");
    writeBytes(dir.file("Jv.mat"), "earlier Jv");
    std::filesystem::remove(dir.file("t.mat"));
    const std::vector<std::string> before = dir.entries();
    const ChildResult run = this->run(misbehaviour, r);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, err + " " + inputShapes + "\n");
    EXPECT_EQ(readBytes(dir.file("res.mat")), "earlier res");
    EXPECT_EQ(readBytes(dir.file("Jv.mat")), "earlier Jv");
    EXPECT_EQ(dir.entries(), before);
  }

  ScratchDir dir;
  std::string inputShapes;  // of the inputs last written, as the line gives them
};

TEST_F(FenceTest, AWellBehavedEngineRunsAsBefore) {
  const auto expectRuns = [this](uint32_t r) {
    const ChildResult run = this->run("none", r);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fileExists(dir.file("res.mat")));
    EXPECT_TRUE(fileExists(dir.file("t.mat")));
  };
  writeInputs(8);
  expectRuns(8);
  for (const Shapes& s : {kOdd, kEven, kEmpty}) {
    SCOPED_TRACE(s.r);
    writeInputs(s);
    expectRuns(s.r);
  }
}

TEST_F(FenceTest, AStrayAccessIsNamedAndLeavesEarlierResultsAsTheyWere) {
  const struct {
    const char* misbehaviour;
    uint32_t r;
    std::string err;
    bool emptyData = false;
  } cases[] = {
      {"write-past-res", 8, line(verb("wrote") + " past the end of res (8 x 2 doubles)")},
      {"write-past-jv", 8, line(verb("wrote") + " past the end of Jv (2 x 16 doubles)")},
      // Inside the fill before res, found after the call.
      {"write-before-res", 8, line("wrote before the start of res (8 x 2 doubles)")},
      {"read-past-specs", 8, line(verb("read") + " past the end of specs (8 x 1 doubles)")},
      {"read-past-d_v0", 8, line(verb("read") + " past the end of d_v0 (4 x 2 doubles)")},
      // The first byte beyond res is its fence's, and so is the last byte of
      // that page; the last byte of the page in front is the leading fence's.
      {"write-fill-after-res", 3, line(verb("wrote") + " past the end of res (3 x 2 doubles)")},
      {"write-fence-after-res", 3, line(verb("wrote") + " past the end of res (3 x 2 doubles)")},
      {"write-fence-before-res", 3,
       line(verb("wrote") + " before the start of res (3 x 2 doubles)")},
      // Empty arrays: each has a fenced place of its own, so the hit names it.
      {"write-past-res", 0, line(verb("wrote") + " past the end of res (0 x 2 doubles)")},
      {"read-past-specs", 0, line(verb("read") + " past the end of specs (0 x 1 doubles)"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.misbehaviour) + " R=" + std::to_string(c.r));
    writeInputs(c.r, c.emptyData);
    expectStopped(c.misbehaviour, c.r, c.err);
  }
}

// Every array ends where its fence begins, whatever its length: a read of
// the one element after its last is a fence hit like any other.
TEST_F(FenceTest, AReadOfOneElementPastAnyArrayIsNamed) {
  const struct {
    const char* misbehaviour;
    const char* array;
    uint32_t rows[3], cols[3];  // its shape in kOdd, kEven and kEmpty
  } arrays[] = {
      {"read-past-data", "data", {1, 2, 0}, {3, 3, 0}},
      {"read-past-specs", "specs", {3, 2, 0}, {1, 1, 1}},
      {"read-past-v0", "v0", {3, 2, 0}, {1, 1, 1}},
      {"read-past-d_v0", "d_v0", {3, 2, 0}, {1, 3, 2}},
      {"read-past-res", "res", {3, 2, 0}, {1, 3, 2}},
      {"read-past-jv", "Jv", {1, 3, 2}, {3, 6, 0}},
  };
  const Shapes shapes[] = {kOdd, kEven, kEmpty};
  for (const auto& a : arrays) {
    for (size_t i = 0; i < 3; ++i) {
      const std::string label = std::string(a.array) + " (" + std::to_string(a.rows[i]) + " x " +
                                std::to_string(a.cols[i]) + " doubles)";
      SCOPED_TRACE(label);
      writeInputs(shapes[i]);
      expectStopped(a.misbehaviour, shapes[i].r, line(verb("read") + " past the end of " + label));
    }
  }
}

#ifndef _WIN32
TEST_F(FenceTest, OtherFaultsTakeTheirOrdinaryCourse) {
  // An ordinary crash, and a SIGSEGV another process sends with kill: neither
  // is a fence hit.
  for (const char* misbehaviour : {"write-null", "kill-segv"}) {
    SCOPED_TRACE(misbehaviour);
    writeInputs(8);
    const ChildResult run = this->run(misbehaviour, 8);
    if (NNEVAL_ASAN) {
      // The handler that was there before, AddressSanitizer's, reports it.
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_NE(run.err.find("AddressSanitizer: SEGV on unknown address"), std::string::npos);
    } else {
      EXPECT_EQ(run.signal, SIGSEGV);
      EXPECT_EQ(run.err, "");
    }
    EXPECT_FALSE(fileExists(dir.file("res.mat")));
  }
}
#endif

}  // namespace

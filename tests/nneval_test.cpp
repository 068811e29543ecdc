// The built nneval run as a user runs it, in a fresh data directory each time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "matfile/matfile.h"
#include "test_support.h"

namespace {

const char* const kInputs[] = {"data.mat", "specs.mat", "v0.mat", "d_v0.mat"};

class NnevalTest : public testing::Test {
 protected:
  NnevalTest() { writeSmallDataDirectory(dir, "outputs=3\ngain=2\n"); }

  ChildResult run(const ChildLimits& limits = {}) {
    return runChild(NNEVAL_EXE, {}, {{"NN_DATA_DIR", dir.path()}, {"TMP", "/nonexistent-tmp"}},
                    limits);
  }
  Matrix load(const std::string& name) {
    Matrix m;
    EXPECT_EQ(readMatFile(dir.file(name), m), 0) << name;
    return m;
  }
  std::string missing(const std::string& name) const {
    return "cannot open input file " + dir.file(name) + ": " + std::strerror(ENOENT) +
           "\ninput stream is not readable\n";
  }
  void expectNoResults() const {
    for (const char* name : {"res.mat", "Jv.mat", "t.mat"}) {
      EXPECT_FALSE(fileExists(dir.file(name))) << name;
    }
  }
  // With the input file holding bytes instead, the run ends with exit
  // status 1, the line err and no results; the input is then put back.
  void expectRunStopped(const char* file, const std::string& bytes, const std::string& err) {
    const std::string keep = readBytes(dir.file(file));
    writeBytes(dir.file(file), bytes);
    const ChildResult run = this->run();
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, err);
    expectNoResults();
    writeBytes(dir.file(file), keep);
  }

  ScratchDir dir;
};

// The stand-in engine's documented model: d holds d(k) for each column k.
std::vector<double> standInRes(uint32_t r, uint32_t k, double a, double b, double c,
                               const std::vector<double>& specs, const std::vector<double>& d,
                               double gain) {
  std::vector<double> res;
  for (uint32_t i = 0; i < r; ++i) {
    for (uint32_t j = 0; j < k; ++j)
      res.push_back(gain * ((i + 1) * a + (j + 1) * b + c + specs[i] + d[j]));
  }
  return res;
}

TEST_F(NnevalTest, ASuccessfulRunWritesTheThreeResults) {
  writeBytes(dir.file("d_v0.mat"), matFileBytes("d_v0", 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}));
  const ChildResult run = this->run();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  const double a = 11 * 1 + 12 * 2 + 13 * 3 + 21 * 4 + 22 * 5 + 23 * 6;
  const double b = 1 * 1 + 2 * 2 + 3 * 3 + 4 * 4;
  const double c = 2 + 2 * 3 + 3 * 4 + 5 * 2 + 7 * 3;
  const std::vector<double> d = {1 * 1 + 3 * 2 + 5 * 3 + 7 * 1, 2 * 1 + 4 * 2 + 6 * 3 + 8 * 1};
  const std::vector<double> expectedRes = standInRes(3, 2, a, b, c, {5, 6, 7}, d, 2);
  const Matrix res = load("res.mat");
  EXPECT_EQ(res.rows, 3u);
  EXPECT_EQ(res.cols, 2u);
  EXPECT_EQ(values(res), expectedRes);

  const Matrix jv = load("Jv.mat");
  EXPECT_EQ(jv.rows, 2u);
  EXPECT_EQ(jv.cols, 6u);
  for (uint32_t k = 0; k < 2; ++k) {
    for (uint32_t e = 0; e < 6; ++e)
      EXPECT_EQ(jv.data[k * 6 + e], (k + 1) * expectedRes[e]);
  }

  MatVariableInfo info;
  Matrix t;
  ASSERT_EQ(readMatFile(dir.file("t.mat"), t, &info), 0);
  EXPECT_EQ(info.name, "t");
  EXPECT_EQ(t.rows, 1u);
  EXPECT_EQ(t.cols, 1u);
  EXPECT_GE(t.data[0], 0.0);
  EXPECT_LT(t.data[0], 60.0);
  EXPECT_EQ(readBytes(dir.file("t.mat")).size(), 32u);
}

TEST_F(NnevalTest, EachMissingInputIsReportedAndNothingIsWritten) {
  for (const char* name : kInputs) {
    SCOPED_TRACE(name);
    const std::string keep = readBytes(dir.file(name));
    std::filesystem::remove(dir.file(name));
    const ChildResult run = this->run();
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, missing(name) + "Failed to load data\n");
    EXPECT_EQ(run.out, "");
    expectNoResults();
    writeBytes(dir.file(name), keep);
  }
}

TEST_F(NnevalTest, TwoMissingInputsAreReportedInFileOrder) {
  std::filesystem::remove(dir.file("d_v0.mat"));
  std::filesystem::remove(dir.file("specs.mat"));
  const ChildResult run = this->run();
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, missing("specs.mat") + missing("d_v0.mat") + "Failed to load data\n");
  expectNoResults();
}

// A data directory that is not there is named as such, before the engine is
// created (the stand-in would complain of the missing config.txt) or any
// file is looked for in it.
TEST_F(NnevalTest, ADataDirectoryThatIsNotThereIsNamed) {
  const std::string gone = dir.file("gone");
  const std::string file = dir.file("config.txt");
  const struct {
    EnvChanges env;
    std::string err;
  } cases[] = {
      {{{"NN_DATA_DIR", gone}}, "data directory " + gone + " does not exist\n"},
      {{{"NN_DATA_DIR", file}}, "data directory " + file + " is not a directory\n"},
      // Whichever variable names it.
      {{{"NN_DATA_DIR", std::nullopt}, {"TMP", gone}},
       "data directory " + gone + " does not exist\n"},
      {{{"NN_DATA_DIR", std::nullopt}, {"TMP", std::nullopt}, {"TEMP", file}},
       "data directory " + file + " is not a directory\n"},
  };
  const std::vector<std::string> before = dir.entries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const ChildResult run = runChild(NNEVAL_EXE, {}, c.env);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(dir.entries(), before);
  }
}

// Arguments are answered without a run: nothing is read or written, and no
// engine is created (the stand-in would complain of its configuration).
TEST_F(NnevalTest, ArgumentsAreAnsweredWithoutARun) {
  writeBytes(dir.file("config.txt"), "stand-in engine\ngain=2\n");
  const std::string usage =
      "usage: nneval [--help | --version]; set NN_DATA_DIR to the data directory, which is not "
      "given as an argument\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--version"}, 0, "nneval " NNEVAL_VERSION "\n", ""},
      {{dir.path()}, 1, "", usage},
      {{"--help", "--version"}, 1, "", usage},
      {{"-h"}, 1, "", usage},
      {{""}, 1, "", usage},
      // The mode in which the Windows build reads an HDF5 input for itself,
      // given by anyone but the program with handles of its making.
      {{"--hdf5-reading-process", "0", dir.file("config.txt"), "config", "4", "8", "12", "16"},
       1,
       "",
       usage},
      {{"--hdf5-reading-process"}, 1, "", usage},
  };
  const std::vector<std::string> before = dir.entries();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ChildResult run = runChild(NNEVAL_EXE, c.args, {{"NN_DATA_DIR", dir.path()}});
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(dir.entries(), before);
  }
  const ChildResult help = runChild(NNEVAL_EXE, {"--help"}, {{"NN_DATA_DIR", dir.path()}});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.substr(0, usage.size()), usage);
  EXPECT_LE(std::count(help.out.begin(), help.out.end(), '\n'), 6);
  EXPECT_EQ(dir.entries(), before);
}

// Notepad and PowerShell save UTF-16 with a byte-order mark, and may put one
// before UTF-8; other tools save UTF-16 without the mark: the engine gets
// the same text, so the results are the same.
TEST_F(NnevalTest, AConfigurationSavedAsUtf16OrWithAMark) {
  ASSERT_EQ(run().exitStatus, 0);
  const std::string res = readBytes(dir.file("res.mat"));
  ASSERT_NE(values(load("res.mat")), std::vector<double>(6, 0.0));
  const std::string text = "stand-in engine\r\noutputs=3\r\ngain=2\r\n";
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (const char c : text) {
    le += std::string{c, '\0'};
    be += std::string{'\0', c};
  }
  for (const std::string& config : {le, be, "\xEF\xBB\xBF" + text, le.substr(2), be.substr(2)}) {
    SCOPED_TRACE(testing::PrintToString(config.substr(0, 4)));
    writeBytes(dir.file("config.txt"), config);
    std::filesystem::remove(dir.file("res.mat"));
    const ChildResult run = this->run();
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readBytes(dir.file("res.mat")), res);
  }
}

TEST_F(NnevalTest, EmptyInputsAndZeroResultRowsAreNotErrors) {
  writeBytes(dir.file("data.mat"), matFileBytes("data", 0, 0, {}));
  writeBytes(dir.file("specs.mat"), matFileBytes("specs", 0, 1, {}));
  writeBytes(dir.file("config.txt"), "stand-in engine\noutputs=0\n");
  const ChildResult run = this->run();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readBytes(dir.file("res.mat")), matHeader(0, 0, 2, 0, 4) + std::string("res\0", 4));
  EXPECT_EQ(readBytes(dir.file("Jv.mat")), matHeader(0, 2, 0, 0, 4) + std::string("Jv\0\0", 4));
}

TEST_F(NnevalTest, AnInvalidConfigurationIsExplainedAndLeavesZeros) {
  const struct {
    const char* lines;
    const char* err;
  } cases[] = {
      {"no key here\n", "\"no\" is not key=value"},
      {"gain=2\n", "outputs is missing"},
      {"outputs=three\n", "outputs=three is not a whole number from 0 to 2147483647"},
      {"outputs=-3\n", "outputs=-3 is not a whole number from 0 to 2147483647"},
      {"outputs=3\ngain=2x\n", "gain=2x is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    writeBytes(dir.file("config.txt"), std::string("stand-in engine\n") + c.lines);
    const ChildResult run = this->run();
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, std::string("invalid engine configuration: ") + c.err + "\n");
    EXPECT_EQ(values(load("res.mat")), std::vector<double>(6, 0.0));
    EXPECT_EQ(values(load("Jv.mat")), std::vector<double>(12, 0.0));
  }
}

// How the system reports an access to a fence: read or written where it
// tells.
std::string verb(const char* known) {
#if defined(_WIN32) || (defined(__linux__) && defined(__x86_64__))
  return known;
#else
  (void)known;
  return "went";
#endif
}

TEST_F(NnevalTest, MoreOutputsThanSpecsRowsAreStoppedAndNamed) {
  // The stand-in reads specs[3], the element after the last, before it
  // writes anything beyond res: stopped there, however far it would go.
  for (const char* outputs : {"4", "100"}) {
    SCOPED_TRACE(outputs);
    writeBytes(dir.file("config.txt"), std::string("stand-in engine\noutputs=") + outputs);
    const ChildResult run = this->run();
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "the engine " + verb("read") +
                           " past the end of specs (3 x 1 doubles): does config.txt describe "
                           "these inputs? data 2 x 3, specs 3 x 1, v0 4 x 1, d_v0 4 x 2\n");
    expectNoResults();
  }
}

// The stand-in reads v0's length of rows of d_v0: with fewer rows, its first
// read beyond d_v0 is the element after the last, for an even and an odd
// number of elements alike.
TEST_F(NnevalTest, ReadingOneElementPastDv0IsStoppedAndNamed) {
  const struct {
    std::string v0, d_v0, shape, v0Shape;
  } cases[] = {
      {matFileBytes("v0", 3, 1, {1, 2, 3}), matFileBytes("d_v0", 2, 2, {1, 2, 3, 4}), "2 x 2",
       "3 x 1"},
      {matFileBytes("v0", 4, 1, {1, 2, 3, 4}), matFileBytes("d_v0", 3, 1, {1, 2, 3}), "3 x 1",
       "4 x 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    writeBytes(dir.file("v0.mat"), c.v0);
    writeBytes(dir.file("d_v0.mat"), c.d_v0);
    const ChildResult run = this->run();
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "the engine " + verb("read") + " past the end of d_v0 (" + c.shape +
                           " doubles): does config.txt describe these inputs? data 2 x 3, "
                           "specs 3 x 1, v0 " +
                           c.v0Shape + ", d_v0 " + c.shape + "\n");
    expectNoResults();
  }
}

// A vector saved as a row where a column was meant (scipy's default for a
// 1-D array) makes the engine stray; the line's shapes show which input.
TEST_F(NnevalTest, AStrayEngineLineShowsTheInputsShapes) {
  const struct {
    const char* label;
    const char* file;
    std::string bytes;
    std::string err;
  } cases[] = {
      // R = 1: res is 1 x 2, and the stand-in fills 3 rows of it.
      {"specs a 1 x 3 row", "specs.mat", matFileBytes("specs", 1, 3, {5, 6, 7}),
       "the engine " + verb("wrote") +
           " past the end of res (1 x 2 doubles): does config.txt describe these inputs? "
           "data 2 x 3, specs 1 x 3, v0 4 x 1, d_v0 4 x 2\n"},
      // K = 4, one row: the stand-in reads 4 rows of d_v0.
      {"d_v0 a 1 x 4 row", "d_v0.mat", matFileBytes("d_v0", 1, 4, {1, 2, 3, 4}),
       "the engine " + verb("read") +
           " past the end of d_v0 (1 x 4 doubles): does config.txt describe these inputs? "
           "data 2 x 3, specs 3 x 1, v0 4 x 1, d_v0 1 x 4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expectRunStopped(c.file, c.bytes, c.err);
  }
}

TEST_F(NnevalTest, ShapesTheEngineCannotTakeAreRefused) {
  const struct {
    const char* label;
    const char* file;
    std::string bytes;
    std::string shapes;
  } cases[] = {
      {"R x K x K above 2^32 - 1", "d_v0.mat", matFileBytes("d_v0", 0, 300000, {}),
       "data 2 x 3, specs 3 x 1, v0 4 x 1, d_v0 0 x 300000"},
      {"data rows above 2^31 - 1", "data.mat", matFileBytes("data", 0x80000000u, 0, {}),
       "data 2147483648 x 0, specs 3 x 1, v0 4 x 1, d_v0 4 x 2"},
      {"K above 2^31 - 1", "d_v0.mat", matFileBytes("d_v0", 0, 0x80000000u, {}),
       "data 2 x 3, specs 3 x 1, v0 4 x 1, d_v0 0 x 2147483648"},
      {"data columns above 2^31 - 1", "data.mat", matFileBytes("data", 0, 0x80000000u, {}),
       "data 0 x 2147483648, specs 3 x 1, v0 4 x 1, d_v0 4 x 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expectRunStopped(c.file, c.bytes, "input shapes too large for the engine: " + c.shapes + "\n");
  }
}

TEST_F(NnevalTest, ShapesAtTheEnginesLimitsAreAccepted) {
  // Empty, so the engine reads none of it.
  writeBytes(dir.file("data.mat"), matFileBytes("data", 0x7FFFFFFFu, 0, {}));
  const ChildResult run = this->run();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  // a = 0; b, specs, d_v0 (zeros) and the other terms of c as for the small directory.
  EXPECT_EQ(values(load("res.mat")),
            standInRes(3, 2, 0, 1 * 1 + 2 * 2 + 3 * 3 + 4 * 4, 2147483647.0 + 3 * 4 + 5 * 2 + 7 * 3,
                       {5, 6, 7}, {0, 0}, 2));
  EXPECT_EQ(load("Jv.mat").count, 12u);
}

// The results are replaced as a set: one that cannot be written leaves the
// earlier results as they were, or absent as they were.
TEST_F(NnevalTest, AResultThatCannotBeSavedLeavesTheSetAsItWas) {
  const std::string isADirectory = std::string(": ") + std::strerror(EISDIR) + "\n";
  std::filesystem::create_directory(dir.file("res.mat"));
  const ChildResult none = run();
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.err, "cannot write output file " + dir.file("res.mat") + isADirectory);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"config.txt", "d_v0.mat", "data.mat",
                                                     "res.mat", "specs.mat", "v0.mat"}));

  std::filesystem::remove(dir.file("res.mat"));
  ASSERT_EQ(run().exitStatus, 0);
  const std::string res = readBytes(dir.file("res.mat"));
  const std::string t = readBytes(dir.file("t.mat"));
  std::filesystem::remove(dir.file("Jv.mat"));
  std::filesystem::create_directory(dir.file("Jv.mat"));
  writeSmallDataDirectory(dir, "outputs=3\ngain=3\n");  // other results
  const ChildResult earlier = run();
  EXPECT_EQ(earlier.exitStatus, 1);
  EXPECT_EQ(earlier.err, "cannot write output file " + dir.file("Jv.mat") + isADirectory);
  EXPECT_EQ(readBytes(dir.file("res.mat")), res);
  EXPECT_EQ(readBytes(dir.file("t.mat")), t);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"Jv.mat", "config.txt", "d_v0.mat", "data.mat",
                                                     "res.mat", "specs.mat", "t.mat", "v0.mat"}));
}

TEST_F(NnevalTest, ADataDirectoryInTheSystemsOwnNotation) {
  // On Windows, backslashes; the program appends "/" and the file name.
  const std::string native = std::filesystem::path(dir.path()).make_preferred().string();
  const ChildResult ok = runChild(NNEVAL_EXE, {}, {{"NN_DATA_DIR", native}});
  EXPECT_EQ(ok.exitStatus, 0);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(load("res.mat").count, 6u);

  std::filesystem::remove(dir.file("v0.mat"));
  const ChildResult failed = runChild(NNEVAL_EXE, {}, {{"NN_DATA_DIR", native}});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.err, "cannot open input file " + native + "/v0.mat: " + std::strerror(ENOENT) +
                            "\ninput stream is not readable\nFailed to load data\n");
}

// On Windows the name must survive the way from the environment to the file
// calls, whatever the machine's code page; the results are those of the same
// inputs in an ASCII-named directory.
TEST_F(NnevalTest, ADataDirectoryNamedInAnyScript) {
  ASSERT_EQ(run().exitStatus, 0);
  ScratchDir base;
  const std::string named = base.file("\xE6\x95\xB0\xE6\x8D\xAE-Jos\xC3\xA9");  // 数据-José
  std::filesystem::create_directory(std::filesystem::u8path(named));
  for (const char* input : {"config.txt", "data.mat", "specs.mat", "v0.mat", "d_v0.mat"}) {
    writeBytes(named + "/" + input, readBytes(dir.file(input)));
  }
  const EnvChanges ways[] = {{{"NN_DATA_DIR", named}},
                             {{"NN_DATA_DIR", std::nullopt}, {"TMP", named}}};
  for (const EnvChanges& env : ways) {
    const std::string way = env.size() == 1 ? "NN_DATA_DIR" : "TMP";
    for (const char* result : {"res.mat", "Jv.mat", "t.mat"}) {
      std::filesystem::remove(std::filesystem::u8path(named + "/" + result));
    }
    const ChildResult ok = runChild(NNEVAL_EXE, {}, env);
    EXPECT_EQ(ok.exitStatus, 0) << way;
    EXPECT_EQ(ok.err, "") << way;
    for (const char* result : {"res.mat", "Jv.mat"}) {
      EXPECT_EQ(readBytes(named + "/" + result), readBytes(dir.file(result)))
          << way << " " << result;
    }
    EXPECT_TRUE(fileExists(named + "/t.mat")) << way;
  }

  std::filesystem::remove(std::filesystem::u8path(named + "/v0.mat"));
  const ChildResult failed = runChild(NNEVAL_EXE, {}, {{"NN_DATA_DIR", named}});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.err, "cannot open input file " + named + "/v0.mat: " + std::strerror(ENOENT) +
                            "\ninput stream is not readable\nFailed to load data\n");
}

#ifndef _WIN32
// Results kept elsewhere and linked into the data directory stay linked; the
// files they name receive the results and keep their mode.
TEST_F(NnevalTest, ResultsThatAreLinksUpdateWhatTheyName) {
  ASSERT_EQ(run().exitStatus, 0);
  const std::string res = readBytes(dir.file("res.mat"));
  const std::string jv = readBytes(dir.file("Jv.mat"));
  std::filesystem::create_directory(dir.file("shared"));
  writeBytes(dir.file("shared/run42-res.mat"), "earlier res");
  namespace fs = std::filesystem;
  fs::permissions(dir.file("shared/run42-res.mat"),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  for (const char* name : {"res.mat", "Jv.mat"})
    fs::remove(dir.file(name));
  fs::create_symlink("shared/run42-res.mat", dir.file("res.mat"));
  fs::create_symlink(dir.file("shared/run42-Jv.mat"), dir.file("Jv.mat"));  // not there yet

  const ChildResult linked = run();
  EXPECT_EQ(linked.exitStatus, 0);
  EXPECT_EQ(linked.err, "");
  EXPECT_TRUE(fs::is_symlink(dir.file("res.mat")));
  EXPECT_TRUE(fs::is_symlink(dir.file("Jv.mat")));
  EXPECT_EQ(readBytes(dir.file("shared/run42-res.mat")), res);
  EXPECT_EQ(readBytes(dir.file("shared/run42-Jv.mat")), jv);
  EXPECT_EQ(fs::status(dir.file("shared/run42-res.mat")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(NnevalTest, RunningOutOfRoomKeepsEarlierResultsWhole) {
  const ChildResult first = run();
  ASSERT_EQ(first.exitStatus, 0);
  const std::string earlier[] = {readBytes(dir.file("res.mat")), readBytes(dir.file("Jv.mat")),
                                 readBytes(dir.file("t.mat"))};
  // 64 bytes: t.mat (32) fits, res.mat (72) and Jv.mat (120) do not.
  const ChildResult run = this->run({64, 0});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err,
            "cannot write output file " + dir.file("res.mat") + ": " + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(readBytes(dir.file("res.mat")), earlier[0]);
  EXPECT_EQ(readBytes(dir.file("Jv.mat")), earlier[1]);
  EXPECT_EQ(readBytes(dir.file("t.mat")), earlier[2]);
  EXPECT_EQ(dir.entries().size(), 8u);  // no temporary file left behind
}
#endif

}  // namespace

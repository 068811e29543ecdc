// Damaged MATLAB 7.3 files that reach deep into the HDF5 library, below
// every check of the readers (fuzz/known-limits/read_mat73, made by
// fuzz/make_hdf5_known_limits.py): a run on each ends with its message and
// exit status 1, within a small memory bound, and leaves earlier results as
// they were. The library these tests link decides what happens; older ones
// took gigabytes or crashed on the same bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "matfile/hdf5/hdf5_contained.h"
#include "matfile/hdf5/hdf5_file.h"
#include "platform/platform.h"
#include "sanitizers.h"
#include "test_support.h"

namespace {

// Far above what a run on small inputs needs (a few MB), far below the
// gigabytes the library once asked for.
constexpr uint64_t kPeakBoundKiB = 64 * 1024;

struct DamageCase {
  const char* file;     // in fuzz/known-limits/read_mat73
  const char* reason;   // after "PATH: " on the line after the first
  const char* skipped;  // why the case cannot run yet, or null
  double seconds;       // the readers' time limit for a small file, for a
                        // case that ends by it; 0: the usual one
};

const DamageCase kCases[] = {
    // Its MATLAB_class attribute made 1.10.8 take gigabytes while opening it.
    {"attribute-claims-gigabytes.h5",
     "variable 'x': its MATLAB_class attribute is not one short string", nullptr, 0},
    // The variable-length MATLAB_class names object 65535 of a global heap
    // collection of 2 (SIGSEGV in H5HG_read with 1.10.8).
    {"vlen-class-heap-index.h5", "variable 'x': its MATLAB_class attribute is not one short string",
     nullptr, 0},
    // The collection's free-space object is 0 bytes long.
    // HDF5 1.14.5 loops forever in H5HG__cache_heap_deserialize on it. The
    // limit of half a second, and a thousandth for its 6 KB, says 1 s.
    {"vlen-class-heap-loops.h5", "the HDF5 library did not finish reading it within 1 s", nullptr,
     0.5},
};

void PrintTo(const DamageCase& c, std::ostream* out) {
  *out << c.file;
}

class Hdf5DamageTest : public testing::TestWithParam<DamageCase> {
 protected:
  // The case's time limit for the reads of this process and its children.
  void SetUp() override { setContainedReaderSeam(nullptr, GetParam().seconds); }
  void TearDown() override { setContainedReaderSeam(nullptr, 0); }
};

TEST_P(Hdf5DamageTest, RunEndsWithItsMessageWithinASmallMemoryBound) {
  const DamageCase& c = GetParam();
  if (c.skipped != nullptr) GTEST_SKIP() << c.skipped;
  ScratchDir dir;
  writeSmallDataDirectory(dir, "outputs=3\n");
  for (const char* name : {"res.mat", "Jv.mat", "t.mat"}) {
    writeBytes(dir.file(name), std::string("earlier ") + name);
  }
  const std::string path = dir.file("data.mat");
  writeBytes(path, mat73UserBlock() + readBytes(std::string(KNOWN_LIMITS "/") + c.file));

  // A case that waits for the limit runs nneval with the limit it is given.
  const ChildResult r = c.seconds > 0
                            ? runChild(NNEVAL_TIME_SEAM_EXE, {},
                                       {{"NN_DATA_DIR", dir.path()},
                                        {"NNEVAL_TEST_HDF5_SECONDS", std::to_string(c.seconds)}})
                            : runChild(NNEVAL_EXE, {}, {{"NN_DATA_DIR", dir.path()}});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "input stream left in error state\n" + path + ": " + c.reason +
                       "\nFailed to load data\n");
#ifndef _WIN32
  if (!NNEVAL_ASAN) {
    EXPECT_LT(r.peakKiB, kPeakBoundKiB);
    uint64_t grewKiB = 0;
    EXPECT_TRUE(refusedWithinMemoryBound(path, &grewKiB));
  }
#endif
  for (const char* name : {"res.mat", "Jv.mat", "t.mat"}) {
    EXPECT_EQ(readBytes(dir.file(name)), std::string("earlier ") + name) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(KnownLimits, Hdf5DamageTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DamageCase>& param) {
                           std::string name;
                           for (const char* p = param.param.file; *p != '\0' && *p != '.'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

void writeHdf5File(const std::string& path) {
  const Hdf5Id file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  ASSERT_TRUE(file.valid()) << path;
}

// The library opens a file by name once more after the reader checked it:
// what it opened must be the very file checked, not one that took the name.
TEST(Hdf5OpenTest, TheLibraryMustOpenTheFileThatWasChecked) {
  ScratchDir dir;
  const std::string checked = dir.file("checked.h5");
  const std::string other = dir.file("other.h5");
  writeHdf5File(checked);
  writeHdf5File(other);
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(openFileForReading(checked), std::fclose);
  ASSERT_NE(f, nullptr);

  Hdf5Id file;
  std::string reason;
  EXPECT_TRUE(openHdf5File(checked, f.get(), &file, &reason)) << reason;
  EXPECT_TRUE(file.valid());

  Hdf5Id replaced;
  reason.clear();
  EXPECT_FALSE(openHdf5File(other, f.get(), &replaced, &reason));
  EXPECT_FALSE(replaced.valid());
  EXPECT_EQ(reason,
            "the HDF5 library opened another file than the one checked (the name was given to "
            "another file meanwhile)");
}

}  // namespace

// The HDF5 library this build links (the static build of Debian's 1.14 source
// package, on Linux and on Windows alike) is the one its headers describe,
// and writes and reads back a chunked, deflated dataset: its zlib is linked
// in and works, and so do its file calls, also in a directory named outside
// ASCII.
#include <hdf5.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Closes an HDF5 identifier when it goes out of scope.
struct Hid {
  hid_t id;
  herr_t (*close)(hid_t);
  Hid(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
  ~Hid() {
    if (id >= 0) close(id);
  }
  Hid(const Hid&) = delete;
  Hid& operator=(const Hid&) = delete;
};

constexpr hsize_t kRows = 37;  // not multiples of the chunk: edge chunks are partial
constexpr hsize_t kCols = 53;

double valueAt(hsize_t r, hsize_t c) {
  return static_cast<double>(r) * 0.5 - static_cast<double>(c % 7);
}

void writeDataset(const std::string& path) {
  const Hid file(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
  ASSERT_GE(file.id, 0) << path;
  const hsize_t dims[2] = {kRows, kCols};
  const Hid space(H5Screate_simple(2, dims, nullptr), H5Sclose);
  const Hid create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  const hsize_t chunk[2] = {8, 16};
  ASSERT_GE(H5Pset_chunk(create.id, 2, chunk), 0);
  ASSERT_GE(H5Pset_deflate(create.id, 6), 0);
  const Hid set(
      H5Dcreate2(file.id, "values", H5T_IEEE_F64LE, space.id, H5P_DEFAULT, create.id, H5P_DEFAULT),
      H5Dclose);
  ASSERT_GE(set.id, 0);
  std::vector<double> data(kRows * kCols);
  for (hsize_t r = 0; r < kRows; ++r) {
    for (hsize_t c = 0; c < kCols; ++c)
      data[r * kCols + c] = valueAt(r, c);
  }
  ASSERT_GE(H5Dwrite(set.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
}

void readDataset(const std::string& path) {
  const Hid file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  ASSERT_GE(file.id, 0) << path;
  const Hid set(H5Dopen2(file.id, "values", H5P_DEFAULT), H5Dclose);
  ASSERT_GE(set.id, 0);

  const Hid create(H5Dget_create_plist(set.id), H5Pclose);
  ASSERT_EQ(H5Pget_layout(create.id), H5D_CHUNKED);
  ASSERT_EQ(H5Pget_nfilters(create.id), 1);
  unsigned flags = 0;
  size_t count = 0;
  unsigned filterInfo = 0;
  EXPECT_EQ(H5Pget_filter2(create.id, 0, &flags, &count, nullptr, 0, nullptr, &filterInfo),
            H5Z_FILTER_DEFLATE);
  // The bytes on disk are really compressed, not stored because the filter is missing.
  EXPECT_LT(H5Dget_storage_size(set.id), kRows * kCols * sizeof(double) / 2);

  const Hid space(H5Dget_space(set.id), H5Sclose);
  hsize_t dims[2] = {0, 0};
  ASSERT_EQ(H5Sget_simple_extent_dims(space.id, dims, nullptr), 2);
  ASSERT_EQ(dims[0], kRows);
  ASSERT_EQ(dims[1], kCols);
  std::vector<double> data(kRows * kCols, -1.0);
  ASSERT_GE(H5Dread(set.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
  for (hsize_t r = 0; r < kRows; ++r) {
    for (hsize_t c = 0; c < kCols; ++c) {
      ASSERT_EQ(data[r * kCols + c], valueAt(r, c)) << "row " << r << ", column " << c;
    }
  }
}

struct DirectoryCase {
  const char* label;
  const char* name;  // UTF-8
};

void PrintTo(const DirectoryCase& directory, std::ostream* out) {
  *out << directory.label;
}

class Hdf5LinkCheck : public ::testing::TestWithParam<DirectoryCase> {
 protected:
  void SetUp() override {
    // A failed call is reported by its status; the library prints nothing.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
};

// The readers' defences assume 1.14's handling of damaged files; an older
// library (bookworm's 1.10) found first on some path must not slip in.
TEST(Hdf5Version, LinkedLibraryIs114AsItsHeaders) {
  EXPECT_EQ(H5_VERS_MAJOR, 1);
  EXPECT_EQ(H5_VERS_MINOR, 14);
  unsigned major = 0;
  unsigned minor = 0;
  unsigned release = 0;
  ASSERT_GE(H5get_libversion(&major, &minor, &release), 0);
  EXPECT_EQ(major, 1u);
  EXPECT_EQ(minor, 14u);
  EXPECT_EQ(release, static_cast<unsigned>(H5_VERS_RELEASE));
  EXPECT_GE(H5check_version(H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE), 0);
}

TEST_P(Hdf5LinkCheck, ChunkedDeflatedDatasetRoundTrips) {
  ASSERT_GT(H5Zfilter_avail(H5Z_FILTER_DEFLATE), 0) << "HDF5 was built without zlib";
  const ScratchDir scratch;
  const std::string dir = scratch.file(GetParam().name);
  std::filesystem::create_directory(std::filesystem::u8path(dir));
  const std::string path = dir + "/values.h5";
  writeDataset(path);
  if (HasFatalFailure()) return;
  // Written under the given name, not under a mangled one.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(dir))) {
    names.push_back(entry.path().filename().u8string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"values.h5"});
  readDataset(path);
}

// The library opens files by name itself: on Windows it must take the name as
// UTF-8, whatever the ANSI code page; no code page holds both CJK and accented Latin.
INSTANTIATE_TEST_SUITE_P(
    Directories, Hdf5LinkCheck,
    ::testing::Values(DirectoryCase{"Ascii", "plain"},
                      DirectoryCase{"CjkAndAccents", "named-\xe6\x95\xb0\xe6\x8d\xae-Jos\xc3\xa9"}),
    [](const ::testing::TestParamInfo<DirectoryCase>& param) {
      return std::string(param.param.label);
    });

}  // namespace

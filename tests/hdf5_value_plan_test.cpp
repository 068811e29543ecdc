// Chunked MATLAB 7.3 datasets made here with the HDF5 library, read with
// their chunks inflated by the reader itself and read by the library alone:
// the same values, description and messages, bit for bit, for intact
// files and for files with one damaged chunk, but for a chunk of the wrong
// size, which the library lets pass and the reader refuses.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "matfile/core/inflate.h"
#include "matfile/core/mat_gate.h"
#include "matfile/hdf5/hdf5_contained.h"
#include "matfile/hdf5/hdf5_file.h"
#include "matfile/hdf5/hdf5_value_plan.h"
#include "matfile/matfile.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

struct Layout {
  const char* label;
  hid_t type;       // as stored
  const char* cls;  // MATLAB_class
  hsize_t rows, cols;
  hsize_t chunkRows, chunkCols;  // in MATLAB's order
  bool shuffle, deflate, fletcher;
};

// Values with some repetition, as measured data has: k-th in column-major order.
double valueAt(const Layout& l, uint64_t k) {
  const uint64_t mixed = (k * 2654435761u) >> 7;
  if (H5Tget_class(l.type) == H5T_FLOAT) return static_cast<double>(mixed % 200000) / 1000 - 100;
  if (std::strcmp(l.cls, "uint8") == 0) return static_cast<double>(mixed % 256);
  return static_cast<double>(mixed % 60000) - 30000;
}

// Writes l's dataset x, values valueAt, as MATLAB 7.3 lays it out.
void writeFile(const std::string& path, const Layout& l) {
  {
    const Hdf5Id fcpl(H5Pcreate(H5P_FILE_CREATE));
    ASSERT_GE(H5Pset_userblock(fcpl.id, 512), 0);
    const Hdf5Id file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl.id, H5P_DEFAULT));
    ASSERT_TRUE(file.valid());
    const hsize_t dims[2] = {l.cols, l.rows};
    const hsize_t chunk[2] = {l.chunkCols, l.chunkRows};
    const Hdf5Id space(H5Screate_simple(2, dims, nullptr));
    const Hdf5Id dcpl(H5Pcreate(H5P_DATASET_CREATE));
    // No chunks: contiguous, as h5py and Octave write a matrix.
    if (l.chunkRows != 0) {
      ASSERT_GE(H5Pset_chunk(dcpl.id, 2, chunk), 0);
    }
    if (l.shuffle) {
      ASSERT_GE(H5Pset_shuffle(dcpl.id), 0);
    }
    if (l.deflate) {
      ASSERT_GE(H5Pset_deflate(dcpl.id, 3), 0);
    }
    if (l.fletcher) {
      ASSERT_GE(H5Pset_fletcher32(dcpl.id), 0);
    }
    const Hdf5Id set(H5Dcreate2(file.id, "x", l.type, space.id, H5P_DEFAULT, dcpl.id, H5P_DEFAULT));
    ASSERT_TRUE(set.valid());
    std::vector<double> v(static_cast<size_t>(l.rows * l.cols));
    for (size_t k = 0; k < v.size(); ++k)
      v[k] = valueAt(l, k);
    ASSERT_GE(H5Dwrite(set.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0);
    const Hdf5Id stringType(H5Tcopy(H5T_C_S1));
    H5Tset_size(stringType.id, std::strlen(l.cls));
    const Hdf5Id scalar(H5Screate(H5S_SCALAR));
    const Hdf5Id attribute(
        H5Acreate2(set.id, "MATLAB_class", stringType.id, scalar.id, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_GE(H5Awrite(attribute.id, stringType.id, l.cls), 0);
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::string block = mat73UserBlock();
  f.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// The first chunk's stored bytes changed by change, written back as they are.
template <class Change>
void changeFirstChunk(const std::string& path, Change change) {
  const Hdf5Id file(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
  const Hdf5Id set(H5Dopen2(file.id, "x", H5P_DEFAULT));
  ASSERT_TRUE(set.valid());
  const hsize_t origin[2] = {0, 0};
  hsize_t bytes = 0;
  ASSERT_GE(H5Dget_chunk_storage_size(set.id, origin, &bytes), 0);
  std::string stored(static_cast<size_t>(bytes), '\0');
  uint32_t mask = 0;
  ASSERT_GE(H5Dread_chunk(set.id, H5P_DEFAULT, origin, &mask, &stored[0]), 0);
  change(stored);
  ASSERT_GE(H5Dwrite_chunk(set.id, H5P_DEFAULT, 0, origin, stored.size(), stored.data()), 0);
}

std::string zlibOf(const std::string& bytes) {
  uLongf size = compressBound(bytes.size());
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(&z[0]), &size, reinterpret_cast<const Bytef*>(bytes.data()),
            bytes.size(), 6);
  z.resize(size);
  return z;
}

struct Read {
  int32_t status = 0;
  std::string err;
  Matrix matrix;
  MatVariableInfo info;
  uint64_t chunkedHere = 0;  // datasets the reader's own chunk path read
};

// Reads path in this process, with whole-stream inflating on or off.
Read readWith(const std::string& path, bool whole) {
  const bool contained = setHdf5Containment(false);
  const bool before = setWholeInflate(whole);
  Read r;
  r.matrix = makeMatrix(1, 2, {-7, -8});
  const uint64_t chunked = chunkedReadsHere();
  r.err = capturedMessages([&] { r.status = readMatFile(path, r.matrix, &r.info); });
  r.chunkedHere = chunkedReadsHere() - chunked;
  setWholeInflate(before);
  setHdf5Containment(contained);
  return r;
}

// Reads path as a run does: in a child process, which leaves the chunks it
// can to this process.
Read readContained(const std::string& path) {
  Read r;
  r.matrix = makeMatrix(1, 2, {-7, -8});
  const uint64_t chunked = chunkedReadsHere();
  r.err = capturedMessages([&] { r.status = readMatFile(path, r.matrix, &r.info); });
  r.chunkedHere = chunkedReadsHere() - chunked;
  return r;
}

void expectSame(const Read& a, const Read& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.err, b.err);
  ASSERT_EQ(a.matrix.rows, b.matrix.rows);
  ASSERT_EQ(a.matrix.cols, b.matrix.cols);
  EXPECT_EQ(a.matrix.count == 0 ? 0
                                : std::memcmp(a.matrix.data.get(), b.matrix.data.get(),
                                              a.matrix.count * sizeof(double)),
            0);
  EXPECT_EQ(a.info.storedType, b.info.storedType);
  EXPECT_EQ(a.info.storage, b.info.storage);
}

const Layout kLayouts[] = {
    {"deflate, edge chunks", H5T_IEEE_F64LE, "double", 300, 200, 64, 50, false, true, false},
    {"shuffle, deflate, Fletcher-32", H5T_IEEE_F64LE, "double", 300, 200, 64, 50, true, true, true},
    {"big-endian doubles, shuffled", H5T_IEEE_F64BE, "double", 100, 70, 32, 32, true, true, false},
    {"single, Fletcher-32", H5T_IEEE_F32LE, "single", 90, 90, 40, 40, false, true, true},
    {"int16, shuffled", H5T_STD_I16LE, "int16", 120, 33, 50, 10, true, true, false},
    {"uint8", H5T_STD_U8LE, "uint8", 64, 64, 16, 64, false, true, false},
    {"chunks as tall as the matrix", H5T_IEEE_F64LE, "double", 200, 120, 200, 16, false, true,
     false},
    {"a column of chunks", H5T_IEEE_F64LE, "double", 1000, 1, 128, 1, false, true, false},
    {"a row of chunks", H5T_IEEE_F64LE, "double", 1, 1000, 1, 128, true, true, false},
    {"int64, not reordered as placed", H5T_STD_I64LE, "int64", 70, 50, 32, 16, false, true, false},
    {"12 MB on threads", H5T_IEEE_F64LE, "double", 1500, 1000, 150, 100, true, true, false},
    {"shuffle alone", H5T_IEEE_F64LE, "double", 100, 100, 30, 30, true, false, false},
};

TEST(Hdf5ChunksTest, ChunksReadHereMatchTheLibrarysReadBitForBit) {
  ScratchDir dir;
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.label);
    const std::string path = dir.file("x.mat");
    writeFile(path, l);
    const Read library = readWith(path, false);
    ASSERT_EQ(library.status, 0) << library.err;
    EXPECT_EQ(library.chunkedHere, 0u);
    const Read here = readWith(path, true);
    expectSame(here, library);
    // Every chunked layout is read here, deflated or not.
    EXPECT_EQ(here.chunkedHere, wholeInflateAvailable() ? 1u : 0u);
    EXPECT_EQ(here.matrix.rows, l.rows);
    // The second value in MATLAB's order: below the first, or beside it in a row.
    const double second = valueAt(l, 1);
    EXPECT_EQ(here.matrix.data[l.rows > 1 ? here.matrix.cols : 1],
              std::strcmp(l.cls, "single") == 0 ? static_cast<float>(second) : second);
  }
}

// Through the contained child, as a run reads it: its threads live within
// the child's limits.
TEST(Hdf5ChunksTest, ALargeMatrixReadInTheChildMatchesTheLibrarysRead) {
  ScratchDir dir;
  const std::string path = dir.file("x.mat");
  writeFile(path, kLayouts[10]);
  const Read library = readWith(path, false);
  const Read child = readContained(path);
  expectSame(child, library);
  // The child planned; this process read the chunks.
  EXPECT_EQ(child.chunkedHere, wholeInflateAvailable() ? 1u : 0u);
}

struct Damage {
  const char* label;
  bool fletcher;
  void (*change)(std::string& stored);
  // The reason when the library lets the chunk pass, which the reader does
  // not; null when both refuse it alike.
  const char* reason;
};

std::string plainChunk(size_t bytes) {
  std::string values(bytes, '\0');
  for (size_t k = 0; k < bytes; ++k)
    values[k] = static_cast<char>(k * 7);
  return values;
}

constexpr size_t kChunkBytes = 64 * 50 * 8;

const Damage kDamages[] = {
    {"a chunk failing its Fletcher-32 checksum", true,
     [](std::string& s) { s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x10); }, nullptr},
    {"a changed byte in a chunk's stream", false,
     [](std::string& s) { s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x10); }, nullptr},
    {"a chunk's stream cut short", false, [](std::string& s) { s.resize(s.size() / 2); }, nullptr},
    {"a chunk inflating to fewer bytes than a chunk", false,
     [](std::string& s) { s = zlibOf(plainChunk(kChunkBytes - 8)); },
     "its chunk at element (1, 1) inflates to 25592 bytes where a chunk holds 25600"},
    {"a chunk inflating to more bytes than a chunk", false,
     [](std::string& s) { s = zlibOf(plainChunk(kChunkBytes + 8)); },
     "its chunk at element (1, 1) inflates to more than 25600 bytes where a chunk holds 25600"},
    {"a chunk that is not zlib", false, [](std::string& s) { s.assign(s.size(), 'z'); }, nullptr},
    {"a chunk with its checksum only", true, [](std::string& s) { s.erase(0, s.size() - 4); },
     nullptr},
};

TEST(Hdf5ChunksTest, ADamagedChunkIsReportedAsTheLibraryReportsIt) {
  ScratchDir dir;
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.label);
    const Layout l{"", H5T_IEEE_F64LE, "double", 300, 200, 64, 50, false, true, d.fletcher};
    const std::string path = dir.file("x.mat");
    writeFile(path, l);
    changeFirstChunk(path, d.change);
    const Read library = readWith(path, false);
    const Read here = readWith(path, true);
    EXPECT_EQ(here.chunkedHere, 0u);
    // A chunk the parent cannot read is read again in the child.
    const Read child = readContained(path);
    expectSame(child, here);
    EXPECT_EQ(child.chunkedHere, 0u);
    if (d.reason != nullptr) {
      if (!wholeInflateAvailable()) continue;
      EXPECT_EQ(library.status, 0);
      EXPECT_EQ(here.status, -1);
      EXPECT_EQ(here.err,
                "input stream left in error state\n" + path + ": variable 'x': " + d.reason + "\n");
      continue;
    }
    expectSame(here, library);
    EXPECT_EQ(here.status, -1);
    EXPECT_EQ(here.err.rfind("input stream left in error state\n" + path + ": variable 'x': ", 0),
              0u)
        << here.err;
  }
}

}  // namespace

namespace {

// A plan as a child process would send it, for a file of values valueAt.
struct PlannedFile {
  std::string path;
  uint64_t fileSize = 0;
  ValuePlan plan;
};

// Chunk reads deferred, as in a child that may leave them to its parent,
// until the scope ends.
struct Deferring {
  const bool before = setChunkDeferral(true);
  ~Deferring() { setChunkDeferral(before); }
};

void planFile(const std::string& path, const Layout& l, PlannedFile* out) {
  writeFile(path, l);
  out->path = path;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  out->fileSize = static_cast<uint64_t>(in.tellg());
  const Hdf5Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  const Hdf5Id set(H5Dopen2(file.id, "x", H5P_DEFAULT));
  ASSERT_TRUE(set.valid());
  const int values = 0;
  bool transposed = false;
  const Deferring deferring;
  ASSERT_TRUE(deferChunkRead(set.id, out->fileSize, l.rows * l.cols, true, &values, &transposed));
  EXPECT_TRUE(transposed);
  ASSERT_TRUE(takeDeferredChunkRead(&values, &out->plan));
}

// Reads a plan from the file; kLibrary for a plan that does not hold.
ChunkRead readPlan(const PlannedFile& f, const ValuePlan& plan, uint64_t count,
                   std::vector<double>* values, std::string* reason = nullptr,
                   double deadline = std::numeric_limits<double>::infinity()) {
  values->assign(static_cast<size_t>(count), -1);
  std::FILE* stream = std::fopen(f.path.c_str(), "rb");
  std::string ignored;
  const ChunkRead r = readPlannedValues(plan, fileno(stream), f.fileSize, count, values->data(),
                                        reason != nullptr ? reason : &ignored, deadline);
  std::fclose(stream);
  return r;
}

// A contiguous matrix is read straight into the matrix's order, a block of
// columns at a time, in this process and in a child's parent, as the library
// reads it; and under the same clock as any plan.
TEST(Hdf5ChunksTest, AContiguousMatrixIsReadIntoRowsAsTheLibraryReadsIt) {
  if (!wholeInflateAvailable()) GTEST_SKIP() << "this build reads with the library alone";
  const Layout contiguous[] = {
      {"doubles", H5T_IEEE_F64LE, "double", 300, 200, 0, 0, false, false, false},
      {"big-endian doubles", H5T_IEEE_F64BE, "double", 70, 100, 0, 0, false, false, false},
      {"single", H5T_IEEE_F32LE, "single", 90, 91, 0, 0, false, false, false},
      {"big-endian int16", H5T_STD_I16BE, "int16", 120, 33, 0, 0, false, false, false},
      {"uint8", H5T_STD_U8LE, "uint8", 2, 3000, 0, 0, false, false, false},
      {"a column", H5T_IEEE_F64LE, "double", 1000, 1, 0, 0, false, false, false},
      {"12 MB on threads", H5T_IEEE_F64LE, "double", 1500, 1000, 0, 0, false, false, false},
  };
  ScratchDir dir;
  for (const Layout& l : contiguous) {
    SCOPED_TRACE(l.label);
    const std::string path = dir.file("x.mat");
    writeFile(path, l);
    const Read library = readWith(path, false);
    ASSERT_EQ(library.status, 0) << library.err;
    expectSame(readWith(path, true), library);
    expectSame(readContained(path), library);
    EXPECT_EQ(
        library.matrix.data[l.rows > 1 ? library.matrix.cols : 1],
        std::strcmp(l.cls, "single") == 0 ? static_cast<float>(valueAt(l, 1)) : valueAt(l, 1));
    // The plan as a child makes it for little-endian doubles.
    if (l.rows < 2 || l.cols < 2 || l.type != H5T_IEEE_F64LE) continue;
    PlannedFile f;
    planFile(path, l, &f);
    EXPECT_EQ(f.plan.layout, ValueLayout::kContiguous);
    std::vector<double> values;
    EXPECT_EQ(readPlan(f, f.plan, l.rows * l.cols, &values, nullptr, monotonicSeconds() - 1),
              ChunkRead::kLate);
    // Its dimensions must be the values'.
    ValuePlan wrong = f.plan;
    wrong.rows += 1;
    EXPECT_EQ(readPlan(f, wrong, l.rows * l.cols, &values), ChunkRead::kLibrary);
  }
}

struct PlanChange {
  const char* label;
  void (*change)(ValuePlan& plan, uint64_t fileSize);
};

const PlanChange kPlanChanges[] = {
    {"a chunk twice", [](ValuePlan& p, uint64_t) { p.chunks.back() = p.chunks.front(); }},
    {"a chunk out of place", [](ValuePlan& p, uint64_t) { p.chunks.back().col += 1; }},
    {"a chunk past the dataset", [](ValuePlan& p, uint64_t) { p.chunks.back().row = p.rows; }},
    {"a chunk past the file's end",
     [](ValuePlan& p, uint64_t size) {
       p.chunks.back().address = size - p.chunks.back().bytes + 1;
     }},
    {"an address that wraps", [](ValuePlan& p, uint64_t) { p.chunks.back().address = ~0ull - 3; }},
    {"a chunk of no bytes", [](ValuePlan& p, uint64_t) { p.chunks.back().bytes = 0; }},
    {"values of 3 bytes", [](ValuePlan& p, uint64_t) { p.valueBytes = 3; }},
    {"no chunk rows", [](ValuePlan& p, uint64_t) { p.chunkRows = 0; }},
    {"dimensions whose product wraps to the count",
     [](ValuePlan& p, uint64_t) {
       // (2^63 + 1) * n is n modulo 2^64 for an even n.
       p.cols *= p.rows;
       p.rows = (uint64_t{1} << 63) + 1;
     }},
    {"a chunk of over 256 MB", [](ValuePlan& p, uint64_t) { p.chunkCols = uint64_t{1} << 40; }},
    {"a vector transposed",
     [](ValuePlan& p, uint64_t) {
       p.cols *= p.rows;
       p.rows = 1;
     }},
};

// The parent reads what a child planned, and checks the plan as it would
// check anything from outside.
TEST(Hdf5ChunksTest, APlanIsReadAsTheLibraryReadsItAndRefusedWhenItDoesNotHold) {
  if (!wholeInflateAvailable()) GTEST_SKIP() << "this build inflates with zlib alone";
  ScratchDir dir;
  const Layout l = kLayouts[1];  // shuffled, deflated, with Fletcher-32 and edge chunks
  PlannedFile f;
  planFile(dir.file("x.mat"), l, &f);
  const uint64_t count = l.rows * l.cols;
  std::vector<double> values;
  ASSERT_EQ(readPlan(f, f.plan, count, &values), ChunkRead::kRead);
  const Read library = readWith(f.path, false);
  ASSERT_EQ(library.matrix.count, count);
  EXPECT_EQ(std::memcmp(values.data(), library.matrix.data.get(), count * sizeof(double)), 0);

  for (const PlanChange& c : kPlanChanges) {
    SCOPED_TRACE(c.label);
    ValuePlan plan = f.plan;
    c.change(plan, f.fileSize);
    EXPECT_EQ(readPlan(f, plan, count, &values), ChunkRead::kLibrary);
  }

  // A chunk left out was never written: its values read as the fill value
  // (0 here), the others as they are.
  ValuePlan missing = f.plan;
  const ChunkPlace left = missing.chunks.back();
  missing.chunks.pop_back();
  ASSERT_EQ(readPlan(f, missing, count, &values), ChunkRead::kRead);
  const std::vector<double> whole(library.matrix.data.get(), library.matrix.data.get() + count);
  for (uint64_t i = 0; i < l.rows; ++i) {
    for (uint64_t j = 0; j < l.cols; ++j) {
      // Transposed: HDF5's (row, col) is the matrix's (j, i).
      const bool inLeft = j >= left.row && j < left.row + missing.chunkRows && i >= left.col &&
                          i < left.col + missing.chunkCols;
      const auto k = static_cast<size_t>(i * l.cols + j);
      ASSERT_EQ(values[k], inLeft ? 0.0 : whole[k]) << i << ", " << j;
    }
  }
}

}  // namespace

namespace {

// Chunked files whose chunk listing asks for more work than the file
// backs, written here with the library's direct chunk writes: a MATLAB 7.3
// row of n doubles (HDF5 dimensions n x 1, growable) in chunks of
// chunkValues doubles along the second dimension, so that each chunk holds
// one value and chunkValues - 1 that lie past the dataset. Chunk k stores
// stream(k) as it is, deflated.
std::string zlibOfZeros(size_t bytes) {
  return zlibOf(std::string(bytes, '\0'));
}

void writeDirectChunks(const std::string& path, hsize_t n, hsize_t chunkValues,
                       std::string (*stream)(hsize_t k, hsize_t chunkValues)) {
  {
    const Hdf5Id fcpl(H5Pcreate(H5P_FILE_CREATE));
    ASSERT_GE(H5Pset_userblock(fcpl.id, 512), 0);
    const Hdf5Id file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl.id, H5P_DEFAULT));
    ASSERT_TRUE(file.valid());
    const hsize_t dims[2] = {n, 1};
    const hsize_t most[2] = {H5S_UNLIMITED, H5S_UNLIMITED};
    const hsize_t chunk[2] = {1, chunkValues};
    const Hdf5Id space(H5Screate_simple(2, dims, most));
    const Hdf5Id dcpl(H5Pcreate(H5P_DATASET_CREATE));
    ASSERT_GE(H5Pset_chunk(dcpl.id, 2, chunk), 0);
    ASSERT_GE(H5Pset_deflate(dcpl.id, 6), 0);
    const Hdf5Id set(
        H5Dcreate2(file.id, "x", H5T_IEEE_F64LE, space.id, H5P_DEFAULT, dcpl.id, H5P_DEFAULT));
    ASSERT_TRUE(set.valid());
    for (hsize_t k = 0; k < n; ++k) {
      const std::string s = stream(k, chunkValues);
      const hsize_t at[2] = {k, 0};
      ASSERT_GE(H5Dwrite_chunk(set.id, H5P_DEFAULT, 0, at, s.size(), s.data()), 0);
    }
    const Hdf5Id stringType(H5Tcopy(H5T_C_S1));
    H5Tset_size(stringType.id, 6);
    const Hdf5Id scalar(H5Screate(H5S_SCALAR));
    const Hdf5Id attribute(
        H5Acreate2(set.id, "MATLAB_class", stringType.id, scalar.id, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_GE(H5Awrite(attribute.id, stringType.id, "double"), 0);
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::string block = mat73UserBlock();
  f.write(block.data(), static_cast<std::streamsize>(block.size()));
}

uint64_t le(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k)
    v |= uint64_t{static_cast<unsigned char>(b[at + k])} << (8 * k);
  return v;
}

void putLe(std::string& b, size_t at, int bytes, uint64_t v) {
  for (int k = 0; k < bytes; ++k)
    b[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// Points every entry of the file's chunk index (the earliest format's B-tree,
// whose leaves carry no checksum) at the stored chunk of storedBytes: each
// leaf entry is the chunk's size, filter mask, three offsets and its address.
void pointEveryEntryAtOneChunk(const std::string& path, size_t storedBytes) {
  std::string b = readBytes(path);
  constexpr size_t kEntry = 4 + 4 + 3 * 8;
  uint64_t address = 0;
  size_t patched = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t at = b.find("TREE"); at != std::string::npos; at = b.find("TREE", at + 4)) {
      if (b[at + 4] != 1 || b[at + 5] != 0) continue;  // a leaf of raw data chunks
      const auto used = static_cast<size_t>(le(b, at + 6, 2));
      for (size_t i = 0, p = at + 24; i < used; ++i, p += kEntry + 8) {
        if (pass == 0 && address == 0 && le(b, p, 4) == storedBytes) address = le(b, p + kEntry, 8);
        if (pass == 1) {
          putLe(b, p, 4, storedBytes);
          putLe(b, p + kEntry, 8, address);
          ++patched;
        }
      }
    }
    ASSERT_NE(address, 0u);
  }
  EXPECT_GT(patched, 1u);
  writeBytes(path, b);
}

struct BeyondTheFile {
  const char* label;
  hsize_t n, chunkValues;
  std::string (*stream)(hsize_t k, hsize_t chunkValues);
  bool shareOne;  // every index entry patched to point at chunk 0
  const char* reason;
};

const BeyondTheFile kBeyondTheFile[] = {
    // As a hostile file of 1.1 MB holds 20,000 entries pointing at one
    // 32 KB stream of 32 MB; smaller here, refused alike.
    {"index entries sharing one stored chunk", 64, 65536,
     [](hsize_t k, hsize_t values) { return k == 0 ? zlibOfZeros(values * 8) : zlibOf(""); }, true,
     "its chunks at elements (1, 1) and (1, 2) share stored bytes"},
    // Empty zlib streams of 8 bytes each for chunks of 16000 bytes: the
    // dataset's claim is within 1032 : 1, its chunks' together are not.
    {"chunks inflating to more than 1032 times their stored bytes", 16, 2000,
     [](hsize_t, hsize_t) { return zlibOf(""); }, false,
     "its 16 chunks of 16000 bytes each inflate to more than their 128 stored bytes can hold"},
};

// Wherever the chunks would be read (in this process by the reader or by
// the library, in a child, or planned by a child and read by its parent),
// the listing is refused before anything is inflated.
TEST(Hdf5ChunksTest, AListingThatAsksForMoreWorkThanTheFileBacksIsRefused) {
  ScratchDir dir;
  for (const BeyondTheFile& c : kBeyondTheFile) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.file("x.mat");
    writeDirectChunks(path, c.n, c.chunkValues, c.stream);
    if (c.shareOne) pointEveryEntryAtOneChunk(path, zlibOfZeros(c.chunkValues * 8).size());
    const std::string expected =
        "input stream left in error state\n" + path + ": variable 'x': " + c.reason + "\n";
    for (const Read& r : {readWith(path, true), readWith(path, false), readContained(path)}) {
      EXPECT_EQ(r.status, -1);
      EXPECT_EQ(r.err, expected);
      EXPECT_EQ(r.chunkedHere, 0u);
      EXPECT_EQ(values(r.matrix), (std::vector<double>{-7, -8}));
    }
  }
}

// The parent checks a child's plan by the same rule, and reads it within
// the time a child has.
struct PlanBeyond {
  const char* label;
  void (*change)(ValuePlan& plan);
  double secondsLeft;
  ChunkRead outcome;
  const char* reasonPart;
};

const PlanBeyond kPlansBeyond[] = {
    {"a chunk listed at another's place in the file",
     [](ValuePlan& p) {
       p.chunks.back().address = p.chunks.front().address;
       p.chunks.back().bytes = p.chunks.front().bytes;
     },
     60, ChunkRead::kDamaged, " share stored bytes"},
    {"a chunk overlapping the next by a byte",
     [](ValuePlan& p) { p.chunks[1].address = p.chunks[0].address + p.chunks[0].bytes - 1; }, 60,
     ChunkRead::kDamaged, " share stored bytes"},
    {"chunks claiming a stored byte each",
     [](ValuePlan& p) {
       for (size_t k = 0; k < p.chunks.size(); ++k) {
         p.chunks[k].address = k;
         p.chunks[k].bytes = 1;
       }
     },
     60, ChunkRead::kDamaged, " stored bytes can hold"},
    {"its time run out", [](ValuePlan&) {}, -1, ChunkRead::kLate, ""},
    {"as planned", [](ValuePlan&) {}, 60, ChunkRead::kRead, ""},
};

TEST(Hdf5ChunksTest, APlanThatAsksForMoreThanTheFileOrItsTimeIsNotCarriedOut) {
  if (!wholeInflateAvailable()) GTEST_SKIP() << "this build inflates with zlib alone";
  ScratchDir dir;
  const Layout l = kLayouts[1];
  PlannedFile f;
  planFile(dir.file("x.mat"), l, &f);
  for (const PlanBeyond& c : kPlansBeyond) {
    SCOPED_TRACE(c.label);
    ValuePlan plan = f.plan;
    c.change(plan);
    std::vector<double> values;
    std::string reason;
    EXPECT_EQ(
        readPlan(f, plan, l.rows * l.cols, &values, &reason, monotonicSeconds() + c.secondsLeft),
        c.outcome);
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
  }
}

// However many processors there are, the threads' buffers take no more
// than the values they fill.
TEST(Hdf5ChunksTest, TheThreadsBuffersAreBoundedByTheValuesNotTheProcessors) {
  const struct {
    uint64_t wanted, workerBytes, valueBytes, allowed;
  } cases[] = {
      {64, uint64_t{512} << 20, uint64_t{5} << 20, 1},    // 256 MB chunks, a 5 MB matrix
      {15, uint64_t{200} << 10, uint64_t{12} << 20, 15},  // small chunks: every processor
      {64, uint64_t{1} << 20, uint64_t{3} << 20, 3},
      {4, 0, 0, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowedWorkers(c.wanted, c.workerBytes, c.valueBytes), c.allowed)
        << c.wanted << " " << c.workerBytes << " " << c.valueBytes;
  }
}

// Octave's HDF5 variable x of type typeName whose values are stored as
// doubles, 2 x 3 with values[k] in column-major order, in the given
// layout.
enum class Stored { kContiguous, kDeflated, kShuffledAndDeflated };

void writeOctaveDoubles(const std::string& path, const char* typeName, Stored layout,
                        const std::vector<double>& v) {
  const Hdf5Id file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  ASSERT_TRUE(file.valid());
  const Hdf5Id group(H5Gcreate2(file.id, "x", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  const Hdf5Id scalar(H5Screate(H5S_SCALAR));
  const Hdf5Id marker(
      H5Acreate2(group.id, "OCTAVE_NEW_FORMAT", H5T_STD_U8LE, scalar.id, H5P_DEFAULT, H5P_DEFAULT));
  const unsigned char one = 1;
  ASSERT_GE(H5Awrite(marker.id, H5T_NATIVE_UCHAR, &one), 0);
  const Hdf5Id stringType(H5Tcopy(H5T_C_S1));
  H5Tset_size(stringType.id, std::strlen(typeName) + 1);
  const Hdf5Id type(H5Dcreate2(group.id, "type", stringType.id, scalar.id, H5P_DEFAULT, H5P_DEFAULT,
                               H5P_DEFAULT));
  ASSERT_GE(H5Dwrite(type.id, stringType.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, typeName), 0);
  // Octave's dimensions reversed: 3 columns of 2 rows.
  const hsize_t dims[2] = {3, 2};
  const Hdf5Id space(H5Screate_simple(2, dims, nullptr));
  const Hdf5Id dcpl(H5Pcreate(H5P_DATASET_CREATE));
  if (layout != Stored::kContiguous) {
    const hsize_t chunk[2] = {2, 2};
    ASSERT_GE(H5Pset_chunk(dcpl.id, 2, chunk), 0);
    if (layout == Stored::kShuffledAndDeflated) {
      ASSERT_GE(H5Pset_shuffle(dcpl.id), 0);
    }
    ASSERT_GE(H5Pset_deflate(dcpl.id, 6), 0);
  }
  const Hdf5Id value(
      H5Dcreate2(group.id, "value", H5T_IEEE_F64LE, space.id, H5P_DEFAULT, dcpl.id, H5P_DEFAULT));
  ASSERT_GE(H5Dwrite(value.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0);
}

// A variable reads the same whatever its layout and wherever it is read: a
// string's character codes stored as doubles are made bytes (-1 is 255)
// as they are read, by the parent too, which reads a child's plan for text
// and numbers alike.
TEST(Hdf5ChunksTest, AnOctaveStringOfDoublesReadsTheSameInEveryLayoutAndProcess) {
  ScratchDir dir;
  const std::vector<double> stored = {-1, 65, -56, 10, 0, 127};  // column-major
  const struct {
    const char* type;
    std::vector<double> rowMajor;
  } kinds[] = {
      {"string", {255, 200, 0, 65, 10, 127}},
      {"matrix", {-1, -56, 0, 65, 10, 127}},
  };
  const struct {
    const char* label;
    Stored layout;
  } layouts[] = {{"contiguous", Stored::kContiguous},
                 {"chunked, deflated", Stored::kDeflated},
                 {"chunked, shuffled and deflated", Stored::kShuffledAndDeflated}};
  for (const auto& k : kinds) {
    for (const auto& l : layouts) {
      SCOPED_TRACE(std::string(k.type) + ", " + l.label);
      const std::string path = dir.file("x.mat");
      writeOctaveDoubles(path, k.type, l.layout, stored);
      const Read here = readWith(path, true);
      const Read child = readContained(path);
      for (const Read* r : {&here, &child}) {
        ASSERT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(r->err, "");
        EXPECT_EQ(r->matrix.rows, 2u);
        EXPECT_EQ(r->matrix.cols, 3u);
        EXPECT_EQ(values(r->matrix), k.rowMajor);
      }
      const bool chunked = l.layout != Stored::kContiguous && wholeInflateAvailable();
      // The parent reads the chunks (on Windows, whose test main serves no
      // reads, the "child" read runs here whole, by the same plan).
      EXPECT_EQ(child.chunkedHere, chunked ? 1u : 0u);
    }
  }
}

}  // namespace

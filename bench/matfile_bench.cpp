// Throughput of the reorderings and of MAT file reads and saves, in bytes of
// matrix elements per second.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "matfile/core/inflate.h"
#include "matfile/hdf5/hdf5_contained.h"
#include "matfile/matfile.h"
#include "matfile/memory/strided_index.h"

#if NNEVAL_HAVE_HDF5
#include <hdf5.h>
#endif

namespace {

Matrix filled(uint32_t rows, uint32_t cols) {
  Matrix m(rows, cols);
  for (uint64_t i = 0; i < m.count; ++i)
    m.data[i] = static_cast<double>(i);
  return m;
}

void setBytes(benchmark::State& state, uint64_t count) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * sizeof(double)));
}

uint32_t rowsOf(const benchmark::State& s) {
  return static_cast<uint32_t>(s.range(0));
}
uint32_t colsOf(const benchmark::State& s) {
  return static_cast<uint32_t>(s.range(1));
}

void BM_fillStridedOffsets(benchmark::State& state) {
  const IndexVector dims{colsOf(state), rowsOf(state)};
  const IndexVector strides{1, colsOf(state)};
  IndexVector out(uint64_t{rowsOf(state)} * colsOf(state));
  for (auto _ : state) {
    fillStridedOffsets(0, dims, strides, out);
    benchmark::DoNotOptimize(out.data.get());
  }
  setBytes(state, out.count);
}

void BM_gatherByIndex(benchmark::State& state) {
  const Matrix m = filled(rowsOf(state), colsOf(state));
  StridedIndexMapRef map(
      createStridedIndexMap(0, IndexVector{m.cols, m.rows}, IndexVector{1, m.cols}));
  for (auto _ : state) {
    Array<double> out = gatherByIndex(m.data.get(), map->offsets);
    benchmark::DoNotOptimize(out.get());
  }
  setBytes(state, m.count);
}

void BM_toColumnMajor(benchmark::State& state) {
  const Matrix m = filled(rowsOf(state), colsOf(state));
  for (auto _ : state) {
    Array<double> out = toColumnMajor(m);
    benchmark::DoNotOptimize(out.get());
  }
  setBytes(state, m.count);
}

void BM_fromColumnMajor(benchmark::State& state) {
  const Matrix m = filled(rowsOf(state), colsOf(state));
  for (auto _ : state) {
    Array<double> out = fromColumnMajor(m.data.get(), m.rows, m.cols);
    benchmark::DoNotOptimize(out.get());
  }
  setBytes(state, m.count);
}

std::string benchFile() {
  return (std::filesystem::temp_directory_path() / "nneval-bench.mat").string();
}

void BM_saveMatFile(benchmark::State& state) {
  const Matrix m = filled(rowsOf(state), colsOf(state));
  const std::string path = benchFile();
  for (auto _ : state) {
    if (saveMatFile(m, "m", path) != 0) state.SkipWithError("save failed");
  }
  setBytes(state, m.count);
  std::remove(path.c_str());
}

void BM_readMatFile(benchmark::State& state) {
  const std::string path = benchFile();
  if (saveMatFile(filled(rowsOf(state), colsOf(state)), "m", path) != 0) {
    state.SkipWithError("save failed");
    return;
  }
  for (auto _ : state) {
    Matrix m;
    if (readMatFile(path, m) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m.data.get());
  }
  setBytes(state, uint64_t{rowsOf(state)} * colsOf(state));
  std::remove(path.c_str());
}

// A Level 5 file of one rows x cols double array named m, as MATLAB's -v6
// (uncompressed) or -v7 (compressed) save writes it; the miMATRIX element
// alone in *element.
std::string level5Bytes(uint32_t rows, uint32_t cols, bool compress, std::string* element) {
  auto u32 = [](uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i)
      b[i] = static_cast<char>(v >> (8 * i));
    return b;
  };
  const uint64_t count = uint64_t{rows} * cols;
  std::string real(count * 8, '\0');
  for (uint64_t i = 0; i < count; ++i) {
    const double d = static_cast<double>(i % 1000) / 8;  // compresses as measured data might
    std::memcpy(&real[i * 8], &d, 8);
  }
  const std::string content = u32(6) + u32(8) + u32(6) + u32(0) + u32(5) + u32(8) + u32(rows) +
                              u32(cols) + u32(1 << 16 | 1) + std::string("m\0\0\0", 4) + u32(9) +
                              u32(static_cast<uint32_t>(real.size())) + real;
  *element = u32(14) + u32(static_cast<uint32_t>(content.size())) + content;
  std::string header = "MATLAB 5.0 MAT-file, benchmark";
  header.resize(124, ' ');
  header += std::string("\x00\x01IM", 4);
  if (!compress) return header + *element;
  uLongf size = compressBound(element->size());
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(&z[0]), &size, reinterpret_cast<const Bytef*>(element->data()),
            element->size(), 6);
  z.resize(size);
  return header + u32(15) + u32(static_cast<uint32_t>(z.size())) + z;
}

void BM_readLevel5(benchmark::State& state) {
  const bool compress = state.range(2) != 0;
  const std::string path =
      (std::filesystem::temp_directory_path() / "nneval-bench-level5.mat").string();
  std::string element;
  const std::string bytes = level5Bytes(rowsOf(state), colsOf(state), compress, &element);
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  for (auto _ : state) {
    Matrix m;
    if (readMatFile(path, m) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m.data.get());
  }
  setBytes(state, uint64_t{rowsOf(state)} * colsOf(state));
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
  std::remove(path.c_str());
}

// A rows x cols double matrix as Octave's text format writes it: 17
// significant digits, a row of the matrix per line. Counted in bytes of text.
void BM_readOctaveText(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "nneval-bench-octave.mat").string();
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      state.SkipWithError("cannot write the file");
      return;
    }
    std::fprintf(f,
                 "# Created by Octave 7.3.0\n# name: m\n# type: matrix\n# rows: %u\n"
                 "# columns: %u\n",
                 rowsOf(state), colsOf(state));
    double v = 0.5;
    for (uint32_t i = 0; i < rowsOf(state); ++i) {
      for (uint32_t j = 0; j < colsOf(state); ++j) {
        v = v * 3.7 -
            static_cast<double>(static_cast<int>(v * 3.7));  // digits as measured data has
        std::fprintf(f, " %.17g", (v - 0.5) * 1e3);
      }
      std::fputc('\n', f);
    }
    std::fclose(f);
  }
  const auto textBytes = std::filesystem::file_size(path);
  for (auto _ : state) {
    Matrix m;
    if (readMatFile(path, m) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m.data.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * textBytes));
  state.counters["file_MB"] = static_cast<double>(textBytes) / 1e6;
  std::remove(path.c_str());
}

// A compressed Level 5 file whose array has rows x 1 values and then
// trailingDims dimensions of 1: the dimensions inflate to as many bytes as
// trailingDims / 2 doubles, and reading them should cost about as much as
// zlib alone inflating the stream (the second argument 1).
void BM_readLevel5TrailingDims(benchmark::State& state) {
  const auto trailingDims = static_cast<uint32_t>(state.range(0));
  auto u32 = [](uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i)
      b[i] = static_cast<char>(v >> (8 * i));
    return b;
  };
  std::string dims = u32(4) + u32(1);
  dims.reserve(dims.size() + uint64_t{trailingDims} * 4);
  for (uint32_t k = 0; k < trailingDims; ++k)
    dims += u32(1);
  const std::string content = u32(6) + u32(8) + u32(6) + u32(0) + u32(5) +
                              u32(static_cast<uint32_t>(dims.size())) + dims + u32(1 << 16 | 1) +
                              std::string("m\0\0\0", 4) + u32(9) + u32(32) + std::string(32, '\0');
  const std::string element = u32(14) + u32(static_cast<uint32_t>(content.size())) + content;
  uLongf size = compressBound(element.size());
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(&z[0]), &size, reinterpret_cast<const Bytef*>(element.data()),
            element.size(), 6);
  z.resize(size);
  std::string header = "MATLAB 5.0 MAT-file, benchmark";
  header.resize(124, ' ');
  const std::string bytes =
      header + std::string("\x00\x01IM", 4) + u32(15) + u32(static_cast<uint32_t>(z.size())) + z;
  const std::string path =
      (std::filesystem::temp_directory_path() / "nneval-bench-dims.mat").string();
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const bool zlibAlone = state.range(1) != 0;
  std::string out(element.size(), '\0');
  for (auto _ : state) {
    if (zlibAlone) {
      uLongf outSize = out.size();
      if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &outSize,
                     reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK) {
        state.SkipWithError("inflate failed");
      }
      benchmark::DoNotOptimize(out.data());
      continue;
    }
    Matrix m;
    if (readMatFile(path, m) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m.data.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * element.size()));
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
  std::remove(path.c_str());
}

// zlib alone inflating the stream of the compressed file above into memory.
void BM_inflateAlone(benchmark::State& state) {
  std::string element;
  const std::string bytes = level5Bytes(rowsOf(state), colsOf(state), true, &element);
  const size_t streamStart = 128 + 8;
  std::string out(element.size(), '\0');
  for (auto _ : state) {
    uLongf size = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &size,
                   reinterpret_cast<const Bytef*>(bytes.data() + streamStart),
                   bytes.size() - streamStart) != Z_OK) {
      state.SkipWithError("inflate failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, uint64_t{rowsOf(state)} * colsOf(state));
}

#if NNEVAL_HAVE_HDF5
// Ends a MATLAB 7.3 file whose dataset set holds doubles: its MATLAB_class,
// every handle closed, and the MAT-file header written into the user block.
// status is what writing the values returned.
bool finishMatlab73(const std::string& path, hid_t fcpl, hid_t file, hid_t space, hid_t dcpl,
                    hid_t set, herr_t status) {
  const hid_t text = H5Tcopy(H5T_C_S1);
  H5Tset_size(text, 6);
  const hid_t scalar = H5Screate(H5S_SCALAR);
  const hid_t attribute = H5Acreate2(set, "MATLAB_class", text, scalar, H5P_DEFAULT, H5P_DEFAULT);
  status |= H5Awrite(attribute, text, "double");
  H5Aclose(attribute);
  H5Sclose(scalar);
  H5Tclose(text);
  H5Dclose(set);
  H5Pclose(dcpl);
  H5Sclose(space);
  H5Fclose(file);
  H5Pclose(fcpl);
  std::string header = "MATLAB 7.3 MAT-file, Platform: GLNXA64, benchmark HDF5 schema 1.00 .";
  header.resize(116, ' ');
  header += std::string(8, '\0') + std::string("\x00\x02IM", 4);
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  const bool written = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  return std::fclose(f) == 0 && written && status >= 0;
}

// A MATLAB 7.3 file of one rows x cols double array named m, laid out as
// MATLAB lays it out: the MAT-file header in a 512-byte user block, the
// dataset's dimensions reversed. Chunked ones take chunks of about 1 MB
// (32 columns) and deflate at level 3, MATLAB's.
bool writeMatlab73(const std::string& path, uint32_t rows, uint32_t cols, bool chunked) {
  const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
  H5Pset_userblock(fcpl, 512);
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, H5P_DEFAULT);
  const hsize_t dims[2] = {cols, rows};
  const hid_t space = H5Screate_simple(2, dims, nullptr);
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  if (chunked) {
    const hsize_t chunk[2] = {std::min<hsize_t>(32, cols), rows};
    H5Pset_chunk(dcpl, 2, chunk);
    H5Pset_deflate(dcpl, 3);
  }
  const hid_t set = H5Dcreate2(file, "m", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  std::vector<double> values(uint64_t{rows} * cols);
  for (uint64_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<double>(i % 1000) / 8;  // compresses as measured data might
  herr_t status = H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  return finishMatlab73(path, fcpl, file, space, dcpl, set, status);
}

std::string matlab73File(const benchmark::State& state) {
  return (std::filesystem::temp_directory_path() /
          ("nneval-bench-73-" + std::to_string(state.range(2)) + ".mat"))
      .string();
}

// readMatFile on a 7.3 file: contiguous (third argument 0) or chunked and
// deflated (1).
void BM_readMatlab73(benchmark::State& state) {
  const std::string path = matlab73File(state);
  if (!writeMatlab73(path, rowsOf(state), colsOf(state), state.range(2) != 0)) {
    state.SkipWithError("cannot write the file");
    return;
  }
  for (auto _ : state) {
    Matrix m;
    if (readMatFile(path, m) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m.data.get());
  }
  setBytes(state, uint64_t{rowsOf(state)} * colsOf(state));
  std::remove(path.c_str());
}

// What reading an HDF5 input in a child costs: readMatFile on a 7.3 file read
// in the process (fourth argument 0) or in a child (1), while the process
// already holds the fifth argument's MB of matrices (which a child started
// by fork inherits).
void BM_hdf5Containment(benchmark::State& state) {
  const std::string path = matlab73File(state);
  if (!writeMatlab73(path, rowsOf(state), colsOf(state), state.range(2) != 0)) {
    state.SkipWithError("cannot write the file");
    return;
  }
  const bool before = setHdf5Containment(state.range(3) != 0);
  const Matrix held(static_cast<uint32_t>(state.range(4)), 131072);
  for (auto _ : state) {
    Matrix m;
    if (readMatFile(path, m) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m.data.get());
  }
  benchmark::DoNotOptimize(held.data.get());
  setHdf5Containment(before);
  setBytes(state, uint64_t{rowsOf(state)} * colsOf(state));
  std::remove(path.c_str());
}

// The HDF5 library alone reading the same dataset into a buffer: the floor
// of BM_readMatlab73. The fourth argument 1 reuses one buffer, as no reader
// can; 0 allocates it each time.
void BM_hdf5ReadAlone(benchmark::State& state) {
  const std::string path = matlab73File(state);
  if (!writeMatlab73(path, rowsOf(state), colsOf(state), state.range(2) != 0)) {
    state.SkipWithError("cannot write the file");
    return;
  }
  const uint64_t count = uint64_t{rowsOf(state)} * colsOf(state);
  const bool reuse = state.range(3) != 0;
  std::unique_ptr<double[]> kept(reuse ? new double[count]() : nullptr);
  for (auto _ : state) {
    std::unique_ptr<double[]> fresh(reuse ? nullptr : new double[count]);
    double* const buffer = reuse ? kept.get() : fresh.get();
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t set = H5Dopen2(file, "m", H5P_DEFAULT);
    if (H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer) < 0) {
      state.SkipWithError("read failed");
    }
    H5Dclose(set);
    H5Fclose(file);
    benchmark::DoNotOptimize(buffer);
  }
  setBytes(state, count);
  std::remove(path.c_str());
}
#endif

// Typical measured data: normal values rounded to 3 decimals, which deflate
// to about a quarter, in column-major order.
std::vector<double> typicalValues(uint64_t count) {
  std::mt19937_64 generator(26);
  std::normal_distribution<double> normal;
  std::vector<double> v(count);
  for (double& x : v)
    x = std::round(normal(generator) * 1000) / 1000;
  return v;
}

std::string typicalFile(int kind) {
  static const char* const names[] = {"v4", "v7", "v73"};
  return (std::filesystem::temp_directory_path() /
          ("nneval-bench-typical-" + std::string(names[kind]) + ".mat"))
      .string();
}

std::string u32le(uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i)
    b[i] = static_cast<char>(v >> (8 * i));
  return b;
}

// The rows x cols typical matrix m as Level 4 (kind 0), compressed Level 5
// as MATLAB's -v7 writes it (1), or MATLAB 7.3 in chunks of 240 KB (15
// columns of 2000 rows) deflated at level 3 (2).
bool writeTypical(int kind, uint32_t rows, uint32_t cols) {
  const std::vector<double> v = typicalValues(uint64_t{rows} * cols);
  const std::string path = typicalFile(kind);
  if (kind == 0) {
    Matrix m(rows, cols);
    for (uint32_t i = 0; i < rows; ++i)
      for (uint32_t j = 0; j < cols; ++j)
        m.data[uint64_t{i} * cols + j] = v[uint64_t{j} * rows + i];
    return saveMatFile(m, "m", path) == 0;
  }
  if (kind == 1) {
    std::string real(v.size() * 8, '\0');
    std::memcpy(&real[0], v.data(), real.size());
    const std::string content = u32le(6) + u32le(8) + u32le(6) + u32le(0) + u32le(5) + u32le(8) +
                                u32le(rows) + u32le(cols) + u32le(1 << 16 | 1) +
                                std::string("m\0\0\0", 4) + u32le(9) +
                                u32le(static_cast<uint32_t>(real.size())) + real;
    const std::string element = u32le(14) + u32le(static_cast<uint32_t>(content.size())) + content;
    uLongf size = compressBound(element.size());
    std::string z(size, '\0');
    compress2(reinterpret_cast<Bytef*>(&z[0]), &size,
              reinterpret_cast<const Bytef*>(element.data()), element.size(), 6);
    z.resize(size);
    std::string header = "MATLAB 5.0 MAT-file, benchmark";
    header.resize(124, ' ');
    const std::string bytes = header + std::string("\x00\x01IM", 4) + u32le(15) +
                              u32le(static_cast<uint32_t>(z.size())) + z;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
  }
#if NNEVAL_HAVE_HDF5
  const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
  H5Pset_userblock(fcpl, 512);
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, H5P_DEFAULT);
  const hsize_t dims[2] = {cols, rows};
  const hsize_t chunk[2] = {std::min<hsize_t>(15, cols), std::min<hsize_t>(2000, rows)};
  const hid_t space = H5Screate_simple(2, dims, nullptr);
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, 2, chunk);
  H5Pset_deflate(dcpl, 3);
  const hid_t set = H5Dcreate2(file, "m", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  herr_t status = H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  return finishMatlab73(path, fcpl, file, space, dcpl, set, status);
#else
  return false;
#endif
}

// readMatFile on the typical matrix as the third argument's kind (0 Level 4,
// 1 compressed Level 5, 2 chunked 7.3), inflated as before this reader
// inflated whole streams (fourth argument 0: zlib piece by piece, the HDF5
// library's own chunk reads) or with them (1), an HDF5 file read in a child
// (fifth argument 1) as a run reads it, or here (0).
void BM_readTypical(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(2));
  if (!writeTypical(kind, rowsOf(state), colsOf(state))) {
    state.SkipWithError("cannot write the file");
    return;
  }
  const std::string path = typicalFile(kind);
  const bool whole = setWholeInflate(state.range(3) != 0);
  const bool contained = setHdf5Containment(state.range(4) != 0);
  for (auto _ : state) {
    Matrix m;
    if (readMatFile(path, m) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m.data.get());
  }
  setHdf5Containment(contained);
  setWholeInflate(whole);
  setBytes(state, uint64_t{rowsOf(state)} * colsOf(state));
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::remove(path.c_str());
}

void shapes(benchmark::internal::Benchmark* b) {
  b->Args({4000, 4000})
      ->Args({100000, 40})
      ->Args({40, 100000})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

BENCHMARK(BM_fillStridedOffsets)->Apply(shapes);
BENCHMARK(BM_gatherByIndex)->Apply(shapes);
BENCHMARK(BM_toColumnMajor)->Apply(shapes);
BENCHMARK(BM_fromColumnMajor)->Apply(shapes);
BENCHMARK(BM_readMatFile)->Apply(shapes);
BENCHMARK(BM_saveMatFile)->Apply(shapes);
// 2 GB of elements: reads and saves at a size where a column no longer fits
// in any cache.
BENCHMARK(BM_fromColumnMajor)->Args({16000, 16000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_toColumnMajor)->Args({16000, 16000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_readMatFile)->Args({16000, 16000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_saveMatFile)->Args({16000, 16000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_readLevel5)
    ->Args({4000, 4000, 0})
    ->Args({4000, 4000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Octave's default save of a 4000 x 4000 double, counted in bytes of text.
BENCHMARK(BM_readOctaveText)->Args({4000, 4000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_inflateAlone)->Args({4000, 4000})->Unit(benchmark::kMillisecond)->UseRealTime();
// Beside it, the same 100 MB inflated: 12.5 million doubles, and 25 million
// dimensions of 1.
BENCHMARK(BM_readLevel5)->Args({12500000, 1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_readLevel5TrailingDims)
    ->Args({25000000, 0})
    ->Args({25000000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Before and after, side by side: Level 4 as the floor, compressed Level 5,
// chunked 7.3 read here and in a child.
BENCHMARK(BM_readTypical)
    ->Args({4000, 4000, 0, 1, 1})
    ->Args({4000, 4000, 1, 0, 1})
    ->Args({4000, 4000, 1, 1, 1})
#if NNEVAL_HAVE_HDF5
    ->Args({4000, 4000, 2, 0, 0})
    ->Args({4000, 4000, 2, 1, 0})
    ->Args({4000, 4000, 2, 0, 1})
    ->Args({4000, 4000, 2, 1, 1})
#endif
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#if NNEVAL_HAVE_HDF5
BENCHMARK(BM_readMatlab73)
    ->Args({4000, 4000, 0})
    ->Args({4000, 4000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_hdf5Containment)
    ->Args({10, 10, 0, 0, 0})
    ->Args({10, 10, 0, 1, 0})
    ->Args({10, 10, 0, 1, 2048})
    ->Args({4000, 4000, 1, 0, 0})
    ->Args({4000, 4000, 1, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_hdf5ReadAlone)
    ->Args({4000, 4000, 0, 0})
    ->Args({4000, 4000, 1, 0})
    ->Args({4000, 4000, 0, 1})
    ->Args({4000, 4000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();

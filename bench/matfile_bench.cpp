// Throughput of the reorderings and of MAT file reads and saves, in bytes of
// matrix elements per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "matfile/matfile.h"
#include "matfile/strided_index.h"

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
BENCHMARK(BM_readMatFile)->Args({16000, 16000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_saveMatFile)->Args({16000, 16000})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

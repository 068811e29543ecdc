// Writes seeds for read_contained_fuzzer from real reads:
//   make_contained_seeds OUT_DIR H5_PART...
// Each H5_PART (a read_mat73 seed: a MATLAB 7.3 file's HDF5 part) is read
// behind its user block by a reading child, and what the child sent is kept
// with the file in the fuzz target's input layout, a shared file attached
// to a record holding the matrix the read gave; where a second child read
// the file again, its records follow the first's end.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "matfile/hdf5/hdf5_contained.h"
#include "matfile/hdf5/hdf5_contained_records.h"
#include "matfile/matfile.h"
#include "read_check.h"

namespace {

struct Sent {
  std::string record;
  bool withDescriptor;
};
std::vector<Sent> sent;

void tap(const std::string& record, bool withDescriptor) {
  sent.push_back({record, withDescriptor});
}

void putLittle(std::string& out, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k)
    out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: make_contained_seeds OUT_DIR H5_PART...\n", stderr);
    return 2;
  }
  setHdf5Containment(true);
  setContainedRecordTap(tap);
  const ScratchDirectory scratch;
  const std::string input = scratch.file("input.mat");
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string file = mat73UserBlock() + readAll(argv[i]);
    std::ofstream(input, std::ios::binary)
        .write(file.data(), static_cast<std::streamsize>(file.size()));
    sent.clear();
    Matrix m;
    const bool read = readMatFile(input, m) == 0;
    std::string seed;
    putLittle(seed, file.size(), 4);
    seed += file;
    for (size_t k = 0; k < sent.size(); ++k) {
      const Sent& s = sent[k];
      // A child that starts after the first reads again: the first has
      // ended, with status 0.
      if (k > 0 && s.record == "s") seed += std::string("\x02\x00", 2);
      if (s.record.size() > UINT16_MAX) {
        status = 1;
        continue;
      }
      seed += static_cast<char>(s.withDescriptor ? 1 : 0);
      putLittle(seed, s.record.size(), 2);
      seed += s.record;
      if (s.withDescriptor) {
        const size_t bytes = read ? static_cast<size_t>(m.count * sizeof(double)) : 0;
        putLittle(seed, bytes, 4);
        if (bytes != 0) seed.append(reinterpret_cast<const char*>(m.data.get()), bytes);
      }
    }
    const std::string name = std::filesystem::path(argv[i]).stem().string();
    std::ofstream(std::string(argv[1]) + "/" + name, std::ios::binary)
        .write(seed.data(), static_cast<std::streamsize>(seed.size()));
    std::printf("%s: %zu records, %s\n", name.c_str(), sent.size(), read ? "read" : "refused");
  }
  return status;
}

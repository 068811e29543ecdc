// Any records from a reading child, with any file, to the parent's side of a
// contained HDF5 read (hdf5_contained_records.h): what the parent does with
// a child's messages, claims, results and value plans, carried out against
// its own open file. An input is
//   u32 n, n bytes of the file (fewer when the input ends first),
// then items, each a tag byte t and what follows it:
//   t % 3 == 0: u16 m, a record of m bytes;
//   t % 3 == 1: u16 m, a record of m bytes, u32 k, k bytes: a record with a
//               shared file of those bytes attached, as a child's matrix
//               comes back;
//   t % 3 == 2: a byte e, how this child ended (0-127: exited with e;
//               128-191: signal e - 128; 192: killed; 193: aborted; 194:
//               an access violation, as Windows ends a process; 195-255:
//               ended in a way that cannot be told); the items after it are
//               the next child's, which reads again when a plan could not
//               be carried out.
// A child whose items end without one exited 0. On success the matrix must
// be whole; on failure the caller's matrix must be untouched and the parent
// must have said why, in whole lines.
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "matfile/core/messages.h"
#include "matfile/hdf5/hdf5_contained_records.h"
#include "matfile/memory/array_memory.h"
#include "read_check.h"

namespace {

struct Input {
  const uint8_t* at;
  size_t left;

  uint64_t take(size_t bytes) {
    uint64_t v = 0;
    for (size_t k = 0; k < bytes && left > 0; ++k, ++at, --left)
      v |= uint64_t{*at} << (8 * k);
    return v;
  }
  std::string bytes(uint64_t n) {
    const size_t taken = n < left ? static_cast<size_t>(n) : left;
    std::string s(reinterpret_cast<const char*>(at), taken);
    at += taken;
    left -= taken;
    return s;
  }
};

ChildExit exitFrom(unsigned e) {
  ChildExit exit;
  if (e < 128) {
    exit.exited = true;
    exit.status = static_cast<int>(e);
  } else if (e < 192) {
    exit.signal = static_cast<int>(e - 128);
  } else if (e == 192) {
    exit.killed = true;
    exit.signal = 9;
  } else if (e == 193) {
    exit.aborted = true;
    exit.exited = true;
    exit.status = 3;
  } else if (e == 194) {
    exit.exception = 0xC0000005;
  }
  return exit;
}

std::string said;

void keep(const std::string& lines) {
  said += lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchDirectory scratch;
  static const std::string path = scratch.file("input.mat");
  static const MessageSink sink = setMessageSink(keep);
  (void)sink;
  Input in{data, size};
  const std::string file = in.bytes(in.take(4));
  std::vector<HeardRead> reads(1);
  reads[0].exit = exitFrom(0);
  while (in.left > 0) {
    const unsigned tag = static_cast<unsigned>(in.take(1)) % 3;
    if (tag == 2) {
      reads.back().exit = exitFrom(static_cast<unsigned>(in.take(1)));
      reads.emplace_back();
      reads.back().exit = exitFrom(0);
      continue;
    }
    HeardRecord r;
    r.record = in.bytes(in.take(2));
    if (tag == 1) {
      const std::string values = in.bytes(in.take(4));
      r.fd = shareArray(values.data(), values.size());
    }
    reads.back().records.push_back(std::move(r));
  }

  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(file.empty() || std::fwrite(file.data(), 1, file.size(), f) == file.size());
  FUZZ_CHECK(std::fclose(f) == 0);
  f = std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(f != nullptr);

  Matrix sentinel(1, 2);
  sentinel.data[0] = -7;
  sentinel.data[1] = -8;
  Matrix m = sentinel;
  MatVariableInfo info;
  said.clear();
  int32_t status = -1;
  bool outOfMemory = false;
  try {
    status = hearContainedRead(reads, path, f, file.size(), m, &info);
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  std::fclose(f);
  if (outOfMemory) {
    FUZZ_CHECK(sameBits(m, sentinel));
    return 0;
  }
  FUZZ_CHECK(status == 0 || status == -1);
  if (status != 0) {
    FUZZ_CHECK(sameBits(m, sentinel));
    FUZZ_CHECK(!said.empty() && said.back() == '\n');
    return 0;
  }
  FUZZ_CHECK(m.count == uint64_t{m.rows} * m.cols);
  FUZZ_CHECK(m.data.get() != nullptr);
  return 0;
}

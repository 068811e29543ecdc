// Any bytes as a gzip-compressed MAT variable file: inputs that lack the
// gzip signature get it in front, so that every input goes through the
// gzip layer and what it inflates to through the format recognition. On
// success the matrix must be whole and must survive a save and a second read
// bit for bit; on failure the caller's matrix must be untouched. Read again
// as it inflates, as files too large to hold are, with a checkpoint after
// every piece, the file must read as it did held.
#include <cstdint>
#include <string>

#include "matfile/streams/gzip_replay.h"
#include "read_check.h"

namespace {

int32_t readWith(const GzipReplayTuning& tuning, const std::string& path, Matrix* m) {
  const GzipReplayTuning before = setGzipReplayTuning(tuning);
  const int32_t status = readMatFile(path, *m);
  setGzipReplayTuning(before);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const bool gzip = size >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
  const std::string& path =
      checkRead(gzip ? std::string() : std::string("\x1F\x8B\x08"), bytes, size, "x.mat");
  if (!gzipReplayAvailable()) return 0;
  GzipReplayTuning replayed;
  replayed.heldBytes = 0;
  replayed.checkpointBytes = 1;
  Matrix held;
  Matrix read;
  const int32_t status = readWith(gzipReplayTuning(), path, &held);
  FUZZ_CHECK(readWith(replayed, path, &read) == status);
  FUZZ_CHECK(status != 0 || sameBits(held, read));
  return 0;
}

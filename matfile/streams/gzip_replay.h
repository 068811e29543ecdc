// What inflating a gzip file once leaves behind so that a reader can read
// what it inflates to without a copy of all of it: the inflated size, where
// an HDF5 signature sits among the inflated bytes, and the inflater's state
// at points along the way, from which a stream (openGzipReplay) inflates the
// bytes again as a reader asks for them. Internal to the library; tests and
// benchmarks use the seam at the end.
#ifndef NNEVAL_MATFILE_STREAMS_GZIP_REPLAY_H
#define NNEVAL_MATFILE_STREAMS_GZIP_REPLAY_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

// zlib's inflater, ended (inflateEnd) and freed with its owner.
struct z_stream_s;
struct InflaterEnd {
  void operator()(z_stream_s* z) const noexcept;
};
using InflaterState = std::unique_ptr<z_stream_s, InflaterEnd>;

// The inflater as it was before inflating byte out, having consumed the gzip
// file's bytes before byte in. Its state holds zlib's 32 KiB window.
struct GzipCheckpoint {
  uint64_t in = 0;
  uint64_t out = 0;
  InflaterState state;
};

struct GzipIndex {
  uint64_t inflatedSize = 0;
  // Whether the temporary file holds every inflated byte; when false it
  // holds none, and the bytes are read through openGzipReplay.
  bool held = true;
  // The first of bytes 512, 1024, 2048 and so on of the inflated bytes
  // where the 8-byte HDF5 signature sits whole; 0 when at none.
  uint64_t hdf5SignatureAt = 0;
  // In order of out, the first at byte 0; at most kMaxGzipCheckpoints.
  std::vector<GzipCheckpoint> checkpoints;
};

constexpr size_t kMaxGzipCheckpoints = 256;

// Whether this system can read inflated bytes through openGzipReplay.
bool gzipReplayAvailable() noexcept;

// A stream for reading (fread, fseek, ftell) the inflatedSize bytes the gzip
// file gz inflates to, inflating them again from the checkpoint nearest
// before each place read (checkpoints as GzipIndex holds them). gz must stay
// open while the stream is; reads go through its descriptor at their own
// offsets. A read fails with errno EIO where the file no longer inflates as
// it did. Null with errno set when the stream cannot be made (ENOSYS where
// gzipReplayAvailable is false). Throws std::bad_alloc.
std::FILE* openGzipReplay(std::FILE* gz, uint64_t inflatedSize,
                          std::vector<GzipCheckpoint> checkpoints);

// How many inflated bytes the temporary file may hold before the bytes are
// read through a replay instead (where gzipReplayAvailable), and how many
// inflated bytes apart the checkpoints are taken at first. For tests and
// benchmarks: returns the previous setting.
struct GzipReplayTuning {
  uint64_t heldBytes = uint64_t{64} << 20;
  uint64_t checkpointBytes = uint64_t{4} << 20;
};
GzipReplayTuning setGzipReplayTuning(GzipReplayTuning tuning) noexcept;
GzipReplayTuning gzipReplayTuning() noexcept;

#endif

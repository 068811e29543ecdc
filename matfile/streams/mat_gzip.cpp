// Files compressed with gzip (Octave's save -z, or gzip run on a MAT-file):
// one or more gzip members one after another, each a header, a deflate
// stream and a trailer of the CRC-32 and the length (mod 2^32) of what it
// inflates to, and perhaps zero bytes of padding after the last. zlib parses the headers and checks
// both trailer fields; this file bounds what the stream may inflate to and says what is wrong.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "matfile/core/exact_io.h"
#include "matfile/core/mat_format.h"
#include "matfile/streams/gzip_replay.h"
#include "matfile/streams/stream_formats.h"
#include "platform/platform.h"

namespace {

struct GzipInflater {
  z_stream z{};
  bool open = false;
  GzipInflater() = default;
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;
  ~GzipInflater() {
    if (open) inflateEnd(&z);
  }
};

// The inflater's state now, for inflating again from here.
InflaterState copyOf(z_stream& z) {
  InflaterState copy(new z_stream{});
  // A failed copy leaves no state for inflateEnd to end.
  if (inflateCopy(copy.get(), &z) != Z_OK) throw std::bad_alloc();
  return copy;
}

// Checkpoints every spacing inflated bytes, thinned to every other one (and
// the spacing doubled) whenever kMaxGzipCheckpoints are held, so that any
// stream's checkpoints take at most a few MB.
struct Checkpoints {
  std::vector<GzipCheckpoint>* taken;
  uint64_t spacing;

  void take(z_stream& z, uint64_t in, uint64_t out) {
    if (!taken->empty() && out - taken->back().out < spacing) return;
    if (taken->size() == kMaxGzipCheckpoints) {
      size_t kept = 0;
      for (size_t i = 0; i < taken->size(); i += 2)
        (*taken)[kept++] = std::move((*taken)[i]);
      taken->resize(kept);
      spacing *= 2;
      if (out - taken->back().out < spacing) return;
    }
    taken->push_back(GzipCheckpoint{in, out, copyOf(z)});
  }
};

// Where the HDF5 library would find a file's signature behind a user block
// (at byte 512, 1024, 2048 and so on), looked for among the inflated bytes
// as they come.
struct SignatureProbe {
  uint64_t at = kSmallestUserBlockBytes;
  unsigned char bytes[kHdf5SignatureBytes] = {};
  uint64_t found = 0;

  void look(const unsigned char* p, uint64_t start, size_t n) {
    const uint64_t end = start + n;
    while (found == 0 && at < end) {
      const uint64_t from = std::max(at, start);
      const uint64_t to = std::min(at + kHdf5SignatureBytes, end);
      std::memcpy(bytes + (from - at), p + (from - start), static_cast<size_t>(to - from));
      if (to < at + kHdf5SignatureBytes) return;  // its last bytes come with the next output
      if (std::memcmp(bytes, kHdf5Signature, kHdf5SignatureBytes) == 0) {
        found = at;
      } else {
        at *= 2;
      }
    }
  }
};

// zlib's own texts for what it finds wrong in a gzip member, in words about
// the member that starts at byte member.
std::string damageText(const char* zlibText, uint64_t member) {
  const std::string at = "the gzip member at byte " + std::to_string(member);
  const std::string text = zlibText != nullptr ? zlibText : "";
  if (text == "incorrect data check") return at + " fails its CRC-32 check";
  if (text == "incorrect length check") {
    return at + " does not inflate to the length its trailer gives";
  }
  if (text == "header crc mismatch") return at + " fails its header's CRC-16 check";
  if (text == "unknown header flags set") return at + " has header flags that gzip does not define";
  if (text == "unknown compression method") return at + " is not compressed with deflate";
  return at + " is damaged (" + (text.empty() ? std::string("zlib gives no reason") : text) + ")";
}

// Whether the n bytes at p, and every byte of the file after them (in from
// byte readBytes on), are zero: padding a tape or a block device leaves
// after the last member, which gzip ignores. Reads the rest of the file
// into buffer; false with *failed set on a read error.
bool restIsZero(std::FILE* in, const unsigned char* p, size_t n, uint64_t readBytes,
                uint64_t fileSize, unsigned char* buffer, bool* failed) {
  const auto zero = [](const unsigned char* q, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (q[i] != 0) return false;
    }
    return true;
  };
  *failed = false;
  if (!zero(p, n)) return false;
  while (readBytes < fileSize) {
    const auto size = static_cast<size_t>(std::min<uint64_t>(fileSize - readBytes, kChunkBytes));
    if (!readExact(in, buffer, size)) {
      *failed = true;
      return false;
    }
    if (!zero(buffer, size)) return false;
    readBytes += size;
  }
  return true;
}

}  // namespace

int32_t inflateGzip(const std::string& path, std::FILE* in, uint64_t fileSize, std::FILE* out,
                    const InflateRoom& room, GzipIndex* index) {
  // The trailers' lengths are not trusted for anything: every member is
  // inflated as far as it goes, and the bound is held as the bytes come.
  const uint64_t bound = allowedBytes(Backing::kCompressed, fileSize);
  if (!seekFile(in, 0)) return reportErrorState(path, readFailure(in));

  GzipInflater inflater;
  z_stream& z = inflater.z;
  // 16 + 15: a gzip header and trailer around a deflate stream of any window.
  const int init = inflateInit2(&z, 16 + MAX_WBITS);
  if (init == Z_MEM_ERROR) throw std::bad_alloc();
  if (init != Z_OK) {
    return reportErrorState(path, std::string("zlib cannot inflate it (inflateInit: ") +
                                      (z.msg != nullptr ? z.msg : zError(init)) + ")");
  }
  inflater.open = true;

  // Past heldBytes, or past what the memory left allows the file to hold,
  // the inflated bytes are no longer written: they are read again through a
  // replay from the checkpoints.
  const GzipReplayTuning tuning = gzipReplayTuning();
  const bool replayable = gzipReplayAvailable();
  *index = GzipIndex();
  // The last member's trailer gives its length (mod 2^32): where that alone
  // is past what is held, nothing is written to be thrown away. Only a
  // guess: the bytes decide as they come.
  if (replayable && fileSize >= 18) {
    unsigned char trailer[4];
    if (!seekFile(in, fileSize - 4) || !readExact(in, trailer, 4) || !seekFile(in, 0)) {
      return reportErrorState(path, readFailure(in));
    }
    const uint32_t length = uint32_t{trailer[0]} | uint32_t{trailer[1]} << 8 |
                            uint32_t{trailer[2]} << 16 | uint32_t{trailer[3]} << 24;
    index->held = length <= tuning.heldBytes;
  }
  Checkpoints checkpoints{&index->checkpoints, std::max<uint64_t>(tuning.checkpointBytes, 1)};
  if (replayable) checkpoints.take(z, 0, 0);
  SignatureProbe probe;

  const std::unique_ptr<unsigned char[]> input(new unsigned char[kChunkBytes]);
  const std::unique_ptr<unsigned char[]> output(new unsigned char[kChunkBytes]);
  uint64_t readBytes = 0;  // of the file, into input
  uint64_t member = 0;     // where the member being inflated starts
  uint64_t total = 0;
  bool memberEnded = false;
  while (true) {
    if (z.avail_in == 0 && readBytes < fileSize) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(fileSize - readBytes, kChunkBytes));
      if (!readExact(in, input.get(), n)) return reportErrorState(path, readFailure(in));
      readBytes += n;
      z.next_in = input.get();
      z.avail_in = static_cast<uInt>(n);
    }
    const uint64_t position = readBytes - z.avail_in;
    if (memberEnded) {
      if (position == fileSize) break;
      // Another member follows, or bytes that are none: gzip's own tool
      // warns of those and leaves them, which here would hide a damaged file;
      // only zero bytes to the end, which gzip ignores without a word, are
      // ignored here too.
      if (z.avail_in < 2 && readBytes < fileSize) {
        // The two signature bytes straddle a refill; move the one left.
        input[0] = *z.next_in;
        const auto n =
            static_cast<size_t>(std::min<uint64_t>(fileSize - readBytes, kChunkBytes - 1));
        if (!readExact(in, input.get() + 1, n)) return reportErrorState(path, readFailure(in));
        readBytes += n;
        z.next_in = input.get();
        z.avail_in = static_cast<uInt>(n + 1);
      }
      if (z.avail_in < 2 || z.next_in[0] != 0x1F || z.next_in[1] != 0x8B) {
        bool failed = false;
        if (restIsZero(in, z.next_in, z.avail_in, readBytes, fileSize, input.get(), &failed)) break;
        if (failed) return reportErrorState(path, readFailure(in));
        const uint64_t after = fileSize - position;
        return reportErrorState(path, std::to_string(after) +
                                          (after == 1 ? " byte that is no gzip member follows"
                                                      : " bytes that are no gzip member follow") +
                                          " its gzip stream, which ends at byte " +
                                          std::to_string(position));
      }
      if (inflateReset(&z) != Z_OK) return reportErrorState(path, damageText(z.msg, position));
      member = position;
      memberEnded = false;
    }
    z.next_out = output.get();
    z.avail_out = static_cast<uInt>(kChunkBytes);
    const int status = inflate(&z, Z_NO_FLUSH);
    const size_t produced = kChunkBytes - z.avail_out;
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      return reportErrorState(path, damageText(z.msg, member));
    }
    // Nothing goes to the file beyond what a file of this size can hold.
    if (produced > bound - total) {
      // Deflate cannot expand this far; a stream zlib accepts never gets here.
      return reportErrorState(path, "it inflates to more than the " + std::to_string(bound) +
                                        " bytes its " + std::to_string(fileSize) +
                                        " compressed bytes can hold");
    }
    // Held in memory that no limit counts, the inflated bytes would pass
    // the process's limit unseen, or have it killed under a memory cgroup.
    // The values read from them take about as much again while they are
    // held, and as much once more while text is reordered; read through a
    // replay, the values and their reordering are all that count.
    const uint64_t heldShare = room.memoryLeft / 3;
    if (index->held && (produced > heldShare - std::min(heldShare, total) ||
                        produced > tuning.heldBytes - std::min(tuning.heldBytes, total))) {
      index->held = !replayable;
    }
    const uint64_t share = index->held ? heldShare : room.memoryLeft / 2;
    if (produced > share - std::min(share, total)) {
      constexpr uint64_t kMiB = 1024 * 1024;
      return reportErrorState(path, "it inflates to more than " + std::to_string(share / kMiB) +
                                        " MB, which with its values would not fit in the " +
                                        std::to_string(room.memoryLeft / kMiB) +
                                        " MB of memory left under " + room.limit);
    }
    if (index->held && produced > 0 && !writeExact(out, output.get(), produced)) {
      return reportErrorState(
          path, std::string("its inflated bytes cannot be written to a temporary file: ") +
                    std::strerror(errno));
    }
    probe.look(output.get(), total, produced);
    total += produced;
    if (status == Z_STREAM_END) {
      memberEnded = true;
    } else if (z.avail_in == 0 && readBytes == fileSize && produced == 0) {
      return reportErrorState(
          path, "the file ends within its gzip member at byte " + std::to_string(member));
    } else if (replayable) {
      checkpoints.take(z, readBytes - z.avail_in, total);
    }
  }
  if (index->held && (std::fflush(out) != 0 || !seekFile(out, 0))) {
    return reportErrorState(
        path, std::string("its inflated bytes cannot be written to a temporary file: ") +
                  std::strerror(errno));
  }
  if (index->held) index->checkpoints.clear();
  index->inflatedSize = total;
  index->hdf5SignatureAt = probe.found;
  return 0;
}

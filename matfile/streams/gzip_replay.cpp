// Reading what a gzip file inflates to without keeping it: zlib's state is
// copied at checkpoints while the file is inflated and checked once
// (mat_gzip.cpp), and a read from any place inflates again from the nearest
// checkpoint before it. The file was checked whole before any reader sees a
// byte, so a replay finding it otherwise means the file changed under it.
#include "matfile/streams/gzip_replay.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "matfile/core/exact_io.h"
#include "platform/platform.h"

#ifdef __linux__
#include <pthread.h>
#include <unistd.h>
#endif

void InflaterEnd::operator()(z_stream_s* z) const noexcept {
  inflateEnd(z);
  delete z;
}

namespace {

std::atomic<uint64_t> heldBytesSetting{GzipReplayTuning().heldBytes};
std::atomic<uint64_t> checkpointBytesSetting{GzipReplayTuning().checkpointBytes};

}  // namespace

GzipReplayTuning setGzipReplayTuning(GzipReplayTuning tuning) noexcept {
  GzipReplayTuning previous;
  previous.heldBytes = heldBytesSetting.exchange(tuning.heldBytes);
  previous.checkpointBytes = checkpointBytesSetting.exchange(tuning.checkpointBytes);
  return previous;
}

GzipReplayTuning gzipReplayTuning() noexcept {
  GzipReplayTuning tuning;
  tuning.heldBytes = heldBytesSetting.load();
  tuning.checkpointBytes = checkpointBytesSetting.load();
  return tuning;
}

#ifdef __linux__

namespace {

// The stretch of inflated bytes between two checkpoints (the last one's to
// the end) is a segment. Reads take segments in order, and threads inflate
// the next few ahead of the reader, each from its own checkpoint, so that a
// file read once through costs about as long as inflating it once did.
constexpr uint64_t kReadAheadBytes = uint64_t{32} << 20;
constexpr size_t kMostSlots = 8;
constexpr size_t kStackBytes = size_t{256} << 10;

struct Slot {
  uint64_t segment = UINT64_MAX;  // held or being inflated; UINT64_MAX: none
  bool inflating = false;
  bool ready = false;
  int error = 0;                           // errno of a failed inflate
  std::unique_ptr<unsigned char[]> bytes;  // the largest segment's size
  std::unique_ptr<unsigned char[]> input;  // the compressed bytes, a piece at a time
};

struct Replay {
  int fd = -1;  // the gzip file's
  uint64_t inflatedSize = 0;
  std::vector<GzipCheckpoint> checkpoints;
  uint64_t largestSegment = 0;
  uint64_t position = 0;  // of the stream, where the next read starts

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Slot> slots;
  uint64_t first = 0;  // the segment read from now; those before are done with
  uint64_t next = 0;   // the next segment to hand out
  unsigned busy = 0;   // segments being inflated
  bool stop = false;
  std::vector<pthread_t> workers;

  Replay() = default;
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;
  ~Replay() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    changed.notify_all();
    for (const pthread_t t : workers)
      pthread_join(t, nullptr);
  }

  uint64_t segmentStart(uint64_t k) const { return checkpoints[k].out; }
  uint64_t segmentEnd(uint64_t k) const {
    return k + 1 < checkpoints.size() ? checkpoints[k + 1].out : inflatedSize;
  }
};

// Inflates segment k into out; 0, or the errno of what went wrong.
int inflateSegment(const Replay& r, uint64_t k, unsigned char* out, unsigned char* input) noexcept {
  const GzipCheckpoint& c = r.checkpoints[k];
  InflaterState z(new (std::nothrow) z_stream{});
  if (!z || inflateCopy(z.get(), c.state.get()) != Z_OK) return ENOMEM;
  // The copy's input was the first inflate's buffer; its next bytes are the
  // file's from c.in on. The first inflate checked each member's CRC-32, which
  // a segment ending inside one cannot.
  z->next_in = nullptr;
  z->avail_in = 0;
  if (inflateValidate(z.get(), 0) != Z_OK) return EIO;
  uint64_t in = c.in;
  uint64_t left = r.segmentEnd(k) - c.out;
  z->next_out = out;
  while (left > 0) {
    if (z->avail_in == 0) {
      ssize_t n = 0;
      do {
        n = pread(r.fd, input, kChunkBytes, static_cast<off_t>(in));
      } while (n < 0 && errno == EINTR);
      if (n < 0) return errno;
      if (n == 0) return EIO;  // the file is shorter than when it was checked
      in += static_cast<uint64_t>(n);
      z->next_in = input;
      z->avail_in = static_cast<uInt>(n);
    }
    const auto want = static_cast<uInt>(std::min<uint64_t>(left, UINT_MAX));
    z->avail_out = want;
    const int status = inflate(z.get(), Z_NO_FLUSH);
    left -= want - z->avail_out;
    if (status == Z_STREAM_END) {
      // The next member follows at once: the first inflate saw to that.
      if (left > 0 && inflateReset(z.get()) != Z_OK) return EIO;
    } else if (status == Z_MEM_ERROR) {
      return ENOMEM;
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      return EIO;
    }
  }
  return 0;
}

// Hands out the next segment to inflate, when one is due and its slot is
// free: a slot is reused once the reader has passed the segment it held and
// that segment's inflate is over (a reader may pass one still inflating).
bool takeSegment(Replay& r, uint64_t* k) {
  if (r.next >= r.checkpoints.size() || r.next >= r.first + r.slots.size()) return false;
  Slot& slot = r.slots[r.next % r.slots.size()];
  if (slot.inflating) return false;
  *k = r.next++;
  slot.segment = *k;
  slot.inflating = true;
  slot.ready = false;
  slot.error = 0;
  ++r.busy;
  return true;
}

// Inflates segment k into its slot with the lock released; lock held again
// on return.
void fillSlot(Replay& r, uint64_t k, std::unique_lock<std::mutex>& lock) {
  Slot& slot = r.slots[k % r.slots.size()];
  lock.unlock();
  const int error = inflateSegment(r, k, slot.bytes.get(), slot.input.get());
  lock.lock();
  slot.inflating = false;
  slot.ready = true;
  slot.error = error;
  --r.busy;
  r.changed.notify_all();
}

void* work(void* replay) noexcept {
  Replay* r = static_cast<Replay*>(replay);
  std::unique_lock<std::mutex> lock(r->mutex);
  while (!r->stop) {
    uint64_t k = 0;
    if (takeSegment(*r, &k)) {
      fillSlot(*r, k, lock);
    } else {
      r->changed.wait(lock);
    }
  }
  return nullptr;
}

// Waits for segment k, inflated into its slot; null with errno set when its
// inflate failed. Going to a segment outside those handed out starts the
// read-ahead again from there, once the segments being inflated are done.
const unsigned char* segmentBytes(Replay& r, uint64_t k, std::unique_lock<std::mutex>& lock) {
  if (k < r.first || k >= r.next) {
    r.changed.wait(lock, [&r] { return r.busy == 0; });
    r.next = k;
  }
  if (r.first != k) {
    // The slots of the segments passed are free for the threads.
    r.first = k;
    r.changed.notify_all();
  }
  Slot& slot = r.slots[k % r.slots.size()];
  while (slot.segment != k || !slot.ready) {
    uint64_t j = 0;
    if (r.workers.empty() && takeSegment(r, &j)) {
      // No thread could be started: the reader inflates for itself.
      fillSlot(r, j, lock);
    } else {
      r.changed.wait(lock);
    }
  }
  if (slot.error != 0) {
    errno = slot.error;
    return nullptr;
  }
  return slot.bytes.get();
}

ssize_t replayRead(void* cookie, char* buffer, size_t size) {
  Replay& r = *static_cast<Replay*>(cookie);
  if (r.position >= r.inflatedSize || size == 0) return 0;
  const auto after =
      std::upper_bound(r.checkpoints.begin(), r.checkpoints.end(), r.position,
                       [](uint64_t at, const GzipCheckpoint& c) { return at < c.out; });
  const auto k = static_cast<uint64_t>(after - r.checkpoints.begin()) - 1;  // the first is at 0
  std::unique_lock<std::mutex> lock(r.mutex);
  const unsigned char* bytes = segmentBytes(r, k, lock);
  if (bytes == nullptr) return -1;
  const uint64_t at = r.position - r.segmentStart(k);
  const auto n = static_cast<size_t>(std::min<uint64_t>(size, r.segmentEnd(k) - r.position));
  std::memcpy(buffer, bytes + at, n);
  r.position += n;
  return static_cast<ssize_t>(n);
}

int replaySeek(void* cookie, off64_t* offset, int whence) {
  Replay& r = *static_cast<Replay*>(cookie);
  uint64_t base = 0;
  if (whence == SEEK_CUR) {
    base = r.position;
  } else if (whence == SEEK_END) {
    base = r.inflatedSize;
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  // Where to read next is only noted: inflating there waits for a read.
  int64_t target = 0;
  if (__builtin_add_overflow(static_cast<int64_t>(base), *offset, &target) || target < 0) {
    errno = EINVAL;
    return -1;
  }
  r.position = static_cast<uint64_t>(target);
  *offset = static_cast<off64_t>(r.position);
  return 0;
}

int replayClose(void* cookie) {
  delete static_cast<Replay*>(cookie);
  return 0;
}

}  // namespace

bool gzipReplayAvailable() noexcept {
  return true;
}

std::FILE* openGzipReplay(std::FILE* gz, uint64_t inflatedSize,
                          std::vector<GzipCheckpoint> checkpoints) {
  if (checkpoints.empty() || checkpoints.front().out != 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<Replay> replay(new Replay);
  Replay& r = *replay;
  r.fd = streamDescriptor(gz);
  r.inflatedSize = inflatedSize;
  r.checkpoints = std::move(checkpoints);
  for (uint64_t k = 0; k < r.checkpoints.size(); ++k) {
    r.largestSegment = std::max(r.largestSegment, r.segmentEnd(k) - r.segmentStart(k));
  }
  if (r.largestSegment > SIZE_MAX) {
    errno = EFBIG;
    return nullptr;
  }
  // Slots enough to keep the threads busy while the reader takes one,
  // within kReadAheadBytes for the segments a large file has.
  const uint64_t fit = kReadAheadBytes / std::max<uint64_t>(r.largestSegment, 1);
  r.slots.resize(static_cast<size_t>(std::max<uint64_t>(2, std::min<uint64_t>(fit, kMostSlots))));
  for (Slot& slot : r.slots) {
    slot.bytes.reset(new unsigned char[r.largestSegment]);
    slot.input.reset(new unsigned char[kChunkBytes]);
  }
  // Small stacks: the inflating keeps little on its own, and a limit on the
  // address space (ulimit -v) counts every thread's whole stack.
  const size_t threads = std::min<size_t>(r.slots.size(), usableProcessors());
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_setstacksize(&attributes, kStackBytes);
    r.workers.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
      pthread_t t;
      // Fewer threads read ahead where one cannot start; with none, the
      // reader inflates.
      if (pthread_create(&t, &attributes, work, &r) != 0) break;
      r.workers.push_back(t);
    }
    pthread_attr_destroy(&attributes);
  }
  const cookie_io_functions_t functions{replayRead, nullptr, replaySeek, replayClose};
  std::FILE* f = fopencookie(replay.get(), "rb", functions);
  if (f != nullptr) replay.release();
  return f;
}

#else

bool gzipReplayAvailable() noexcept {
  return false;
}

std::FILE* openGzipReplay(std::FILE*, uint64_t, std::vector<GzipCheckpoint>) {
  errno = ENOSYS;
  return nullptr;
}

#endif

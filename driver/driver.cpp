#include "driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine_api.h"
#include "engine_watch.h"
#include "matfile/core/messages.h"
#include "matfile/matfile.h"
#include "platform/platform.h"

namespace {

// The longest configuration text the run takes (setRunConfigTextLimit).
size_t configTextLimit = kMaxConfigText;

// Where readConfigText stands between two chunks of the stream.
struct ConfigScan {
  size_t limit = kMaxConfigText;  // the longest text taken
  bool inHeader = true;           // the header line never reaches the engine
  bool lineOpen = false;
  // A '\r' that ended the last chunk: dropped if a '\n' follows, so that
  // "\r\n" counts as "\n" and the text never holds a byte it gives back.
  bool returnPending = false;
};

// Appends up to n bytes, never letting the text grow past one byte over the
// limit, which is all it takes to tell that it is too long. The room grows
// in powers of two, so that it ends at exactly that size (for the engine's
// limit, 2^31) rather than at twice the last one. Returns false once the
// text is too long.
bool putText(std::string& text, size_t limit, const char* p, size_t n) {
  n = std::min(n, limit + 1 - text.size());
  if (text.size() + n > text.capacity()) {
    size_t room = 32;
    while (room < text.size() + n)
      room *= 2;
    text.reserve(room);
  }
  text.append(p, n);
  return text.size() <= limit;
}

const char* findByte(const char* p, const char* end, char c) {
  const void* found = std::memchr(p, c, static_cast<size_t>(end - p));
  return found != nullptr ? static_cast<const char*>(found) : end;
}

// Adds one chunk of config.txt to the text. Returns false where the text
// ends: at a Ctrl-Z (the Windows C runtime's text mode ends a file there) or
// once it is too long.
bool scanConfigChunk(ConfigScan& scan, std::string& text, const char* p, const char* end) {
  const char* const stop = findByte(p, end, '\x1A');
  while (p < stop) {
    const char* const lineEnd = findByte(p, stop, '\n');
    if (scan.inHeader) {
      scan.inHeader = lineEnd == stop;
      p = lineEnd == stop ? stop : lineEnd + 1;
      continue;
    }
    if (!scan.lineOpen && !putText(text, scan.limit, " ", 1)) return false;
    scan.lineOpen = true;
    if (scan.returnPending && p != lineEnd && !putText(text, scan.limit, "\r", 1)) return false;
    scan.returnPending = false;
    const char* last = lineEnd;
    if (last > p && last[-1] == '\r') {
      --last;
      scan.returnPending = lineEnd == stop;
    }
    if (!putText(text, scan.limit, p, static_cast<size_t>(last - p))) return false;
    if (lineEnd == stop) break;
    scan.lineOpen = false;
    p = lineEnd + 1;
  }
  return stop == end;
}

// How config.txt is encoded, as its byte-order mark tells: Notepad and
// PowerShell save UTF-16 with one, and may put one before UTF-8 too. Other
// tools save UTF-16 without a mark.
enum class ConfigEncoding { kBytes, kUtf16LittleEndian, kUtf16BigEndian };

// Fewer code units than this are too few to tell UTF-16 from bytes that
// merely hold zeros.
constexpr size_t kPlainUtf16Units = 4;

// Whether the n bytes at p are plainly UTF-16 without a mark: ASCII
// characters (other than zero) each with a zero byte, the zero at offset
// zeroAt (1 little-endian, 0 big-endian) of every code unit. UTF-8 text never
// holds a zero byte, so it cannot look so.
bool plainUtf16(const char* p, size_t n, size_t zeroAt) {
  if (n % 2 != 0 || n < 2 * kPlainUtf16Units) return false;
  for (size_t i = 0; i < n; i += 2) {
    const auto character = static_cast<unsigned char>(p[i + 1 - zeroAt]);
    if (p[i + zeroAt] != 0 || character == 0 || character > 0x7F) return false;
  }
  return true;
}

// The encoding of a file that starts with the n bytes at p, and the size of
// its mark. Bytes without a mark are taken as they are, unless they are
// plainly UTF-16.
ConfigEncoding configEncoding(const char* p, size_t n, size_t* markSize) {
  const auto starts = [&](const char* mark, size_t size) {
    return n >= size && std::memcmp(p, mark, size) == 0;
  };
  *markSize = 0;
  if (starts("\xEF\xBB\xBF", 3)) {
    *markSize = 3;
  } else if (starts("\xFF\xFE", 2)) {
    *markSize = 2;
    return ConfigEncoding::kUtf16LittleEndian;
  } else if (starts("\xFE\xFF", 2)) {
    *markSize = 2;
    return ConfigEncoding::kUtf16BigEndian;
  } else if (plainUtf16(p, n, 1)) {
    return ConfigEncoding::kUtf16LittleEndian;
  } else if (plainUtf16(p, n, 0)) {
    return ConfigEncoding::kUtf16BigEndian;
  }
  return ConfigEncoding::kBytes;
}

// UTF-16 turned into UTF-8 chunk by chunk: a code unit or a surrogate pair
// may be split between two chunks. What is not a character (a surrogate
// without its other half, an odd byte at the end) becomes U+FFFD, as text
// editors show it, so that the rest of the text keeps its place.
struct Utf16Decoder {
  bool bigEndian = false;
  int pendingByte = -1;        // the first byte of a code unit, or -1
  uint32_t highSurrogate = 0;  // a high surrogate waiting for its low half, or 0
};

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// The most bytes decodeUtf16 writes for n bytes of UTF-16: three per code
// unit, and one more character for a surrogate or a byte left from the chunk
// before.
constexpr size_t utf8Room(size_t n) {
  return 3 * (n / 2 + 1) + 4;
}

size_t putUtf8(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

size_t putCodeUnit(Utf16Decoder& decoder, uint32_t unit, char* out) {
  size_t n = 0;
  if (decoder.highSurrogate != 0) {
    const uint32_t high = decoder.highSurrogate;
    decoder.highSurrogate = 0;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return putUtf8(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00), out);
    }
    n = putUtf8(kReplacementCharacter, out);
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    decoder.highSurrogate = unit;
    return n;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) unit = kReplacementCharacter;
  return n + putUtf8(unit, out + n);
}

// Decodes n bytes at p into out, which has room for utf8Room(n) bytes, and
// returns how many it wrote.
size_t decodeUtf16(Utf16Decoder& decoder, const char* p, size_t n, char* out) {
  size_t written = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t byte = static_cast<unsigned char>(p[i]);
    if (decoder.pendingByte < 0) {
      decoder.pendingByte = static_cast<int>(byte);
      continue;
    }
    const uint32_t first = static_cast<uint32_t>(decoder.pendingByte);
    decoder.pendingByte = -1;
    const uint32_t unit = decoder.bigEndian ? (first << 8 | byte) : (byte << 8 | first);
    written += putCodeUnit(decoder, unit, out + written);
  }
  return written;
}

// What is left at the end of the file: U+FFFD for a surrogate without its
// low half and for an odd last byte.
size_t finishUtf16(Utf16Decoder& decoder, char* out) {
  size_t written = 0;
  if (decoder.highSurrogate != 0) written += putUtf8(kReplacementCharacter, out);
  if (decoder.pendingByte >= 0) written += putUtf8(kReplacementCharacter, out + written);
  decoder = Utf16Decoder();
  return written;
}

// Reads up to n bytes; 0 at the end of the stream and on a read error (a
// config.txt that is a directory, a disk that fails), which ends the text
// where it stands. The file buffer throws such an error where std::getline
// would have set the bad bit.
size_t readFromStreamBuffer(void* source, char* p, size_t n) {
  std::streamsize got = 0;
  try {
    got = static_cast<std::streambuf*>(source)->sgetn(p, static_cast<std::streamsize>(n));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    got = 0;
  }
  return got > 0 ? static_cast<size_t>(got) : 0;
}

// The same from an open file: 0 at its end and on a read error.
size_t readFromFile(void* source, char* p, size_t n) {
  return std::fread(p, 1, n, static_cast<std::FILE*>(source));
}

// Where the bytes of config.txt come from: read(source, p, n) hands out up
// to n of them, 0 once there are no more.
struct ConfigSource {
  size_t (*read)(void* source, char* p, size_t n);
  void* source;
};

constexpr size_t kConfigChunk = 64 * 1024;

std::string configText(ConfigSource in, size_t limit) {
  std::string text;
  char chunk[kConfigChunk];
  // The encoding is told from a whole first chunk, however the stream hands
  // it out (a byte at a time, say), so that the same file always reads the
  // same.
  size_t n = 0;
  bool more = true;
  while (n < sizeof chunk && more) {
    const size_t got = in.read(in.source, chunk + n, sizeof chunk - n);
    more = got > 0;
    n += got;
  }
  size_t markSize = 0;
  const ConfigEncoding encoding = configEncoding(chunk, n, &markSize);
  Utf16Decoder decoder;
  decoder.bigEndian = encoding == ConfigEncoding::kUtf16BigEndian;
  char utf8[utf8Room(kConfigChunk)];
  ConfigScan scan;
  scan.limit = limit;
  const auto add = [&](const char* p, size_t size) {
    if (encoding == ConfigEncoding::kBytes) return scanConfigChunk(scan, text, p, p + size);
    const size_t decoded = decodeUtf16(decoder, p, size, utf8);
    return scanConfigChunk(scan, text, utf8, utf8 + decoded);
  };
  bool open = add(chunk + markSize, n - markSize);
  while (open && more) {
    n = in.read(in.source, chunk, sizeof chunk);
    more = n > 0;
    if (more) open = add(chunk, n);
  }
  if (open && encoding != ConfigEncoding::kBytes) {
    const size_t decoded = finishUtf16(decoder, utf8);
    scanConfigChunk(scan, text, utf8, utf8 + decoded);
  }
  if (scan.returnPending) putText(text, scan.limit, "\r", 1);
  return text;
}

}  // namespace

std::string readConfigText(std::istream& in, size_t limit) {
  // Read through the stream buffer rather than std::getline, which turns an
  // allocation failure into a silently shortened line.
  std::streambuf* buffer = in ? in.rdbuf() : nullptr;
  if (buffer == nullptr) return std::string();
  return configText({readFromStreamBuffer, buffer}, limit);
}

int32_t readConfigFile(const std::string& path, size_t limit, std::string* text) {
  text->clear();
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(openFileForReading(path), std::fclose);
  if (!file) return 0;
  uint64_t size = 0;
  // A directory and a file whose kind cannot be told read as empty, as a
  // stream that fails at its first read does.
  if (!regularFileSize(file.get(), &size)) return errno == EINVAL ? -1 : 0;
  *text = configText({readFromFile, file.get()}, limit);
  return 0;
}

size_t setRunConfigTextLimit(size_t limit) noexcept {
  const size_t previous = configTextLimit;
  configTextLimit = std::min(limit, kMaxConfigText);
  return previous;
}

int32_t loadInputs(Matrix& data, Matrix& specs, Matrix& v0, Matrix& d_v0) {
  const struct {
    Matrix* matrix;
    const char* file;
  } inputs[] = {{&data, "data.mat"}, {&specs, "specs.mat"}, {&v0, "v0.mat"}, {&d_v0, "d_v0.mat"}};
  int32_t status = 0;
  // The HDF5 inputs among them are read by one process; it ends here.
  const MatReadingSession session;
  for (const auto& input : inputs) {
    const std::string path = dataDirectory() + "/" + input.file;
    try {
      if (readMatFile(path, *input.matrix) != 0) status = -1;
    } catch (const std::bad_alloc&) {
      // An input too large for memory fails alone, like a damaged one; the
      // others are still read and reported.
      printMessage("out of memory while reading " + path + "\n");
      status = -1;
    }
  }
  if (status != 0) printMessage("Failed to load data\n");
  return status;
}

double wallClockSeconds() {
  using namespace std::chrono;
  const int64_t us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<double>(us / 1000000) + static_cast<double>(us % 1000000) * 1e-6;
}

namespace {

constexpr uint64_t kInt32Max = 0x7FFFFFFF;

std::string shape(const Matrix& m) {
  return std::to_string(m.rows) + " x " + std::to_string(m.cols);
}

// "data 2 x 3, specs 3 x 1, v0 4 x 1, d_v0 4 x 2": what a user needs to see
// a vector saved as a row where a column was meant.
std::string inputShapes(const Matrix& data, const Matrix& specs, const Matrix& v0,
                        const Matrix& d_v0) {
  return "data " + shape(data) + ", specs " + shape(specs) + ", v0 " + shape(v0) + ", d_v0 " +
         shape(d_v0);
}

// The engine takes every size as a signed 32-bit integer and the result
// shapes are 32-bit products; inputs beyond that cannot be handed over.
bool shapesFitEngine(const Matrix& data, const Matrix& specs, const Matrix& v0,
                     const Matrix& d_v0) {
  const uint64_t r = specs.rows;
  const uint64_t k = d_v0.cols;
  return data.rows <= kInt32Max && data.cols <= kInt32Max && k <= kInt32Max &&
         v0.count <= kInt32Max && r * k * k <= UINT32_MAX && r * k <= UINT32_MAX;
}

// Allocations made while this lives are fenced, so that an engine which reads
// or writes beyond an array stops at the fence instead of corrupting memory.
class FencedAllocations {
 public:
  FencedAllocations() noexcept : previous_(setArrayFences(true)) {}
  ~FencedAllocations() { setArrayFences(previous_); }
  FencedAllocations(const FencedAllocations&) = delete;
  FencedAllocations& operator=(const FencedAllocations&) = delete;

 private:
  bool previous_;
};

// One timed call of the engine, watched: a stray access to a fence ends the
// process with its message; a stray write that stayed short of the fences is
// returned as the line to report. *seconds is the call's elapsed time, from
// the monotonic clock: a step of the system's clock (NTP, a user setting it)
// during the call would make the difference of two wall-clock readings wrong,
// even negative.
std::string evaluate(EngineHandle handle, const Matrix& data, const Matrix& specs, const Matrix& v0,
                     const Matrix& d_v0, Matrix& res, Matrix& jv, double* seconds) {
  // An empty matrix gets a fenced place of its own rather than the shared
  // empty array, which has no fences, so that a stray access names the very
  // array it went past.
  const Matrix* given[] = {&data, &specs, &v0, &d_v0, &res, &jv};
  const char* const names[] = {"data", "specs", "v0", "d_v0", "res", "Jv"};
  Matrix emptyPlaces[6];
  WatchedMatrix watched[6];
  double* arrays[6];
  for (size_t i = 0; i < 6; ++i) {
    const Matrix* m = given[i];
    if (m->count == 0) {
      emptyPlaces[i] = fencedEmptyMatrix(m->rows, m->cols);
      m = &emptyPlaces[i];
    }
    watched[i] = {names[i], m};
    arrays[i] = m->data.get();
  }
  // The shapes follow the question, so that a line matched by its start
  // reads as it always has.
  const std::string advice =
      ": does config.txt describe these inputs? " + inputShapes(data, specs, v0, d_v0);
  watchMatrices(watched, 6, "the engine", advice.c_str());
  const int32_t k = static_cast<int32_t>(d_v0.cols);
  const auto t0 = std::chrono::steady_clock::now();
  sorv_Jv(handle, arrays[0], arrays[1], arrays[2], arrays[3], static_cast<int32_t>(data.rows),
          static_cast<int32_t>(data.cols), k, static_cast<int32_t>(v0.count), k, arrays[4],
          arrays[5]);
  const auto t1 = std::chrono::steady_clock::now();
  *seconds = std::chrono::duration<double>(t1 - t0).count();
  return unwatchMatrices();
}

int runSequence() {
  const std::string directory = dataDirectory();
  // A mistyped NN_DATA_DIR is named as such, before the engine or the
  // undoing of an earlier save looks for files in it.
  if (checkDataDirectory(directory) != 0) return 1;
  // Results an earlier run left half replaced are put back before anything
  // is read or written.
  if (undoInterruptedSaves(directory) != 0) return 1;
  const std::string configPath = directory + "/config.txt";
  std::string text;
  if (readConfigFile(configPath, configTextLimit, &text) != 0) {
    printMessage("configuration file " + configPath + " is not a regular file\n");
    return 1;
  }
  if (text.size() > configTextLimit) {
    printMessage("configuration text too long for the engine\n");
    return 1;
  }
  const EngineHandle handle = initDEDIRiz(text.c_str(), static_cast<int32_t>(text.size()));
  std::string().swap(text);

  const FencedAllocations fenced;
  Matrix data, specs, v0, d_v0;
  if (loadInputs(data, specs, v0, d_v0) != 0) return 1;
  if (!shapesFitEngine(data, specs, v0, d_v0)) {
    printMessage("input shapes too large for the engine: " + inputShapes(data, specs, v0, d_v0) +
                 "\n");
    return 1;
  }

  const uint32_t r = specs.rows;
  const uint32_t k = d_v0.cols;
  Matrix res(r, k);
  Matrix jv(k, r * k);
  double seconds = 0;
  const std::string stray = evaluate(handle, data, specs, v0, d_v0, res, jv, &seconds);
  if (!stray.empty()) {
    printMessage(stray + "\n");
    return 1;
  }

  // The inputs are spent; freeing them now keeps the saves' scratch memory
  // from adding to the run's peak.
  data = Matrix();
  specs = Matrix();
  v0 = Matrix();
  d_v0 = Matrix();

  Matrix t(1, 1);
  t.data[0] = seconds;
  // Replaced as a set, so that a failed run never leaves new results beside
  // earlier ones.
  return saveMatFiles(directory, {{res, "res"}, {jv, "Jv"}, {t, "t"}}) == 0 ? 0 : 1;
}

}  // namespace

int runProgram() {
  try {
    return runSequence();
  } catch (const std::bad_alloc&) {
    printMessage("out of memory\n");
    return 1;
  }
}

// An HDF5 input read in a child process: a fork of this one, or where there
// is no fork (Windows) this program started again in its reading mode with
// the open file handed to it. The child runs the reader with a limit on its
// memory and sends back, over a channel of records, that it has started,
// what the reader printed, a note of each array it allocates, and its
// result. Its time, and the most memory it may have, are set here from the
// file's size before it starts; what it sends is believed only within them.
// A matrix whose values this process can read without the library comes
// back as a plan (hdf5_value_plan.h): their type and where they lie in the file
// (an extent, compact bytes, chunks, a range's three numbers), checked here
// as anything from outside is, then read here straight into the matrix's
// array; a plan that cannot be carried out is read again by a child that
// reads all of it. Any matrix only the library can read is written into a
// shared-memory file (array_memory.h) in the layout of a fenced array,
// handed over, sealed and mapped here as the matrix's array. The parent
// watches the clock, and the child's memory where the system's limit may
// not hold, and tells from the records and the child's end what happened.
#include "matfile/hdf5/hdf5_contained.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "matfile/core/mat_gate.h"
#include "matfile/core/messages.h"
#include "matfile/hdf5/hdf5_contained_records.h"
#include "matfile/hdf5/hdf5_readers.h"
#include "matfile/hdf5/hdf5_value_plan.h"
#include "matfile/memory/array_memory.h"
#include "matfile/memory/strided_index.h"
#include "platform/platform.h"

namespace {

// Time for a file of a few kilobytes; a larger file adds to it at a rate
// far below what the library reaches on a busy machine, so that only a
// reader that does not end runs out of it. Nothing the child says changes it.
constexpr double kBaseSeconds = 5;
constexpr double kFileBytesPerSecond = 8.0 * (1 << 20);

// Address space the library may take beyond what the child has when it
// starts. Each array allocated widens it by twice its size: once for the array,
// once for the library's work on its values (a decompressed chunk, a
// conversion buffer). However it is widened, it stays within the ceiling
// the file's size sets (memoryCeiling).
constexpr uint64_t kLibraryBytes = uint64_t{64} << 20;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// How long a child may take to end once its channel has closed, before it
// is killed.
constexpr double kEndSeconds = 2;

// Text kept of what the child says, all its messages together; what follows
// is left out, and a line says so.
constexpr size_t kKeptMessageBytes = 8 * 1024;

// A child started anew needs time to start before its reading is timed
// (Wine takes a second on a busy machine), and where its memory limit may
// not hold, the parent looks at its memory this often.
constexpr double kStartSeconds = 30;
constexpr double kWatchSeconds = 0.05;

// The reading mode's first argument; the mode is not in the usage, and only
// a parent gives its other arguments (the reader's number, followed by a
// letter when the chunks of the matrix are left to the parent, the path,
// the variable wanted and four handle values).
constexpr const char kReadingMode[] = "--hdf5-reading-process";
constexpr size_t kReadingArguments = 8;
constexpr char kLeaveChunks = 'c';

// Records, each starting with its kind.
constexpr char kMessage = 'm';        // lines the reader printed
constexpr char kArrayPlaced = 'a';    // u64: the size of an array's file
constexpr char kResult = 'r';         // the reader's return and its matrix
constexpr char kMatrixMemory = 'o';   // the matrix could not be allocated
constexpr char kLibraryMemory = 'l';  // the library ran out of its allowance
constexpr char kStarted = 's';        // the child is about to run the reader
constexpr char kSharedFile = 'f';     // u64: the size of the matrix's shared file
constexpr char kChunkPlaces = 'c';    // places of chunks the parent is to read, 4 u64 each
// To the child: another file to read (the reader's number, whether the
// chunks are left to the parent, the path and the variable wanted), the
// file attached.
constexpr char kRequest = 'R';
// A record longer than kRecordBytes (a message, a result naming a long
// variable) goes as parts: each a slice of it, its kind first, the last in
// a kLastPart record, which carries the descriptor attached to it.
constexpr char kPart = 'p';
constexpr char kLastPart = 'q';
constexpr size_t kRecordBytes = 60 * 1024;

// How the child ends when it cannot go on, each named by the parent; none
// is a status the C runtime (abort: 3 on Windows), a sanitizer (1) or the
// reading mode's usage line (1) ends a process with.
constexpr int kLostChannel = 80;  // a record could not be sent
constexpr int kNoFile = 81;       // the file handed over cannot be looked at
constexpr int kUnexpected = 82;   // an exception other than std::bad_alloc
constexpr int kUnreadPlan = 83;   // a plan kept for another array than the matrix's
constexpr int kBadRequest = 84;   // a request that is not one the parent sends

bool containment = true;
Hdf5Reader seamReader = nullptr;
double seamSeconds = 0;
// Whether this program's main answers the reading mode.
bool servesReads = false;
const Hdf5Reader* readerChoices = nullptr;
size_t readerChoiceCount = 0;
ContainedRecordTap recordTap = nullptr;

#if NNEVAL_HAVE_HDF5
const Hdf5Reader kReaders[] = {readMatlab73, readOctaveHdf5};
#else
const Hdf5Reader kReaders[] = {nullptr};
#endif
constexpr size_t kReaderCount = sizeof kReaders / sizeof kReaders[0];

// Readers are named to a child started anew by their number: the library's
// first, then those a test offers.
bool readerNumber(Hdf5Reader reader, size_t* number) {
  for (size_t k = 0; k < kReaderCount + readerChoiceCount; ++k) {
    if ((k < kReaderCount ? kReaders[k] : readerChoices[k - kReaderCount]) == reader) {
      *number = k;
      return reader != nullptr;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Encoding: little-endian integers, strings after their length.

void putU64(std::string& out, uint64_t v) {
  for (int k = 0; k < 8; ++k)
    out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

struct Reader {
  const std::string& in;
  size_t at;
  bool ok;

  uint64_t u64() {
    if (in.size() - at < 8) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k)
      v |= uint64_t{static_cast<unsigned char>(in[at + k])} << (8 * k);
    at += 8;
    return v;
  }
};

struct Encode {
  std::string& out;
  void operator()(const std::string& s) {
    putU64(out, s.size());
    out += s;
  }
  void operator()(bool b) { putU64(out, b ? 1 : 0); }
  void operator()(int v) { putU64(out, static_cast<uint64_t>(static_cast<int64_t>(v))); }
  void operator()(MatFormat f) { putU64(out, static_cast<uint64_t>(f)); }
  void operator()(uint64_t v) { putU64(out, v); }
  void operator()(uint32_t v) { putU64(out, v); }
  void operator()(double d) {
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    putU64(out, bits);
  }
  void operator()(StoredType t) { putU64(out, static_cast<uint64_t>(t)); }
  void operator()(ValueLayout l) { putU64(out, static_cast<uint64_t>(l)); }
};

struct Decode {
  Reader& in;
  void operator()(std::string& s) {
    const uint64_t n = in.u64();
    if (!in.ok || n > in.in.size() - in.at) {
      in.ok = false;
      return;
    }
    s.assign(in.in, in.at, static_cast<size_t>(n));
    in.at += static_cast<size_t>(n);
  }
  void operator()(bool& b) { b = in.u64() != 0; }
  void operator()(int& v) { v = static_cast<int>(static_cast<int64_t>(in.u64())); }
  void operator()(MatFormat& f) {
    const uint64_t v = in.u64();
    if (v > static_cast<uint64_t>(MatFormat::kOctaveHdf5)) in.ok = false;
    f = in.ok ? static_cast<MatFormat>(v) : MatFormat::kLevel4;
  }
  void operator()(uint64_t& v) { v = in.u64(); }
  void operator()(uint32_t& v) {
    const uint64_t n = in.u64();
    if (n > UINT32_MAX) in.ok = false;
    v = static_cast<uint32_t>(n);
  }
  void operator()(double& d) {
    const uint64_t bits = in.u64();
    std::memcpy(&d, &bits, sizeof d);
  }
  void operator()(StoredType& t) {
    const uint64_t v = in.u64();
    if (v > static_cast<uint64_t>(StoredType::kDouble)) in.ok = false;
    t = in.ok ? static_cast<StoredType>(v) : StoredType::kDouble;
  }
  void operator()(ValueLayout& l) {
    const uint64_t v = in.u64();
    if (v > static_cast<uint64_t>(ValueLayout::kRange)) in.ok = false;
    l = in.ok ? static_cast<ValueLayout>(v) : ValueLayout::kChunked;
  }
};

// Every field of the variable's description, in one order for both ways.
template <class Info, class Io>
void infoFields(Info& info, Io&& io) {
  io(info.kind);
  io(info.format);
  io(info.level);
  io(info.type);
  io(info.name);
  io(info.matlabClass);
  io(info.storedType);
  io(info.compressed);
  io(info.storage);
}

// A plan's fields but its chunks, which go in records of their own before
// the result.
template <class Plan, class Io>
void planFields(Plan& plan, Io&& io) {
  io(plan.layout);
  io(plan.type);
  io(plan.bigEndian);
  io(plan.valueBytes);
  io(plan.text);
  io(plan.rows);
  io(plan.cols);
  io(plan.chunkRows);
  io(plan.chunkCols);
  io(plan.shuffled);
  io(plan.deflated);
  io(plan.checksummed);
  io(plan.transposed);
  io(plan.address);
  io(plan.bytes);
  io(plan.stored);
  io(plan.fill);
  io(plan.base);
  io(plan.limit);
  io(plan.increment);
}

// A chunk's place: row, column, address, stored bytes and filters skipped.
constexpr size_t kPlaceBytes = 40;
constexpr size_t kPlacesPerRecord = kRecordBytes / kPlaceBytes;

// The most address space a child reading a file of fileSize bytes may take
// beyond what it has when it starts: the library's allowance, and the
// largest matrix the file may stand for twice (the array and the library's
// work on it) and once more in its shared file.
uint64_t memoryCeiling(uint64_t fileSize) {
  const uint64_t largest = allowedHdf5ArrayBytes(fileSize);
  return kLibraryBytes + 2 * largest + sharedArrayFileBytes(static_cast<size_t>(largest));
}

// ---------------------------------------------------------------------------
// The child.

int childChannel = -1;

void sendOrLeave(const std::string& record, int fd) {
  if (record.size() <= kRecordBytes) {
    if (!sendRecord(childChannel, record, fd)) leaveChildProcess(kLostChannel);
    return;
  }
  for (size_t at = 0; at < record.size(); at += kRecordBytes) {
    const bool last = record.size() - at <= kRecordBytes;
    if (!sendRecord(childChannel, (last ? kLastPart : kPart) + record.substr(at, kRecordBytes),
                    last ? fd : -1)) {
      leaveChildProcess(kLostChannel);
    }
  }
}

void sendMessage(const std::string& lines) {
  sendOrLeave(kMessage + lines, -1);
}

// Small arrays are told together, once they reach kToldBytes or before the
// read's answer, so that a read of a small file wakes its parent a few times
// only; the parent's budgets have room for what is not told yet.
constexpr uint64_t kToldBytes = uint64_t{1} << 20;
uint64_t untoldBytes = 0;

void tellArrays() {
  if (untoldBytes == 0) return;
  std::string record(1, kArrayPlaced);
  putU64(record, untoldBytes);
  untoldBytes = 0;
  sendOrLeave(record, -1);
}

bool announceArray(size_t bytes) {
  widenAddressSpaceLimit(2 * uint64_t{bytes});
  untoldBytes += bytes;
  if (untoldBytes >= kToldBytes) tellArrays();
  return true;
}

void sendChunkPlaces(const ValuePlan& plan) {
  for (size_t at = 0; at < plan.chunks.size(); at += kPlacesPerRecord) {
    std::string record(1, kChunkPlaces);
    const size_t end = std::min(plan.chunks.size(), at + kPlacesPerRecord);
    for (size_t k = at; k < end; ++k) {
      const ChunkPlace& c = plan.chunks[k];
      putU64(record, c.row);
      putU64(record, c.col);
      putU64(record, c.address);
      putU64(record, c.bytes);
      putU64(record, c.skipped);
    }
    sendOrLeave(record, -1);
  }
}

// One read for the parent, ended by its result record; a child that runs
// out of memory says so and ends.
void readForParent(Hdf5Reader reader, const std::string& path, const std::string& wanted,
                   std::FILE* f, uint64_t fileSize, bool leaveChunks) {
  {
    // The matrix's chunks, where they can be read without the library, are
    // read by the parent straight into its own memory: the child only plans,
    // and its array for the values is never touched.
    setChunkDeferral(leaveChunks);
    // Before anything of the file is read, the hard limit from its size,
    // which the child cannot raise again (unless privileged): a child that
    // reads again only ever has less.
    uint64_t limit = 0;
    limitAddressSpace(kLibraryBytes, memoryCeiling(fileSize), &limit);
    sendOrLeave(std::string(1, kStarted), -1);
    Matrix matrix;
    MatVariableInfo info;
    errno = 0;
    int32_t status = -1;
    try {
      status = reader(path, wanted, f, fileSize, matrix, &info);
    } catch (const std::bad_alloc&) {
      tellArrays();
      sendOrLeave(std::string(1, failedArrayAllocations() > 0 ? kMatrixMemory : kLibraryMemory),
                  -1);
      leaveChildProcess(0);
    }
    tellArrays();
    // A failed allocation inside the library is reported by it as one more
    // error; errno tells it apart.
    if (status != 0 && errno == ENOMEM) {
      sendOrLeave(std::string(1, kLibraryMemory), -1);
      leaveChildProcess(0);
    }
    std::string record(1, kResult);
    putU64(record, static_cast<uint64_t>(static_cast<int64_t>(status)));
    int fd = -1;
    if (status == 0) {
      putU64(record, matrix.rows);
      putU64(record, matrix.cols);
      infoFields(info, Encode{record});
      const size_t bytes = static_cast<size_t>(matrix.count * sizeof(double));
      ValuePlan plan;
      const bool deferred = chunkReadDeferred();
      const bool planned = matrix.count != 0 && takeDeferredChunkRead(matrix.data.get(), &plan);
      // A plan kept for any other array would leave the matrix's values
      // unread: the read fails rather than send them.
      if (deferred && !planned) leaveChildProcess(kUnreadPlan);
      putU64(record, planned ? 1 : 0);
      if (planned) {
        planFields(plan, Encode{record});
        putU64(record, plan.chunks.size());
        sendChunkPlaces(plan);
      } else if (matrix.count != 0) {
        // The values are read and reordered in ordinary memory, on huge pages
        // where the system has them, and copied once into the file the
        // parent maps.
        std::string shared(1, kSharedFile);
        putU64(shared, sharedArrayFileBytes(bytes));
        sendOrLeave(shared, -1);
        widenAddressSpaceLimit(sharedArrayFileBytes(bytes));
        fd = shareArray(matrix.data.get(), bytes);
        if (fd < 0) {
          sendOrLeave(std::string(1, kMatrixMemory), -1);
          leaveChildProcess(0);
        }
      }
    }
    sendOrLeave(record, fd);
    closeDescriptor(fd);
  }
}

Hdf5Reader numberedReader(uint64_t number) {
  if (number >= kReaderCount + readerChoiceCount) return nullptr;
  return number < kReaderCount ? kReaders[number] : readerChoices[number - kReaderCount];
}

// Reads the file it was started for, then each file the parent sends it,
// until the parent closes its channel.
// ownsFile: whether f is the child's own stream, not the parent's copied
// by fork, which stays as it is.
[[noreturn]] void serveAsChild(Hdf5Reader reader, std::string path, std::string wanted,
                               std::FILE* f, uint64_t fileSize, bool leaveChunks, bool ownsFile) {
  try {
    setMessageSink(sendMessage);
    watchArrayAllocations(announceArray);
    // No file is held open longer than its read.
    std::FILE* own = ownsFile ? f : nullptr;
    for (;;) {
      readForParent(reader, path, wanted, f, fileSize, leaveChunks);
      if (own != nullptr) std::fclose(own);
      own = nullptr;
      std::string request;
      const int got = receiveFromParent(childChannel, &request, &own);
      if (got == 0) leaveChildProcess(0);
      if (got < 0) leaveChildProcess(kBadRequest);
      Reader in{request, 1, true};
      const uint64_t number = in.u64();
      Decode decode{in};
      decode(leaveChunks);
      decode(path);
      decode(wanted);
      reader = numberedReader(number);
      if (request[0] != kRequest || !in.ok || in.at != request.size() || reader == nullptr) {
        leaveChildProcess(kBadRequest);
      }
      if (!regularFileSize(own, &fileSize)) leaveChildProcess(kNoFile);
      f = own;
    }
  } catch (...) {
    leaveChildProcess(kUnexpected);
  }
}

// ---------------------------------------------------------------------------
// The parent.

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int d) noexcept : fd(d) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { closeDescriptor(fd); }
};

// A reading child: its id and this process's end of its channel. One that
// answered a read in good order is kept, while reads are shared, for the
// next; any other is ended when it goes, killed with all it started.
struct ReadingChild {
  long pid = -1;
  int channel = -1;
  uint64_t ceiling = 0;     // the memory ceiling of its latest read
  unsigned long owner = 0;  // the process that started it (processId)
};

// Closes the child's channel, which ends it, gives it seconds to end, then
// kills it.
ChildExit endChild(ReadingChild& child, double seconds) noexcept {
  closeDescriptor(child.channel);
  const ChildExit exit = waitForChild(child.pid, seconds);
  child = ReadingChild();
  return exit;
}

struct ChildInUse {
  ReadingChild child;
  ChildInUse() = default;
  ChildInUse(const ChildInUse&) = delete;
  ChildInUse& operator=(const ChildInUse&) = delete;
  ~ChildInUse() {
    if (child.pid >= 0) endChild(child, 0);
  }
};

// How many sessions of shared reads are open, and the child they keep.
int sharing = 0;
ReadingChild keptChild;

// What the child sent.
struct Heard {
  std::vector<std::string> messages;
  size_t keptBytes = 0;
  bool cut = false;    // more was said than kKeptMessageBytes
  std::string joined;  // the parts of a long record so far
  bool result = false;
  int32_t status = -1;
  uint64_t rows = 0;
  uint64_t cols = 0;
  MatVariableInfo info;
  Descriptor values;
  bool matrixMemory = false;
  bool libraryMemory = false;
  bool garbled = false;
  bool started = false;
  bool answered = false;  // a record that ends a read came
  // What the child's arrays and shared file take, as it says, each held at
  // the ceiling the file's size sets.
  uint64_t ceiling = 0;
  uint64_t sharedBytes = 0;
  uint64_t arrayBytes = 0;
  // The values the child left to be read here, their chunks at most one per
  // byte of the file.
  bool planned = false;
  ValuePlan plan;
  uint64_t placeLimit = 0;
  // The most bytes a record sent in parts may join to.
  uint64_t partLimit = 0;
};

// The bounds on what is heard from a child reading a file of fileSize bytes.
void boundHearing(Heard& heard, uint64_t fileSize) {
  heard.placeLimit = fileSize;
  heard.ceiling = memoryCeiling(fileSize);
  heard.partLimit = 2 * kRecordBytes + fileSize;
}

uint64_t addHeld(uint64_t a, uint64_t b, uint64_t most) {
  return b > most || a > most - b ? most : a + b;
}

// False for a message that is not whole lines, which no reader prints.
bool keepMessage(Heard& heard, const std::string& lines) {
  if (heard.cut) return true;
  const size_t room = kKeptMessageBytes - heard.keptBytes;
  if (lines.size() > room) {
    heard.cut = true;
    if (room == 0) return true;
  } else if (lines.empty() || lines.back() != '\n') {
    return false;
  }
  heard.messages.push_back(lines.substr(0, room));
  heard.keptBytes += heard.messages.back().size();
  return true;
}

// One part of a long record joined to those before it: at most limit bytes
// of it in all, or of a message only what can still be kept and a byte to
// tell that it went on.
void joinPart(Heard& heard, const std::string& part, uint64_t limit) {
  const size_t n = part.size() - 1;
  const char kind = !heard.joined.empty() ? heard.joined[0] : n > 0 ? part[1] : kPart;
  const uint64_t most = kind == kMessage ? 2 + kKeptMessageBytes - heard.keptBytes : limit;
  if (heard.joined.size() + n > most) {
    if (kind != kMessage) heard.garbled = true;
    // Messages may come between the parts: what is kept may have shrunk.
    const uint64_t room = most > heard.joined.size() ? most - heard.joined.size() : 0;
    heard.joined.append(part, 1, static_cast<size_t>(room));
  } else {
    heard.joined.append(part, 1, n);
  }
}

void take(Heard& heard, const std::string& record, int fd) {
  Descriptor received(fd);
  Reader in{record, 1, true};
  switch (record[0]) {
    case kMessage:
      if (!keepMessage(heard, record.substr(1))) heard.garbled = true;
      return;
    case kArrayPlaced:
      heard.arrayBytes = addHeld(heard.arrayBytes, in.u64(), heard.ceiling);
      break;
    case kChunkPlaces:
      if ((record.size() - 1) % kPlaceBytes != 0 ||
          (record.size() - 1) / kPlaceBytes > heard.placeLimit - heard.plan.chunks.size()) {
        in.ok = false;
        break;
      }
      while (in.at < record.size()) {
        ChunkPlace c{};
        c.row = in.u64();
        c.col = in.u64();
        c.address = in.u64();
        c.bytes = in.u64();
        const uint64_t skipped = in.u64();
        if (skipped > UINT32_MAX) in.ok = false;
        c.skipped = static_cast<uint32_t>(skipped);
        heard.plan.chunks.push_back(c);
      }
      break;
    case kResult: {
      heard.result = true;
      heard.answered = true;
      // A reader returns 0, or -1 only after saying why.
      const uint64_t status = in.u64();
      heard.status = status == 0 ? 0 : -1;
      if (status != 0 && (status != UINT64_MAX || heard.keptBytes == 0)) in.ok = false;
      if (heard.status == 0) {
        heard.rows = in.u64();
        heard.cols = in.u64();
        infoFields(heard.info, Decode{in});
        heard.planned = in.u64() != 0;
        if (heard.planned) {
          planFields(heard.plan, Decode{in});
          if (in.u64() != heard.plan.chunks.size()) in.ok = false;
        }
        std::swap(heard.values.fd, received.fd);
      }
      break;
    }
    case kMatrixMemory:
      heard.matrixMemory = true;
      heard.answered = true;
      break;
    case kLibraryMemory:
      heard.libraryMemory = true;
      heard.answered = true;
      break;
    case kStarted:
      heard.started = true;
      break;
    case kSharedFile:
      heard.sharedBytes = addHeld(heard.sharedBytes, in.u64(), heard.ceiling);
      break;
    default:
      in.ok = false;
  }
  if (!in.ok) heard.garbled = true;
}

std::string wholeSeconds(double seconds) {
  return std::to_string(static_cast<long long>(std::ceil(seconds)));
}

// The time a read of a file of fileSize bytes may take, in the child and
// in the parent's read of the child's plan alike.
double readingSeconds(uint64_t fileSize) {
  return (seamSeconds > 0 ? seamSeconds : kBaseSeconds) +
         static_cast<double>(fileSize) / kFileBytesPerSecond;
}

// What the child said, as far as it is kept; a line says where it was cut.
void printKept(const Heard& heard, const std::string& path) {
  for (const std::string& lines : heard.messages)
    printMessage(lines);
  if (!heard.cut) return;
  const bool midLine = !heard.messages.empty() && heard.messages.back().back() != '\n';
  printMessage(std::string(midLine ? "...\n" : "") + path +
               ": the messages of the process reading it are cut here, at " +
               std::to_string(kKeptMessageBytes / 1024) + " KB\n");
}

// The words for how a child that sent no result, or one that did not hold
// together, ended.
std::string childEnd(const ChildExit& exit, bool garbled) {
  if (exit.aborted) {
    return "the HDF5 library crashed while reading it (its process ended with status " +
           std::to_string(exit.status) + ")";
  }
  if (exit.killed) {
    return "the process reading it closed its channel without an answer and was ended";
  }
  if (!exit.exited) return "the process reading it ended in a way that could not be told";
  switch (exit.status) {
    case 0:
      return garbled ? "the process reading it sent back a damaged record"
                     : "the process reading it ended without an answer";
    case kLostChannel:
      return "the process reading it could not send what it read";
    case kNoFile:
      return "the process reading it could not look at the file handed to it";
    case kUnexpected:
      return "the process reading it failed on an unexpected error";
    case kUnreadPlan:
      return "the process reading it left the matrix's values unread";
    case kBadRequest:
      return "the process reading it could not take the file sent to it";
    default:
      return "the HDF5 library ended the process reading it with status " +
             std::to_string(exit.status);
  }
}

// Whether the matrix a child's result claims has a shape within the gate's
// limits, as the readers check it, and an array within the largest one the
// file's size lets a reader allocate.
bool claimFits(const Heard& heard, uint64_t fileSize) {
  const VariableShape shape = matrixShape(heard.rows, heard.cols);
  std::string unused;
  return shapeWithinLimits(shape, &unused) &&
         shape.count * sizeof(double) <= allowedHdf5ArrayBytes(fileSize);
}

// The matrix from the child's result, its claim checked, its values the
// child's file mapped here.
bool adoptMatrix(Heard& heard, uint64_t fileSize, Matrix* matrix) {
  if (!claimFits(heard, fileSize)) return false;
  const uint64_t count = heard.rows * heard.cols;
  Array<double> values = allocateDoubles(0, false);
  if (count != 0) {
    if (heard.values.fd < 0) return false;
    size_t capacity = 0;
    void* p =
        adoptSharedArray(heard.values.fd, static_cast<size_t>(count * sizeof(double)), &capacity);
    // A file the child still maps, or made short, is a damaged matrix.
    if (p == nullptr && errno != ENOMEM) return false;
    if (p == nullptr) throw std::bad_alloc();
    values = Array<double>(static_cast<double*>(p), ArrayDeleter{capacity});
  }
  *matrix = Matrix(std::move(values), static_cast<uint32_t>(heard.rows),
                   static_cast<uint32_t>(heard.cols));
  return true;
}

// The matrix from the child's plan: its values read here from the file,
// converted, into the matrix's array, in the matrix's order (as placed, or
// reordered after), within the time a child has for the file. kLibrary when
// the plan does not hold together or is not carried out here (a damaged
// chunk, a value a double cannot hold: the child's read names them), kLate
// when its time ran out. The plan is checked before the array is
// allocated.
ChunkRead readPlannedMatrix(const Heard& heard, std::FILE* f, uint64_t fileSize, Matrix* matrix) {
  if (!claimFits(heard, fileSize)) return ChunkRead::kLibrary;
  const uint64_t count = heard.rows * heard.cols;
  const ValuePlan& plan = heard.plan;
  // Transposed, the plan's dimensions are the matrix's reversed.
  const bool ordered = !plan.transposed || (plan.rows == heard.cols && plan.cols == heard.rows);
  std::string reason;
  if (count == 0 || !ordered ||
      checkPlannedValues(plan, fileSize, count, &reason) != ChunkRead::kRead) {
    return ChunkRead::kLibrary;
  }
  Array<double> values = allocateValues(count);
  const ChunkRead read = readPlannedValues(plan, streamDescriptor(f), fileSize, count, values.get(),
                                           &reason, monotonicSeconds() + readingSeconds(fileSize));
  if (read == ChunkRead::kRead) {
    const auto rows = static_cast<uint32_t>(heard.rows);
    const auto cols = static_cast<uint32_t>(heard.cols);
    *matrix = plan.transposed ? Matrix(std::move(values), rows, cols)
                              : matrixFromColumns(std::move(values), rows, cols);
  }
  // Damage and refusals are named by the child's read, in the reader's
  // words.
  return read == ChunkRead::kLate ? read : read == ChunkRead::kRead ? read : ChunkRead::kLibrary;
}

// How the child ended, as the wait for its records saw it.
struct Ending {
  ChildExit exit;
  bool late = false;  // its time ran out
  bool deaf = false;  // its channel failed, with errno deafness
  int deafness = 0;
  double allowed = 0;  // the time it had, in seconds
};

// One record received whole: a part joined to those before it, or a record
// taken (the last part's join too).
void hear(Heard& heard, std::string& record, int fd) {
  if (record[0] == kPart || record[0] == kLastPart) {
    joinPart(heard, record, heard.partLimit);
    if (record[0] == kPart) {
      closeDescriptor(fd);
      return;
    }
    record.swap(heard.joined);
    heard.joined.clear();
    if (record.empty()) {
      closeDescriptor(fd);
      heard.garbled = true;
      return;
    }
  }
  take(heard, record, fd);
}

// What the read returns, from what the child said and how it ended: its
// messages printed, its matrix adopted or its plan carried out. *again when
// the plan could not be carried out here, for the child to read all.
int32_t conclude(Heard& heard, const Ending& end, const std::string& path, std::FILE* f,
                 uint64_t fileSize, Matrix& matrix, MatVariableInfo* info, bool leaveChunks,
                 bool* again) {
  // When the library ran out of memory, the reader's own words are about
  // the failure it caused, not about the file.
  if (!heard.libraryMemory) printKept(heard, path);
  if (end.late) {
    return reportErrorState(path, "the HDF5 library did not finish reading it within " +
                                      wholeSeconds(end.allowed) + " s");
  }
  if (heard.libraryMemory) {
    const uint64_t allowance = addHeld(kLibraryBytes, 2 * heard.arrayBytes, heard.ceiling);
    return reportErrorState(path, "the HDF5 library needed more than " +
                                      std::to_string(allowance / kMiB) + " MB to read it");
  }
  if (heard.matrixMemory) throw std::bad_alloc();
  if (end.deaf) {
    return reportErrorState(
        path, "the process reading it could not be heard: " + errorText(end.deafness));
  }
  // Killed here, the child's signal is this process's, not the library's.
  if (end.exit.killed) return reportErrorState(path, childEnd(end.exit, heard.garbled));
  if (end.exit.signal != 0) {
    return reportErrorState(path, "the HDF5 library crashed while reading it (signal " +
                                      std::to_string(end.exit.signal) + ")");
  }
  if (end.exit.exception != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(end.exit.exception));
    return reportErrorState(path, std::string("the HDF5 library crashed while reading it "
                                              "(exception ") +
                                      code + ")");
  }
  if (!heard.result || heard.garbled || end.exit.aborted || !end.exit.exited ||
      end.exit.status != 0) {
    return reportErrorState(path, childEnd(end.exit, heard.garbled));
  }
  if (heard.status != 0) return -1;
  if (heard.planned) {
    if (!leaveChunks) {
      return reportErrorState(path, "the process reading it sent back a damaged matrix");
    }
    // A plan that cannot be carried out here is left to the library: the
    // child reads again and reads all.
    const ChunkRead read = readPlannedMatrix(heard, f, fileSize, &matrix);
    if (read == ChunkRead::kLate) {
      return reportErrorState(
          path, "its chunks were not read within " + wholeSeconds(readingSeconds(fileSize)) + " s");
    }
    if (read != ChunkRead::kRead) {
      *again = true;
      return -1;
    }
  } else if (!adoptMatrix(heard, fileSize, &matrix)) {
    return reportErrorState(path, "the process reading it sent back a damaged matrix");
  }
  if (info != nullptr) *info = heard.info;
  return 0;
}

}  // namespace

void beginSharedReads() noexcept {
  ++sharing;
}

void endSharedReads() noexcept {
  if (sharing > 0 && --sharing == 0 && keptChild.pid >= 0) {
    if (keptChild.owner == processId()) endChild(keptChild, kEndSeconds);
    keptChild = ReadingChild();
  }
}

bool setHdf5Containment(bool on) noexcept {
  const bool previous = containment;
  containment = on;
  return previous;
}

void setContainedReaderSeam(Hdf5Reader reader, double seconds) noexcept {
  seamReader = reader;
  seamSeconds = seconds;
}

void setContainedReaderChoices(const Hdf5Reader* readers, size_t count) noexcept {
  readerChoices = readers;
  readerChoiceCount = count;
}

void serveContainedRead(const std::vector<std::string>& args) {
  servesReads = true;
  if (!programChildrenAvailable() || args.size() != kReadingArguments || args[0] != kReadingMode ||
      args[2].empty()) {
    return;
  }
  // The reader's number in one or two digits, no leading zero, and the
  // letter that leaves the chunks to the parent.
  const std::string& choice = args[1];
  size_t digits = 0;
  size_t number = 0;
  while (digits < choice.size() && digits < 2 && choice[digits] >= '0' && choice[digits] <= '9')
    number = number * 10 + static_cast<size_t>(choice[digits++] - '0');
  const bool leaveChunks = choice.size() == digits + 1 && choice[digits] == kLeaveChunks;
  if (digits == 0 || (digits == 2 && choice[0] == '0') ||
      (choice.size() != digits && !leaveChunks)) {
    return;
  }
  const Hdf5Reader reader = numberedReader(number);
  if (reader == nullptr) return;
  int channel = -1;
  std::FILE* f = nullptr;
  uint64_t fileSize = 0;
  if (!takeInheritedHandles(std::vector<std::string>(args.begin() + 4, args.end()), &channel, &f)) {
    return;
  }
  if (!regularFileSize(f, &fileSize)) leaveChildProcess(kNoFile);
  childChannel = channel;
  serveAsChild(reader, args[2], args[3], f, fileSize, leaveChunks, true);
}

namespace {

// Starts a child for the read of path, or finds the kept one and sends it
// the file; *reused says which. False after the message when none could be
// started.
bool childForRead(Hdf5Reader reader, bool forked, size_t number, bool numbered,
                  const std::string& path, const std::string& wanted, std::FILE* f,
                  uint64_t fileSize, bool leaveChunks, ReadingChild* child, bool* reused) {
  const uint64_t ceiling = memoryCeiling(fileSize);
  *reused = false;
  if (keptChild.pid >= 0 && keptChild.owner != processId()) keptChild = ReadingChild();
  if (keptChild.pid >= 0) {
    // A child's memory limit only comes down: a file that needs more than
    // it was last given has a child of its own.
    std::string request(1, kRequest);
    putU64(request, number);
    Encode encode{request};
    encode(leaveChunks);
    encode(path);
    encode(wanted);
    if (numbered && ceiling <= keptChild.ceiling && request.size() <= kRecordBytes &&
        sendToChild(keptChild.pid, keptChild.channel, request, f)) {
      *child = keptChild;
      keptChild = ReadingChild();
      child->ceiling = ceiling;
      *reused = true;
      return true;
    }
    endChild(keptChild, kEndSeconds);
  }
  long pid = -1;
  int channel = -1;
  const bool running =
      forked ? startChildProcess(&pid, &channel)
             : startProgramChild({kReadingMode,
                                  std::to_string(number) +
                                      (leaveChunks ? std::string(1, kLeaveChunks) : std::string()),
                                  path, wanted},
                                 f, &pid, &channel);
  if (!running) return false;
  if (pid == 0) {
    childChannel = channel;
    serveAsChild(reader, path, wanted, f, fileSize, leaveChunks, false);
  }
  child->pid = pid;
  child->channel = channel;
  child->ceiling = ceiling;
  child->owner = processId();
  return true;
}

// leaveChunks: whether the child may leave the matrix's chunks to be read
// here. fresh: whether the read must have a child of its own, not one kept.
int32_t readContained(Hdf5Reader reader, const std::string& path, const std::string& wanted,
                      std::FILE* f, uint64_t fileSize, Matrix& matrix, MatVariableInfo* info,
                      bool leaveChunks, bool fresh) {
  size_t number = 0;
  const bool numbered = readerNumber(reader, &number);
  const bool forked = containment && childProcessesAvailable();
  const bool startedAnew =
      containment && !forked && programChildrenAvailable() && servesReads && numbered;
  if (!forked && !startedAnew) return reader(path, wanted, f, fileSize, matrix, info);

  if (fresh && keptChild.pid >= 0) endChild(keptChild, kEndSeconds);
  ChildInUse child;
  bool reused = false;
  if (!childForRead(reader, forked, number, numbered, path, wanted, f, fileSize, leaveChunks,
                    &child.child, &reused)) {
    return reportErrorState(path, "no process could be started to read it: " + errorText(errno));
  }
  const long pid = child.child.pid;

  // Every bound is set here, from the file's size, before the child says
  // anything. A child started anew is timed from its first record, so that
  // the start of a process (a second under Wine on a busy machine) is not
  // counted; until then it has the time a start may take.
  const double seconds = readingSeconds(fileSize);
  const bool starting = startedAnew && !reused;
  double start = monotonicSeconds();
  Heard heard;
  const auto allowed = [&] {
    return starting && !heard.started ? std::max(seconds, kStartSeconds) : seconds;
  };
  uint64_t used = 0;
  uint64_t startUse = 0;
  const bool watched = childMemoryInUse(pid, &used);
  boundHearing(heard, fileSize);
  bool late = false;
  bool deaf = false;
  bool overMemory = false;
  int deafness = 0;
  while (!heard.answered) {
    const double deadline = start + allowed();
    double wait = deadline - monotonicSeconds();
    const bool watching = watched && heard.started;
    if (watching) wait = std::min(wait, kWatchSeconds);
    std::string record;
    int fd = -1;
    const int got = receiveRecord(child.child.channel, wait, &record, &fd);
    if (got == -2 && monotonicSeconds() < deadline) {
      const uint64_t budget =
          addHeld(kLibraryBytes, addHeld(2 * heard.arrayBytes, heard.sharedBytes, heard.ceiling),
                  heard.ceiling);
      if (watching && childMemoryInUse(pid, &used) && used > startUse + budget) {
        overMemory = true;
        heard.libraryMemory = true;
        break;
      }
      continue;
    }
    if (got == -2) late = true;
    if (got == -1) {
      deaf = true;
      deafness = errno;
    }
    if (got != 1) break;
    if (recordTap != nullptr) recordTap(record, fd >= 0);
    const bool wasStarted = heard.started;
    hear(heard, record, fd);
    if (heard.started && !wasStarted) {
      if (starting) start = monotonicSeconds();
      // The child's memory from here on is watched, where it is, against
      // what it has now; where the child may not set its own limit, the
      // ceiling is set here.
      if (watched && childMemoryInUse(pid, &startUse)) {
        limitChildMemory(pid, addHeld(startUse, heard.ceiling, UINT64_MAX));
      }
    }
  }
  // A child that answered in good order may read the run's next file; any
  // other is ended, and what it was given to read is read again by a child
  // of its own if it had read another before (unless it ran out of time),
  // so that a read never depends on the one before it.
  const bool clean = heard.result && !heard.garbled && !late && !deaf && !overMemory;
  if (reused && !clean && !late)
    return readContained(reader, path, wanted, f, fileSize, matrix, info, leaveChunks, true);
  ChildExit exit;
  if (clean && sharing > 0 && numbered) {
    keptChild = child.child;
    child.child = ReadingChild();
    exit.exited = true;
  } else {
    exit = endChild(child.child, late || deaf || overMemory ? 0 : kEndSeconds);
  }
  bool again = false;
  const int32_t status = conclude(heard, Ending{exit, late, deaf, deafness, allowed()}, path, f,
                                  fileSize, matrix, info, leaveChunks, &again);
  return again ? readContained(reader, path, wanted, f, fileSize, matrix, info, false, false)
               : status;
}

}  // namespace

int32_t readHdf5Contained(Hdf5Reader reader, const std::string& path, const std::string& wanted,
                          std::FILE* f, uint64_t fileSize, Matrix& matrix, MatVariableInfo* info) {
  if (seamReader != nullptr) reader = seamReader;
  return readContained(reader, path, wanted, f, fileSize, matrix, info, true, false);
}

void setContainedRecordTap(ContainedRecordTap tap) noexcept {
  recordTap = tap;
}

int32_t hearContainedRead(std::vector<HeardRead>& reads, const std::string& path, std::FILE* f,
                          uint64_t fileSize, Matrix& matrix, MatVariableInfo* info) {
  // Every descriptor given is closed here, taken or not.
  struct Closer {
    std::vector<HeardRead>& reads;
    ~Closer() {
      for (HeardRead& read : reads) {
        for (HeardRecord& r : read.records) {
          closeDescriptor(r.fd);
          r.fd = -1;
        }
      }
    }
  } closer{reads};
  for (size_t k = 0;; ++k) {
    HeardRead silent;
    silent.exit.exited = true;
    HeardRead& read = k < reads.size() ? reads[k] : silent;
    Heard heard;
    boundHearing(heard, fileSize);
    for (HeardRecord& r : read.records) {
      // An empty record is the channel closed; nothing after an answer is
      // heard either.
      if (r.record.empty() || heard.answered) break;
      std::string record = r.record;
      const int fd = r.fd;
      r.fd = -1;
      hear(heard, record, fd);
    }
    bool again = false;
    const int32_t status = conclude(heard, Ending{read.exit, false, false, 0, 0}, path, f, fileSize,
                                    matrix, info, k == 0, &again);
    if (!again) return status;
  }
}

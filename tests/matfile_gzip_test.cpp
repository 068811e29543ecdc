// MAT-files compressed with gzip: Octave's save -z, and files a user ran
// gzip on. What is inside must read exactly as the same file uncompressed;
// a damaged gzip stream is refused with what is wrong with it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "matfile/matfile.h"
#include "matfile/streams/gzip_replay.h"
#include "platform/platform.h"
#include "test_support.h"

#ifdef __linux__
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#ifdef NNEVAL_TEST_GZIP_REPLAYED
// This build of the tests reads every gzip file through a replay, with a
// checkpoint after every piece inflated, so that each case here holds for
// the large files that are read so as for the small ones that are held.
struct EveryFileReplayed : ::testing::Environment {
  void SetUp() override {
    if (!gzipReplayAvailable()) return;
    GzipReplayTuning tuning;
    tuning.heldBytes = 0;
    tuning.checkpointBytes = 1;
    setGzipReplayTuning(tuning);
  }
};
[[maybe_unused]] ::testing::Environment* const kEveryFileReplayed =
    ::testing::AddGlobalTestEnvironment(new EveryFileReplayed);
#endif

#ifndef _WIN32
// What a gzip file inflates to, all its members, as zlib reads it.
std::string gunzipBytes(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buffer[65536];
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (status == Z_STREAM_END && z.avail_in > 0) {
      inflateReset(&z);
    } else if (status != Z_OK) {
      EXPECT_EQ(status, Z_STREAM_END);
      break;
    }
  }
  inflateEnd(&z);
  return out;
}
#endif

struct Read {
  int32_t status = 0;
  Matrix matrix;
  std::string messages;
};

Read readFile(const std::string& path) {
  Read r;
  r.matrix = makeMatrix(1, 2, {-7, -8});
  r.messages = capturedMessages([&] { r.status = readMatFile(path, r.matrix); });
  return r;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Reads gz, holding gzip bytes, and plain, holding what they inflate to,
// each as x.mat of its own directory: the same status, bits and messages.
// Returns the status of the compressed file's read.
int32_t expectSameAsPlain(const std::string& gz, const std::string& plain) {
  ScratchDir a;
  ScratchDir b;
  writeBytes(a.file("x.mat"), gz);
  writeBytes(b.file("x.mat"), plain);
  const Read compressed = readFile(a.file("x.mat"));
  const Read uncompressed = readFile(b.file("x.mat"));
  EXPECT_EQ(compressed.status, uncompressed.status);
  EXPECT_TRUE(sameBits(compressed.matrix, uncompressed.matrix));
  EXPECT_EQ(replaceAll(compressed.messages, a.path(), "DIR"),
            replaceAll(uncompressed.messages, b.path(), "DIR"));
  return compressed.status;
}

// One gzip member of bytes whose header carries a file name that makes the
// member exactly size bytes long.
std::string gzipMemberOfSize(const std::string& bytes, size_t size) {
  const std::string member = gzipBytes(bytes);
  EXPECT_GT(size, member.size());
  std::string named = member.substr(0, 10) + std::string(size - member.size() - 1, 'n') +
                      std::string(1, '\0') + member.substr(10);
  named[3] = 0x08;
  return named;
}

// A workspace of Level 4 variables of several kinds, and one large enough
// to take many of the reader's buffers.
std::string level4Workspace() {
  std::vector<double> big(300 * 211);
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<double>(i) / 7.0 - 1000.0;
  return matFileBytes("y", 1, 3, {1.5, -0.0, 1e300}) + matFileBytes("x", 300, 211, big);
}

const char kOctaveText[] =
    "# Created by Octave 7.3.0\n"
    "# name: x\n# type: matrix\n# rows: 2\n# columns: 3\n 1 2.5 -3\n 4 5 1e-300\n";

TEST(Gzip, ReadsWhatItHoldsAsTheSameFileUncompressed) {
  const std::vector<std::string> files = {level4Workspace(), kOctaveText,
                                          matFileBytes("x", 0, 0, {})};
  for (const std::string& plain : files) {
    SCOPED_TRACE(plain.substr(0, 16));
    EXPECT_EQ(expectSameAsPlain(gzipBytes(plain), plain), 0);
  }
}

// gzip reads a file of several members as their contents one after another
// (cat a.gz b.gz), wherever the cuts fall.
TEST(Gzip, ReadsConcatenatedMembers) {
  const std::string plain = level4Workspace();
  for (const size_t cut : {size_t{1}, size_t{20}, plain.size() / 2, plain.size() - 8}) {
    SCOPED_TRACE(cut);
    // zlib's fastest level: where the members end is what counts here.
    const std::string gz = gzipBytes(plain.substr(0, cut), 1) + gzipBytes(plain.substr(cut, 7)) +
                           gzipBytes(plain.substr(cut + 7), 1) + gzipBytes("");
    EXPECT_EQ(expectSameAsPlain(gz, plain), 0);
  }
}

// The file is read in pieces of 64 KiB: a second member that starts just
// before, at or after a piece's end, its signature split between two pieces.
TEST(Gzip, ReadsAMemberStartingAroundTheEndOfAPieceRead) {
  const std::string plain = matFileBytes("x", 2, 2, {1, 2, 3, 4});
  for (const size_t end : {size_t{65534}, size_t{65535}, size_t{65536}, size_t{65537}}) {
    SCOPED_TRACE(end);
    const std::string gz = gzipMemberOfSize(plain.substr(0, 30), end) + gzipBytes(plain.substr(30));
    EXPECT_EQ(expectSameAsPlain(gz, plain), 0);
  }
}

TEST(Gzip, RefusesWhatItDoesNotReadInsideByName) {
  const std::string hdf5 = std::string("\x89HDF\r\n\x1a\n", 8) + std::string(100, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"HDF5", gzipBytes(hdf5),
       "it is an HDF5 file compressed with gzip, which is not read; decompress it (gunzip) first"},
      {"MATLAB 7.3", gzipBytes(mat73UserBlock() + hdf5),
       "it is an HDF5 file compressed with gzip, which is not read; decompress it (gunzip) first"},
      {"gzip in gzip", gzipBytes(gzipBytes(kOctaveText)),
       "it is compressed with gzip twice, which is not read; decompress it (gunzip) first"},
      {"NetCDF-3", gzipBytes(std::string("CDF\x01", 4) + std::string(28, '\0')),
       "it is a NetCDF file, not a MAT-file"},
      {"text", gzipBytes("1,2,3\n4,5,6\n"), "it is a text file, not a MAT-file"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(dir.file("x.mat"), c.bytes);
    const Read r = readFile(dir.file("x.mat"));
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.messages,
              "unsupported MAT variable in " + dir.file("x.mat") + ": " + c.message + "\n");
    EXPECT_EQ(values(r.matrix), (std::vector<double>{-7, -8}));
  }
}

// Each kind of damage, with the reason given for it.
TEST(Gzip, DamagedStreamsLeaveTheStreamInErrorState) {
  const std::string plain = matFileBytes("x", 2, 3, {1, 2, 3, 4, 5, 6});
  const std::string good = gzipBytes(plain);
  const size_t n = good.size();
  auto changed = [&](size_t at, unsigned char value) {
    std::string b = good;
    b[at] = static_cast<char>(value);
    return b;
  };
  // FHCRC set, with a header CRC that is wrong: the header's 10 bytes, then
  // the CRC-16, then the deflate stream and trailer as before.
  std::string badHeaderCrc = good.substr(0, 10) + std::string("\x12\x34", 2) + good.substr(10);
  badHeaderCrc[3] = 0x02;
  const std::string bomb = [] {
    // 64 MiB of zeros: as near 1032 : 1 as deflate comes, and within the
    // bound; what it inflates to is then refused for what it is.
    return gzipBytes(std::string(size_t{64} << 20, '\0'));
  }();
  std::string wrongLengthBeyondBound = good;
  wrongLengthBeyondBound.replace(n - 4, 4, le32(0xFFFFFFFF));
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"CRC-32 flipped", changed(n - 8, static_cast<unsigned char>(good[n - 8] ^ 1)),
       "the gzip member at byte 0 fails its CRC-32 check"},
      {"length wrong", changed(n - 4, static_cast<unsigned char>(good[n - 4] + 1)),
       "the gzip member at byte 0 does not inflate to the length its trailer gives"},
      {"length beyond the bound", wrongLengthBeyondBound,
       "the gzip member at byte 0 does not inflate to the length its trailer gives"},
      {"cut mid-stream", good.substr(0, n / 2), "the file ends within its gzip member at byte 0"},
      {"cut in the trailer", good.substr(0, n - 3),
       "the file ends within its gzip member at byte 0"},
      {"cut in the header", good.substr(0, 5), "the file ends within its gzip member at byte 0"},
      {"garbage after", good + "xyz",
       "3 bytes that are no gzip member follow its gzip stream, which ends at byte " +
           std::to_string(n)},
      {"one byte after", good + "\x01",
       "1 byte that is no gzip member follows its gzip stream, which ends at byte " +
           std::to_string(n)},
      {"second member damaged", good + changed(n - 8, static_cast<unsigned char>(good[n - 8] ^ 1)),
       "the gzip member at byte " + std::to_string(n) + " fails its CRC-32 check"},
      {"second member cut", good + good.substr(0, 12),
       "the file ends within its gzip member at byte " + std::to_string(n)},
      {"reserved flag", changed(3, 0x20),
       "the gzip member at byte 0 has header flags that gzip does not define"},
      {"header CRC-16", badHeaderCrc, "the gzip member at byte 0 fails its header's CRC-16 check"},
      {"second member not deflate", good + changed(2, 7),
       "the gzip member at byte " + std::to_string(n) + " is not compressed with deflate"},
      {"reserved block type", changed(10, 0x07),
       "the gzip member at byte 0 is damaged (invalid block type)"},
      {"nothing inside", gzipBytes(""), "its gzip stream holds no bytes"},
      {"a bomb within the bound", bomb,
       "the header announces a name of 0 bytes, too short for any name"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(dir.file("x.mat"), c.bytes);
    const Read r = readFile(dir.file("x.mat"));
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.messages,
              "input stream left in error state\n" + dir.file("x.mat") + ": " + c.reason + "\n");
    EXPECT_EQ(values(r.matrix), (std::vector<double>{-7, -8}));
  }
}

// Zero bytes after the last member, as tape and block devices pad a file,
// are ignored, as gzip ignores them; anything else after it is refused, and
// so is padding between members.
TEST(Gzip, ZeroBytesAfterTheLastMemberAreIgnored) {
  const std::string plain = level4Workspace();
  const std::string good = gzipBytes(plain);
  const std::string two = gzipBytes(plain.substr(0, 20)) + gzipBytes(plain.substr(20));
  const std::string small = matFileBytes("x", 2, 2, {1, 2, 3, 4});
  const std::string zeros(512, '\0');
  const size_t piece = 64 * 1024;  // what the reader reads at a time
  const std::string overPieces(3 * piece, '\0');
  const auto follow = [](size_t after, size_t end) {
    return std::to_string(after) + " bytes that are no gzip member follow its gzip stream, " +
           "which ends at byte " + std::to_string(end);
  };
  const struct {
    const char* what;
    std::string bytes;
    std::string plain;
    std::string reason;  // empty: read as plain
  } cases[] = {
      {"one zero byte", good + std::string(1, '\0'), plain, ""},
      {"a 512-byte block", good + zeros, plain, ""},
      {"zeros over several pieces read", good + overPieces, plain, ""},
      {"two members, then zeros", two + zeros, plain, ""},
      // The padding starts just before, at and after the end of a piece.
      {"zeros from byte 65535", gzipMemberOfSize(small, piece - 1) + zeros, small, ""},
      {"zeros from byte 65536", gzipMemberOfSize(small, piece) + zeros, small, ""},
      {"zeros from byte 65537", gzipMemberOfSize(small, piece + 1) + zeros, small, ""},
      {"zeros, then a byte", good + zeros + "x", plain, follow(513, good.size())},
      {"zeros over pieces, then a byte", good + overPieces + "\x01", plain,
       follow(overPieces.size() + 1, good.size())},
      {"zeros between members", good + zeros + good, plain, follow(512 + good.size(), good.size())},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.reason.empty()) {
      EXPECT_EQ(expectSameAsPlain(c.bytes, c.plain), 0);
      continue;
    }
    writeBytes(dir.file("x.mat"), c.bytes);
    const Read r = readFile(dir.file("x.mat"));
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.messages,
              "input stream left in error state\n" + dir.file("x.mat") + ": " + c.reason + "\n");
  }
}

// A file is gzip by its first two bytes: a member of a method other than
// deflate (8, the only one gzip defines) is named as such, not read as a
// Level 4 type code.
TEST(Gzip, AMethodOtherThanDeflateIsNamed) {
  const std::string good = gzipBytes(level4Workspace());
  ScratchDir dir;
  for (const unsigned char method : {0, 7, 9, 0xFF}) {
    SCOPED_TRACE(method);
    std::string bytes = good;
    bytes[2] = static_cast<char>(method);
    writeBytes(dir.file("x.mat"), bytes);
    const Read r = readFile(dir.file("x.mat"));
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.messages, "input stream left in error state\n" + dir.file("x.mat") +
                              ": the gzip member at byte 0 is not compressed with deflate\n");
  }
  // The signature alone is a member cut short.
  writeBytes(dir.file("x.mat"), "\x1F\x8B");
  EXPECT_EQ(readFile(dir.file("x.mat")).messages,
            "input stream left in error state\n" + dir.file("x.mat") +
                ": the file ends within its gzip member at byte 0\n");
}

#ifdef __linux__
// A Level 4 file of rows x cols zero doubles, compressed with gzip, made
// without holding the file: 200 MB of zeros compress to under 200 KB.
std::string gzipOfZeros(uint32_t rows, uint32_t cols) {
  std::string header = matFileBytes("x", 0, 0, {});
  for (int i = 0; i < 4; ++i) {
    header[4 + i] = static_cast<char>(rows >> (8 * i));
    header[8 + i] = static_cast<char>(cols >> (8 * i));
  }
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  std::vector<char> zeros(1 << 20);
  char buffer[65536];
  const auto put = [&](const char* p, size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  };
  put(header.data(), header.size(), Z_NO_FLUSH);
  for (uint64_t left = uint64_t{rows} * cols * 8; left > 0;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    put(zeros.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  put(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// The inflated bytes are held in memory that the address-space limit does
// not see, so they are counted against it by the reader: 200 MB from a
// 194 KB file under a limit of 120 MB more than the process uses are
// refused with a line, while a file whose bytes and values fit is still
// read. Without the count, the 200 MB sit in memory beyond the limit before
// the matrix's allocation fails.
TEST(Gzip, InflatedBytesCountAgainstTheAddressSpaceLimit) {
  ScratchDir dir;
  const std::string big = dir.file("big.mat");
  const std::string small = dir.file("small.mat");
  writeBytes(big, gzipOfZeros(5000, 5000));
  ASSERT_LT(readBytes(big).size(), 200u << 10);
  writeBytes(small, gzipOfZeros(1000, 1000));
  const std::string errPath = dir.file("messages.txt");
  const pid_t pid = fork();
  if (pid == 0) {
    uint64_t used = 0;
    if (!memoryInUse(&used)) _exit(3);
    const rlimit limit{used + (rlim_t{120} << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    try {
      Read bigRead;
      Read smallRead;
      bigRead = readFile(big);
      smallRead = readFile(small);
      writeBytes(errPath, bigRead.messages + "--\n" + smallRead.messages);
      _exit(bigRead.status == -1 && smallRead.status == 0 && smallRead.matrix.count == 1000000 ? 0
                                                                                               : 1);
    } catch (...) {
      _exit(2);  // a matrix refused by the limit
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << readBytes(errPath);
  const std::string messages = readBytes(errPath);
  const std::string expected =
      "input stream left in error state\n" + big + ": it inflates to more than ";
  EXPECT_EQ(messages.compare(0, expected.size(), expected), 0) << messages;
  const std::string limitWords =
      " MB of memory left under the process's address-space limit (ulimit -v)\n--\n";
  EXPECT_NE(messages.find(limitWords), std::string::npos) << messages;
  EXPECT_EQ(messages.substr(messages.size() - 3), "--\n");
}

// What the memory cgroups of a process leave it, from cgroup file systems
// laid out in the scratch directory as cgroup v2 and v1 lay them out.
TEST(Gzip, TheRoomACgroupLeavesIsItsLimitLessWhatCannotBeGivenBack) {
  constexpr uint64_t kMiB = 1 << 20;
  const std::string v1Unlimited = "9223372036854771712\n";
  const struct {
    const char* label;
    const char* cgroups;
    std::vector<std::pair<std::string, std::string>> files;
    bool found;
    uint64_t room;
  } cases[] = {
      {"v2: the limit above, less what is charged but for file cache",
       "0::/a/b\n",
       {{"a/memory.max", "104857600\n"},
        {"a/memory.current", "62914560\n"},
        {"a/memory.stat", "anon 31457280\nfile 31457280\nshmem 10485760\n"},
        {"a/b/memory.max", "max\n"},
        {"a/b/memory.current", "62914560\n"}},
       true,
       60 * kMiB},
      {"v2: the nearest limit is the smaller",
       "0::/a/b\n",
       {{"a/memory.max", "104857600\n"},
        {"a/memory.current", "0\n"},
        {"a/b/memory.max", "52428800\n"},
        {"a/b/memory.current", "47185920\n"}},
       true,
       5 * kMiB},
      {"v2: charged beyond the limit leaves nothing",
       "0::/a\n",
       {{"a/memory.max", "1048576\n"}, {"a/memory.current", "2097152\n"}},
       true,
       0},
      {"v2: the namespace's root mounted, the path above it",
       "0::/docker/abc\n",
       {{"memory.max", "10485760\n"}, {"memory.current", "0\n"}},
       true,
       10 * kMiB},
      {"v2: no limit", "0::/a\n", {{"a/memory.max", "max\n"}}, false, 0},
      {"v1: the memory controller's own hierarchy",
       "5:cpu,cpuacct:/a\n4:memory:/a\n0::/\n",
       {{"memory/memory.limit_in_bytes", v1Unlimited},
        {"memory/a/memory.limit_in_bytes", "157286400\n"},
        {"memory/a/memory.usage_in_bytes", "10485760\n"},
        {"memory/a/memory.stat", "cache 1\ntotal_cache 4194304\ntotal_shmem 0\n"}},
       true,
       144 * kMiB},
      {"v1: among other controllers",
       "4:cpu,memory:/a\n",
       {{"memory/a/memory.limit_in_bytes", "1048576\n"}, {"memory/a/memory.usage_in_bytes", "0\n"}},
       true,
       1 * kMiB},
      {"v1: no limit",
       "4:memory:/a\n",
       {{"memory/a/memory.limit_in_bytes", v1Unlimited}},
       false,
       0},
      {"no memory controller", "3:cpu:/a\n", {{"a/memory.max", "1048576\n"}}, false, 0},
      {"a limit that is not a number", "0::/a\n", {{"a/memory.max", "12x\n"}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir root;
    for (const auto& [name, text] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(root.file(name)).parent_path());
      writeBytes(root.file(name), text);
    }
    uint64_t room = 0;
    EXPECT_EQ(cgroupMemoryRoom(c.cgroups, root.path(), &room), c.found);
    if (c.found) {
      EXPECT_EQ(room, c.room);
    }
  }
}
#endif

// A file too large to hold beside its values is read again as it inflates,
// from the checkpoint nearest before each place a reader goes back to: each
// way of taking checkpoints reads what holding the file reads.
TEST(Gzip, AFileReadAgainFromItsCheckpointsReadsAsAFileHeld) {
  if (!gzipReplayAvailable()) GTEST_SKIP() << "this system holds every inflated file";
  std::vector<double> before(1000 * 300);
  for (size_t i = 0; i < before.size(); ++i)
    before[i] = std::sin(static_cast<double>(i));
  const std::string workspace = matFileBytes("a", 1000, 300, before) +
                                matFileBytes("x", 3, 2, {1, -2, 3.5, 4, 1e-300, 6}) +
                                matFileBytes("b", 1000, 300, before);
  // Where the HDF5 library looks behind a user block, the signature split
  // between two members.
  const std::string userBlock =
      std::string(1024, '\0') + "\x89HDF\r\n\x1a\n" + std::string(600, '\0');
  struct Case {
    const char* what;
    std::string gz;
    std::string plain;
    uint64_t heldBytes;  // held until they pass this, if the last trailer says less
  };
  const size_t end = workspace.size() - 7;
  const std::vector<Case> cases = {
      {"x after a variable of 2.4 MB, another after it", gzipBytes(workspace, 1), workspace, 0},
      {"the same in members",
       gzipBytes(workspace.substr(0, 3000000), 1) + gzipBytes(workspace.substr(3000000), 1),
       workspace, 0},
      {"held for its first MiB, its last member saying 7 bytes",
       gzipBytes(workspace.substr(0, end), 1) + gzipBytes(workspace.substr(end)), workspace,
       uint64_t{1} << 20},
      {"an HDF5 signature at byte 1024",
       gzipBytes(userBlock.substr(0, 1028)) + gzipBytes(userBlock.substr(1028)), userBlock, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const uint64_t spacing : {uint64_t{1}, uint64_t{64} << 10, uint64_t{1} << 40}) {
      SCOPED_TRACE(spacing);
      GzipReplayTuning tuning;
      tuning.heldBytes = c.heldBytes;
      tuning.checkpointBytes = spacing;
      // The setting this test started with, whatever it ends with.
      struct Tuned {
        GzipReplayTuning before;
        ~Tuned() { setGzipReplayTuning(before); }
      } tuned{setGzipReplayTuning(tuning)};
      expectSameAsPlain(c.gz, c.plain);
    }
  }
  ScratchDir dir;
  writeBytes(dir.file("x.mat"), cases[0].gz);
  const Read r = readFile(dir.file("x.mat"));
  EXPECT_EQ(r.status, 0) << r.messages;
  EXPECT_EQ(values(r.matrix), (std::vector<double>{1, -2, 3.5, 4, 1e-300, 6}));
}

// ---------------------------------------------------------------------------
// Files that Octave itself writes with save -z, and files it writes that a
// user then compresses.

TEST(Gzip, OctaveSaveZReadsAsTheSameFileUncompressed) {
  ScratchDir dir;
  std::string reason;
  if (!runOctave(dir,
                 "x = [1 -2.5 pi; 1e-300 -0 7; 8 9 10];\n"
                 "save -z default.mat x\n"
                 "save -z -text text.mat x\n"
                 "save -z -binary binary.mat x\n"
                 "save -z -v6 v6.mat x\n"
                 "save -z -v4 v4.mat x\n"
                 "save -v7 v7.mat x\n",
                 &reason)) {
    GTEST_SKIP() << reason;
  }
#ifndef _WIN32
  // Octave compresses the Level 5 format of -v7 element by element, and
  // writes it without gzip even with -z; a user may still gzip the file.
  const std::string v7 = readBytes(dir.file("v7.mat"));
  ASSERT_EQ(v7.compare(0, 10, "MATLAB 5.0"), 0);
  writeBytes(dir.file("v7.mat"), gzipBytes(v7));
  const Matrix expected = makeMatrix(3, 3, {1, -2.5, 3.141592653589793, 1e-300, -0.0, 7, 8, 9, 10});
  for (const char* name : {"default", "text", "binary", "v6", "v4", "v7"}) {
    SCOPED_TRACE(name);
    const std::string gz = readBytes(dir.file(std::string(name) + ".mat"));
    ASSERT_EQ(gz.compare(0, 3, "\x1f\x8b\x08"), 0);
    expectSameAsPlain(gz, gunzipBytes(gz));
    ScratchDir one;
    writeBytes(one.file("x.mat"), gz);
    const Read r = readFile(one.file("x.mat"));
    EXPECT_EQ(r.status, 0) << r.messages;
    EXPECT_TRUE(sameBits(r.matrix, expected));
  }
#endif
}

}  // namespace

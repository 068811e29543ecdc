#include "driver/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#else
#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs
#endif

namespace {

// A stream buffer over prefix, then filler bytes of 'x', then suffix, that
// hands out at most step bytes per read and then ends, or throws what atEnd
// throws, as a file buffer does on a read error. It counts what it hands out.
class TestBuffer : public std::streambuf {
 public:
  TestBuffer(std::string prefix, uint64_t filler, std::string suffix, size_t step,
             std::function<void()> atEnd = nullptr)
      : prefix_(std::move(prefix)),
        filler_(filler),
        suffix_(std::move(suffix)),
        step_(step),
        atEnd_(std::move(atEnd)) {}
  uint64_t served() const { return served_; }

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    size_t k = std::min(static_cast<size_t>(n), step_);
    if (served_ < prefix_.size()) {
      k = std::min<size_t>(k, prefix_.size() - served_);
      std::memcpy(s, prefix_.data() + served_, k);
    } else if (served_ - prefix_.size() < filler_) {
      k = static_cast<size_t>(std::min<uint64_t>(k, filler_ - (served_ - prefix_.size())));
      std::memset(s, 'x', k);
    } else {
      const uint64_t at = served_ - prefix_.size() - filler_;
      k = std::min<size_t>(k, suffix_.size() - at);
      if (k == 0) {
        if (atEnd_) atEnd_();
        return 0;
      }
      std::memcpy(s, suffix_.data() + at, k);
    }
    served_ += k;
    return static_cast<std::streamsize>(k);
  }
  // Every read goes through xsgetn.
  int_type underflow() override { return traits_type::eof(); }

 private:
  std::string prefix_;
  uint64_t filler_;
  std::string suffix_;
  size_t step_;
  std::function<void()> atEnd_;
  uint64_t served_ = 0;
};

// Sets or unsets the three variables for the life of the object.
class Environment {
 public:
  Environment(const char* nn, const char* tmp, const char* temp) {
    set("NN_DATA_DIR", nn);
    set("TMP", tmp);
    set("TEMP", temp);
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value.first) {
        setEnv(name, value.second);
      } else {
        unsetEnv(name);
      }
    }
  }

 private:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, std::make_pair(old != nullptr, old != nullptr ? old : ""));
    if (value != nullptr) {
      setEnv(name, value);
    } else {
      unsetEnv(name);
    }
  }
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// The bytes of a UTF-16 file with its byte-order mark, as Notepad and
// PowerShell save it.
std::string utf16File(const std::u16string& text, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}
std::string utf16le(const std::u16string& text) {
  return utf16File(text, false);
}
std::string utf16be(const std::u16string& text) {
  return utf16File(text, true);
}
// The same without the mark, as some editors and tools save it.
std::string unmarked(const std::string& utf16) {
  return utf16.substr(2);
}

// The text of the file, read at once and in reads of 1, 2 and 3 bytes: every
// byte a read boundary.
void expectConfigText(const std::string& file, const std::string& text) {
  std::istringstream in(file);
  EXPECT_EQ(readConfigText(in), text) << testing::PrintToString(file);
  for (const size_t step : {size_t{1}, size_t{2}, size_t{3}}) {
    TestBuffer buffer(file, 0, "", step);
    std::istream pieces(&buffer);
    EXPECT_EQ(readConfigText(pieces), text)
        << testing::PrintToString(file) << " in reads of " << step;
  }
}

TEST(DataDirectory, PrecedenceOfTheVariables) {
  struct Case {
    const char* nn;
    const char* tmp;
    const char* temp;
    const char* expected;
  };
  // Names outside any single Windows ANSI code page: 数据-José, été.
  const char* const cjk = "/\xE6\x95\xB0\xE6\x8D\xAE-Jos\xC3\xA9";
  const char* const latin = "/\xC3\xA9t\xC3\xA9";
  const Case cases[] = {
      {"/d", "/x", "/y", "/d"},       {nullptr, "/x", "/y", "/x"},
      {nullptr, nullptr, "/y", "/y"}, {nullptr, nullptr, nullptr, "/tmp"},
      {"", "/x", "/y", ""},           {nullptr, "", "/y", ""},
      {"/d", nullptr, nullptr, "/d"}, {"dir with spaces ", nullptr, nullptr, "dir with spaces "},
      {cjk, "/x", nullptr, cjk},      {nullptr, latin, "/y", latin},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    // The Windows C runtime cannot hold a variable set to the empty string.
    if ((c.nn != nullptr && *c.nn == '\0') || (c.tmp != nullptr && *c.tmp == '\0')) continue;
#endif
    Environment env(c.nn, c.tmp, c.temp);
    EXPECT_EQ(dataDirectory(), c.expected)
        << "NN_DATA_DIR=" << (c.nn ? c.nn : "(unset)") << " TMP=" << (c.tmp ? c.tmp : "(unset)")
        << " TEMP=" << (c.temp ? c.temp : "(unset)");
  }
}

#ifdef _WIN32
// The program splits its command line itself, as shell32 does.
TEST(CommandLine, SplitAsTheSystemSplitsIt) {
  const wchar_t* const lines[] = {
      L"nneval.exe",
      L"nneval.exe --version",
      L"\"C:\\Program Files\\nneval.exe\" --help  ",
      L"x \"a b\" c\td",
      L"x a\\b \\\\server\\share\\",
      L"x \"C:\\dir\\\\\" next",
      L"x a\\\"b \"c\\\\\"d\"",
      L"x \"\" \"\"\"\" \"a\"\"b\"",
      L"x \"unclosed quote",
      L"x \u00e9t\u00e9 \u6f22\u5b57",
  };
  for (const wchar_t* line : lines) {
    int count = 0;
    wchar_t** system = CommandLineToArgvW(line, &count);
    ASSERT_NE(system, nullptr);
    const std::vector<std::wstring> expected(system + 1, system + count);
    LocalFree(system);
    EXPECT_EQ(splitCommandLine(line), expected) << utf8FromWide(line);
  }
}
#endif

TEST(DataDirectory, OnlyAnExistingDirectoryIsTaken) {
  ScratchDir dir;
  writeBytes(dir.file("file"), "x");
  std::filesystem::create_directory(dir.file("sub"));
  const auto missing = [](const std::string& path) {
    return "data directory " + path + " does not exist\n";
  };
  const auto notADirectory = [](const std::string& path) {
    return "data directory " + path + " is not a directory\n";
  };
  std::vector<std::pair<std::string, std::string>> cases = {
      {dir.path(), ""},
      {dir.file("sub"), ""},
      {dir.file("gone"), missing(dir.file("gone"))},
      {dir.file("gone/deeper"), missing(dir.file("gone/deeper"))},
      {dir.file("file"), notADirectory(dir.file("file"))},
      {dir.file("file/sub"), missing(dir.file("file/sub"))},
      // An empty value puts the files at the root: their paths start with "/".
      {"", ""},
  };
#ifndef _WIN32
  std::filesystem::create_symlink("sub", dir.file("to-sub"));
  std::filesystem::create_symlink("file", dir.file("to-file"));
  std::filesystem::create_symlink("gone", dir.file("dangling"));
  cases.insert(cases.end(), {{dir.file("to-sub"), ""},
                             {dir.file("to-file"), notADirectory(dir.file("to-file"))},
                             {dir.file("dangling"), missing(dir.file("dangling"))}});
#endif
  for (const auto& c : cases) {
    const std::string& path = c.first;
    int32_t status = 0;
    const std::string err = capturedMessages([&] { status = checkDataDirectory(path); });
    EXPECT_EQ(err, c.second) << path;
    EXPECT_EQ(status, c.second.empty() ? 0 : -1) << path;
  }
}

TEST(ReadConfigText, DropsTheHeaderAndJoinsWithSpaces) {
  const struct {
    std::string file;
    std::string text;
  } cases[] = {
      {"header\nA\nB\n", " A B"},
      {"header\nA\nB", " A B"},
      {"header\n", ""},
      {"header", ""},
      {"", ""},
      {"header\n\nA\n", "  A"},
      {"header\r\nA\r\nB\r\n", " A B"},
      {"header\r\nA\r\nB", " A B"},
      {"header\nA\r\nB\n", " A B"},
      {"header\nouts=3 gain=2\n\tx\n", " outs=3 gain=2 \tx"},
      {"header\nA\rB\n", " A\rB"},
      {"header\nA\r", " A\r"},
      {"header\r\n\r\n", " "},
      {std::string("header\nA\nB\x1A"), " A B"},
      {std::string("header\nA\x1A\nB\n"), " A"},
      {std::string("header\nA\n\x1A"), " A"},
      {std::string("head\x1A"
                   "er\nA\n"),
       ""},
      // A line break split across the reader's 64 KiB chunks.
      {"header\n" + std::string(65536 - 8, 'x') + "\r\nB",
       " " + std::string(65536 - 8, 'x') + " B"},
      // A UTF-8 byte-order mark is dropped; only at the start is it one.
      {"\xEF\xBB\xBFheader\nA\n", " A"},
      {"\xEF\xBB\xBF\nA\n", " A"},
      {"\xEF\xBB\xBF", ""},
      {"header\n\xEF\xBB\xBF"
       "A\n",
       " \xEF\xBB\xBF"
       "A"},
      // UTF-16 of either byte order, read as its UTF-8 text.
      {utf16le(u"header\r\nouts=3 gain=2\r\n\tx\r\n"), " outs=3 gain=2 \tx"},
      {utf16be(u"header\r\nouts=3 gain=2\r\n\tx\r\n"), " outs=3 gain=2 \tx"},
      {utf16le(u"header\nA\rB"), " A\rB"},
      {utf16le(u"h\nA\r"), " A\r"},
      {utf16le(u""), ""},
      {utf16be(u"header"), ""},
      // Two, three and four bytes of UTF-8: é, 数, and 😀 from a surrogate pair.
      {utf16le(u"h\nJos\u00E9 \u6570 \U0001F600\n"), " Jos\xC3\xA9 \xE6\x95\xB0 \xF0\x9F\x98\x80"},
      {utf16be(u"h\n\U0001F600\U0010FFFF"), " \xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      // A byte-order mark inside the text is a character like any other.
      {utf16le(u"h\n\uFEFFA"),
       " \xEF\xBB\xBF"
       "A"},
      // Ctrl-Z and a line break as UTF-16 characters; a zero character is kept.
      {utf16le(u"header\nA\x1A\nB\n"), " A"},
      {utf16le(std::u16string(u"h\nA\0B", 5)), std::string(" A\0B", 4)},
      // What is not a character becomes U+FFFD: a surrogate without its
      // other half, anywhere, and an odd last byte.
      {utf16le(std::u16string(u"h\nA") + char16_t(0xD83D) + u"B"),
       " A\xEF\xBF\xBD"
       "B"},
      {utf16le(std::u16string(u"h\nA") + char16_t(0xDE00) + u"B"),
       " A\xEF\xBF\xBD"
       "B"},
      {utf16le(std::u16string(u"h\nA") + char16_t(0xD83D) + char16_t(0xD83D) + char16_t(0xDE00)),
       " A\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {utf16be(std::u16string(u"h\nA") + char16_t(0xD83D)), " A\xEF\xBF\xBD"},
      {utf16le(u"h\nA") + "B", " A\xEF\xBF\xBD"},
      {utf16be(std::u16string(u"h\nA") + char16_t(0xD83D)) + "\xDE", " A\xEF\xBF\xBD\xEF\xBF\xBD"},
      {utf16le(u"h\nA\r") + "B", " A\r\xEF\xBF\xBD"},
      // A UTF-16 line break split across the reader's 64 KiB chunks.
      {utf16le(u"header\n" + std::u16string(32768 - 9, u'x') + u"\r\nB"),
       " " + std::string(32768 - 9, 'x') + " B"},
  };
  for (const auto& c : cases)
    expectConfigText(c.file, c.text);
}

// UTF-16 without a byte-order mark is decoded only where its bytes plainly
// show it: ASCII characters each with a zero byte, in one order, an even
// number of bytes and at least 4 code units, throughout the first 64 KiB.
// Anything less plain is taken byte for byte, zero bytes and all.
TEST(ReadConfigText, UnmarkedUtf16IsDecodedOnlyWhenItIsPlain) {
  using namespace std::string_literals;
  const std::string x(32768, 'x');
  const std::u16string ux(32768, u'x');
  const std::string lastUnitNotAscii =
      unmarked(utf16le(u"h\n" + std::u16string(32765, u'x') + u"\u00E9yy"));
  const struct {
    const char* label;
    std::string file;
    std::string text;
  } cases[] = {
      {"little-endian", unmarked(utf16le(u"header\r\nouts=3 gain=2\r\n")), " outs=3 gain=2"},
      {"big-endian", unmarked(utf16be(u"header\r\nouts=3 gain=2\r\n")), " outs=3 gain=2"},
      {"four code units", unmarked(utf16le(u"h\nAB")), " AB"},
      {"three code units", unmarked(utf16le(u"h\nA")), " \0A\0"s},
      {"one character", unmarked(utf16le(u"\n")), " \0"s},
      {"odd length", unmarked(utf16le(u"h\nAB")) + "C", " \0A\0B\0C"s},
      {"a unit beyond ASCII", unmarked(utf16le(u"h\nJos\u00E9")), " \0J\0o\0s\0\xE9\0"s},
      {"a zero unit", unmarked(utf16le(u"h\nA"s + u'\0' + u"B")), " \0A\0\0\0B\0"s},
      {"the order changing", unmarked(utf16le(u"h\nA")) + unmarked(utf16be(u"BC")),
       " \0A\0\0B\0C"s},
      {"UTF-8 with a zero byte", "header\nA\0B\0C\n"s, " A\0B\0C"s},
      {"UTF-8 of one zero byte", "\n\0"s, " \0"s},
      // Decided from the first 64 KiB: a character beyond ASCII after them is
      // decoded with the rest.
      {"plain for 64 KiB", unmarked(utf16le(u"h\n" + ux + u"\u00E9")), " " + x + "\xC3\xA9"},
      // ... and one in its last code unit leaves them bytes.
      {"less plain at 64 KiB", lastUnitNotAscii, " " + lastUnitNotAscii.substr(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expectConfigText(c.file, c.text);
  }
}

TEST(ReadConfigText, AnUnreadableStreamGivesTheTextReadSoFar) {
  ScratchDir dir;
  std::ifstream missing(dir.file("missing.txt"));
  EXPECT_EQ(readConfigText(missing), "");
  // A directory opens as a file on POSIX and fails at its first read; on
  // Windows it does not open.
  std::ifstream directory(dir.path());
  EXPECT_EQ(readConfigText(directory), "");

  const std::function<void()> errors[] = {
      [] { throw std::ios_base::failure("read error"); },
      [] { throw std::runtime_error("read error"); },
  };
  for (const auto& error : errors) {
    TestBuffer buffer("header\nA\nB", 0, "", 4, error);
    std::istream in(&buffer);
    EXPECT_EQ(readConfigText(in), " A B");
  }
  // Only an allocation failure reaches the caller.
  TestBuffer buffer("header\nA\n", 0, "", 64, [] { throw std::bad_alloc(); });
  std::istream in(&buffer);
  EXPECT_THROW(readConfigText(in), std::bad_alloc);
}

// config.txt read from its path: the same text as from a stream, and the
// same empty text where there is nothing to read.
TEST(ReadConfigFile, ReadsAsTheStreamReaderDoes) {
  ScratchDir dir;
  const std::string file = "header\r\noutputs=3\r\n\r\ngain=2";
  writeBytes(dir.file("config.txt"), file);
  std::string text = "left over";
  EXPECT_EQ(readConfigFile(dir.file("config.txt"), kMaxConfigText, &text), 0);
  EXPECT_EQ(text, " outputs=3  gain=2");
  EXPECT_EQ(readConfigFile(dir.file("config.txt"), 5, &text), 0);
  // One byte over the limit tells the caller the text is too long.
  EXPECT_EQ(text, " outpu");
  for (const std::string& path : {dir.file("missing.txt"), dir.path()}) {
    SCOPED_TRACE(path);
    text = "left over";
    EXPECT_EQ(readConfigFile(path, kMaxConfigText, &text), 0);
    EXPECT_EQ(text, "");
  }
}

#ifndef _WIN32
// The file is read through a descriptor that a program started while it is
// open does not get, and whose reads wait as usual once it is open.
TEST(ReadConfigFile, ItsDescriptorIsClosedOnExecAndBlocking) {
  ScratchDir dir;
  writeBytes(dir.file("config.txt"), "header\nA\n");
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      openFileForReading(dir.file("config.txt")), std::fclose);
  ASSERT_TRUE(file);
  const int fd = fileno(file.get());
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}
#endif

// The limit as the reader takes it, small enough to read in milliseconds:
// each is one below a power of two, as the engine's kMaxConfigText (2^31 - 1)
// is, so that the text's room ends at exactly limit + 1 bytes; one is reached
// within the reader's first 64 KiB chunk, the other many chunks later. That
// the run reads with kMaxConfigText is EngineCallTest's.
TEST(ReadConfigText, StopsReadingOnceTheTextIsTooLongForTheEngine) {
  for (const size_t limit : {size_t{63}, (size_t{1} << 20) - 1}) {
    const struct {
      uint64_t filler;
      std::string suffix;
      size_t size;
    } cases[] = {
        // A line of three times the limit: one byte over it tells the caller.
        {3 * uint64_t{limit}, "", limit + 1},
        // A line that fits exactly: the "\r" of its "\r\n" is not part of it.
        {limit - 1, "\r\n", limit},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", text of " + std::to_string(c.size));
      TestBuffer buffer("header\n", c.filler, c.suffix, size_t{1} << 20);
      std::istream in(&buffer);
      std::string text = readConfigText(in, limit);
      EXPECT_EQ(text.size(), c.size);
      EXPECT_LE(text.capacity(), limit + 1);
      EXPECT_LE(buffer.served(), 7 + limit + 1 + (64 << 10));
      EXPECT_EQ(text.substr(0, 2), " x");
      EXPECT_EQ(text.back(), 'x');
    }
  }
}

TEST(WallClockSeconds, IsTheEpochTimeAtMicrosecondResolution) {
  const double t = wallClockSeconds();
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(t, now, 2.0);
  EXPECT_EQ(t * 1e6, std::round(t * 1e6));
}

class LoadInputsTest : public testing::Test {
 protected:
  LoadInputsTest() : env_(dir.path().c_str(), nullptr, nullptr) {
    writeBytes(dir.file("data.mat"), matFileBytes("data", 2, 2, {1, 2, 3, 4}));
    writeBytes(dir.file("specs.mat"), matFileBytes("specs", 3, 1, {5, 6, 7}));
    writeBytes(dir.file("v0.mat"), matFileBytes("v0", 1, 2, {8, 9}));
    writeBytes(dir.file("d_v0.mat"), matFileBytes("d_v0", 0, 2, {}));
  }
  int32_t load() {
    int32_t status = 0;
    err = capturedMessages([&] { status = loadInputs(data, specs, v0, d_v0); });
    return status;
  }
  std::string missing(const std::string& name) {
    return "cannot open input file " + dir.file(name) + ": " + std::strerror(ENOENT) +
           "\ninput stream is not readable\n";
  }

  ScratchDir dir;
  Environment env_;
  Matrix data, specs, v0, d_v0;
  std::string err;
};

TEST_F(LoadInputsTest, AllFourLoadSilently) {
  EXPECT_EQ(load(), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(values(data), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(values(specs), (std::vector<double>{5, 6, 7}));
  EXPECT_EQ(values(v0), (std::vector<double>{8, 9}));
  EXPECT_EQ(d_v0.rows, 0u);
  EXPECT_EQ(d_v0.cols, 2u);
}

TEST_F(LoadInputsTest, EveryFileIsAttemptedAndOneSummaryFollows) {
  std::filesystem::remove(dir.file("data.mat"));
  std::filesystem::remove(dir.file("v0.mat"));
  EXPECT_EQ(load(), -1);
  EXPECT_EQ(err, missing("data.mat") + missing("v0.mat") + "Failed to load data\n");
  EXPECT_EQ(data.count, 0u);
  EXPECT_EQ(values(specs), (std::vector<double>{5, 6, 7}));
  EXPECT_EQ(d_v0.cols, 2u);
}

}  // namespace

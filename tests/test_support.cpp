/*
 * Builds test inputs byte by byte, compares matrices by the bits of their values, and runs
 * programs in child processes under limits. Files usually go into a ScratchDir, which owns its
 * directory and removes it on destruction, so paths taken from it are good while the object lives.
 * The encoders stack up: le32 and le64 underlie the other encodings, matHeader joins words,
 * matFileBytes adds name and values, and writeBytes puts the result on disk. runChild has a
 * Windows form that sends output to files and a POSIX form that reads pipes while the child runs.
 * Environment changes and message capture act on the whole process, so their uses must not
 * overlap.
 */
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <zlib.h>

#include "matfile/matfile.h"

#ifdef _WIN32
#include <windows.h>

#include <cwchar>

#include "platform/platform.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

// create_directory returns false when the name is already taken, and then another number is drawn.
// A true result means this object made the directory, which is what entitles the destructor to
// delete it. Other failures, such as a missing permission, throw from create_directory itself.
ScratchDir::ScratchDir() {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("nneval-test-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      path_ = candidate.generic_u8string();
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch directory");
}

// The error_code overload keeps remove_all from throwing on a file system error, since an
// exception leaving a destructor ends the program. A directory that cannot be removed is left
// behind silently.
ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().u8string());
  }
  // directory_iterator gives entries in no specified order, so a test can compare the list with a
  // fixed one only after sorting.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as an empty string, not as an error; callers that must tell
// the two apart need fileExists. Binary mode keeps "\r\n" and Ctrl-Z bytes as they are on Windows.
std::string readBytes(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void overwriteBytes(const std::string& path, const std::string& bytes) {
#ifdef _WIN32
  writeBytes(path, bytes);
#else
  // "r+b" opens without truncating but fails when there is no file yet; "wb" is the fallback that
  // creates it.
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Writing 4 bytes over a file of 10 leaves 6 old ones behind until ftruncate cuts it to 4. The
  // flush comes first because ftruncate works on the descriptor and knows nothing of bytes still
  // in the stream's buffer.
  const bool cut =
      written && std::fflush(f) == 0 && ftruncate(fileno(f), static_cast<off_t>(bytes.size())) == 0;
  // fclose stands first in the condition so that the stream is closed even when an earlier step
  // failed.
  if (std::fclose(f) != 0 || !cut) throw std::runtime_error("cannot write " + path);
#endif
}

bool runOctave(const ScratchDir& dir, const std::string& script, std::string* skipReason) {
#ifdef _WIN32
  (void)dir;
  (void)script;
  *skipReason = "octave-cli runs in the native build only";
  return false;
#else
  // A missing octave-cli is a reason to skip, reported by false. A script that fails is a test
  // failure instead: the EXPECT below records it with Octave's log, and the function still returns
  // true.
  if (std::system("command -v octave-cli >/dev/null 2>&1") != 0) {
    *skipReason = "octave-cli not found (Debian: octave)";
    return false;
  }
  writeBytes(dir.file("make.m"), script);
  const std::string command =
      "cd '" + dir.path() + "' && octave-cli --no-gui --norc make.m >octave.log 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << readBytes(dir.file("octave.log"));
  return true;
#endif
}

std::string gzipBytes(const std::string& bytes) {
  return gzipBytes(bytes, 9);
}

std::string gzipBytes(const std::string& bytes, int level) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound is asked after deflateInit2, as the bound depends on the settings chosen there.
  // With that much room, one deflate call with Z_FINISH can take the whole input, so no loop is
  // needed.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  // The buffer was sized for the worst case; total_out says how much of it was used. The stream is
  // released before the status is checked, so the throw below does not leak it.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

bool fileExists(const std::string& path) {
  return fs::exists(fs::u8path(path));
}

// The lowest byte goes first whatever the host's own byte order: 0x01020304 gives 04 03 02 01. The
// cast to char keeps the low 8 bits of each shifted value.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string be32(uint32_t v) {
  std::string s = le32(v);
  std::reverse(s.begin(), s.end());
  return s;
}

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i)
    s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// memcpy takes the bits without converting the value: 1.0 is 0x3FF0000000000000, which le64 stores
// as six zero bytes, then F0 3F.
std::string leDouble(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return le64(bits);
}

std::string beDouble(double v) {
  std::string s = leDouble(v);
  std::reverse(s.begin(), s.end());
  return s;
}

// Gives five 32-bit words, 20 bytes in all, without name or values. bigEndian swaps the bytes of
// the words but leaves type as passed, so the caller chooses a type code that agrees with it, or
// one that deliberately does not.
std::string matHeader(int32_t type, uint32_t rows, uint32_t cols, int32_t imagf, uint32_t namlen,
                      bool bigEndian) {
  auto word = bigEndian ? be32 : le32;
  return word(static_cast<uint32_t>(type)) + word(rows) + word(cols) +
         word(static_cast<uint32_t>(imagf)) + word(namlen);
}

std::string matFileBytes(const std::string& name, uint32_t rows, uint32_t cols,
                         const std::vector<double>& rowMajor) {
  // Rounds up to a multiple of 4 that leaves room for at least one zero: "v0" gives 4 * (0 + 1) =
  // 4, and "data" gives 4 * (1 + 1) = 8, not 4.
  const uint32_t namlen = static_cast<uint32_t>(4 * (name.size() / 4 + 1));
  std::string bytes = matHeader(0, rows, cols, 0, namlen);
  bytes += name + std::string(namlen - name.size(), '\0');
  // An empty matrix of 2^31 columns takes no pass over them.
  for (uint32_t j = 0; j < cols && rows != 0; ++j) {
    // The inner loop runs over rows, which turns the order round: the 2 x 3 values 11 12 13 21 22
    // 23 are stored as 11 21 12 22 13 23. rowMajor must hold rows * cols values.
    for (uint32_t i = 0; i < rows; ++i)
      bytes += leDouble(rowMajor[i * cols + j]);
  }
  return bytes;
}

std::string mat73UserBlock() {
  std::string block = "MATLAB 7.3 MAT-file, Platform: GLNXA64, HDF5 schema 1.00 .";
  // The text is padded with spaces to 116 bytes; 8 zeros and 4 more bytes complete the 128-byte
  // header. The length 4 is passed explicitly because the literal begins with a zero byte, at
  // which a plain C string would end.
  block.resize(116, ' ');
  block += std::string(8, '\0') + std::string("\x00\x02IM", 4);
  block.resize(512, '\0');
  return block;
}

void writeSmallDataDirectory(const ScratchDir& dir, const std::string& configLines) {
  // configLines is appended as it stands, so each of its lines needs its own "\n".
  writeBytes(dir.file("config.txt"), "small data directory\n" + configLines);
  writeBytes(dir.file("data.mat"), matFileBytes("data", 2, 3, {11, 12, 13, 21, 22, 23}));
  writeBytes(dir.file("specs.mat"), matFileBytes("specs", 3, 1, {5, 6, 7}));
  writeBytes(dir.file("v0.mat"), matFileBytes("v0", 4, 1, {1, 2, 3, 4}));
  writeBytes(dir.file("d_v0.mat"), matFileBytes("d_v0", 4, 2, std::vector<double>(8, 0.0)));
}

// The copy runs for the length of rowMajor, not of the matrix, so rowMajor must not hold more than
// rows * cols values.
Matrix makeMatrix(uint32_t rows, uint32_t cols, const std::vector<double>& rowMajor) {
  Matrix m(rows, cols);
  std::copy(rowMajor.begin(), rowMajor.end(), m.data.get());
  return m;
}

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// memcmp makes a NaN equal to itself and tells 0.0 from -0.0, the reverse of ==. Empty matrices
// are settled by shape alone, before their data pointers are used.
bool sameBits(const Matrix& a, const Matrix& b) {
  return a.rows == b.rows && a.cols == b.cols && a.count == b.count &&
         (a.count == 0 || std::memcmp(a.data.get(), b.data.get(), a.count * sizeof(double)) == 0);
}

void expectSameBits(const Matrix& m, uint32_t rows, uint32_t cols,
                    const std::vector<double>& rowMajor) {
  // A failed ASSERT returns from this function, not from the calling test. It is needed here
  // because the loop below would read past m.data if the count were smaller than rowMajor's.
  ASSERT_EQ(m.rows, rows);
  ASSERT_EQ(m.cols, cols);
  ASSERT_EQ(m.count, rowMajor.size());
  for (size_t k = 0; k < rowMajor.size(); ++k) {
    EXPECT_EQ(bitsOf(m.data[k]), bitsOf(rowMajor[k])) << "value " << k << ": " << m.data[k];
  }
}

// Element (1, 2) is 31 + 14 = 45, and (1000, 0) is 31000 mod 30011 = 989. Widening to 64 bits
// keeps the size and the index from wrapping for large shapes.
std::vector<double> wholeNumberPattern(uint32_t rows, uint32_t cols) {
  std::vector<double> pattern(uint64_t{rows} * cols);
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < cols; ++j)
      pattern[uint64_t{i} * cols + j] = static_cast<double>((uint64_t{i} * 31 + j * 7) % 30011);
  }
  return pattern;
}

std::vector<double> values(const Matrix& m) {
  return std::vector<double>(m.data.get(), m.data.get() + m.count);
}

void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _wputenv_s(wideFromUtf8(name).c_str(), wideFromUtf8(value).c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unsetEnv(const std::string& name) {
#ifdef _WIN32
  // An empty value is how _wputenv_s removes a variable.
  _wputenv_s(wideFromUtf8(name).c_str(), L"");
#else
  unsetenv(name.c_str());
#endif
}

#ifdef _WIN32

namespace {

HANDLE inheritableFile(const std::string& path, DWORD access, DWORD disposition) {
  // TRUE marks the handle inheritable; without it the child could not use the handle as a standard
  // stream.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(wideFromUtf8(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// This process's environment with the changes applied, as the UTF-16 block
// CreateProcessW takes: "NAME=VALUE" entries, each zero-terminated, then a zero.
std::wstring environmentBlock(const EnvChanges& env) {
  auto changed = [&env](const std::wstring& entry) {
    // Entries such as "=C:=C:\\" name a drive's current directory, not a variable.
    const size_t equals = entry.find(L'=', 1);
    // Names are compared without regard to case, as Windows treats them: a change to "PATH"
    // replaces an inherited "Path=..." instead of adding a second entry beside it.
    const std::wstring name = entry.substr(0, equals);
    for (const auto& change : env) {
      if (_wcsicmp(name.c_str(), wideFromUtf8(change.first).c_str()) == 0) return true;
    }
    return false;
  };
  std::wstring block;
  wchar_t* current = GetEnvironmentStringsW();
  for (const wchar_t* p = current; *p != L'\0'; p += std::wcslen(p) + 1) {
    const std::wstring entry = p;
    if (!changed(entry)) block += entry + L'\0';
  }
  FreeEnvironmentStringsW(current);
  for (const auto& [name, value] : env) {
    // Changed names were left out of the copy above, so a nullopt needs no action here: the
    // variable is simply absent. The zero is added as a character of its own because c-string
    // operations would drop it.
    if (value) block += wideFromUtf8(name + "=" + *value) + L'\0';
  }
  return block + L'\0';
}

}  // namespace

// Windows programs write their standard streams in text mode, "\n" as "\r\n".
std::string withUnixLineBreaks(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Drops a "\r" only directly before "\n": "a\r\nb\rc" becomes "a\nb\rc".
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  }
  return out;
}

// The child writes into files of a scratch directory, read once it has ended. The limits are not
// applied here, and peakKiB and signal keep their defaults.
ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const EnvChanges& env, const ChildLimits&, const std::string& stdinPath) {
  ScratchDir io;
  std::string exe = program;
  std::replace(exe.begin(), exe.end(), '/', '\\');
  std::string commandLine = "\"" + exe + "\"";
  for (const auto& arg : args)
    commandLine += " \"" + arg + "\"";
  std::wstring wideCommandLine = wideFromUtf8(commandLine);
  std::wstring environment = environmentBlock(env);

  HANDLE out = inheritableFile(io.file("out"), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritableFile(io.file("err"), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE in = inheritableFile(stdinPath.empty() ? "NUL" : stdinPath, GENERIC_READ, OPEN_EXISTING);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  ChildResult result;
  // Wine, on a busy machine, now and then fails to start a process at all;
  // that says nothing of the program under test, so the start is tried again.
  bool started = false;
  DWORD startError = 0;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt > 0) Sleep(200);
    // CreateProcessW may write into the command line buffer, so it gets a mutable string, not a
    // literal or c_str().
    started = CreateProcessW(nullptr, wideCommandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &si, &pi);
    if (!started) startError = GetLastError();
  }
  if (started) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    result.exitStatus = static_cast<int>(code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  // Closed before io is destroyed, since Windows does not delete a file while a handle opened
  // without FILE_SHARE_DELETE is still open on it.
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(in);
  result.out = withUnixLineBreaks(readBytes(io.file("out")));
  result.err = withUnixLineBreaks(readBytes(io.file("err")));
  // A program that never started leaves exitStatus at -1; the note in err lets a failing test show
  // why.
  if (!started)
    result.err +=
        "test: " + program + " could not be started (error " + std::to_string(startError) + ")\n";
  return result;
}

#else

ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const EnvChanges& env, const ChildLimits& limits,
                     const std::string& stdinPath) {
  // Pipes, not files: a file-size limit on the child must not cut its messages.
  int outPipe[2];
  int errPipe[2];
  int peakPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(peakPipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Through the launcher, which tells the program's own peak memory.
  const std::string launcher = PEAK_LAUNCHER_EXE;
  const std::string peakFd = std::to_string(peakPipe[1]);
  // The launcher gets the descriptor number of the peak pipe, then the program and its arguments.
  // The vector holds bare pointers, so the strings behind them must live until execv.
  std::vector<char*> argv{const_cast<char*>(launcher.c_str()), const_cast<char*>(peakFd.c_str()),
                          const_cast<char*>(program.c_str())};
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The write end stays open across execv on purpose: the launcher reports through the number it
    // was given.
    close(peakPipe[0]);
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (limits.fileSizeBytes != 0) {
      // The program has to ignore SIGXFSZ itself; whatever this process
      // inherited must not do it for it.
      signal(SIGXFSZ, SIG_DFL);
      const rlimit rl{limits.fileSizeBytes, limits.fileSizeBytes};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (limits.addressSpaceBytes != 0) {
      const rlimit rl{limits.addressSpaceBytes, limits.addressSpaceBytes};
      setrlimit(RLIMIT_AS, &rl);
    }
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    // The originals are closed once duplicated, so that the pipes reach end of file when the
    // program's streams 1 and 2 close.
    close(outPipe[1]);
    close(errPipe[1]);
    const int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
    dup2(in, 0);
    execv(launcher.c_str(), argv.data());
    // Reached only when execv fails. _exit skips exit handlers and the flushing of stream buffers
    // copied from the parent, which would print pending test output twice.
    _exit(127);
  }
  // While this process held a write end, its own reads would never see end of file and the loop
  // below would not end.
  close(outPipe[1]);
  close(errPipe[1]);
  close(peakPipe[1]);
  ChildResult result;
  // Both pipes are watched together. Reading one to its end first could hang: the child would
  // block on the full other pipe and never close the first.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      // One read per reported descriptor does not block. A hang-up is reported too, and read then
      // returns 0, which retires the pipe; poll ignores the -1 put in its place.
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  char peak[32] = {};
  // The write end is closed here and the child has ended, so this read returns 0 instead of
  // waiting when nothing was reported. The fallback is then the peak wait4 gives for the child.
  const ssize_t told = read(peakPipe[0], peak, sizeof peak - 1);
  close(peakPipe[0]);
  result.peakKiB =
      told > 0 ? std::strtoull(peak, nullptr, 10) : static_cast<uint64_t>(usage.ru_maxrss);
  return result;
}

#endif

namespace {

// appendCaptured receives nothing but the text, so it finds its destination here. Null outside
// capturedMessages, whose calls must not nest: the inner one would clear the pointer the outer one
// still needs.
std::string* capturedText = nullptr;

void appendCaptured(const std::string& lines) {
  capturedText->append(lines);
}

}  // namespace

std::string capturedMessages(const std::function<void()>& run) {
  std::string text;
  capturedText = &text;
  const MessageSink previous = setMessageSink(appendCaptured);
  // Restoring in a destructor covers a run that throws as well. The sink goes back before the
  // pointer is cleared, so no message reaches appendCaptured with a null destination.
  struct Restore {
    MessageSink sink;
    ~Restore() {
      setMessageSink(sink);
      capturedText = nullptr;
    }
  } restore{previous};
  run();
  return text;
}

#ifndef _WIN32
bool refusedWithinMemoryBound(const std::string& file, uint64_t* grewKiB) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) _exit(3);
    std::fclose(statm);
    // The first number in statm is the whole address space in pages, so the limit is what the
    // child already uses plus 64 MiB. A fixed limit would depend on how large the test program is.
    const auto bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{bytes + (rlim_t{64} << 20), bytes + (rlim_t{64} << 20)};
    setrlimit(RLIMIT_AS, &limit);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::freopen("/dev/null", "w", stderr);
    Matrix m;
    int32_t status = 0;
    // An allocation refused by the limit must end this child, never let it
    // go on as a copy of the test program.
    try {
      status = readMatFile(file, m);
    } catch (...) {
      _exit(102);
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // An HDF5 input is read in a child of its own, which starts with this
    // process's pages.
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    // Both peaks are in KiB on Linux. The larger counts, so memory used in a child that
    // readMatFile started and waited for is not missed.
    const long grew = std::max(after.ru_maxrss, children.ru_maxrss) - before.ru_maxrss;
    // The exit status carries the result: growth in whole MiB capped at 100, 101 for a read that
    // did not return -1, 102 for an exception. Growth of 5000 KiB is sent as 4 and reported as
    // 4096 KiB.
    _exit(status == -1 ? static_cast<int>(std::min(grew / 1024, 100L)) : 101);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal and the codes above 100 both mean the bound or the refusal failed; grewKiB
  // is then left untouched.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 100) return false;
  *grewKiB = uint64_t{static_cast<unsigned>(WEXITSTATUS(status))} * 1024;
  return true;
}
#endif

#include "platform.h"

#include <cstdint>
#include <limits>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#include <filesystem>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32

std::wstring wideFromUtf8(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string utf8FromWide(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

namespace {

// A stream for writing to the open descriptor fd, or null with errno set and
// the descriptor closed.
std::FILE* writeStream(int fd) noexcept {
  std::FILE* f = _fdopen(fd, "wb");
  if (f == nullptr) {
    const int saved = errno;
    _close(fd);
    errno = saved;
  }
  return f;
}

// The UTF-16 form of path for the functions that promise not to throw.
bool widePath(const std::string& path, std::wstring* wide) noexcept {
  try {
    *wide = wideFromUtf8(path);
    return true;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
}

// The errno value for a Windows error code; codes without one are carried
// negated, for errorText to give the system's own message.
int errnoFromWindows(DWORD code) noexcept {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return code > 0 && code <= static_cast<DWORD>(INT_MAX) ? -static_cast<int>(code) : EIO;
  }
}

}  // namespace

std::string directoryPart(const std::string& path) {
  const size_t last = path.find_last_of("/\\:");
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::string errorText(int error) {
  if (error >= 0) return std::strerror(error);
  const DWORD code = static_cast<DWORD>(-error);
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  struct Text {
    wchar_t* p;
    ~Text() { LocalFree(p); }
  } owned{text};
  std::wstring wide(text != nullptr ? text : L"", n);
  // The system's texts end with a line break, which the caller adds itself.
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) {
    wide.pop_back();
  }
  if (wide.empty()) return "Windows error " + std::to_string(code);
  return utf8FromWide(wide);
}

bool environmentVariable(const char* name, std::string* value) {
  const std::wstring wideName = wideFromUtf8(name);
  std::wstring buffer(256, L'\0');
  for (;;) {
    // An empty value also returns 0; only the error code tells it from an unset one.
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (n < buffer.size()) {
      buffer.resize(n);
      *value = utf8FromWide(buffer);
      return true;
    }
    // Too small: n is the size needed, terminating zero included. The
    // variable may grow again before the next call, hence the loop.
    buffer.resize(n);
  }
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // shell32 is loaded here rather than linked, so that nneval, which takes no
  // arguments, does not load it and the libraries it pulls in. Should it be
  // missing, the narrow arguments are better than none.
  struct Library {
    HMODULE h;
    ~Library() {
      if (h != nullptr) FreeLibrary(h);
    }
  } shell32{LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)};
  const FARPROC found =
      shell32.h != nullptr ? GetProcAddress(shell32.h, "CommandLineToArgvW") : nullptr;
  if (found == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  using Split = wchar_t**(WINAPI*)(const wchar_t*, int*);
  const Split split = reinterpret_cast<Split>(reinterpret_cast<void (*)()>(found));

  int count = 0;
  struct Arguments {
    wchar_t** p;
    ~Arguments() { LocalFree(p); }
  } wide{split(GetCommandLineW(), &count)};
  if (wide.p == nullptr) throw std::bad_alloc();
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i)
    args.push_back(utf8FromWide(wide.p[i]));
  return args;
}

std::FILE* openFileForReading(const std::string& path) noexcept {
  std::wstring wide;
  if (!widePath(path, &wide)) return nullptr;
  std::FILE* f = _wfopen(wide.c_str(), L"rb");
  // Windows refuses to open a directory as a file, with the error of a
  // permission problem; a caller tells it apart as POSIX does.
  if (f == nullptr && errno == EACCES) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      errno = EISDIR;
    }
  }
  return f;
}

void openStreamForReading(std::ifstream& stream, const std::string& path) {
  stream.open(std::filesystem::path(wideFromUtf8(path)), std::ios::binary);
}

bool regularFileSize(std::FILE* stream, uint64_t* size) noexcept {
  struct _stat64 st;
  if (_fstat64(_fileno(stream), &st) != 0) return false;
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    errno = (st.st_mode & _S_IFMT) == _S_IFDIR ? EISDIR : EINVAL;
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool seekFile(std::FILE* stream, uint64_t offset) noexcept {
  return offset <= INT64_MAX && _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::FILE* createFileExclusive(const std::string& path, uint32_t /*mode*/) noexcept {
  std::wstring wide;
  if (!widePath(path, &wide)) return nullptr;
  int fd = -1;
  if (_wsopen_s(&fd, wide.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYNO,
                _S_IREAD | _S_IWRITE) != 0) {
    return nullptr;
  }
  std::FILE* f = writeStream(fd);
  if (f == nullptr) {
    const int saved = errno;
    _wremove(wide.c_str());
    errno = saved;
  }
  return f;
}

bool replaceFile(const std::string& from, const std::string& to) noexcept {
  std::wstring wideFrom;
  std::wstring wideTo;
  if (!widePath(from, &wideFrom) || !widePath(to, &wideTo)) return false;
  // A virus scanner, an indexer or a viewer that opens either file for a
  // moment makes the rename fail at once; it is tried again until about two
  // seconds have passed.
  constexpr DWORD kPauseMs = 50;
  constexpr DWORD kPatienceMs = 2000;
  for (DWORD waited = 0;; waited += kPauseMs) {
    if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD code = GetLastError();
    const bool busy = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                      code == ERROR_ACCESS_DENIED;
    if (!busy || waited >= kPatienceMs) {
      errno = errnoFromWindows(code);
      return false;
    }
    Sleep(kPauseMs);
  }
}

bool removeFile(const std::string& path) noexcept {
  std::wstring wide;
  return widePath(path, &wide) && _wremove(wide.c_str()) == 0;
}

unsigned long processId() noexcept {
  return static_cast<unsigned long>(_getpid());
}

// Windows' symbolic links are not followed: replacing one by rename replaces
// the link itself with a plain file.
bool resolveLinks(const std::string& path, std::string* resolved) {
  *resolved = path;
  return true;
}

namespace {

DWORD attributesOf(const std::string& path) noexcept {
  std::wstring wide;
  return widePath(path, &wide) ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// Opened for no access at all, which neither a sharing mode nor the file's
// permissions refuse; a directory opens only with backup semantics.
bool fileAttributes(const std::string& path, FileAttributes* attributes) noexcept {
  *attributes = FileAttributes();
  std::wstring wide;
  if (!widePath(path, &wide)) return false;
  const HANDLE h =
      CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
    errno = errnoFromWindows(code);
    return false;
  }
  struct Handle {
    HANDLE h;
    ~Handle() { CloseHandle(h); }
  } owned{h};
  attributes->exists = true;
  // A device (NUL, CON, a serial port) or a pipe is written to, never replaced.
  if (GetFileType(h) != FILE_TYPE_DISK) return true;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  attributes->directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  attributes->regular = !attributes->directory;
  return true;
}

bool mayWriteFile(const std::string& path) noexcept {
  const DWORD found = attributesOf(path);
  if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_READONLY) != 0 &&
      (found & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

// A new file in the directory inherits its access rules; the read-only
// attribute is the only one a writable file can have that matters here, and
// a writable target does not have it.
bool applyFileAttributes(std::FILE*, const FileAttributes&) noexcept {
  return true;
}

std::FILE* openForRewrite(const std::string& path) noexcept {
  int fd = -1;
  std::wstring wide;
  if (!widePath(path, &wide) ||
      _wsopen_s(&fd, wide.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY, _SH_DENYNO, 0) != 0) {
    return nullptr;
  }
  return writeStream(fd);
}

void ignoreFileSizeSignal() noexcept {}

#else

namespace {

// A stream for writing to the open descriptor fd, or null with errno set and
// the descriptor closed.
std::FILE* writeStream(int fd) noexcept {
  std::FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

}  // namespace

bool environmentVariable(const char* name, std::string* value) {
  const char* found = std::getenv(name);
  if (found == nullptr) return false;
  *value = found;
  return true;
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::FILE* openFileForReading(const std::string& path) noexcept {
  return std::fopen(path.c_str(), "rb");
}

void openStreamForReading(std::ifstream& stream, const std::string& path) {
  stream.open(path, std::ios::binary);
}

bool regularFileSize(std::FILE* stream, uint64_t* size) noexcept {
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool seekFile(std::FILE* stream, uint64_t offset) noexcept {
  return offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
         fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::FILE* createFileExclusive(const std::string& path, uint32_t mode) noexcept {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      static_cast<mode_t>(mode & 07777));
  if (fd < 0) return nullptr;
  std::FILE* f = writeStream(fd);
  if (f == nullptr) {
    const int saved = errno;
    unlink(path.c_str());
    errno = saved;
  }
  return f;
}

bool replaceFile(const std::string& from, const std::string& to) noexcept {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool removeFile(const std::string& path) noexcept {
  return std::remove(path.c_str()) == 0;
}

unsigned long processId() noexcept {
  return static_cast<unsigned long>(getpid());
}

namespace {

// The text of the link at path, read into a buffer that grows until the
// whole text fits.
bool readLink(const std::string& path, std::string* text) {
  for (size_t size = 256;; size *= 2) {
    text->assign(size, '\0');
    const ssize_t n = readlink(path.c_str(), text->data(), size);
    if (n < 0) return false;
    if (static_cast<size_t>(n) < size) {
      text->resize(static_cast<size_t>(n));
      return true;
    }
  }
}

}  // namespace

bool resolveLinks(const std::string& path, std::string* resolved) {
  constexpr int kMaxLinks = 40;
  std::string current = path;
  for (int followed = 0;; ++followed) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      break;
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (followed == kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    std::string text;
    if (!readLink(current, &text)) return false;
    if (text.empty()) {
      errno = ENOENT;
      return false;
    }
    const size_t slash = current.rfind('/');
    if (text[0] == '/' || slash == std::string::npos) {
      current = std::move(text);
    } else {
      current = current.substr(0, slash + 1) + text;
    }
  }
  *resolved = std::move(current);
  return true;
}

std::string directoryPart(const std::string& path) {
  const size_t last = path.rfind('/');
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::string errorText(int error) {
  return std::strerror(error);
}

bool fileAttributes(const std::string& path, FileAttributes* attributes) noexcept {
  *attributes = FileAttributes();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT;
  attributes->exists = true;
  attributes->directory = S_ISDIR(st.st_mode);
  attributes->regular = S_ISREG(st.st_mode);
  attributes->mode = static_cast<uint32_t>(st.st_mode & 07777);
  attributes->owner = static_cast<uint32_t>(st.st_uid);
  attributes->group = static_cast<uint32_t>(st.st_gid);
  return true;
}

// Checked with the effective ids, the ones that opening the file would use.
bool mayWriteFile(const std::string& path) noexcept {
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// An ordinary user may not give a file away, but may keep a group it belongs
// to. Ownership goes first: changing it can clear the set-id bits.
bool applyFileAttributes(std::FILE* stream, const FileAttributes& attributes) noexcept {
  const int fd = fileno(stream);
  const auto owner = static_cast<uid_t>(attributes.owner);
  const auto group = static_cast<gid_t>(attributes.group);
  if (fchown(fd, owner, group) != 0) {
    if (errno != EPERM) return false;
    if (fchown(fd, static_cast<uid_t>(-1), group) != 0 && errno != EPERM) return false;
  }
  return fchmod(fd, static_cast<mode_t>(attributes.mode)) == 0;
}

std::FILE* openForRewrite(const std::string& path) noexcept {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  return fd < 0 ? nullptr : writeStream(fd);
}

void ignoreFileSizeSignal() noexcept {
  signal(SIGXFSZ, SIG_IGN);
}

#endif

// Windows: the system services behind platform.h, through the wide (UTF-16)
// calls, so that names in any script survive.
#include "platform.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <filesystem>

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
  if (error == kErrorUntrustedLink) {
    return "it is or leads through a symbolic link that another user owns in a world-writable "
           "sticky directory, which is not followed";
  }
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

// Done here rather than by shell32, which a start of the program would
// otherwise load with the libraries it pulls in (tens of milliseconds under
// Wine). Arguments end at spaces and tabs outside quotes; 2n backslashes
// before a quote give n and the quote opens or closes a quoted part, 2n + 1
// give n and a literal quote; "" inside a quoted part is a literal quote
// that ends the part; other backslashes are literal. The program's name ends at the first space
// or tab, or, when it starts with a quote, at the next quote.
std::vector<std::wstring> splitCommandLine(const wchar_t* line) {
  std::vector<std::wstring> args;
  const wchar_t* p = line;
  if (*p == L'"') {
    ++p;
    while (*p != L'\0' && *p != L'"')
      ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t')
      ++p;
  }
  for (;;) {
    while (*p == L' ' || *p == L'\t')
      ++p;
    if (*p == L'\0') return args;
    std::wstring arg;
    bool quoted = false;
    while (*p != L'\0' && (quoted || (*p != L' ' && *p != L'\t'))) {
      size_t backslashes = 0;
      while (*p == L'\\') {
        ++backslashes;
        ++p;
      }
      if (*p == L'"') {
        arg.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          arg += L'"';
        } else if (quoted && p[1] == L'"') {
          arg += L'"';
          quoted = false;
          ++p;
        } else {
          quoted = !quoted;
        }
        ++p;
      } else {
        arg.append(backslashes, L'\\');
        if (*p != L'\0' && (quoted || (*p != L' ' && *p != L'\t'))) arg += *p++;
      }
    }
    args.push_back(std::move(arg));
  }
}

std::vector<std::string> commandLineArguments(int argc, char**) {
  if (argc <= 1) return std::vector<std::string>();
  std::vector<std::string> args;
  for (const std::wstring& arg : splitCommandLine(GetCommandLineW()))
    args.push_back(utf8FromWide(arg));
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

// The C runtime's tmpfile creates its file in the root of the current
// drive, where an ordinary user may not write.
std::FILE* createTemporaryFile() noexcept {
  wchar_t directory[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  wchar_t name[MAX_PATH + 1];
  if (length == 0 || length > MAX_PATH || GetTempFileNameW(directory, L"nnv", 0, name) == 0) {
    errno = errnoFromWindows(GetLastError());
    return nullptr;
  }
  const HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errnoFromWindows(GetLastError());
    DeleteFileW(name);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "w+b");
  if (f == nullptr) {
    const int saved = errno;
    _close(fd);
    errno = saved;
  }
  return f;
}

// The temporary file is on disk: what it holds is not the process's
// committed memory.
uint64_t temporaryFileRoom(MemoryLimit* limit) {
  *limit = MemoryLimit::kNone;
  return UINT64_MAX;
}

void openStreamForReading(std::ifstream& stream, const std::string& path) {
  stream.open(std::filesystem::path(wideFromUtf8(path)), std::ios::binary);
}

// A pipe, the console or a device reads as a character device or a FIFO to
// the C runtime; the handle's own type says it for every one of them.
int streamDescriptor(std::FILE* stream) noexcept {
  return _fileno(stream);
}

bool regularFileSize(std::FILE* stream, uint64_t* size) noexcept {
  struct _stat64 st;
  if (_fstat64(_fileno(stream), &st) != 0) return false;
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if ((st.st_mode & _S_IFMT) != _S_IFREG || h == INVALID_HANDLE_VALUE ||
      GetFileType(h) != FILE_TYPE_DISK) {
    errno = (st.st_mode & _S_IFMT) == _S_IFDIR ? EISDIR : EINVAL;
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

namespace {

// The volume and index that name a file as long as it is open; the C
// runtime's stat has no file number on Windows.
bool fileIdentity(int fd, BY_HANDLE_FILE_INFORMATION* info) noexcept {
  const intptr_t handle = _get_osfhandle(fd);
  if (handle == -1) {
    errno = EBADF;
    return false;
  }
  if (GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), info) == 0) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  return true;
}

}  // namespace

bool sameOpenFile(std::FILE* stream, int fd, bool* same) noexcept {
  BY_HANDLE_FILE_INFORMATION ours;
  BY_HANDLE_FILE_INFORMATION theirs;
  if (!fileIdentity(_fileno(stream), &ours) || !fileIdentity(fd, &theirs)) return false;
  *same = ours.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
          ours.nFileIndexHigh == theirs.nFileIndexHigh &&
          ours.nFileIndexLow == theirs.nFileIndexLow;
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
    DWORD code = GetLastError();
    const bool busy = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                      code == ERROR_ACCESS_DENIED;
    if (!busy || waited >= kPatienceMs) {
      // A file replaced while another program holds it open fails as a
      // permission problem; it is reported as what it is.
      if (code == ERROR_ACCESS_DENIED) {
        const HANDLE h = CreateFileW(wideTo.c_str(), DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
          CloseHandle(h);
        } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
          code = ERROR_SHARING_VIOLATION;
        }
      }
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
      _wsopen_s(&fd, wide.c_str(), _O_WRONLY | _O_BINARY, _SH_DENYNO, 0) != 0) {
    return nullptr;
  }
  return writeStream(fd);
}

namespace {

bool setEndOfFile(HANDLE h, uint64_t size) noexcept {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  return true;
}

bool fileHandle(std::FILE* stream, HANDLE* h) noexcept {
  *h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (*h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  return true;
}

}  // namespace

bool reserveFileSize(std::FILE* stream, uint64_t size) noexcept {
  HANDLE h;
  if (!fileHandle(stream, &h)) return false;
  LARGE_INTEGER old;
  if (!GetFileSizeEx(h, &old)) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return false;
  }
  if (static_cast<uint64_t>(old.QuadPart) >= size) return true;
  // The clusters are taken here, so that a full volume or quota refuses
  // before anything is written. An allocation below the end would cut the
  // file; this one is above it.
  FILE_ALLOCATION_INFO allocation;
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(h, FileAllocationInfo, &allocation, sizeof allocation)) {
    const DWORD code = GetLastError();
    // A file system that takes no allocation (some network shares; Wine,
    // which does not implement it) still takes the size.
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_INVALID_FUNCTION &&
        code != ERROR_NOT_SUPPORTED && code != ERROR_CALL_NOT_IMPLEMENTED) {
      errno = errnoFromWindows(code);
      return false;
    }
  }
  return setEndOfFile(h, size);
}

bool setFileSize(std::FILE* stream, uint64_t size) noexcept {
  HANDLE h;
  if (std::fflush(stream) != 0 || !fileHandle(stream, &h)) return false;
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return false;
  }
  return setEndOfFile(h, size);
}

namespace {

// A handle that only tells about the file (no read or write access, which
// neither a sharing mode nor the file's permissions refuse), a link itself
// rather than its target.
struct InfoHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~InfoHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

bool openInfo(const std::string& path, InfoHandle* handle) noexcept {
  std::wstring wide;
  if (!widePath(path, &wide)) return false;
  handle->h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle->h == INVALID_HANDLE_VALUE) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  return true;
}

bool handleIdentity(HANDLE h, FileIdentity* identity) noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  identity->device = info.dwVolumeSerialNumber;
  identity->file = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  identity->size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  identity->modified =
      uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 | info.ftLastWriteTime.dwLowDateTime;
  return true;
}

}  // namespace

bool fileIdentity(const std::string& path, FileIdentity* identity) noexcept {
  InfoHandle handle;
  return openInfo(path, &handle) && handleIdentity(handle.h, identity);
}

bool openFileIdentity(std::FILE* stream, FileIdentity* identity) noexcept {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  return handleIdentity(h, identity);
}

bool syncFile(std::FILE* stream) noexcept {
  return std::fflush(stream) == 0 && _commit(_fileno(stream)) == 0;
}

bool syncDirectory(const std::string&) noexcept {
  return true;
}

// Data directories on Windows lie in the user's profile, which others
// cannot write; ownership is not compared.
std::FILE* openOwnFileForReading(const std::string& path) noexcept {
  std::FILE* f = openFileForReading(path);
  if (f == nullptr) return nullptr;
  uint64_t size = 0;
  if (!regularFileSize(f, &size)) {
    const int saved = errno;
    std::fclose(f);
    errno = saved;
    return nullptr;
  }
  return f;
}

bool ownedByUser(const std::string& path) noexcept {
  const DWORD found = attributesOf(path);
  return found != INVALID_FILE_ATTRIBUTES &&
         (found & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool directoryEntries(const std::string& directory, std::vector<std::string>* names) {
  std::wstring pattern = wideFromUtf8(directory.empty() ? std::string(".") : directory);
  if (pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  const HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  names->clear();
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return true;
    errno = errnoFromWindows(code);
    return false;
  }
  struct Closer {
    HANDLE h;
    ~Closer() { FindClose(h); }
  } closer{h};
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names->push_back(utf8FromWide(name));
  } while (FindNextFileW(h, &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  return true;
}

namespace {

// A byte far past any a file of this program holds: a byte-range lock keeps
// other handles from reading and writing what it covers, and the data must
// stay open to the writer's own stream and to readers.
constexpr DWORD kLockedByteHigh = 0x7FFFFFFF;

// A handle of its own for the lock, so that it outlives the stream's
// closing; it shares deletion, so that the writer renames and removes the
// file while it holds the lock.
HANDLE openForLock(const std::string& path) noexcept {
  std::wstring wide;
  if (!widePath(path, &wide)) return INVALID_HANDLE_VALUE;
  const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) errno = errnoFromWindows(GetLastError());
  return h;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) noexcept {
  return a.device == b.device && a.file == b.file;
}

// Locks h and checks that path still names it (a file deleted meanwhile
// stays open, its name pending deletion), or closes h. Returns the lock or
// -1, errno set.
int lockOrClose(HANDLE h, const std::string& path) noexcept {
  OVERLAPPED at = {};
  at.OffsetHigh = kLockedByteHigh;
  FileIdentity open;
  FileIdentity named;
  int error = 0;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = GetLastError();
    error = code == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : errnoFromWindows(code);
  } else if (!handleIdentity(h, &open) || !fileIdentity(path, &named)) {
    error = errno;
  } else if (!sameFile(open, named)) {
    error = ENOENT;
  }
  // Handle values stay below 2^32.
  if (error == 0) return static_cast<int>(reinterpret_cast<intptr_t>(h));
  CloseHandle(h);
  errno = error;
  return -1;
}

}  // namespace

int lockOpenFile(std::FILE* stream, const std::string& path) noexcept {
  FileIdentity ours;
  FileIdentity found;
  if (!openFileIdentity(stream, &ours)) return -1;
  const HANDLE h = openForLock(path);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const bool looked = handleIdentity(h, &found);
  if (!looked || !sameFile(ours, found)) {
    const int error = looked ? ENOENT : errno;
    CloseHandle(h);
    errno = error;
    return -1;
  }
  return lockOrClose(h, path);
}

int lockFileAt(const std::string& path) noexcept {
  const HANDLE h = openForLock(path);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    errno = EINVAL;
    return -1;
  }
  return lockOrClose(h, path);
}

void releaseFileLock(int lock) noexcept {
  if (lock != -1) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(lock)));
}

bool processExists(unsigned long process) noexcept {
  if (process > 0xFFFFFFFFul) return false;
  const HANDLE h =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(process));
  if (h == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool running = !GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

void ignoreFileSizeSignal() noexcept {}

// ---------------------------------------------------------------------------
// Memory.

size_t pageSize() noexcept {
  static const size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
  }();
  return size;
}

void* allocateLargeBlock(size_t bytes, size_t) noexcept {
  return std::malloc(bytes);
}

void freeLargeBlock(void* p) noexcept {
  std::free(p);
}

// Fresh pages from the system are zero-filled.
unsigned char* mapPages(size_t bytes) noexcept {
  return static_cast<unsigned char*>(
      VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

// A view of a section (an array handed over by a child) is released as one.
void unmapPages(void* p, size_t) noexcept {
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(p, &region, sizeof region) != 0 && region.Type == MEM_MAPPED) {
    UnmapViewOfFile(region.AllocationBase);
  } else {
    VirtualFree(p, 0, MEM_RELEASE);
  }
}

// A region is released only whole, so a mapping cannot be trimmed to a boundary.
unsigned char* mapPagesAligned(size_t, size_t, size_t) noexcept {
  return nullptr;
}

void adviseHugePages(void*, size_t) noexcept {}

bool protectPages(void* p, size_t bytes, bool accessible) noexcept {
  if (bytes == 0) return true;
  DWORD old = 0;
  return VirtualProtect(p, bytes, accessible ? PAGE_READWRITE : PAGE_NOACCESS, &old) != 0;
}

// ---------------------------------------------------------------------------
// The fault trap.

namespace {

FaultHandler trapHandler = nullptr;
PVOID vectoredHandler = nullptr;

LONG CALLBACK onException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const ULONG_PTR kind = record->ExceptionInformation[0];
  const FaultAccess access = kind == 0   ? FaultAccess::kRead
                             : kind == 1 ? FaultAccess::kWrite
                                         : FaultAccess::kUnknown;
  trapHandler(static_cast<uintptr_t>(record->ExceptionInformation[1]), access);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool installFaultTrap(FaultHandler handler) noexcept {
  trapHandler = handler;
  vectoredHandler = AddVectoredExceptionHandler(1, onException);
  return vectoredHandler != nullptr;
}

void removeFaultTrap() noexcept {
  RemoveVectoredExceptionHandler(vectoredHandler);
  vectoredHandler = nullptr;
}

void endProcessWithLine(const char* line, size_t n, int status) noexcept {
  static char buffer[512];
  if (n > sizeof buffer - 2) n = sizeof buffer - 2;
  std::memcpy(buffer, line, n);
  // Standard error is in text mode on Windows: its lines end in CR LF.
  buffer[n++] = '\r';
  buffer[n++] = '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), buffer, static_cast<DWORD>(n), &written, nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  for (;;) {
  }
}

// ---------------------------------------------------------------------------
// Child processes: no fork, so the program's image is started again. Its
// channel is two anonymous pipes: records come up one, framed by a header
// of their length and the value of a handle attached (0 for none), and the
// parent answers on the other when it has taken such a handle. A handle
// attached is one of the child's, which the parent copies out of the child
// with the process handle it holds; the child never holds one of the
// parent. Descriptors are handle values: the system keeps them below 2^32.

namespace {

int descriptorOf(HANDLE h) noexcept {
  return static_cast<int>(reinterpret_cast<intptr_t>(h));
}

HANDLE handleOf(long value) noexcept {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE owned) noexcept : h(owned) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  HANDLE release() noexcept {
    const HANDLE kept = h;
    h = nullptr;
    return kept;
  }
};

// A child as the parent holds it; its channel is the end records come up.
struct StartedChild {
  HANDLE process;
  HANDLE job;
  HANDLE up;
  HANDLE answer;
};
std::mutex childrenLock;
std::vector<StartedChild> children;

// The child's own: where it waits for the parent to take a handle.
HANDLE answerFromParent = nullptr;

constexpr DWORD kJobLimits = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                             JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
                             JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
// What the child may commit until the parent narrows its limit, before it
// reads a byte.
constexpr uint64_t kStartMemory = uint64_t{1} << 30;
// The C runtime's abort ends the process with this status.
constexpr DWORD kAbortStatus = 3;
// An exit code of error severity is an exception's code.
constexpr DWORD kExceptionCodes = 0xC0000000;
constexpr size_t kMaxRecord = 64 * 1024;
constexpr size_t kHeaderBytes = 8;

bool setJobMemoryLimit(HANDLE job, uint64_t bytes) noexcept {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = kJobLimits;
  limits.BasicLimitInformation.ActiveProcessLimit = 1;
  limits.ProcessMemoryLimit = static_cast<SIZE_T>(bytes);
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  return true;
}

// A path or argument in quotes, as CommandLineToArgvW splits it: backslashes
// are literal except before a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  line += L" \"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    line += c;
    backslashes = 0;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

bool ownImage(std::wstring* image) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      errno = errnoFromWindows(GetLastError());
      return false;
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      *image = buffer;
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool inheritable(HANDLE source, DWORD access, HANDLE* copy) noexcept {
  const HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, source, self, copy, access, TRUE,
                       access == 0 ? DUPLICATE_SAME_ACCESS : 0)) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  return true;
}

struct AttributeList {
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  std::vector<unsigned char> storage;
  ~AttributeList() {
    if (list != nullptr) DeleteProcThreadAttributeList(list);
  }
};

// What startProgramChild does, throwing std::bad_alloc.
bool startChild(const std::vector<std::string>& args, std::FILE* input, long* pid, int* channel) {
  std::wstring image;
  if (!ownImage(&image)) return false;
  HANDLE upRead = nullptr;
  HANDLE upWrite = nullptr;
  if (!CreatePipe(&upRead, &upWrite, nullptr, 0)) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  OwnedHandle up(upRead);
  OwnedHandle upChild(upWrite);
  HANDLE downRead = nullptr;
  HANDLE downWrite = nullptr;
  if (!CreatePipe(&downRead, &downWrite, nullptr, 0)) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  OwnedHandle downChild(downRead);
  OwnedHandle answer(downWrite);
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (job.h == nullptr) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  if (!setJobMemoryLimit(job.h, kStartMemory)) return false;

  HANDLE handles[4] = {};
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input)));
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  if (!inheritable(upChild.h, 0, &handles[0])) return false;
  OwnedHandle h0(handles[0]);
  if (!inheritable(downChild.h, 0, &handles[1])) return false;
  OwnedHandle h1(handles[1]);
  if (!inheritable(file, 0, &handles[2])) return false;
  OwnedHandle h2(handles[2]);
  // Enough to see that it runs in the job, and no right to change it.
  if (!inheritable(job.h, JOB_OBJECT_QUERY, &handles[3])) return false;
  OwnedHandle h3(handles[3]);

  std::wstring line = L"\"" + image + L"\"";
  for (const std::string& arg : args)
    appendQuoted(line, wideFromUtf8(arg));
  for (const HANDLE h : handles)
    line += L" " + std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));

  // Only the handles listed are inherited, whatever else this process
  // holds that is inheritable.
  AttributeList attributes;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attributes.storage.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  attributes.list = list;
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                 sizeof handles, nullptr, nullptr)) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION started{};
  // Suspended until it is in the job, so that not one instruction of it
  // runs outside the job's limits.
  if (!CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &startup.StartupInfo, &started)) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  OwnedHandle process(started.hProcess);
  OwnedHandle thread(started.hThread);
  if (!AssignProcessToJobObject(job.h, process.h) ||
      ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
    const int saved = errnoFromWindows(GetLastError());
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, INFINITE);
    errno = saved;
    return false;
  }
  {
    const std::lock_guard<std::mutex> guard(childrenLock);
    children.push_back(StartedChild{process.h, job.h, up.h, answer.h});
  }
  *pid = descriptorOf(process.release());
  job.release();
  *channel = descriptorOf(up.release());
  answer.release();
  return true;
}

// The child that started with channel's other end; false when there is none.
bool childOfChannel(int channel, StartedChild* child) noexcept {
  const std::lock_guard<std::mutex> guard(childrenLock);
  for (const StartedChild& c : children) {
    if (c.up == handleOf(channel)) {
      *child = c;
      return true;
    }
  }
  return false;
}

// A handle value as the parent writes it: decimal digits only, no leading
// zero, at most 2^32 - 1, a multiple of four as every handle value is.
bool handleValue(const std::string& text, HANDLE* h) noexcept {
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu || v % 4 != 0) return false;
  *h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
  return true;
}

LONG WINAPI endOnException(EXCEPTION_POINTERS* pointers) {
  TerminateProcess(GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Reads exactly bytes from the pipe h by deadline (monotonicSeconds), looking
// at it every few milliseconds: 1, or 0 when the pipe closed, -1 with errno
// set, -2 when the time ran out.
int readWithin(HANDLE h, void* to, size_t bytes, double deadline) noexcept {
  auto* p = static_cast<unsigned char*>(to);
  DWORD pause = 1;
  while (bytes > 0) {
    DWORD ready = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &ready, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) return 0;
      errno = errnoFromWindows(code);
      return -1;
    }
    if (ready > 0) {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(ready, bytes));
      if (!ReadFile(h, p, want, &got, nullptr) || got == 0) {
        errno = EPIPE;
        return -1;
      }
      p += got;
      bytes -= got;
      pause = 1;
      continue;
    }
    const double left = deadline - monotonicSeconds();
    if (left <= 0) return -2;
    Sleep(std::min<DWORD>(pause, static_cast<DWORD>(left * 1000) + 1));
    pause = std::min<DWORD>(pause * 2, 8);
  }
  return 1;
}

bool readExactly(HANDLE h, void* to, size_t bytes) noexcept {
  auto* p = static_cast<unsigned char*>(to);
  while (bytes > 0) {
    DWORD got = 0;
    if (!ReadFile(h, p, static_cast<DWORD>(bytes), &got, nullptr) || got == 0) return false;
    p += got;
    bytes -= got;
  }
  return true;
}

void putU32(unsigned char* at, uint32_t v) noexcept {
  for (int k = 0; k < 4; ++k)
    at[k] = static_cast<unsigned char>(v >> (8 * k));
}

uint32_t getU32(const unsigned char* at) noexcept {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k)
    v |= uint32_t{at[k]} << (8 * k);
  return v;
}

// Writes record to the pipe h after its header: its size and the handle
// value attached (0: none).
bool writeFramed(HANDLE h, const std::string& record, uint32_t attached) noexcept {
  std::string framed(kHeaderBytes, '\0');
  try {
    framed += record;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  auto* header = reinterpret_cast<unsigned char*>(&framed[0]);
  putU32(header, static_cast<uint32_t>(record.size()));
  putU32(header + 4, attached);
  const char* p = framed.data();
  size_t left = framed.size();
  while (left > 0) {
    DWORD put = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(left), &put, nullptr)) {
      errno = errnoFromWindows(GetLastError());
      return false;
    }
    p += put;
    left -= put;
  }
  return true;
}

uint64_t commitCharge(HANDLE process) noexcept {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(process, &counters, sizeof counters)) return UINT64_MAX;
  return counters.PagefileUsage;
}

}  // namespace

bool childProcessesAvailable() noexcept {
  return false;
}

bool startChildProcess(long*, int*) noexcept {
  errno = ENOSYS;
  return false;
}

bool programChildrenAvailable() noexcept {
  return true;
}

bool startProgramChild(const std::vector<std::string>& args, std::FILE* input, long* pid,
                       int* channel) noexcept {
  try {
    return startChild(args, input, pid, channel);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
}

bool takeInheritedHandles(const std::vector<std::string>& values, int* channel, std::FILE** input) {
  HANDLE h[4] = {};
  if (values.size() != 4) {
    errno = EINVAL;
    return false;
  }
  for (size_t k = 0; k < 4; ++k) {
    if (!handleValue(values[k], &h[k])) {
      errno = EINVAL;
      return false;
    }
  }
  BOOL inJob = FALSE;
  if (GetFileType(h[0]) != FILE_TYPE_PIPE || GetFileType(h[1]) != FILE_TYPE_PIPE ||
      GetFileType(h[2]) != FILE_TYPE_DISK || !IsProcessInJob(GetCurrentProcess(), h[3], &inJob) ||
      !inJob) {
    errno = EINVAL;
    return false;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h[2]), _O_RDONLY | _O_BINARY);
  if (fd < 0) return false;
  std::FILE* f = _fdopen(fd, "rb");
  if (f == nullptr) {
    const int saved = errno;
    _close(fd);
    errno = saved;
    return false;
  }
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(endOnException);
  answerFromParent = h[1];
  // Kept, the handle would keep the job open when the parent's closes, and
  // the child running.
  CloseHandle(h[3]);
  *channel = descriptorOf(h[0]);
  *input = f;
  return true;
}

ChildExit waitForChild(long pid, double seconds) noexcept {
  StartedChild child{};
  bool found = false;
  {
    const std::lock_guard<std::mutex> guard(childrenLock);
    for (size_t k = 0; k < children.size(); ++k) {
      if (children[k].process == handleOf(pid)) {
        child = children[k];
        children.erase(children.begin() + static_cast<ptrdiff_t>(k));
        found = true;
        break;
      }
    }
  }
  if (!found) return ChildExit{};
  // Nothing more is sent to it: a child waiting for what comes next sees
  // that, and ends.
  CloseHandle(child.answer);
  const double ms = std::min(std::max(seconds, 0.0) * 1000, 4e9);
  const bool ended = WaitForSingleObject(child.process, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
  if (!ended) TerminateJobObject(child.job, 1);
  WaitForSingleObject(child.process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.process, &code);
  CloseHandle(child.job);
  CloseHandle(child.process);
  ChildExit end;
  end.killed = !ended;
  if (code >= kExceptionCodes) {
    end.exception = code;
  } else {
    end.exited = true;
    end.status = static_cast<int>(code);
    end.aborted = ended && code == kAbortStatus;
  }
  return end;
}

void leaveChildProcess(int status) noexcept {
  _exit(status);
}

bool sendRecord(int channel, const std::string& record, int fd) noexcept {
  if (record.size() > kMaxRecord) {
    errno = EMSGSIZE;
    return false;
  }
  if (!writeFramed(handleOf(channel), record, fd == -1 ? 0 : static_cast<uint32_t>(fd))) {
    return false;
  }
  if (fd == -1) return true;
  // The handle must stay open until the parent has its copy.
  char answer = 0;
  if (answerFromParent == nullptr || !readExactly(answerFromParent, &answer, 1)) {
    errno = EPIPE;
    return false;
  }
  return true;
}

// Anonymous pipes have no waiting with a timeout: the pipe is looked at
// every few milliseconds, for the header and the body alike, so that a
// child that sends half a record and stops holds the parent no longer.
int receiveRecord(int channel, double seconds, std::string* record, int* fd) {
  *fd = -1;
  const HANDLE h = handleOf(channel);
  const double deadline = monotonicSeconds() + seconds;
  unsigned char header[kHeaderBytes];
  const int got = readWithin(h, header, sizeof header, deadline);
  if (got != 1) return got;
  const uint32_t size = getU32(header);
  const uint32_t attached = getU32(header + 4);
  if (size == 0 || size > kMaxRecord) {
    errno = EMSGSIZE;
    return -1;
  }
  record->resize(size);
  const int body = readWithin(h, &(*record)[0], size, deadline);
  if (body == 0) {
    errno = EPIPE;
    return -1;
  }
  if (body != 1) return body;
  if (attached != 0) {
    StartedChild child{};
    HANDLE copy = nullptr;
    // Only what mapping a copy-on-write view needs: the parent's handle
    // cannot write the section's pages.
    if (childOfChannel(channel, &child) &&
        DuplicateHandle(child.process, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(attached)),
                        GetCurrentProcess(), &copy, SECTION_QUERY | SECTION_MAP_READ, FALSE, 0)) {
      *fd = descriptorOf(copy);
    }
    DWORD put = 0;
    if (child.answer != nullptr) WriteFile(child.answer, "k", 1, &put, nullptr);
  }
  return 1;
}

void closeDescriptor(int fd) noexcept {
  if (fd != -1 && fd != 0) CloseHandle(handleOf(fd));
}

bool sendToChild(long pid, int channel, const std::string& record, std::FILE* input) noexcept {
  StartedChild child{};
  if (record.empty() || record.size() > kMaxRecord || !childOfChannel(channel, &child) ||
      child.process != handleOf(pid)) {
    errno = EINVAL;
    return false;
  }
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input)));
  HANDLE copy = nullptr;
  // The child's own handle: it needs no right to this process to take it.
  if (file == INVALID_HANDLE_VALUE || !DuplicateHandle(GetCurrentProcess(), file, child.process,
                                                       &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    errno = file == INVALID_HANDLE_VALUE ? EBADF : errnoFromWindows(GetLastError());
    return false;
  }
  return writeFramed(child.answer, record,
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy)));
}

int receiveFromParent(int, std::string* record, std::FILE** input) {
  unsigned char header[kHeaderBytes];
  if (answerFromParent == nullptr) {
    errno = EINVAL;
    return -1;
  }
  DWORD got = 0;
  // A pipe closed before a header has begun is the parent's end.
  if (!ReadFile(answerFromParent, header, 1, &got, nullptr) || got == 0) return 0;
  if (!readExactly(answerFromParent, header + 1, sizeof header - 1)) {
    errno = EPIPE;
    return -1;
  }
  const uint32_t size = getU32(header);
  const HANDLE file = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(getU32(header + 4)));
  if (size == 0 || size > kMaxRecord) {
    errno = EMSGSIZE;
    return -1;
  }
  record->resize(size);
  if (!readExactly(answerFromParent, &(*record)[0], size)) {
    errno = EPIPE;
    return -1;
  }
  if (GetFileType(file) != FILE_TYPE_DISK) {
    errno = EINVAL;
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
  if (fd < 0) return -1;
  std::FILE* f = _fdopen(fd, "rb");
  if (f == nullptr) {
    const int saved = errno;
    _close(fd);
    errno = saved;
    return -1;
  }
  *input = f;
  return 1;
}

bool memoryInUse(uint64_t* bytes) noexcept {
  const uint64_t used = commitCharge(GetCurrentProcess());
  if (used == UINT64_MAX) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  *bytes = used;
  return true;
}

bool childMemoryInUse(long pid, uint64_t* bytes) noexcept {
  const uint64_t used = commitCharge(handleOf(pid));
  if (used == UINT64_MAX) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  *bytes = used;
  return true;
}

double monotonicSeconds() noexcept {
  return static_cast<double>(GetTickCount64()) * 1e-3;
}

bool limitChildMemory(long pid, uint64_t bytes) noexcept {
  StartedChild child{};
  bool found = false;
  {
    const std::lock_guard<std::mutex> guard(childrenLock);
    for (const StartedChild& c : children) {
      if (c.process == handleOf(pid)) {
        child = c;
        found = true;
      }
    }
  }
  if (!found) {
    errno = ESRCH;
    return false;
  }
  return setJobMemoryLimit(child.job, bytes);
}

// The child holds no right to its job's limits.
bool limitAddressSpace(uint64_t, uint64_t, uint64_t*) noexcept {
  errno = ENOSYS;
  return false;
}

bool widenAddressSpaceLimit(uint64_t) noexcept {
  return true;
}

int createSharedMemoryFile(size_t bytes) noexcept {
  const uint64_t size = bytes;
  const HANDLE h =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                         static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
  if (h == nullptr) {
    errno = errnoFromWindows(GetLastError());
    return -1;
  }
  return descriptorOf(h);
}

// A section's size is what a view of all of it spans; one backed by the
// paging file keeps the size it was made with.
bool sealSharedFile(int fd, uint64_t* bytes) noexcept {
  void* view = MapViewOfFile(handleOf(fd), FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) {
    errno = errnoFromWindows(GetLastError());
    return false;
  }
  MEMORY_BASIC_INFORMATION region{};
  const bool known = VirtualQuery(view, &region, sizeof region) != 0;
  UnmapViewOfFile(view);
  if (!known) {
    errno = EIO;
    return false;
  }
  *bytes = region.RegionSize;
  return true;
}

unsigned char* mapSharedFile(int fd, size_t bytes, void* at) noexcept {
  if (at != nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  void* view = MapViewOfFile(handleOf(fd), FILE_MAP_WRITE, 0, 0, bytes);
  if (view == nullptr) errno = errnoFromWindows(GetLastError());
  return static_cast<unsigned char*>(view);
}

unsigned char* mapSealedFile(int fd, size_t bytes, void* at) noexcept {
  if (at != nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  void* view = MapViewOfFile(handleOf(fd), FILE_MAP_COPY, 0, 0, bytes);
  if (view == nullptr) errno = errnoFromWindows(GetLastError());
  return static_cast<unsigned char*>(view);
}

unsigned usableProcessors() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (; process != 0; process &= process - 1)
      ++n;
    return n;
  }
  return 1;
}

namespace {

struct ThreadWork {
  void (*work)(void*);
  void* context;
};

unsigned __stdcall runThreadWork(void* p) {
  const auto* w = static_cast<const ThreadWork*>(p);
  w->work(w->context);
  return 0;
}

}  // namespace

unsigned runOnThreads(unsigned threads, size_t stackBytes, void (*work)(void*),
                      void* context) noexcept {
  constexpr unsigned kMaxThreads = 64;  // what one wait takes
  HANDLE started[kMaxThreads];
  ThreadWork w{work, context};
  unsigned n = 0;
  while (n + 1 < std::min(threads, kMaxThreads)) {
    const uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), runThreadWork,
                                       &w, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == 0) break;
    started[n++] = reinterpret_cast<HANDLE>(h);
  }
  work(context);
  if (n > 0) WaitForMultipleObjects(n, started, TRUE, INFINITE);
  for (unsigned k = 0; k < n; ++k)
    CloseHandle(started[k]);
  return n + 1;
}

bool readFileAt(int fd, uint64_t offset, void* buffer, size_t bytes) noexcept {
  const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) return false;
  auto* p = static_cast<unsigned char*>(buffer);
  while (bytes > 0) {
    // Each read says where it reads, so that threads may read at once.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const auto n = static_cast<DWORD>(std::min<size_t>(bytes, size_t{1} << 30));
    DWORD got = 0;
    if (!ReadFile(file, p, n, &got, &at) || got == 0) return false;
    p += got;
    offset += got;
    bytes -= got;
  }
  return true;
}

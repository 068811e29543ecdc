// Windows: the system services behind platform.h, through the wide (UTF-16)
// calls, so that names in any script survive.
#include "platform.h"

#include <algorithm>
#include <cstdint>
#include <limits>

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

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // shell32 is loaded here rather than linked, so that a run of nneval, which
  // has no arguments, does not load it and the libraries it pulls in. Should
  // it be missing, the narrow arguments are better than none.
  if (argc <= 1) return std::vector<std::string>();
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

// A pipe, the console or a device reads as a character device or a FIFO to
// the C runtime; the handle's own type says it for every one of them.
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
      _wsopen_s(&fd, wide.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY, _SH_DENYNO, 0) != 0) {
    return nullptr;
  }
  return writeStream(fd);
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

void unmapPages(void* p, size_t) noexcept {
  VirtualFree(p, 0, MEM_RELEASE);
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
// Child processes: not started here. Inputs that would be read in one are
// read in the process itself.

bool childProcessesAvailable() noexcept {
  return false;
}

bool startChildProcess(long*, int*) noexcept {
  errno = ENOSYS;
  return false;
}

ChildExit waitForChild(long, bool) noexcept {
  return ChildExit{};
}

void leaveChildProcess(int status) noexcept {
  _exit(status);
}

bool sendRecord(int, const std::string&, int) noexcept {
  errno = ENOSYS;
  return false;
}

int receiveRecord(int, double, std::string*, int* fd) {
  *fd = -1;
  errno = ENOSYS;
  return -1;
}

void closeDescriptor(int) noexcept {}

double monotonicSeconds() noexcept {
  return static_cast<double>(GetTickCount64()) * 1e-3;
}

bool limitAddressSpace(uint64_t, uint64_t*) noexcept {
  errno = ENOSYS;
  return false;
}

bool widenAddressSpaceLimit(uint64_t) noexcept {
  errno = ENOSYS;
  return false;
}

int createSharedMemoryFile(size_t) noexcept {
  errno = ENOSYS;
  return -1;
}

bool sharedFileSize(int, uint64_t*) noexcept {
  errno = ENOSYS;
  return false;
}

unsigned char* mapSharedFile(int, size_t, void*) noexcept {
  errno = ENOSYS;
  return nullptr;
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

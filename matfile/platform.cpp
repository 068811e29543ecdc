#include "platform.h"

#include <cstdint>
#include <limits>

#include <cerrno>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#else
#include <fcntl.h>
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

bool regularFileSize(std::FILE* stream, uint64_t* size) noexcept {
  struct _stat64 st;
  if (_fstat64(_fileno(stream), &st) != 0) return false;
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    errno = EISDIR;
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool seekFile(std::FILE* stream, uint64_t offset) noexcept {
  return offset <= INT64_MAX && _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::FILE* createFileExclusive(const std::string& path) noexcept {
  int fd = -1;
  if (_sopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYNO,
               _S_IREAD | _S_IWRITE) != 0) {
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "wb");
  if (f == nullptr) {
    const int saved = errno;
    _close(fd);
    std::remove(path.c_str());
    errno = saved;
  }
  return f;
}

bool replaceFile(const std::string& from, const std::string& to) noexcept {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_DISK_FULL:
      errno = ENOSPC;
      break;
    default:
      errno = EIO;
  }
  return false;
}

unsigned long processId() noexcept {
  return static_cast<unsigned long>(_getpid());
}

#else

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

std::FILE* createFileExclusive(const std::string& path) noexcept {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    const int saved = errno;
    close(fd);
    unlink(path.c_str());
    errno = saved;
  }
  return f;
}

bool replaceFile(const std::string& from, const std::string& to) noexcept {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

unsigned long processId() noexcept {
  return static_cast<unsigned long>(getpid());
}

#endif

// POSIX: the system services behind platform.h. Paths and environment values
// are bytes, passed through unchanged.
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

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

// A stream for writing to the open descriptor fd, or null with errno set and
// the descriptor closed.
std::FILE* writeStream(int fd) noexcept {
  std::FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    // close may overwrite errno, so fdopen's error is kept across it for the caller to report.
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

}  // namespace

// An unset variable returns false and leaves *value as it was; one set to nothing returns true
// with an empty string, so a caller can tell the two apart.
bool environmentVariable(const char* name, std::string* value) {
  const char* found = std::getenv(name);
  if (found == nullptr) return false;
  *value = found;
  return true;
}

// Drops the program name. With argc 0 the start offset is 0 as well, so the range is empty instead
// of starting past its end.
std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// Without O_NONBLOCK, opening a named pipe waits for a writer, and opening
// some devices waits for a line: for ever, if none comes. The flag is
// cleared once the file is open, so that reads wait as usual.
std::FILE* openFileForReading(const std::string& path) noexcept {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const int flags = fcntl(fd, F_GETFL);
  std::FILE* f = nullptr;
  // Takes the file's other status flags as they are and removes just O_NONBLOCK. If either fcntl
  // call fails, f stays null and the descriptor is closed below with that errno.
  if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1) f = fdopen(fd, "rb");
  if (f == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

std::FILE* createTemporaryFile() noexcept {
#ifdef __linux__
  // An anonymous file in memory: it has no name to clean up and vanishes with its last descriptor
  // or mapping. If the kernel refuses it, tmpfile takes over.
  const int fd = memfd_create("nneval-temporary", MFD_CLOEXEC);
  if (fd < 0) return std::tmpfile();
  std::FILE* f = fdopen(fd, "w+b");
  if (f == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
#else
  return std::tmpfile();
#endif
}

void openStreamForReading(std::ifstream& stream, const std::string& path) {
  stream.open(path, std::ios::binary);
}

int streamDescriptor(std::FILE* stream) noexcept {
  return fileno(stream);
}

// Works on the open stream, not a path, so the answer belongs to the file actually held. Pipes,
// devices and directories fail with an errno of their own, since st_size does not tell how much
// can be read from them.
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

// Two descriptors refer to one file when device and inode both agree, whatever names they were
// opened by; an inode number alone is unique just within its device. *same is set only when true
// is returned.
bool sameOpenFile(std::FILE* stream, int fd, bool* same) noexcept {
  struct stat ours;
  struct stat theirs;
  if (fstat(fileno(stream), &ours) != 0 || fstat(fd, &theirs) != 0) return false;
  *same = ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
  return true;
}

bool seekFile(std::FILE* stream, uint64_t offset) noexcept {
  // The range check comes first because an offset above off_t's maximum would turn negative in the
  // cast. In that case errno is not set here.
  return offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
         fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::FILE* createFileExclusive(const std::string& path, uint32_t mode) noexcept {
  // O_EXCL makes creation fail with EEXIST if anything, even a dangling link, has the name. The
  // mode is further reduced by the process's umask.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      static_cast<mode_t>(mode & 07777));
  if (fd < 0) return nullptr;
  std::FILE* f = writeStream(fd);
  if (f == nullptr) {
    const int saved = errno;
    // The file was made by this call, so a failure to wrap it in a stream must not leave an empty
    // file behind. writeStream has already closed the descriptor.
    unlink(path.c_str());
    errno = saved;
  }
  return f;
}

// rename swaps the name in one step: another process opening the target sees the old file or the
// new one, never a half-written one. Both paths must be on the same file system, or it fails with
// EXDEV.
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
    // readlink cuts off silently and adds no terminating zero, so a result that fills the buffer
    // may be incomplete. A 256-byte text therefore needs a second round with 512 bytes, while 255
    // bytes are accepted at once.
    if (static_cast<size_t>(n) < size) {
      text->resize(static_cast<size_t>(n));
      return true;
    }
  }
}

// Whether the link at path, whose owner is linkOwner, may be followed: not
// when it lies in a world-writable sticky directory and belongs neither to
// that directory's owner nor to the user running the program, who would
// otherwise write wherever another user pointed it.
bool mayFollowLink(const std::string& path, uid_t linkOwner) {
  // Links of the effective user pass before the directory is even looked at, since that user chose
  // where they point.
  if (linkOwner == geteuid()) return true;
  const size_t slash = path.rfind('/');
  // The slash is kept so that a link in the root gives "/" and not an empty string: "/tmp/out"
  // gives "/tmp/", "/out" gives "/", and plain "out" gives ".".
  const std::string directory =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  struct stat st;
  if (stat(directory.c_str(), &st) != 0) return false;
  const bool shared = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
  // In a shared directory the link must belong to the directory's owner; for example, one made by
  // root in a root-owned /tmp is followed. In any other directory the owner of the link does not
  // matter.
  return !shared || st.st_uid == linkOwner;
}

}  // namespace

// Follows the final component link by link, so that a later replacement by rename hits the real
// file and leaves the links in place. Links among the parent directories are left to the kernel
// and are not checked here. *resolved is written only on success.
bool resolveLinks(const std::string& path, std::string* resolved) {
  constexpr int kMaxLinks = 40;
  std::string current = path;
  for (int followed = 0;; ++followed) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0) {
      // A missing name ends the walk successfully: it is either a new file or the target of a
      // dangling link, and the caller may create it there. Other lstat errors are passed on.
      if (errno != ENOENT) return false;
      break;
    }
    if (!S_ISLNK(st.st_mode)) break;
    // Forty links are followed; a forty-first is refused with ELOOP. The bound is what ends a
    // cycle, such as two links pointing at each other.
    if (followed == kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    if (!mayFollowLink(current, st.st_uid)) {
      errno = kErrorUntrustedLink;
      return false;
    }
    std::string text;
    if (!readLink(current, &text)) return false;
    if (text.empty()) {
      errno = ENOENT;
      return false;
    }
    const size_t slash = current.rfind('/');
    // A relative text is read from the directory holding the link: "/a/b" pointing to "c/d"
    // becomes "/a/c/d". An absolute text, or a link named without a directory, makes the text the
    // whole new path.
    if (text[0] == '/' || slash == std::string::npos) {
      current = std::move(text);
    } else {
      current = current.substr(0, slash + 1) + text;
    }
  }
  *resolved = std::move(current);
  return true;
}

// The trailing slash is kept, so a file name can be appended directly. A path without a slash
// gives an empty string, which syncDirectory and directoryEntries take as the current directory.
std::string directoryPart(const std::string& path) {
  const size_t last = path.rfind('/');
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::string errorText(int error) {
  // kErrorUntrustedLink is this program's own value, put into errno by resolveLinks, so strerror
  // has no text for it and it must be caught first.
  if (error == kErrorUntrustedLink) {
    return "it is or leads through a symbolic link that another user owns in a world-writable "
           "sticky directory, which is not followed";
  }
  return std::strerror(error);
}

bool fileAttributes(const std::string& path, FileAttributes* attributes) noexcept {
  *attributes = FileAttributes();
  struct stat st;
  // A missing file is an answer, not a failure: it returns true with exists still false from the
  // reset above. Other errors return false. stat follows links, so the attributes are those of the
  // target.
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
  // Works on the descriptor, so the attributes land on the file being written even if its name
  // changes meanwhile.
  const int fd = fileno(stream);
  const auto owner = static_cast<uid_t>(attributes.owner);
  const auto group = static_cast<gid_t>(attributes.group);
  if (fchown(fd, owner, group) != 0) {
    if (errno != EPERM) return false;
    // An owner of -1 means "leave unchanged", so this second try asks for the group alone. If that
    // is not permitted either, the file keeps its present group and the call goes on to the mode.
    if (fchown(fd, static_cast<uid_t>(-1), group) != 0 && errno != EPERM) return false;
  }
  return fchmod(fd, static_cast<mode_t>(attributes.mode)) == 0;
}

std::FILE* openForRewrite(const std::string& path) noexcept {
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? nullptr : writeStream(fd);
}

bool reserveFileSize(std::FILE* stream, uint64_t size) noexcept {
  const int fd = fileno(stream);
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      (limit.rlim_cur != RLIM_INFINITY && size > static_cast<uint64_t>(limit.rlim_cur))) {
    errno = EFBIG;
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const auto old = static_cast<uint64_t>(st.st_size);
  if (size <= old) return true;
  // Only the part beyond the end: glibc's emulation, where a file system has
  // no fallocate, reads the bytes it covers, which a write-only file refuses.
  const int error = posix_fallocate(fd, static_cast<off_t>(old), static_cast<off_t>(size - old));
  if (error == 0) return true;
  if (error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) {
    errno = error;
    return false;
  }
  // A file system that reserves no room still takes the size.
  return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool setFileSize(std::FILE* stream, uint64_t size) noexcept {
  if (std::fflush(stream) != 0) return false;
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EFBIG;
    return false;
  }
  return ftruncate(fileno(stream), static_cast<off_t>(size)) == 0;
}

namespace {

// Shared by the lookups by path and by stream, so that their results can be compared field by
// field. The time is folded into nanoseconds: 2 s and 5 ns give 2000000005.
FileIdentity identityOf(const struct stat& st) noexcept {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size),
          static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
              static_cast<uint64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

bool fileIdentity(const std::string& path, FileIdentity* identity) noexcept {
  struct stat st;
  // lstat describes a link itself, so a link put in the place of a file yields a different
  // identity from the file it points to.
  if (lstat(path.c_str(), &st) != 0) return false;
  *identity = identityOf(st);
  return true;
}

bool openFileIdentity(std::FILE* stream, FileIdentity* identity) noexcept {
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) return false;
  *identity = identityOf(st);
  return true;
}

bool syncFile(std::FILE* stream) noexcept {
  // fflush must come first: fsync sees just what has reached the kernel, not what still sits in
  // the stream's buffer.
  return std::fflush(stream) == 0 && fsync(fileno(stream)) == 0;
}

// A file's own fsync does not cover its directory entry. After a create or rename, the directory
// must be synced too for the new name to survive a crash.
bool syncDirectory(const std::string& directory) noexcept {
  const int fd =
      open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return synced;
}

std::FILE* openOwnFileForReading(const std::string& path) noexcept {
  // O_NONBLOCK keeps the open from hanging on a named pipe before its type can be checked. It need
  // not be cleared as in openFileForReading, because only regular files get past the checks, and
  // it has no effect on their reads.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  int error = 0;
  // The checks use the open descriptor, so they hold for the very file that will be read, whatever
  // happens to the name afterwards. Accepted is a regular file of the effective user that neither
  // group nor others may write.
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = EPERM;
  }
  std::FILE* f = error == 0 ? fdopen(fd, "rb") : nullptr;
  if (f == nullptr) {
    // error is still 0 here only if the checks passed and fdopen failed, in which case its errno
    // is the one to report.
    if (error == 0) error = errno;
    close(fd);
    errno = error;
  }
  return f;
}

bool ownedByUser(const std::string& path) noexcept {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

bool directoryEntries(const std::string& directory, std::vector<std::string>* names) {
  DIR* d = opendir(directory.empty() ? "." : directory.c_str());
  if (d == nullptr) return false;
  // Closes the directory on every way out, including an exception from growing the list.
  struct Closer {
    DIR* d;
    ~Closer() { closedir(d); }
  } closer{d};
  names->clear();
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // reset before each call because push_back may have changed it. After an error, names holds
    // the entries read so far.
    errno = 0;
    const dirent* entry = readdir(d);
    if (entry == nullptr) return errno == 0;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
}

namespace {

// OFD locks belong to the open file, not the process, so that they conflict
// within one process too and pass to no one by a PID; flock's do the same
// where the kernel has none (EINVAL). Both kinds answer EWOULDBLOCK when held.
bool takeWriterLock(int fd) noexcept {
#ifdef F_OFD_SETLK
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  if (errno == EACCES || errno == EAGAIN) {
    errno = EWOULDBLOCK;
    return false;
  }
  if (errno != EINVAL) return false;
#endif
  return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// A file removed (or renamed over) between its opening and its lock is not
// the one path names; its lock says nothing about what does.
bool pathNamesOpenFile(const std::string& path, int fd) noexcept {
  struct stat open;
  struct stat named;
  if (fstat(fd, &open) != 0 || lstat(path.c_str(), &named) != 0) return false;
  if (open.st_dev != named.st_dev || open.st_ino != named.st_ino) {
    errno = ENOENT;
    return false;
  }
  return true;
}

// Locks fd and checks path, or closes fd. Returns the lock or -1, errno kept.
int lockOrClose(int fd, const std::string& path) noexcept {
  if (takeWriterLock(fd) && pathNamesOpenFile(path, fd)) return fd;
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

}  // namespace

int lockOpenFile(std::FILE* stream, const std::string& path) noexcept {
  // A descriptor of its own, so that the lock outlives the stream's closing.
  const int fd = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  return lockOrClose(fd, path);
}

int lockFileAt(const std::string& path) noexcept {
  // Write access, which OFD write locks need, and no more: a result's
  // temporary file has its mode, which may not let its owner read it. A
  // pipe planted under the name is refused at once (O_NONBLOCK).
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  const bool looked = fstat(fd, &st) == 0;
  if (!looked || !S_ISREG(st.st_mode)) {
    const int saved = looked ? EINVAL : errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return lockOrClose(fd, path);
}

void releaseFileLock(int lock) noexcept {
  if (lock >= 0) close(lock);
}

bool processExists(unsigned long process) noexcept {
  // kill treats 0 and negative numbers as process groups, so 0 and values that would turn negative
  // as a pid_t are answered here.
  if (process == 0 || process > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  // Signal 0 delivers nothing and just checks the target. EPERM means a process is there but
  // belongs to someone else, so ESRCH alone counts as absence.
  return kill(static_cast<pid_t>(process), 0) == 0 || errno != ESRCH;
}

void ignoreFileSizeSignal() noexcept {
  // With the signal ignored, a write past the file size limit fails with EFBIG and can be handled
  // as a normal error, where the default action would end the process.
  signal(SIGXFSZ, SIG_IGN);
}

// ---------------------------------------------------------------------------
// Memory.

size_t pageSize() noexcept {
  static const size_t size = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return size;
}

// The block must be released with freeLargeBlock. Huge pages are only advice: if the kernel
// declines, the memory works the same with ordinary pages.
void* allocateLargeBlock(size_t bytes, size_t hugePage) noexcept {
  void* p = std::aligned_alloc(hugePage, bytes);
  if (p != nullptr) adviseHugePages(p, bytes);
  return p;
}

void freeLargeBlock(void* p) noexcept {
  std::free(p);
}

unsigned char* mapPages(size_t bytes) noexcept {
  // Anonymous pages start zero-filled. A size of 0 makes mmap fail and so returns null.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}

void unmapPages(void* p, size_t bytes) noexcept {
  // munmap rejects a length of 0, which mapPagesAligned passes when its mapping needs no trimming
  // at the front.
  if (bytes != 0) munmap(p, bytes);
}

// Places the block so that base + boundary, not base itself, is a multiple of alignment. It maps
// alignment bytes too many, then gives back the surplus on both sides. Sizes and boundary must be
// whole pages, as munmap needs page-aligned starts.
unsigned char* mapPagesAligned(size_t bytes, size_t boundary, size_t alignment) noexcept {
  if (bytes > SIZE_MAX - alignment) return nullptr;
  unsigned char* raw = mapPages(bytes + alignment);
  if (raw == nullptr) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(raw) + boundary;
  // With alignment 0x200000, boundary 0x1000 and raw at 0x40003000, at is 0x40004000 and shift is
  // 0x1FC000, so base + boundary is 0x40200000. The outer remainder turns a full alignment into 0
  // when at already fits.
  const size_t shift = static_cast<size_t>((alignment - at % alignment) % alignment);
  unsigned char* base = raw + shift;
  unmapPages(raw, shift);
  // The surplus splits into shift bytes before the block and alignment - shift after it. shift is
  // below alignment, so this part is never empty. What remains is exactly bytes long and can be
  // released with unmapPages.
  unmapPages(base + bytes, alignment - shift);
  return base;
}

void adviseHugePages(void* p, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  madvise(p, bytes, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

bool protectPages(void* p, size_t bytes, bool accessible) noexcept {
  // PROT_NONE makes any access fault while the contents stay; making the range accessible again
  // brings them back. p must lie on a page boundary.
  return bytes == 0 || mprotect(p, bytes, accessible ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
}

// ---------------------------------------------------------------------------
// The fault trap.

namespace {

FaultHandler trapHandler = nullptr;
struct sigaction previousSegv;
struct sigaction previousBus;
stack_t previousStack;
// A fault may come from an overrun of the stack itself, so the handler runs
// on a stack of its own.
alignas(16) unsigned char trapStack[64 * 1024];

// Runs in signal context, so it and the installed handler may use only what is allowed there: no
// allocation, no locks, no stdio.
void onFault(int sig, siginfo_t* info, void* context) {
  // A signal sent by kill (si_code <= 0) carries no faulting address.
  if (info->si_code > 0) {
    FaultAccess access = FaultAccess::kUnknown;
#if defined(__linux__) && defined(__x86_64__)
    // Bit 1 of the page-fault error code is set for a write.
    access = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0
                 ? FaultAccess::kWrite
                 : FaultAccess::kRead;
#else
    (void)context;
#endif
    // True from the handler means the cause is dealt with, for example the page made accessible.
    // Returning then repeats the faulting instruction, so a handler that says true without a
    // remedy would fault again for ever.
    if (trapHandler(reinterpret_cast<uintptr_t>(info->si_addr), access)) return;
  }
  // Not ours: with the previous action back in place, the faulting access
  // runs again and the fault takes its ordinary course, core dump included.
  sigaction(sig, sig == SIGBUS ? &previousBus : &previousSegv, nullptr);
  // A sent signal has no instruction to repeat, so it is raised again for the previous action. It
  // stays blocked while this handler runs and is delivered on return.
  if (info->si_code <= 0) raise(sig);
}

}  // namespace

// Sets the handler before any signal can reach onFault, then saves each previous setting as it
// replaces it. A failing step undoes the earlier ones in reverse. The alternate stack applies to
// the calling thread alone.
bool installFaultTrap(FaultHandler handler) noexcept {
  trapHandler = handler;
  stack_t stack{};
  stack.ss_sp = trapStack;
  stack.ss_size = sizeof trapStack;
  if (sigaltstack(&stack, &previousStack) != 0) return false;
  struct sigaction action {};
  action.sa_sigaction = onFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &previousSegv) != 0) {
    sigaltstack(&previousStack, nullptr);
    return false;
  }
  if (sigaction(SIGBUS, &action, &previousBus) != 0) {
    sigaction(SIGSEGV, &previousSegv, nullptr);
    sigaltstack(&previousStack, nullptr);
    return false;
  }
  return true;
}

void removeFaultTrap() noexcept {
  // Needs a successful installFaultTrap first, since it puts back what that saved, and must run on
  // the same thread for the stack. The stack goes last, when onFault can no longer be entered.
  sigaction(SIGSEGV, &previousSegv, nullptr);
  sigaction(SIGBUS, &previousBus, nullptr);
  sigaltstack(&previousStack, nullptr);
}

// Uses a static buffer, write and _exit, so it needs no heap, locks or stdio and works in a
// damaged process. Exit handlers and stream flushing are skipped. A line is cut to 511 bytes,
// leaving room for the line break.
void endProcessWithLine(const char* line, size_t n, int status) noexcept {
  static char buffer[512];
  if (n > sizeof buffer - 1) n = sizeof buffer - 1;
  std::memcpy(buffer, line, n);
  buffer[n++] = '\n';
  const ssize_t ignored = write(2, buffer, n);
  (void)ignored;
  _exit(status);
}

// ---------------------------------------------------------------------------
// Child processes.

bool childProcessesAvailable() noexcept {
  return true;
}

// Records keep their boundaries on a sequenced-packet socket, so that neither
// side has to frame them.
bool startChildProcess(long* pid, int* channel) noexcept {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const int saved = errno;
    close(ends[0]);
    close(ends[1]);
    errno = saved;
    return false;
  }
  // The group is made on both sides, so that it exists whichever of the two
  // runs first; a kill of the group then reaches whatever the child starts.
  setpgid(child == 0 ? 0 : child, child == 0 ? 0 : child);
#ifdef __linux__
  if (child == 0) {
    // A parent killed before the death signal was set has already left the
    // child to another process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) raise(SIGKILL);
  }
#else
  (void)parent;
#endif
  close(ends[child == 0 ? 0 : 1]);
  *pid = static_cast<long>(child);
  *channel = ends[child == 0 ? 1 : 0];
  return true;
}

bool programChildrenAvailable() noexcept {
  return false;
}

// This platform starts children by fork through startChildProcess, so this call and
// takeInheritedHandles just report ENOSYS, in keeping with programChildrenAvailable.
bool startProgramChild(const std::vector<std::string>&, std::FILE*, long*, int*) noexcept {
  errno = ENOSYS;
  return false;
}

bool takeInheritedHandles(const std::vector<std::string>&, int*, std::FILE**) {
  errno = ENOSYS;
  return false;
}

namespace {

// Waits at most seconds for the child to end, where the system can wake
// this process when it does (Linux: a pidfd); false where it cannot.
bool waitForEnd(pid_t child, double seconds) noexcept {
#if defined(__linux__) && defined(SYS_pidfd_open)
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (fd < 0) return false;
  const double until = monotonicSeconds() + seconds;
  for (;;) {
    const double left = until - monotonicSeconds();
    pollfd ending{fd, POLLIN, 0};
    if (left <= 0 || poll(&ending, 1, static_cast<int>(std::min(left * 1000 + 1, 1e9))) >= 0 ||
        errno != EINTR) {
      break;
    }
  }
  close(fd);
  return true;
#else
  (void)child;
  (void)seconds;
  return false;
#endif
}

}  // namespace

// The child is looked at without being reaped (WNOWAIT), so that its id and
// its group's stay its own until the group has been killed.
ChildExit waitForChild(long pid, double seconds) noexcept {
  const pid_t child = static_cast<pid_t>(pid);
  const double until = monotonicSeconds() + seconds;
  // A child that is ending is seen at once, not at the next of the pauses
  // below.
  if (seconds > 0) waitForEnd(child, seconds);
  long pause = 100000;  // ns
  bool ended = false;
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == child) {
        ended = true;
        break;
      }
    } else if (errno != EINTR) {
      return ChildExit{};
    }
    if (monotonicSeconds() >= until) break;
    const timespec wait{0, pause};
    nanosleep(&wait, nullptr);
    pause = std::min(pause * 2, 16000000L);
  }
  ::kill(-child, SIGKILL);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return ChildExit{};
  }
  ChildExit end;
  end.exited = WIFEXITED(status);
  end.status = end.exited ? WEXITSTATUS(status) : 0;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  end.killed = !ended;
  return end;
}

void leaveChildProcess(int status) noexcept {
  // _exit skips exit handlers and stream buffers. Those were copied from the parent by fork, and
  // flushing them here would write the parent's pending output twice.
  _exit(status);
}

namespace {

constexpr size_t kMaxRecord = 64 * 1024;

// The cmsghdr member is there for its alignment: the buffer is accessed through cmsghdr pointers,
// which a bare char array would not be aligned for.
union DescriptorMessage {
  char buffer[CMSG_SPACE(sizeof(int))];
  cmsghdr align;
};

}  // namespace

// Sends one record, with a descriptor attached if fd is not negative. The receiver gets a
// duplicate, so the sender still owns fd and must close it.
bool sendRecord(int channel, const std::string& record, int fd) noexcept {
  if (record.size() > kMaxRecord) {
    errno = EMSGSIZE;
    return false;
  }
  iovec part{const_cast<char*>(record.data()), record.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  DescriptorMessage control{};
  if (fd >= 0) {
    message.msg_control = control.buffer;
    message.msg_controllen = sizeof control.buffer;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    // MSG_NOSIGNAL turns a channel closed at the other end into an EPIPE error, where SIGPIPE
    // would end the process.
    const ssize_t n = sendmsg(channel, &message, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == record.size();
    if (errno != EINTR) return false;
  }
}

int receiveRecord(int channel, double seconds, std::string* record, int* fd) {
  *fd = -1;
  const double deadline = monotonicSeconds() + seconds;
  for (;;) {
    const double left = deadline - monotonicSeconds();
    if (left <= 0) return -2;
    pollfd waiting{channel, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(std::min(left * 1000 + 1, 1e9)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready > 0) break;
  }
  // Received into a buffer of this thread's, so that a record of a few
  // bytes does not clear the 64 KiB a record may take.
  static thread_local char buffer[kMaxRecord];
  iovec part{buffer, sizeof buffer};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  DescriptorMessage control{};
  message.msg_control = control.buffer;
  message.msg_controllen = sizeof control.buffer;
  ssize_t n = 0;
  do {
    n = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(fd, CMSG_DATA(c), sizeof *fd);
    }
  }
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
    errno = EMSGSIZE;
    return -1;
  }
  record->assign(buffer, static_cast<size_t>(n));
  // A closed channel reads as an empty record; the records sent are never empty.
  return n == 0 ? 0 : 1;
}

void closeDescriptor(int fd) noexcept {
  if (fd >= 0) close(fd);
}

bool sendToChild(long, int channel, const std::string& record, std::FILE* input) noexcept {
  return sendRecord(channel, record, fileno(input));
}

int receiveFromParent(int channel, std::string* record, std::FILE** input) {
  int fd = -1;
  int got = -2;
  while (got == -2)
    got = receiveRecord(channel, 3600, record, &fd);
  if (got != 1) return got;
  struct stat st {};
  std::FILE* f = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    errno = EINVAL;
    return -1;
  }
  *input = f;
  return 1;
}

double monotonicSeconds() noexcept {
  // Counts from an arbitrary start and is not affected by setting the system clock, so only
  // differences between two calls mean anything.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

namespace {

// The process's address space in bytes, from the first field of
// /proc/self/statm (in pages).
bool addressSpaceInUse(uint64_t* bytes) noexcept {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[64];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) {
    errno = EIO;
    return false;
  }
  uint64_t pages = 0;
  ssize_t k = 0;
  for (; k < n && text[k] >= '0' && text[k] <= '9'; ++k) {
    // A count too large to convert stops the loop on a digit, and the test for a following space
    // then rejects it.
    if (pages > UINT64_MAX / 10 / pageSize()) break;
    pages = pages * 10 + static_cast<uint64_t>(text[k] - '0');
  }
  // The number must be followed by a space, which proves it was read whole. "12345 678" gives
  // 12345 pages, with 4096-byte pages 50565120 bytes.
  if (k == 0 || k == n || text[k] != ' ') {
    errno = EIO;
    return false;
  }
  *bytes = pages * pageSize();
  return true;
}

// Changes the soft limit only, so it can be raised again later, up to the hard limit. A larger
// wish is lowered to that limit, and *set reports the value actually in force.
bool setSoftAddressLimit(uint64_t wanted, uint64_t* set) noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) wanted = limit.rlim_max;
  limit.rlim_cur = static_cast<rlim_t>(wanted);
  if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
  if (set != nullptr) *set = wanted;
  return true;
}

}  // namespace

bool memoryInUse(uint64_t* bytes) noexcept {
  return addressSpaceInUse(bytes);
}

// The child's address-space limit holds.
bool childMemoryInUse(long, uint64_t*) noexcept {
  errno = ENOSYS;
  return false;
}

bool limitChildMemory(long, uint64_t) noexcept {
  errno = ENOSYS;
  return false;
}

bool limitAddressSpace(uint64_t allowance, uint64_t ceiling, uint64_t* limit) noexcept {
  uint64_t used = 0;
  if (!addressSpaceInUse(&used)) return false;
  rlimit hard{};
  if (getrlimit(RLIMIT_AS, &hard) != 0) return false;
  const uint64_t most = used > UINT64_MAX - ceiling ? UINT64_MAX : used + ceiling;
  if (hard.rlim_max == RLIM_INFINITY || most < static_cast<uint64_t>(hard.rlim_max)) {
    hard.rlim_max = static_cast<rlim_t>(most);
    if (hard.rlim_cur == RLIM_INFINITY || static_cast<uint64_t>(hard.rlim_cur) > most) {
      hard.rlim_cur = hard.rlim_max;
    }
    if (setrlimit(RLIMIT_AS, &hard) != 0) return false;
  }
  return setSoftAddressLimit(used > UINT64_MAX - allowance ? UINT64_MAX : used + allowance, limit);
}

// Adds to the present limit, not to present use, so repeated calls accumulate. Without a limit
// there is nothing to widen and it succeeds.
bool widenAddressSpaceLimit(uint64_t bytes) noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY) return true;
  const uint64_t now = static_cast<uint64_t>(limit.rlim_cur);
  return setSoftAddressLimit(now > UINT64_MAX - bytes ? UINT64_MAX : now + bytes, nullptr);
}

int createSharedMemoryFile(size_t bytes) noexcept {
#ifdef __linux__
  const int fd = memfd_create("nneval-array", MFD_CLOEXEC | MFD_ALLOW_SEALING);
#else
  // Elsewhere a named object, its name removed at once.
  const std::string name = "/nneval-" + std::to_string(getpid()) + "-" +
                           std::to_string(reinterpret_cast<uintptr_t>(&bytes));
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) shm_unlink(name.c_str());
#endif
  if (fd < 0) return -1;
  if (bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    const int saved = errno == 0 ? EFBIG : errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Sealed before its size is looked at, so that the size cannot change after.
// Writing is sealed too, rather than the mapping made private alone: pages
// of a private mapping that this process has not written show what others
// write to the file, and the seal is refused while any writable shared
// mapping of it remains, in the child or in anything it started.
bool sealSharedFile(int fd, uint64_t* bytes) noexcept {
#ifdef F_ADD_SEALS
  constexpr int kSeals = F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_WRITE | F_SEAL_SEAL;
  if (fcntl(fd, F_ADD_SEALS, kSeals) != 0) return false;
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0) return false;
  if ((seals & kSeals) != kSeals) {
    errno = EPERM;
    return false;
  }
#endif
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *bytes = static_cast<uint64_t>(st.st_size);
  return true;
}

// With an address given, MAP_FIXED replaces whatever is mapped there without asking, so the whole
// range must already belong to the caller. MAP_POPULATE brings the pages in now, not at first
// access.
unsigned char* mapSharedFile(int fd, size_t bytes, void* at) noexcept {
  void* p = mmap(at, bytes, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_POPULATE | (at != nullptr ? MAP_FIXED : 0), fd, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_DONTFORK
  // A child reading the next input must not be able to write into a matrix
  // already handed over.
  madvise(p, bytes, MADV_DONTFORK);
#endif
  return static_cast<unsigned char*>(p);
}

// Mapped readable first, so that MAP_POPULATE brings in the file's own pages
// rather than copies of them; writing is then allowed, each page copied only
// when it is written.
unsigned char* mapSealedFile(int fd, size_t bytes, void* at) noexcept {
  void* p = mmap(at, bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE | (at != nullptr ? MAP_FIXED : 0),
                 fd, 0);
  if (p == MAP_FAILED) return nullptr;
  if (mprotect(p, bytes, PROT_READ | PROT_WRITE) != 0) {
    const int saved = errno;
    munmap(p, bytes);
    errno = saved;
    return nullptr;
  }
#ifdef MADV_DONTFORK
  madvise(p, bytes, MADV_DONTFORK);
#endif
  return static_cast<unsigned char*>(p);
}

unsigned usableProcessors() noexcept {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // machine has. If the call fails, the number online is used, and at least 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

namespace {

struct ThreadWork {
  void (*work)(void*);
  void* context;
};

void* runThreadWork(void* p) {
  const auto* w = static_cast<const ThreadWork*>(p);
  w->work(w->context);
  return nullptr;
}

}  // namespace

// Runs the same work with the same context on up to threads threads, the caller being one of them,
// and returns how many took part. That may be fewer than asked, so work must share out its parts
// itself and not count on a fixed number.
unsigned runOnThreads(unsigned threads, size_t stackBytes, void (*work)(void*),
                      void* context) noexcept {
  constexpr unsigned kMaxThreads = 256;
  pthread_t started[kMaxThreads];
  ThreadWork w{work, context};
  unsigned n = 0;
  pthread_attr_t attributes;
  if (threads > 1 && pthread_attr_init(&attributes) == 0) {
    const size_t stack = std::max<size_t>(stackBytes, PTHREAD_STACK_MIN);
    if (pthread_attr_setstacksize(&attributes, stack) == 0) {
      // The + 1 stands for the calling thread: threads = 4 starts three, and 1000 is capped at
      // 256, so 255 are started. A thread that cannot be created ends the loop, and the work goes
      // on with those running.
      while (n + 1 < std::min(threads, kMaxThreads) &&
             pthread_create(&started[n], &attributes, runThreadWork, &w) == 0) {
        ++n;
      }
    }
    pthread_attr_destroy(&attributes);
  }
  work(context);
  // All must be joined before returning, because w lives in this stack frame and the threads read
  // it.
  for (unsigned k = 0; k < n; ++k)
    pthread_join(started[k], nullptr);
  return n + 1;
}

bool readFileAt(int fd, uint64_t offset, void* buffer, size_t bytes) noexcept {
  auto* p = static_cast<unsigned char*>(buffer);
  while (bytes > 0) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    const size_t n = std::min<size_t>(bytes, size_t{1} << 30);
    const ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    offset += static_cast<uint64_t>(got);
    bytes -= static_cast<size_t>(got);
  }
  return true;
}

#ifdef __linux__
namespace {

// The text of a small file of the system's (/proc, /sys), at most 1 MiB.
// False when it cannot be read.
bool readSystemFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  bool ok = true;
  while (text->size() < (size_t{1} << 20)) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// A decimal number without sign that fills text up to its line break.
bool decimal(const std::string& text, size_t at, uint64_t* value) {
  uint64_t v = 0;
  size_t k = at;
  for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
    const auto digit = static_cast<uint64_t>(text[k] - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (k == at || (k < text.size() && text[k] != '\n')) return false;
  *value = v;
  return true;
}

// The value of key in a memory.stat text ("key value" lines); 0 when absent.
uint64_t statValue(const std::string& stat, const std::string& key) {
  for (size_t at = 0; at < stat.size();) {
    size_t end = stat.find('\n', at);
    if (end == std::string::npos) end = stat.size();
    uint64_t value = 0;
    if (stat.compare(at, key.size() + 1, key + " ") == 0 &&
        decimal(stat.substr(0, end), at + key.size() + 1, &value)) {
      return value;
    }
    at = end + 1;
  }
  return 0;
}

// The room the cgroup directory's own limit leaves, in the files of cgroup
// v2 or v1. False where it sets none.
bool cgroupLevelRoom(const std::string& directory, bool v2, uint64_t* room) {
  std::string text;
  uint64_t limit = 0;
  uint64_t usage = 0;
  if (!readSystemFile(directory + (v2 ? "/memory.max" : "/memory.limit_in_bytes"), &text) ||
      !decimal(text, 0, &limit)) {
    return false;  // "max" (v2), or no such file: no limit here
  }
  // v1 says "no limit" as the largest multiple of the page size.
  if (!v2 && limit >= (uint64_t{1} << 62)) return false;
  if (!readSystemFile(directory + (v2 ? "/memory.current" : "/memory.usage_in_bytes"), &text) ||
      !decimal(text, 0, &usage)) {
    usage = limit;  // what is charged cannot be told: nothing is left
  }
  std::string stat;
  uint64_t reclaimable = 0;
  if (readSystemFile(directory + "/memory.stat", &stat)) {
    const uint64_t cache = statValue(stat, v2 ? "file" : "total_cache");
    const uint64_t shmem = statValue(stat, v2 ? "shmem" : "total_shmem");
    reclaimable = cache > shmem ? cache - shmem : 0;
  }
  const uint64_t charged = usage > reclaimable ? usage - reclaimable : 0;
  *room = limit > charged ? limit - charged : 0;
  return true;
}

}  // namespace

bool cgroupMemoryRoom(const std::string& cgroups, const std::string& root, uint64_t* bytes) {
  bool found = false;
  uint64_t least = UINT64_MAX;
  for (size_t at = 0; at < cgroups.size();) {
    size_t end = cgroups.find('\n', at);
    if (end == std::string::npos) end = cgroups.size();
    const std::string line = cgroups.substr(at, end - at);
    at = end + 1;
    // "id:controllers:path": v2 is id 0 with no controllers; v1's memory
    // controller has a hierarchy of its own.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    const std::string path = line.substr(second + 1);
    const bool v2 = line.compare(0, first, "0") == 0 && controllers == ",,";
    if (!v2 && controllers.find(",memory,") == std::string::npos) continue;
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
    const std::string top = v2 ? root : root + "/memory";
    // From the process's own cgroup up to the top of the mount: within a
    // container the path may name cgroups above the part mounted there.
    std::string directory = path;
    while (true) {
      uint64_t room = 0;
      if (cgroupLevelRoom(top + directory, v2, &room)) {
        found = true;
        least = std::min(least, room);
      }
      if (directory.empty() || directory == "/") break;
      directory.erase(directory.find_last_of('/'));
    }
  }
  *bytes = least;
  return found;
}
#endif

uint64_t temporaryFileRoom(MemoryLimit* limit) {
  *limit = MemoryLimit::kNone;
  uint64_t room = UINT64_MAX;
#ifdef __linux__
  rlimit space{};
  uint64_t used = 0;
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY &&
      addressSpaceInUse(&used)) {
    const auto most = static_cast<uint64_t>(space.rlim_cur);
    room = most > used ? most - used : 0;
    *limit = MemoryLimit::kAddressSpace;
  }
  std::string cgroups;
  uint64_t left = 0;
  if (readSystemFile("/proc/self/cgroup", &cgroups) &&
      cgroupMemoryRoom(cgroups, "/sys/fs/cgroup", &left) && left < room) {
    room = left;
    *limit = MemoryLimit::kCgroup;
  }
#endif
  return room;
}

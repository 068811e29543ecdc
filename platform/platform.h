// The operating-system services the program uses, behind one interface:
// files, environment, arguments, memory pages and the fault trap.
// platform_posix.cpp and platform_win32.cpp implement it, each compiled only
// on its own system.
//
// Paths, environment values and arguments are UTF-8 strings inside the
// program. POSIX takes them as bytes, unchanged; on Windows they go through
// the system's UTF-16 calls, so a name in any script survives.
#ifndef NNEVAL_PLATFORM_PLATFORM_H
#define NNEVAL_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <string>
#include <vector>

// The value of the environment variable name, read afresh. False when it is
// not set; a variable set to the empty string counts as set. Throws
// std::bad_alloc.
bool environmentVariable(const char* name, std::string* value);

// The program's arguments after its own name. On Windows they come from the
// wide command line, split as CommandLineToArgvW splits it (argv, which went
// through the ANSI code page, is not used). Throws std::bad_alloc.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Opens path for binary reading. Null with errno set on failure; EISDIR for
// a directory where the system will not open one (Windows). Opening never
// waits: a named pipe without a writer, or a device waiting for a line,
// opens at once (and is then refused by regularFileSize).
std::FILE* openFileForReading(const std::string& path) noexcept;

// Opens stream on path for binary reading; on failure the stream is left
// failed, with errno as the C runtime's open set it. Throws std::bad_alloc.
void openStreamForReading(std::ifstream& stream, const std::string& path);

// Size in bytes of the open regular file behind stream. False (errno set) when
// the stream is not a regular file (EISDIR for a directory, EINVAL for any
// other kind) or its size cannot be read.
bool regularFileSize(std::FILE* stream, uint64_t* size) noexcept;

// The descriptor of an open stream, numbered as the C runtime numbers them
// (readFileAt takes it).
int streamDescriptor(std::FILE* stream) noexcept;

// Whether the open stream and the open descriptor fd (numbered as the C
// runtime numbers them) are one file: the same device and file number
// (POSIX), the same volume and file index (Windows). False with errno set
// when either cannot be looked at.
bool sameOpenFile(std::FILE* stream, int fd, bool* same) noexcept;

// Moves stream to offset bytes from the start of its file, beyond the 2 GiB
// that fseek reaches where long has 32 bits. False on failure.
bool seekFile(std::FILE* stream, uint64_t offset) noexcept;

// Creates path for binary writing, failing with errno EEXIST when it already
// exists. On POSIX the new file gets the permission bits of mode as the
// umask leaves them (0666 for an ordinary new file); Windows ignores mode.
std::FILE* createFileExclusive(const std::string& path, uint32_t mode) noexcept;

// A file for reading and writing that no other program can open and that
// goes when it is closed: memory on Linux, the system's temporary directory
// elsewhere. Null with errno set on failure.
std::FILE* createTemporaryFile() noexcept;

// The limit that bounds what a temporary file may hold in memory.
enum class MemoryLimit { kNone, kAddressSpace, kCgroup };

// How many more bytes a temporary file (createTemporaryFile) may take where
// it is held in memory (Linux) before the process's memory passes what its
// limits allow, and which limit that is. Neither limit counts such a file by
// itself: the address-space limit (RLIMIT_AS, ulimit -v) never sees it, and a
// memory cgroup it takes past its limit kills the process instead of failing
// an allocation. So the room is the smaller of what the address-space limit
// leaves beyond the address space in use and what the limits of the
// process's memory cgroup and those above it leave beyond what is charged to
// them (cgroupMemoryRoom). UINT64_MAX with kNone where no limit is set or
// can be read, and where the file is on disk (other systems). Throws
// std::bad_alloc.
uint64_t temporaryFileRoom(MemoryLimit* limit);

#ifdef __linux__
// What the memory cgroups of a process leave it: cgroups is its
// /proc/<pid>/cgroup, root the directory the cgroup file systems are mounted
// in (/sys/fs/cgroup). Its cgroup and each one above it that sets a limit
// (cgroup v2 memory.max; v1, in root/memory, memory.limit_in_bytes) leave
// that limit less the memory charged to it (memory.current,
// memory.usage_in_bytes), of which the page cache of files on disk (file
// less shmem in its memory.stat; v1 total_cache less total_shmem) counts as
// free, as the system can drop it; the smallest of these is *bytes. False
// where none sets a limit that can be read. Throws std::bad_alloc.
bool cgroupMemoryRoom(const std::string& cgroups, const std::string& root, uint64_t* bytes);
#endif

// Renames from over to, replacing an existing file atomically where the
// system allows it. On Windows a file that another program (a virus scanner,
// an indexer) holds open is waited for, up to about two seconds. False with
// errno set on failure.
bool replaceFile(const std::string& from, const std::string& to) noexcept;

// Removes the file at path. False with errno set on failure.
bool removeFile(const std::string& path) noexcept;

// The name that path finally stands for: symbolic links are followed one
// after another (a relative link against its own directory) up to the first
// name that is not a link, which need not exist. Where the system has no
// links in this sense, path itself. False with errno set when a link cannot
// be read or the chain is longer than 40 links (ELOOP), and with
// kErrorUntrustedLink for a link in a world-writable directory with the
// sticky bit (as /tmp) whose owner is neither the directory's owner nor the
// user running the program: another user may have planted it there to make
// the program write a file of theirs choosing, so it is not followed (the
// rule of Linux's protected_symlinks). Throws std::bad_alloc.
bool resolveLinks(const std::string& path, std::string* resolved);

// The errno value resolveLinks sets for a link it does not follow; neither
// an errno value nor a negated Windows error code.
constexpr int kErrorUntrustedLink = -0x7FFFFFFF - 1;

// The directory part of path: everything up to and including its last
// separator ("/", on Windows also a backslash and a drive's ":"); empty for
// a bare file name. Throws std::bad_alloc.
std::string directoryPart(const std::string& path);

// The system's message for error, an errno value as the functions here set
// it. On Windows an error that has no errno counterpart is carried as its
// Windows error code negated, and the message is the system's own text for
// it. kErrorUntrustedLink has a text of its own. Throws std::bad_alloc.
std::string errorText(int error);

// What a replacement of an existing file takes over from it.
struct FileAttributes {
  bool exists = false;
  bool directory = false;
  bool regular = false;  // a plain file, not a directory, device or pipe
  uint32_t mode = 0;     // permission bits (POSIX)
  uint32_t owner = 0;
  uint32_t group = 0;
};

// Looks at the file path names, following links. A path that names nothing
// (a dangling link included) gives exists false and success; any other
// failure gives false with errno.
bool fileAttributes(const std::string& path, FileAttributes* attributes) noexcept;

// Whether this process may write the existing file at path: write
// permission (POSIX), no read-only attribute (Windows). False with errno set
// (EACCES, EROFS, ...) when it may not.
bool mayWriteFile(const std::string& path) noexcept;

// Gives the open file the permission bits of attributes, and its owner and
// group as far as the process may set them (a refused change of owner or
// group is not an error). No-op on Windows. False with errno set on failure.
bool applyFileAttributes(std::FILE* stream, const FileAttributes& attributes) noexcept;

// Opens the existing file at path for binary writing from its start, its
// bytes and size as they were until written over (the caller sizes it with
// reserveFileSize and setFileSize); never creates it, and never follows a
// symbolic link at path (POSIX: ELOOP). Null with errno set on failure.
std::FILE* openForRewrite(const std::string& path) noexcept;

// Makes the open regular file behind stream at least size bytes long, the
// room for them taken on the disk where the file system allows it
// (posix_fallocate; on Windows the allocation size), so that writing them
// later meets no full disk or quota there; not a byte it holds changes, and
// a longer file keeps its size. On POSIX it fails with EFBIG when size is
// above the process's file-size limit, which a write would meet even inside
// the file. False with errno set on failure (EFBIG, ENOSPC, EDQUOT), the
// file then possibly longer, up to size.
bool reserveFileSize(std::FILE* stream, uint64_t size) noexcept;

// Writes out what stream holds, then cuts or extends the file behind it to
// size bytes. False with errno set on failure.
bool setFileSize(std::FILE* stream, uint64_t size) noexcept;

// What tells one file from another: device and inode (POSIX), volume serial
// number and file index (Windows), with its size and last modification time
// (nanoseconds, or 100 ns on Windows), which tell it from a file that took
// over the inode of one removed.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t size = 0;
  uint64_t modified = 0;
};
inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.file == b.file && a.size == b.size && a.modified == b.modified;
}

// The identity of what the name path stands for itself, a symbolic link not
// followed. False with errno set on failure, ENOENT when nothing has the name.
bool fileIdentity(const std::string& path, FileIdentity* identity) noexcept;

// The identity of the open file behind stream. False with errno set on failure.
bool openFileIdentity(std::FILE* stream, FileIdentity* identity) noexcept;

// Writes what the system holds of the open file behind stream to the disk.
// False with errno set on failure.
bool syncFile(std::FILE* stream) noexcept;

// Makes the names created, renamed and removed in directory (a path as
// directoryPart gives it; empty for the current directory) durable. False
// with errno set on failure; a no-op on Windows, whose file systems journal
// names themselves.
bool syncDirectory(const std::string& directory) noexcept;

// Opens path for binary reading only when it is a regular file, not a
// symbolic link, that belongs to the user running the program and that no
// other user may write (POSIX; on Windows any regular file). Null with errno
// set otherwise: EPERM when it belongs to another user or others may write it.
std::FILE* openOwnFileForReading(const std::string& path) noexcept;

// Whether path names a regular file (a link not followed) that belongs to
// the user running the program. On Windows, whether it names a file that is
// not a directory, whoever owns it.
bool ownedByUser(const std::string& path) noexcept;

// The names in directory (empty for the current one), "." and ".." left
// out, in no particular order. False with errno set when it cannot be read.
// Throws std::bad_alloc.
bool directoryEntries(const std::string& directory, std::vector<std::string>* names);

// The lock by which the writer of a file tells other processes that it is
// still running: an open-file-description lock on the whole file (Linux;
// flock on other POSIX systems and where the kernel has none), or on
// Windows a byte-range lock far past any data, through a handle that lets
// the file be renamed and removed. It is held until releaseFileLock or
// until its holder ends, however it ends; a process it is handed on to by
// fork holds it too. No other holder can take it meanwhile, in this process
// or any other, whatever their ids or PID namespaces. Advisory: it keeps
// nobody from reading, writing, renaming or removing the file.

// Takes the lock on the file stream has open, which path must still name
// (a link not followed). Returns the lock (>= 0), or -1 with errno set:
// EWOULDBLOCK when another holder has it, ENOENT when path names another
// file or none, anything else (ENOLCK) when the file system keeps no locks.
int lockOpenFile(std::FILE* stream, const std::string& path) noexcept;

// Opens the regular file path names (a link not followed; POSIX: for
// writing, Windows: for reading) and takes its lock, then checks that path still names it, so
// that whoever holds the lock may remove it under that name. -1 with errno
// set as for lockOpenFile, or as opening sets it (EACCES, ELOOP, EINVAL for
// a file that is not regular).
int lockFileAt(const std::string& path) noexcept;

// Releases a lock the two above took; -1 is ignored.
void releaseFileLock(int lock) noexcept;

// Whether a process with the id process (as processId gives it) is running
// on this machine. A process of another user counts; when it cannot be
// told, true.
bool processExists(unsigned long process) noexcept;

// Makes a write past the process's file-size limit fail with EFBIG instead of
// ending the process with SIGXFSZ. Called once at program start; no-op on
// Windows.
void ignoreFileSizeSignal() noexcept;

// A number that differs between processes running at the same time.
unsigned long processId() noexcept;

// ---------------------------------------------------------------------------
// Memory.

// The size of a page of virtual memory.
size_t pageSize() noexcept;

// Memory for a large array, from the C heap: on POSIX aligned to and advised
// for transparent huge pages, whose first touch costs a fraction of small
// pages'. Null when it cannot be had. Free with freeLargeBlock.
void* allocateLargeBlock(size_t bytes, size_t hugePage) noexcept;
void freeLargeBlock(void* p) noexcept;

// A new private mapping of bytes (a multiple of the page size), readable,
// writable and zero-filled; null when it cannot be had. Release it whole with
// unmapPages.
unsigned char* mapPages(size_t bytes) noexcept;
void unmapPages(void* p, size_t bytes) noexcept;

// A mapping of bytes (as for mapPages) whose address plus boundary is a
// multiple of alignment, a power of two above the page size. Null where the
// system cannot trim a mapping (Windows) or when the memory cannot be had;
// the caller then maps plain pages.
unsigned char* mapPagesAligned(size_t bytes, size_t boundary, size_t alignment) noexcept;

// Asks for transparent huge pages behind [p, p + bytes); a hint, no-op where
// the system has none.
void adviseHugePages(void* p, size_t bytes) noexcept;

// Makes whole pages accessible (read and write) or inaccessible. False on failure.
bool protectPages(void* p, size_t bytes, bool accessible) noexcept;

// ---------------------------------------------------------------------------
// The fault trap: a process-wide handler for accesses to inaccessible pages.

enum class FaultAccess { kRead, kWrite, kUnknown };

// Called for every access fault while the trap is installed, on a stack of
// its own. It may use only async-signal-safe calls: plain reads of data
// written before the trap was installed, and endProcessWithLine. Returning
// false passes the fault on to the handler that was there before (by default
// the system's); a fault raised by another process's kill is always passed
// on.
using FaultHandler = bool (*)(uintptr_t address, FaultAccess access);

// Installs handler in front of every other handler. False when it cannot be
// installed. removeFaultTrap puts the previous handlers back.
bool installFaultTrap(FaultHandler handler) noexcept;
void removeFaultTrap() noexcept;

// Writes the n bytes of line and a line break to standard error and ends the
// process at once with status. Async-signal-safe.
[[noreturn]] void endProcessWithLine(const char* line, size_t n, int status) noexcept;

// ---------------------------------------------------------------------------
// Child processes that do one piece of work for this one (POSIX: fork). The
// parent keeps the process id and its end of a channel of records; the
// child gets the other end.

// Whether this system can start such a child; where it cannot (Windows), the
// functions below fail with errno ENOSYS.
bool childProcessesAvailable() noexcept;

// Starts a child that runs on from this call with a copy of the process.
// Returns true in both: in the parent *pid is the child's and *channel the
// parent's end; in the child *pid is 0 and *channel the child's end. False
// with errno set when no child could be started. Both ends are closed on
// exec. Only the calling thread runs on in the child. The child leads a
// process group of its own, which waitForChild ends whole, and on Linux it
// is killed when the thread that started it ends (the process killed
// included), also when that happened before the child could arrange it.
bool startChildProcess(long* pid, int* channel) noexcept;

// How a child ended.
struct ChildExit {
  bool exited = false;  // it called exit or _exit, with status
  int status = 0;
  int signal = 0;  // the signal that ended it, when it did not exit
  // Windows: the exception that ended it unhandled (an exit code of error
  // severity, 0xC0000000 and up, as 0xC0000005 for an access violation);
  // exited is then false.
  uint32_t exception = 0;
  // It ended through the C runtime's abort where that is an exit status
  // (Windows: 3); elsewhere abort is a signal.
  bool aborted = false;
  // It had not ended within the time waitForChild gave it, and was killed.
  bool killed = false;
};

// Sends the child nothing more (Windows: its channel from this process is
// closed), waits at most seconds (0: not at all) for it to end, then kills it
// and everything it started (its process group; on Windows its job), and
// waits for it: never longer than seconds and the end of a killed process.
ChildExit waitForChild(long pid, double seconds) noexcept;

// Ends the calling process (a child) at once with status: no exit handlers,
// no flush of the parent's stdio buffers it inherited.
[[noreturn]] void leaveChildProcess(int status) noexcept;

// Where fork is missing (Windows), a child is this program's own image
// started again (never one found through PATH or the current directory),
// whose main hands its arguments to the code that started it. It runs
// in a job that ends it when the parent's handle to the job closes and on
// an unhandled exception (it also ends itself at once then, with the
// exception's code, rather than calling a debugger), and that limits its
// committed memory (the child narrows the limit with limitAddressSpace).
// Exactly four handles are inherited: the two ends of its channel, the open
// file input and the job (with the right only to query it, which the child
// closes once it has seen it is in that job, so that the parent's handle is
// the job's last). The parent alone sets the job's limits
// (limitChildMemory).

// Whether this system starts children so (Windows); where it does not, the
// two functions below fail with errno ENOSYS.
bool programChildrenAvailable() noexcept;

// Starts the program's image with args after its name, followed by four
// handle values for takeInheritedHandles. Returns the child's id in *pid
// for waitForChild and the parent's end of the channel in *channel. False
// with errno set when no child could be started.
bool startProgramChild(const std::vector<std::string>& args, std::FILE* input, long* pid,
                       int* channel) noexcept;

// In the child: takes the four handle values, strictly checked to be its
// own channel's ends, an open regular file and a job, as its channel
// (*channel) and its input (*input, an open stream). False with errno set
// when they are not what the parent gives; nothing is taken then. Throws
// std::bad_alloc.
bool takeInheritedHandles(const std::vector<std::string>& values, int* channel, std::FILE** input);

// Sends one record (at most 64 KiB) over channel, with the open descriptor
// fd attached unless it is -1. Where descriptors are handles (Windows) the
// receiver takes its own copy, with the right only to read and map it
// copy-on-write, and a record with one attached returns only when it has.
// False with errno set on failure.
bool sendRecord(int channel, const std::string& record, int fd) noexcept;

// Waits at most seconds for the next record on channel, all of it within
// that time. Returns 1 with the record (and *fd the descriptor attached to
// it, or -1), 0 when the other end is closed, -1 with errno set on failure,
// -2 when the time ran out. Throws std::bad_alloc.
int receiveRecord(int channel, double seconds, std::string* record, int* fd);

// Sends the child pid one record (at most 64 KiB) over channel, the
// parent's end, with the open regular file input handed to it: attached to
// the record (POSIX), or as a handle of the child's own, duplicated into it
// with the rights the parent's has (Windows). False with errno set on
// failure.
bool sendToChild(long pid, int channel, const std::string& record, std::FILE* input) noexcept;

// In the child: waits, without an end, for the next record sendToChild
// sends over channel, the child's end. Returns 1 with the record and the
// file handed with it as an open stream (*input), 0 when the parent closed
// the channel, -1 with errno set on failure or when what came is not a
// record with an open regular file. Throws std::bad_alloc.
int receiveFromParent(int channel, std::string* record, std::FILE** input);

// A descriptor, a channel's end or, on Windows, any handle the functions
// here give as one.
void closeDescriptor(int fd) noexcept;

// The memory the calling process has committed or mapped (Windows: its
// commit charge; POSIX: its address space). False with errno set when it
// cannot be told.
bool memoryInUse(uint64_t* bytes) noexcept;

// The same for the child pid, where the system's limits on a child's memory
// may not hold (Wine ignores a job's memory limit) and the parent watches it
// itself. False (errno ENOSYS) where the limit set in the child holds.
bool childMemoryInUse(long pid, uint64_t* bytes) noexcept;

// Where the child started again cannot be trusted with its own limits
// (Windows: its job's), limits the committed memory of the child pid to
// bytes. False with errno ENOSYS where the child's own limit holds (POSIX:
// limitAddressSpace's hard limit, which it may not raise).
bool limitChildMemory(long pid, uint64_t bytes) noexcept;

// Seconds on a clock that only moves forward, from an arbitrary start.
double monotonicSeconds() noexcept;

// Limits the address space of the calling process (a child) to what it now
// uses and allowance bytes more, and lowers the hard limit, which it may not
// raise again unless privileged, to what it uses and ceiling bytes more
// (ceiling at least allowance). *limit receives the limit set. False with
// errno set on failure; ENOSYS on Windows, where the parent sets the job's
// limit (limitChildMemory).
bool limitAddressSpace(uint64_t allowance, uint64_t ceiling, uint64_t* limit) noexcept;

// Raises the limit set by limitAddressSpace by bytes, as far as the hard
// limit lets it. False with errno set on failure; a no-op on Windows.
bool widenAddressSpaceLimit(uint64_t bytes) noexcept;

// A new file of bytes zero bytes in shared memory, not in any directory, as
// an open descriptor (closed on exec, open to sealSharedFile; on Windows a
// handle to a section backed by the paging file, not inherited); -1 with
// errno set on failure.
int createSharedMemoryFile(size_t bytes) noexcept;

// Fixes the shared-memory file fd, which another process filled, so that
// neither its size nor its bytes can change any more, and gives its size.
// Linux: sealed against growing, shrinking, writing and further seals,
// which fails (EBUSY) while any process still maps it writable and shared,
// and (EPERM) for a file not made for sealing. Windows: a section backed by
// the paging file never changes size, and there is nothing to seal; its
// bytes stay writable through any handle with that right (see robustness.md).
// Other POSIX systems have no seals: its size only. False with errno set on
// failure.
bool sealSharedFile(int fd, uint64_t* bytes) noexcept;

// Maps the first bytes of the shared-memory file fd readable and writable,
// shared with every other mapping of it; at, when not null, is the page-
// aligned start of a mapping of this process that it replaces. Children
// started later do not get the mapping. Null with errno set on failure;
// always with at on Windows, which cannot put a view in place of pages
// mapped otherwise. Release it with unmapPages.
unsigned char* mapSharedFile(int fd, size_t bytes, void* at) noexcept;

// Maps the first bytes of the file fd, sealed by sealSharedFile, readable
// and writable as this process's own pages: its writes go to copies of
// their own (copy-on-write), no other process's mapping sees them. at as
// for mapSharedFile.
unsigned char* mapSealedFile(int fd, size_t bytes, void* at) noexcept;

// The processors this process may run on (its affinity), at least 1.
unsigned usableProcessors() noexcept;

// Runs work(context) on the calling thread and on threads - 1 more, each
// with a stack of stackBytes, and returns when all have ended: no thread
// outlives the call. The work shares itself out, so that threads which
// cannot be started change only how many run it. work must not throw.
// Returns how many ran it, at least 1.
unsigned runOnThreads(unsigned threads, size_t stackBytes, void (*work)(void*),
                      void* context) noexcept;

// Reads exactly bytes at offset of the open file fd, so that threads may
// read one file at once (POSIX leaves its position where it was; Windows
// moves it). False on a short read or an error.
bool readFileAt(int fd, uint64_t offset, void* buffer, size_t bytes) noexcept;

#ifdef _WIN32
// The arguments after the program's name in a wide command line, split as
// CommandLineToArgvW splits them (commandLineArguments). Throws
// std::bad_alloc.
std::vector<std::wstring> splitCommandLine(const wchar_t* line);

// Paths and texts are UTF-8 inside the program; the system's wide calls take
// UTF-16. Invalid sequences become U+FFFD. Throw std::bad_alloc.
std::wstring wideFromUtf8(const std::string& utf8);
std::string utf8FromWide(const std::wstring& wide);
#endif

#endif

// Replacing files whole, as a set: what a save does to the files it
// replaces, whatever their contents.
#ifndef NNEVAL_MATFILE_SAVING_FILE_REPLACE_H
#define NNEVAL_MATFILE_SAVING_FILE_REPLACE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Writes a file's new contents to stream. False with errno set when a write
// fails. May throw std::bad_alloc.
using ContentWriter = bool (*)(std::FILE* stream, const void* content);

struct FileReplacement {
  std::string path;
  ContentWriter write;
  const void* content;  // handed to write
  uint64_t size;        // the number of bytes write writes
};

// Writes every file's new contents to a temporary file beside the file it
// replaces, then renames them over their files in order, only once all are
// complete. If any cannot be written, none is replaced or created and no
// temporary file stays behind; replacing them therefore takes room for a
// second copy of each. A single file is renamed over its earlier one at
// once. Of several, each earlier file is renamed aside just before its new
// one takes its name (the name is absent between the two renames), and all
// are put back if a later one fails; one that cannot be put back stays under
// its temporary name, reported as "the earlier <path> is kept as <temporary
// path>\n". While several are renamed, a record of the set, synced to disk
// before the first rename, lies in directory (a path ending in a separator,
// or empty for the current directory) as nneval-<process id, 8 hex
// digits>.rec; it is removed once all are in place, which is the moment the
// set is saved. A process ended before then leaves it for
// undoInterruptedReplacements. The record and every temporary file carry the
// process's lock (lockOpenFile) from their creation until they are renamed
// or removed, which tells other runs that their writer still runs. A failure
// to write or remove the record fails the set like a file's, reported for
// the record's path. A symbolic link stays in place and the file it finally
// names is replaced (a link that resolveLinks does not follow is refused
// with its message); an existing file keeps its permission bits, and its
// owner and group as far as the process may set them. An existing file the
// process may not write is refused (EACCES), a directory in a file's place
// too (EISDIR). Where the
// directory takes no new file (EACCES, EPERM, EROFS), or refuses to let a
// file be renamed (EACCES, EPERM: the sticky bit, on a file another user
// owns), but the existing file may be written, it is rewritten in place, as
// is a device or a pipe. Files rewritten in place are each given room for
// size bytes (reserveFileSize) before any is written, and put back to their
// earlier sizes if one cannot be, so that a file-size limit or a full disk
// fails the set while they are whole; they are written only after every
// rename, and a longer file is cut to size once written. A write that still
// fails (an I/O error, a file system that cannot reserve room) leaves them
// changed, which no rename can undo: after the failure's message comes "the
// results are not a whole set: <path> and <path> were changed in place\n"
// (of one file: "<path> was changed in place and is not whole\n").
// Temporary files are named as temporaryFileName gives; a name that is taken
// is never written through, the next one is tried.
// Returns 0, or -1 after reportWriteFailure for the first file that failed.
// Throws std::bad_alloc.
int32_t replaceFiles(const std::string& directory, const std::vector<FileReplacement>& files);

// Puts back what replaceFiles runs that ended early (killed, a power cut) left
// in directory (as for replaceFiles): for every record whose lock can be
// taken (lockFileAt: its writer has ended), the earlier files are renamed
// back and files the set created are removed, so that the files are as they
// were before that set; then the temporary files whose lock can be taken
// (and whose process id names no record) are removed. A file whose lock
// cannot be taken is left alone; the process id in a name decides nothing.
// Only the user's own records are read, and only names beside the files a
// record names are renamed or removed; a damaged record (one cut short while
// it was written, before any rename) is removed, after "a damaged record of
// an interrupted save is removed: <path>: line <n>:
// <reason>\n". Writes "undid an interrupted save: <path>, <path> and <path>
// are as they were before it\n" (of one file: "<path> is as it was before
// it\n") for each set put back. Returns 0, or -1 when a set cannot be put back (a file
// changed since, say), after "cannot undo an interrupted save: <path>:
// <reason>\n" for each such file and "its record <path> is kept: remove it
// once the files are as they should be\n"; that record is tried again the
// next time. Throws std::bad_alloc.
int32_t undoInterruptedReplacements(const std::string& directory);

// Writes "cannot write output file <path>: <system error text>\n" as a
// message. Returns -1.
int32_t reportWriteFailure(const std::string& path, int error);

// The temporary file name tried at attempt by the process: nneval-<process
// id, 8 hex digits>-<attempt, 4 hex digits>.tmp, short and of one length
// whatever the file replaced, so that a name that fits leaves room for it.
std::string temporaryFileName(unsigned long process, unsigned attempt);

#endif

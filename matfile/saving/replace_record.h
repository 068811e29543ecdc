// The record a set of file replacements keeps on disk while its files are
// renamed, so that a later run can put back what an interrupted one left.
//
// The record is text: the line "nneval replace record 1", the line
// "files <n>" (1 to 4096), then for each file the line "file <kind>
// <reserved> <new>" (kind "created" or "replaced"; each identity, of the
// empty file that reserved the aside name and of the new file, as decimal
// device, file, size and modification time) and three paths, the destination, the
// temporary file holding the new contents and the aside name reserved for
// the earlier file (empty for a created file), each on a line of its own as
// "<r or a><length>:<bytes>" (r: relative to the record's directory, a: as
// written), and last "end <FNV-1a 64-bit hash of every byte before this
// line, 16 lowercase hex digits>". It is read as untrusted input: every
// field is checked, sizes are bounded before they size anything, and the
// temporary and aside names must be this program's temporary names beside
// the destination.
#ifndef NNEVAL_MATFILE_SAVING_REPLACE_RECORD_H
#define NNEVAL_MATFILE_SAVING_REPLACE_RECORD_H

#include <string>
#include <vector>

#include "platform/platform.h"

struct ReplaceRecordEntry {
  bool created = false;     // no earlier file: nothing to put back, the new one goes
  std::string destination;  // the name replaced
  std::string temporary;    // the new contents until they are renamed
  std::string aside;        // the earlier file once it is renamed aside
  FileIdentity reserved;    // the empty file that reserved the aside name
  FileIdentity fresh;       // the new contents, wherever their name is
};

// The most bytes a record may take; a longer file is damaged.
constexpr size_t kMaxReplaceRecordBytes = 1 << 20;

// The record's file name for a process: nneval-<id, 8 hex digits>.rec.
std::string replaceRecordName(unsigned long process);

// Whether name is a record's file name (then *process is its process) or
// one of temporaryFileName's (file_replace.h; *process likewise).
bool isReplaceRecordName(const std::string& name, unsigned long* process);
bool isTemporaryFileName(const std::string& name, unsigned long* process);

// The record of entries, whose paths are relative to the current directory;
// a path that starts with directory (a path ending in a separator) is kept
// relative to it. Throws std::bad_alloc.
std::string encodeReplaceRecord(const std::string& directory,
                                const std::vector<ReplaceRecordEntry>& entries);

// The entries of a record found in directory, their paths made relative to
// the current directory again. False with *reason ("line 3: ...") when the
// bytes are not a whole, well-formed record. Throws std::bad_alloc.
bool decodeReplaceRecord(const std::string& directory, const std::string& bytes,
                         std::vector<ReplaceRecordEntry>* entries, std::string* reason);

#endif

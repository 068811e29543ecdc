#include "matfile/saving/file_replace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include "matfile/core/messages.h"
#include "matfile/saving/replace_record.h"
#include "platform/platform.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The writer's lock on one of its files (lockOpenFile), held from the file's
// creation until it is renamed or removed: while it is held, another run
// leaves the file alone, whatever the ids in its name.
struct WriterLock {
  int lock = -1;
  WriterLock() = default;
  WriterLock(WriterLock&& other) noexcept : lock(other.lock) { other.lock = -1; }
  WriterLock& operator=(WriterLock&& other) noexcept {
    std::swap(lock, other.lock);
    return *this;
  }
  ~WriterLock() { releaseFileLock(lock); }
  void release() {
    releaseFileLock(lock);
    lock = -1;
  }
};

// Whether lockOpenFile's failure means that another run took the new file
// for a leftover between its creation and its lock; any other failure (a
// file system without locks) leaves it unlocked, which the other runs cannot
// lock either and so leave alone.
bool takenByAnother(int error) {
  return error == EWOULDBLOCK || error == EAGAIN || error == ENOENT;
}

// The names of this program's temporary files are short and of one length,
// whatever the result's name, so that a name that fits leaves room for them.
constexpr unsigned kTemporaryNames = 1000;

// Hands out temporary names for one set of saves, each tried once.
struct TemporaryNames {
  unsigned long process = processId();
  unsigned next = 0;
};

// A new file in directory under a temporary name, locked. The exclusive
// create fails on any name that is taken, a symbolic link planted there
// included, so that nothing but a new file of this process is ever written;
// the next name is then tried, as it is when another run took the new file
// for a leftover before it was locked. The file gets no more permissions
// than mode, so that a file replacing a private one is never readable by
// others while it is written.
File createTemporary(const std::string& directory, uint32_t mode, TemporaryNames* names,
                     std::string* created, WriterLock* lock) {
  while (names->next < kTemporaryNames) {
    std::string candidate = directory + temporaryFileName(names->process, names->next++);
    File f(createFileExclusive(candidate, mode));
    if (!f) {
      if (errno != EEXIST) return nullptr;
      continue;
    }
    lock->release();
    lock->lock = lockOpenFile(f.get(), candidate);
    if (lock->lock < 0 && takenByAnother(errno)) continue;
    *created = std::move(candidate);
    return f;
  }
  errno = EEXIST;
  return nullptr;
}

// A directory that takes no new files, or refuses to let a file another
// user owns be renamed (the sticky bit), may still hold files that can be
// rewritten; only those are written in place, without the rename's
// all-or-nothing replacement.
bool refusesNewFiles(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// Writes the new contents to file. Returns 0 or the errno of the first
// failure; a full disk often shows only when the buffer is flushed.
int writeContents(const FileReplacement& replacement, std::FILE* file) {
  if (!replacement.write(file, replacement.content) || std::fflush(file) != 0) return errno;
  return 0;
}

// Closes file, whose errno, if closing fails, is returned.
int closeFile(File file) {
  return std::fclose(file.release()) == 0 ? 0 : errno;
}

int writeAndClose(const FileReplacement& replacement, File file) {
  if (const int error = writeContents(replacement, file.get())) return error;
  return closeFile(std::move(file));
}

// One result on its way: written to its temporary file first, then renamed
// over the file it replaces, whose earlier contents are kept aside until the
// whole set is in place.
struct PendingSave {
  const FileReplacement* file;
  std::string target;       // as the caller named it, for messages
  std::string destination;  // the file replaced, after any links
  FileAttributes old;
  bool inPlace = false;   // rewritten, not replaced
  File rewrite;           // a regular file rewritten in place, from its sizing on
  uint64_t oldSize = 0;   // that file's size before the set
  bool sized = false;     // opened and sized by sizeInPlace
  bool grown = false;     // its size may no longer be oldSize
  bool changed = false;   // some of its bytes may be new
  std::string temporary;  // the new contents, until renamed
  std::string aside;      // a temporary name beside destination
  WriterLock temporaryLock;
  WriterLock asideLock;   // on the empty file reserving the aside name
  FileIdentity reserved;  // the empty file that holds the aside name
  FileIdentity fresh;     // the temporary file's
  bool asideHoldsOld = false;
  bool renamed = false;  // the new contents are at destination
  bool created = false;  // destination did not exist before

  explicit PendingSave(const FileReplacement& f) : file(&f), target(f.path) {}
};

// Removes what the set leaves behind on every path: temporary files not
// renamed, and reserved names that hold nothing of value; and puts files to
// be rewritten in place back to their earlier sizes while none of their
// bytes has changed. An earlier file kept aside is removed only once the
// whole set is in place.
struct PendingSet {
  std::vector<PendingSave> saves;
  bool keepEarlier = true;
  ~PendingSet() {
    // Last first: of two results that name one file, the first saw its earlier size.
    for (size_t i = saves.size(); i-- > 0;) {
      PendingSave& p = saves[i];
      if (p.grown && !p.changed) setFileSize(p.rewrite.get(), p.oldSize);
    }
    for (const PendingSave& p : saves) {
      if (!p.temporary.empty()) removeFile(p.temporary);
      if (!p.aside.empty() && (!p.asideHoldsOld || !keepEarlier)) removeFile(p.aside);
    }
  }
};

// Everything that can be found wrong before any file is touched, the new
// contents in a complete temporary file and, where the earlier file is to
// be kept aside while a set is renamed, its name reserved by an empty file
// of its own. Returns 0 or an errno value.
int prepare(PendingSave* p, TemporaryNames* names, bool keepAside) {
  // A link stays a link: the file it finally names is the one replaced, and
  // every later step works on that name, never following a link again.
  if (!resolveLinks(p->target, &p->destination)) return errno;
  if (!fileAttributes(p->destination, &p->old)) return errno;
  if (p->old.directory) return EISDIR;
  // Refused as truncating it would be, although the directory may allow the rename.
  if (p->old.exists && !mayWriteFile(p->destination)) return errno;
  p->created = !p->old.exists;
  // A device or a pipe is written to, never replaced.
  if (p->old.exists && !p->old.regular) {
    p->inPlace = true;
    return 0;
  }
  File file = createTemporary(directoryPart(p->destination), p->old.exists ? p->old.mode : 0666,
                              names, &p->temporary, &p->temporaryLock);
  if (!file) {
    if (!p->old.exists || !refusesNewFiles(errno)) return errno;
    p->inPlace = true;
    return 0;
  }
  if (p->old.exists && !applyFileAttributes(file.get(), p->old)) return errno;
  if (const int error = writeAndClose(*p->file, std::move(file))) return error;
  if (!fileIdentity(p->temporary, &p->fresh)) return errno;
  if (!p->old.exists || !keepAside) return 0;
  File reserved =
      createTemporary(directoryPart(p->destination), 0600, names, &p->aside, &p->asideLock);
  if (!reserved) return errno;
  if (!openFileIdentity(reserved.get(), &p->reserved)) return errno;
  return 0;
}

// Opens every regular file to be rewritten in place that is not yet open
// and gives it room for its new contents, so that a file-size limit or a
// full disk is met while none of them has changed; a file longer than its
// new contents is cut only once they are written. Returns 0, or an errno
// value with the index of the file that failed in failed.
int sizeInPlace(std::vector<PendingSave>& saves, size_t* failed) {
  for (size_t i = 0; i < saves.size(); ++i) {
    PendingSave& p = saves[i];
    if (!p.inPlace || !p.old.regular || p.rewrite) continue;
    *failed = i;
    p.rewrite.reset(openForRewrite(p.destination));
    if (!p.rewrite || !regularFileSize(p.rewrite.get(), &p.oldSize)) return errno;
    p.sized = true;
    // Set first: a reservation that fails may have lengthened the file.
    p.grown = p.file->size > p.oldSize;
    if (!reserveFileSize(p.rewrite.get(), p.file->size)) return errno;
  }
  return 0;
}

// Writes the new contents over a file sizeInPlace sized, or to a device or
// a pipe, and closes it. Returns 0 or an errno value.
int rewriteInPlace(PendingSave* p) {
  File f = std::move(p->rewrite);
  if (!f) {
    f.reset(openForRewrite(p->destination));
    if (!f) return errno;
  }
  p->changed = p->sized;
  if (const int error = writeContents(*p->file, f.get())) return error;
  if (p->sized && p->oldSize > p->file->size && !setFileSize(f.get(), p->file->size)) return errno;
  return closeFile(std::move(f));
}

// The names as a list: "a", "a and b", "a, b and c".
std::string listOfNames(const std::vector<std::string>& names) {
  std::string list = names[0];
  for (size_t i = 1; i < names.size(); ++i)
    list += (i + 1 == names.size() ? " and " : ", ") + names[i];
  return list;
}

// After a failure part way through the rewrites in place, which no rename
// can undo: the results that hold new bytes, so that none is taken for an
// earlier one, nor the set for a whole one.
void reportChangedInPlace(const std::vector<PendingSave>& saves) {
  std::vector<std::string> names;
  for (const PendingSave& p : saves) {
    if (p.changed && std::find(names.begin(), names.end(), p.target) == names.end()) {
      names.push_back(p.target);
    }
  }
  if (names.empty()) return;
  if (saves.size() == 1) {
    printMessage(names[0] + " was changed in place and is not whole\n");
    return;
  }
  printMessage("the results are not a whole set: " + listOfNames(names) +
               (names.size() == 1 ? " was" : " were") + " changed in place\n");
}

// Puts the earlier files back, last first, after the set failed part way:
// where two results name one file, the later one moved aside what the
// earlier one had put there. An earlier file that cannot be put back stays
// under its temporary name, which is reported. Returns whether all are back.
bool restore(std::vector<PendingSave>& saves) {
  bool allBack = true;
  for (size_t i = saves.size(); i-- > 0;) {
    PendingSave& p = saves[i];
    if (p.renamed && p.created) {
      removeFile(p.destination);
    } else if (p.asideHoldsOld) {
      if (replaceFile(p.aside, p.destination)) {
        p.asideHoldsOld = false;
        p.aside.clear();
      } else {
        printMessage("the earlier " + p.destination + " is kept as " + p.aside + "\n");
        allBack = false;
      }
    }
  }
  return allBack;
}

// A refused rename in a sticky directory: only the owner may rename a file
// there, although another user may still write it. The file joins those
// rewritten in place once every rename is done.
int rewriteInstead(PendingSave* p, int error) {
  if (!refusesNewFiles(error) || !mayWriteFile(p->destination)) return error;
  removeFile(p->temporary);
  p->temporary.clear();
  p->temporaryLock.release();
  p->inPlace = true;
  return 0;
}

// Renames the new contents of p into place, or leaves p to be rewritten in
// place. Returns 0 or an errno value.
int commit(PendingSave* p) {
  if (!p->aside.empty()) {
    // The earlier file moves aside first, under its reserved name, so that a
    // refusal comes before anything is replaced and the earlier file can be
    // put back. The record keeps the aside name from here on, so the lock on
    // the reservation goes first: Windows replaces no file that is open.
    p->asideLock.release();
    if (!replaceFile(p->destination, p->aside)) return rewriteInstead(p, errno);
    p->asideHoldsOld = true;
  }
  if (!replaceFile(p->temporary, p->destination)) {
    // Replaced at once, a single file meets the sticky bit only here.
    return p->old.exists && p->aside.empty() ? rewriteInstead(p, errno) : errno;
  }
  p->temporary.clear();
  p->temporaryLock.release();
  p->renamed = true;
  return 0;
}

// The record of a set about to be renamed, synced with its name before the
// first rename, so that a later run finds it whatever happens after, and
// locked from its creation until it is removed, so that no run takes it for
// an interrupted set's meanwhile. Another run that finds it before its lock
// takes it for a damaged record and removes it: it is created again, and
// the set fails (EEXIST) only if that run has not yet removed it.
int writeRecord(const std::string& directory, const std::vector<PendingSave>& saves,
                const std::string& path, WriterLock* lock) {
  std::vector<ReplaceRecordEntry> entries;
  for (const PendingSave& p : saves) {
    if (p.inPlace) continue;
    ReplaceRecordEntry e;
    e.created = p.created;
    e.destination = p.destination;
    e.temporary = p.temporary;
    e.aside = p.aside;
    e.reserved = p.reserved;
    e.fresh = p.fresh;
    entries.push_back(std::move(e));
  }
  const std::string text = encodeReplaceRecord(directory, entries);
  File f;
  for (int attempt = 0; attempt < 3; ++attempt) {
    f.reset(createFileExclusive(path, 0600));
    if (!f) return errno;
    lock->release();
    lock->lock = lockOpenFile(f.get(), path);
    if (lock->lock >= 0 || !takenByAnother(errno)) break;
    f.reset();
  }
  if (!f) return EEXIST;
  if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() || !syncFile(f.get())) {
    const int error = errno;
    f.reset();
    removeFile(path);
    return error;
  }
  if (std::fclose(f.release()) != 0 || !syncDirectory(directory)) {
    const int error = errno;
    removeFile(path);
    return error;
  }
  return 0;
}

// What an interrupted set left of one file, put back as it was before the
// set. Returns the empty string, or why it cannot be.
std::string undoEntry(const ReplaceRecordEntry& e) {
  FileIdentity found;
  if (e.created) {
    if (fileIdentity(e.destination, &found)) {
      if (found == e.fresh && !removeFile(e.destination)) return errorText(errno);
    } else if (errno != ENOENT) {
      return errorText(errno);
    }
  } else if (fileIdentity(e.aside, &found)) {
    if (found == e.reserved) {
      // The earlier file was never moved: only the reservation goes.
      removeFile(e.aside);
    } else {
      FileIdentity current;
      const bool present = fileIdentity(e.destination, &current);
      if (!present && errno != ENOENT) return errorText(errno);
      if (present && !(current == e.fresh)) {
        return "it changed since; the earlier file is " + e.aside;
      }
      if (!replaceFile(e.aside, e.destination)) {
        return errorText(errno) + "; the earlier file is " + e.aside;
      }
    }
  } else if (errno != ENOENT) {
    return errorText(errno);
  }
  if (fileIdentity(e.temporary, &found) && found == e.fresh) removeFile(e.temporary);
  return std::string();
}

// Reads and undoes one record. Returns 0 or -1 after its messages.
int32_t undoRecord(const std::string& directory, const std::string& path) {
  File f(openOwnFileForReading(path));
  // Another user's record, or one others may write, is not taken at its word.
  if (!f) return 0;
  std::string bytes;
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0 &&
         bytes.size() <= kMaxReplaceRecordBytes) {
    bytes.append(chunk, n);
  }
  if (std::ferror(f.get())) {
    printMessage("cannot read the record of an interrupted save " + path + ": " + errorText(errno) +
                 "\n");
    return -1;
  }
  f.reset();
  std::vector<ReplaceRecordEntry> entries;
  std::string reason;
  if (!decodeReplaceRecord(directory, bytes, &entries, &reason)) {
    // Synced before the first rename: a record cut short was never acted on.
    printMessage("a damaged record of an interrupted save is removed: " + path + ": " + reason +
                 "\n");
    removeFile(path);
    return 0;
  }
  bool allBack = true;
  for (size_t i = entries.size(); i-- > 0;) {
    const std::string problem = undoEntry(entries[i]);
    if (!problem.empty()) {
      printMessage("cannot undo an interrupted save: " + entries[i].destination + ": " + problem +
                   "\n");
      allBack = false;
    }
  }
  if (!allBack) {
    printMessage("its record " + path +
                 " is kept: remove it once the files are as they should be\n");
    return -1;
  }
  removeFile(path);
  std::vector<std::string> names;
  for (const ReplaceRecordEntry& e : entries) {
    if (std::find(names.begin(), names.end(), e.destination) == names.end()) {
      names.push_back(e.destination);
    }
  }
  printMessage("undid an interrupted save: " + listOfNames(names) +
               (names.size() == 1 ? " is as it was before it\n" : " are as they were before it\n"));
  return 0;
}

}  // namespace

int32_t reportWriteFailure(const std::string& path, int error) {
  printMessage("cannot write output file " + path + ": " + errorText(error) + "\n");
  return -1;
}

std::string temporaryFileName(unsigned long process, unsigned attempt) {
  char name[32];
  std::snprintf(name, sizeof name, "nneval-%08lx-%04x.tmp", process & 0xFFFFFFFFul,
                attempt & 0xFFFFu);
  return name;
}

int32_t replaceFiles(const std::string& directory, const std::vector<FileReplacement>& files) {
  // Released last: a record kept after a failure is another run's to undo
  // only once this one has cleared what it leaves.
  WriterLock recordLock;
  PendingSet set;
  set.saves.reserve(files.size());
  TemporaryNames names;
  const bool several = files.size() > 1;
  for (const FileReplacement& f : files) {
    set.saves.emplace_back(f);
    if (const int error = prepare(&set.saves.back(), &names, several)) {
      return reportWriteFailure(f.path, error);
    }
  }
  size_t failed = 0;
  if (const int error = sizeInPlace(set.saves, &failed)) {
    return reportWriteFailure(set.saves[failed].target, error);
  }
  bool renames = false;
  for (const PendingSave& p : set.saves)
    renames = renames || !p.inPlace;
  std::string record;
  if (several && renames) {
    record = directory + replaceRecordName(names.process);
    if (const int error = writeRecord(directory, set.saves, record, &recordLock)) {
      return reportWriteFailure(record, error);
    }
  }
  // An earlier file left aside is still named by the record, which the next
  // run in the directory acts on.
  auto fail = [&](const std::string& path, int error) {
    reportWriteFailure(path, error);
    if (restore(set.saves) && !record.empty()) removeFile(record);
    reportChangedInPlace(set.saves);
    return -1;
  };
  // The renames first: they can be undone, a rewrite in place cannot.
  for (PendingSave& p : set.saves) {
    if (p.inPlace) continue;
    if (const int error = commit(&p)) return fail(p.target, error);
  }
  // Those a sticky directory refused to rename are sized only now.
  if (const int error = sizeInPlace(set.saves, &failed)) {
    return fail(set.saves[failed].target, error);
  }
  for (PendingSave& p : set.saves) {
    if (!p.inPlace) continue;
    if (const int error = rewriteInPlace(&p)) return fail(p.target, error);
  }
  // The set is saved once its record is gone.
  if (!record.empty() && !removeFile(record)) return fail(record, errno);
  set.keepEarlier = false;
  return 0;
}

int32_t undoInterruptedReplacements(const std::string& directory) {
  std::vector<std::string> entries;
  // A directory that cannot be listed holds nothing this can act on; the
  // run's own reads and writes report it.
  if (!directoryEntries(directory, &entries)) return 0;
  int32_t status = 0;
  // A record or temporary file whose lock can be taken has no writer any
  // more; the lock, held while it is undone or removed, keeps other runs
  // off it. One whose lock cannot be taken (its writer runs, or the file
  // system keeps no locks) is left alone. The id in a name decides nothing:
  // it may be another PID namespace's, or a dead writer's that a live
  // process now has.
  for (const std::string& name : entries) {
    unsigned long process = 0;
    if (!isReplaceRecordName(name, &process)) continue;
    const std::string path = directory + name;
    WriterLock lock;
    lock.lock = lockFileAt(path);
    if (lock.lock >= 0 && undoRecord(directory, path) != 0) status = -1;
  }
  if (!directoryEntries(directory, &entries)) return status;
  // A record kept names earlier files under temporary names.
  std::set<unsigned long> recorded;
  for (const std::string& name : entries) {
    unsigned long process = 0;
    if (isReplaceRecordName(name, &process)) recorded.insert(process);
  }
  for (const std::string& name : entries) {
    unsigned long process = 0;
    if (!isTemporaryFileName(name, &process) || recorded.count(process) != 0) continue;
    const std::string path = directory + name;
    if (!ownedByUser(path)) continue;
    WriterLock lock;
    lock.lock = lockFileAt(path);
    if (lock.lock >= 0) removeFile(path);
  }
  return status;
}

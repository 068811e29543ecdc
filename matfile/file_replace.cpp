#include "file_replace.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "messages.h"
#include "platform/platform.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The names of this program's temporary files are short and of one length,
// whatever the result's name, so that a name that fits leaves room for them.
constexpr unsigned kTemporaryNames = 1000;

// Hands out temporary names for one set of saves, each tried once.
struct TemporaryNames {
  unsigned long process = processId();
  unsigned next = 0;
};

// A new file in directory under a temporary name. The exclusive create fails
// on any name that is taken, a symbolic link planted there included, so that
// nothing but a new file of this process is ever written; the next name is
// then tried. The file gets no more permissions than mode, so that a file
// replacing a private one is never readable by others while it is written.
File createTemporary(const std::string& directory, uint32_t mode, TemporaryNames* names,
                     std::string* created) {
  while (names->next < kTemporaryNames) {
    std::string candidate = directory + temporaryFileName(names->process, names->next++);
    File f(createFileExclusive(candidate, mode));
    if (f) {
      *created = std::move(candidate);
      return f;
    }
    if (errno != EEXIST) return nullptr;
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

// Writes the new contents and closes file. Returns 0 or the errno of the
// first failure; a full disk often shows only when the buffer is flushed.
int writeAndClose(const FileReplacement& replacement, File file) {
  if (!replacement.write(file.get(), replacement.content) || std::fflush(file.get()) != 0) {
    const int error = errno;
    file.reset();
    return error;
  }
  return std::fclose(file.release()) == 0 ? 0 : errno;
}

int rewriteInPlace(const FileReplacement& replacement, const std::string& path) {
  File f(openForRewrite(path));
  if (!f) return errno;
  return writeAndClose(replacement, std::move(f));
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
  std::string temporary;  // the new contents, until renamed
  std::string aside;      // a temporary name beside destination
  bool asideHoldsOld = false;
  bool renamed = false;  // the new contents are at destination
  bool created = false;  // destination did not exist before

  explicit PendingSave(const FileReplacement& f) : file(&f), target(f.path) {}
};

// Removes what the set leaves behind on every path: temporary files not
// renamed, and reserved names that hold nothing of value. An earlier file
// kept aside is removed only once the whole set is in place.
struct PendingSet {
  std::vector<PendingSave> saves;
  bool keepEarlier = true;
  ~PendingSet() {
    for (const PendingSave& p : saves) {
      if (!p.temporary.empty()) removeFile(p.temporary);
      if (!p.aside.empty() && (!p.asideHoldsOld || !keepEarlier)) removeFile(p.aside);
    }
  }
};

// Everything that can be found wrong before any file is touched, and the new
// contents in a complete temporary file. Returns 0 or an errno value.
int prepare(PendingSave* p, TemporaryNames* names) {
  if (!fileAttributes(p->target, &p->old)) return errno;
  if (p->old.directory) return EISDIR;
  // Refused as truncating it would be, although the directory may allow the rename.
  if (p->old.exists && !mayWriteFile(p->target)) return errno;
  p->created = !p->old.exists;
  // A device or a pipe is written to, never replaced.
  if (p->old.exists && !p->old.regular) {
    p->inPlace = true;
    p->destination = p->target;
    return 0;
  }
  // A link stays a link: the file it finally names is the one replaced.
  if (!resolveLinks(p->target, &p->destination)) return errno;
  File file = createTemporary(directoryPart(p->destination), p->old.exists ? p->old.mode : 0666,
                              names, &p->temporary);
  if (!file) {
    if (!p->old.exists || !refusesNewFiles(errno)) return errno;
    p->inPlace = true;
    return 0;
  }
  if (p->old.exists && !applyFileAttributes(file.get(), p->old)) return errno;
  return writeAndClose(*p->file, std::move(file));
}

// Puts the earlier files back, last first, after the set failed part way.
// An earlier file that cannot be put back stays under its temporary name,
// which is reported.
void restore(std::vector<PendingSave>& saves, size_t failed) {
  for (size_t i = failed + 1; i-- > 0;) {
    PendingSave& p = saves[i];
    if (p.renamed && p.created) {
      removeFile(p.destination);
    } else if (p.asideHoldsOld) {
      if (replaceFile(p.aside, p.destination)) {
        p.asideHoldsOld = false;
        p.aside.clear();
      } else {
        printMessage("the earlier " + p.destination + " is kept as " + p.aside + "\n");
      }
    }
  }
}

// A refused rename in a sticky directory: only the owner may rename a file
// there, although another user may still write it.
int rewriteInstead(PendingSave* p, int error) {
  if (!refusesNewFiles(error) || !mayWriteFile(p->destination)) return error;
  removeFile(p->temporary);
  p->temporary.clear();
  p->inPlace = true;
  return rewriteInPlace(*p->file, p->destination);
}

// Moves the new contents of p into place. Returns 0 or an errno value.
int commit(PendingSave* p, TemporaryNames* names) {
  if (p->inPlace) return rewriteInPlace(*p->file, p->destination);
  if (p->old.exists) {
    // The earlier file moves aside first, under a name reserved by an empty
    // file of its own, so that a refusal comes before anything is replaced
    // and the earlier file can be put back.
    File reserved = createTemporary(directoryPart(p->destination), 0600, names, &p->aside);
    if (!reserved) return errno;
    reserved.reset();
    if (!replaceFile(p->destination, p->aside)) return rewriteInstead(p, errno);
    p->asideHoldsOld = true;
  }
  if (!replaceFile(p->temporary, p->destination)) return errno;
  p->temporary.clear();
  p->renamed = true;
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

int32_t replaceFiles(const std::vector<FileReplacement>& files) {
  PendingSet set;
  set.saves.reserve(files.size());
  TemporaryNames names;
  for (const FileReplacement& f : files) {
    set.saves.emplace_back(f);
    if (const int error = prepare(&set.saves.back(), &names)) {
      return reportWriteFailure(f.path, error);
    }
  }
  for (size_t i = 0; i < set.saves.size(); ++i) {
    if (const int error = commit(&set.saves[i], &names)) {
      reportWriteFailure(set.saves[i].target, error);
      restore(set.saves, i);
      return -1;
    }
  }
  set.keepEarlier = false;
  return 0;
}

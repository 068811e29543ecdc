#include "matfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_order.h"
#include "data_directory.h"
#include "mat_reader.h"
#include "platform/platform.h"
#include "strided_index.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool writeExact(std::FILE* f, const void* buffer, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  while (bytes > 0) {
    const size_t n = std::min(bytes, kSliceBytes);
    if (std::fwrite(p, 1, n, f) != n) return false;
    p += n;
    bytes -= n;
  }
  return true;
}

bool writeDoublesLE(std::FILE* f, const double* values, uint64_t count) {
  if (hostIsLittleEndian()) {
    return writeExact(f, values, static_cast<size_t>(count * sizeof(double)));
  }
  unsigned char chunk[kChunkBytes];
  const uint64_t perChunk = kChunkBytes / sizeof(double);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(perChunk, count - done);
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t bits;
      std::memcpy(&bits, &values[done + k], sizeof bits);
      storeLE64(chunk + k * 8, bits);
    }
    if (!writeExact(f, chunk, static_cast<size_t>(n * 8))) return false;
    done += n;
  }
  return true;
}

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

// Writes the record and closes file. Returns 0 or the errno of the first
// failure; a full disk often shows only when the buffer is flushed.
int writeAndClose(const MatRecord& record, File file) {
  if (!record.write(file.get()) || std::fflush(file.get()) != 0) {
    const int error = errno;
    file.reset();
    return error;
  }
  return std::fclose(file.release()) == 0 ? 0 : errno;
}

int rewriteInPlace(const MatRecord& record, const std::string& path) {
  File f(openForRewrite(path));
  if (!f) return errno;
  return writeAndClose(record, std::move(f));
}

// One result on its way: written to its temporary file first, then renamed
// over the file it replaces, whose earlier contents are kept aside until the
// whole set is in place.
struct PendingSave {
  MatRecord record;
  std::string target;       // as the caller named it, for messages
  std::string destination;  // the file replaced, after any links
  FileAttributes old;
  bool inPlace = false;   // rewritten, not replaced
  std::string temporary;  // the new contents, until renamed
  std::string aside;      // a temporary name beside destination
  bool asideHoldsOld = false;
  bool renamed = false;  // the new contents are at destination
  bool created = false;  // destination did not exist before

  PendingSave(const MatFileToSave& f, std::string path)
      : record(f.name, f.matrix), target(std::move(path)) {}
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
  const Matrix& matrix = p->record.matrix;
  if (matrix.count != uint64_t{matrix.rows} * matrix.cols) return EINVAL;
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
  return writeAndClose(p->record, std::move(file));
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
        printError("the earlier " + p.destination + " is kept as " + p.aside + "\n");
      }
    }
  }
}

// Moves the new contents of p into place. Returns 0 or an errno value.
int commit(PendingSave* p, TemporaryNames* names) {
  if (p->inPlace) return rewriteInPlace(p->record, p->destination);
  if (p->old.exists) {
    // The earlier file moves aside first, under a name reserved by an empty
    // file of its own, so that a refusal comes before anything is replaced
    // and the earlier file can be put back.
    File reserved = createTemporary(directoryPart(p->destination), 0600, names, &p->aside);
    if (!reserved) return errno;
    reserved.reset();
    if (!replaceFile(p->destination, p->aside)) {
      const int error = errno;
      // A sticky directory lets only the owner rename a file that another
      // user may still write.
      if (!refusesNewFiles(error) || !mayWriteFile(p->destination)) return error;
      removeFile(p->temporary);
      p->temporary.clear();
      p->inPlace = true;
      return rewriteInPlace(p->record, p->destination);
    }
    p->asideHoldsOld = true;
  }
  if (!replaceFile(p->temporary, p->destination)) return errno;
  p->temporary.clear();
  p->renamed = true;
  return 0;
}

}  // namespace

MatRecord::MatRecord(const std::string& variableName, const Matrix& m)
    : type(0),
      rows(m.rows),
      cols(m.cols),
      imagf(0),
      namlen(static_cast<uint32_t>(matNameLength(variableName.size()))),
      name(variableName),
      matrix(m) {}

bool MatRecord::write(std::FILE* stream) const {
  unsigned char header[kMatHeaderBytes];
  storeLE32(header + 0, static_cast<uint32_t>(type));
  storeLE32(header + 4, rows);
  storeLE32(header + 8, cols);
  storeLE32(header + 12, static_cast<uint32_t>(imagf));
  storeLE32(header + 16, namlen);
  if (!writeExact(stream, header, sizeof header)) return false;

  const unsigned char zeros[4] = {0, 0, 0, 0};
  if (!writeExact(stream, name.data(), name.size())) return false;
  if (!writeExact(stream, zeros, namlen - name.size())) return false;

  // Vectors have the same element order in both layouts.
  if (matrix.rows == 1 || matrix.cols == 1) {
    return writeDoublesLE(stream, matrix.data.get(), matrix.count);
  }
  const Array<double> columns = toColumnMajor(matrix);
  return writeDoublesLE(stream, columns.get(), matrix.count);
}

std::string temporaryFileName(unsigned long process, unsigned attempt) {
  char name[32];
  std::snprintf(name, sizeof name, "nneval-%08lx-%04x.tmp", process & 0xFFFFFFFFul,
                attempt & 0xFFFFu);
  return name;
}

MatFileToSave::MatFileToSave(const Matrix& m, std::string variableName, std::string filePath)
    : matrix(m), name(std::move(variableName)), path(std::move(filePath)) {}

int32_t saveMatFiles(const std::vector<MatFileToSave>& files) {
  PendingSet set;
  set.saves.reserve(files.size());
  auto fail = [](const PendingSave& p, int error) {
    printError("cannot write output file " + p.target + ": " + errorText(error) + "\n");
    return int32_t{-1};
  };
  TemporaryNames names;
  for (const MatFileToSave& f : files) {
    std::string target = f.path.empty() ? dataDirectory() + "/" + f.name + ".mat" : f.path;
    if (f.name.size() > UINT32_MAX - 4) {
      printError("cannot write output file " + target + ": " + errorText(EINVAL) + "\n");
      return -1;
    }
    set.saves.emplace_back(f, std::move(target));
    if (const int error = prepare(&set.saves.back(), &names)) return fail(set.saves.back(), error);
  }
  for (size_t i = 0; i < set.saves.size(); ++i) {
    if (const int error = commit(&set.saves[i], &names)) {
      fail(set.saves[i], error);
      restore(set.saves, i);
      return -1;
    }
  }
  set.keepEarlier = false;
  return 0;
}

int32_t saveMatFile(const Matrix& matrix, const std::string& name, const std::string& path) {
  return saveMatFiles({MatFileToSave(matrix, name, path)});
}

Matrix matrixFromColumns(Array<double> columns, uint32_t rows, uint32_t cols) {
  // Vectors have the same element order in both layouts.
  if (rows == 1 || cols == 1) return Matrix(std::move(columns), rows, cols);
  Array<double> values = fromColumnMajor(columns.get(), rows, cols);
  columns.reset();
  return Matrix(std::move(values), rows, cols);
}

namespace {

// Formats told apart by their first bytes.
enum class Format {
  kLevel4,
  kLevel5,
  kLevel5HeaderCut,
  kMatlab73,
  kOtherLevel5Version,
  kHdf5,
  kOctaveText,
  kText
};

constexpr size_t kLevel5HeaderBytes = 128;

bool startsWith(const unsigned char* bytes, size_t size, const char* prefix, size_t prefixSize) {
  return size >= prefixSize && std::memcmp(bytes, prefix, prefixSize) == 0;
}

// Whether the bytes are text: printable ASCII, white space and whole UTF-8
// sequences (the last may be cut where the bytes end). Every Level 4 type
// code has a zero byte among its first four bytes, so no Level 4 file is text.
bool isText(const unsigned char* p, size_t size) {
  for (size_t i = 0; i < size;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if ((b < 0x20 || b == 0x7F) && b != '\t' && b != '\n' && b != '\r' && b != '\f' &&
          b != '\v') {
        return false;
      }
      ++i;
      continue;
    }
    const size_t len = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || b == 0xC0 || b == 0xC1 || b > 0xF4) return false;
    for (size_t k = 1; k < len && i + k < size; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return size > 0;
}

// A Level 5 header is told by its version and endian indicator alone: the
// descriptive text is free, and Octave writes its own there. Its first four
// bytes are never zero, which no Level 4 type code allows, so a Level 4 file
// whose data happen to hold the indicator is not mistaken for one.
Format recognise(const unsigned char* first, size_t size, bool* bigEndian, uint16_t* version) {
  if (startsWith(first, size, "\x89HDF\r\n\x1a\n", 8)) return Format::kHdf5;
  if (startsWith(first, size, "# Created by Octave", 19)) return Format::kOctaveText;
  // MATLAB, Octave and scipy all begin the header's text so.
  if (size < kLevel5HeaderBytes && startsWith(first, size, "MATLAB 5.0 MAT-file", 19)) {
    return Format::kLevel5HeaderCut;
  }
  if (isText(first, size)) return Format::kText;
  if (size < kLevel5HeaderBytes || first[0] == 0 || first[1] == 0 || first[2] == 0 ||
      first[3] == 0) {
    return Format::kLevel4;
  }
  const unsigned char* indicator = first + 126;
  if (indicator[0] == 'I' && indicator[1] == 'M') {
    *bigEndian = false;
  } else if (indicator[0] == 'M' && indicator[1] == 'I') {
    *bigEndian = true;
  } else {
    return Format::kLevel4;
  }
  *version = load16(first + 124, *bigEndian);
  if (*version == 0x0100) return Format::kLevel5;
  if (*version == 0x0200) return Format::kMatlab73;
  return Format::kOtherLevel5Version;
}

}  // namespace

int32_t readMatFile(const std::string& path, Matrix& matrix, MatVariableInfo* info) {
  errno = 0;
  File file(openFileForReading(path));
  // Where a directory cannot be opened as a file (Windows), it is told as
  // where it can.
  if (!file && errno == EISDIR) return reportErrorState(path, "it is a directory");
  if (!file) {
    printError("cannot open input file " + path + ": " + std::strerror(errno) + "\n");
    printError("input stream is not readable\n");
    return -1;
  }

  uint64_t fileSize = 0;
  if (!regularFileSize(file.get(), &fileSize)) {
    if (errno == EISDIR) return reportErrorState(path, "it is a directory");
    if (errno == EINVAL) return reportErrorState(path, "it is not a regular file");
    return reportErrorState(path, std::string("its size cannot be read: ") + std::strerror(errno));
  }
  if (fileSize == 0) return reportErrorState(path, "the file is empty");
  unsigned char first[kLevel5HeaderBytes];
  const size_t firstSize = static_cast<size_t>(std::min<uint64_t>(fileSize, sizeof first));
  if (!readExact(file.get(), first, firstSize)) {
    return reportErrorState(path, readFailure(file.get()));
  }

  bool bigEndian = false;
  uint16_t version = 0;
  switch (recognise(first, firstSize, &bigEndian, &version)) {
    case Format::kLevel4:
      if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        return reportErrorState(path, readFailure(file.get()));
      }
      return readLevel4(path, file.get(), fileSize, matrix, info);
    case Format::kLevel5HeaderCut:
      return reportErrorState(path, "the file ends within the 128-byte Level 5 header");
    case Format::kText:
      return reportUnsupported(path, "it is a text file, not a MAT-file");
    case Format::kLevel5:
      return readLevel5(path, file.get(), fileSize, bigEndian, matrix, info);
    case Format::kMatlab73:
      return reportUnsupported(path,
                               "it is a MATLAB 7.3 MAT-file (HDF5), which is not read; save it "
                               "with -v7 or -v4");
    case Format::kOtherLevel5Version:
      return reportUnsupported(path, "it is a MAT-file of version " + std::to_string(version >> 8) +
                                         "." + std::to_string(version & 0xFF) +
                                         ", which is not read; save it with -v7 or -v4");
    case Format::kHdf5:
      return reportUnsupported(path,
                               "it is an HDF5 file, which is not read; save it with -v7 or -v4");
    case Format::kOctaveText:
      return reportUnsupported(
          path, "it is an Octave text file, which is not read; save it with -v7, -v6 or -v4");
  }
  return -1;
}

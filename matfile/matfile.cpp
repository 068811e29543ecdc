#include "matfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "byte_order.h"
#include "data_directory.h"
#include "mat_reader.h"
#include "platform.h"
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

// Removes the temporary file on every path but a completed save.
struct TemporaryFile {
  std::string path;
  bool keep = false;
  ~TemporaryFile() {
    if (!keep && !path.empty()) removeFile(path);
  }
};

// A new file beside target, named so that neither another save of the same
// target nor another process collides with it. It is made with no more
// permissions than mode, so that a file replacing a private one is never
// readable by others while it is being written.
File createTemporaryBeside(const std::string& target, uint32_t mode, TemporaryFile* temp) {
  static unsigned long serial = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate =
        target + ".tmp-" + std::to_string(processId()) + "-" + std::to_string(serial++);
    File f(createFileExclusive(candidate, mode));
    if (f) {
      temp->path = std::move(candidate);
      return f;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// A directory that takes no new files may still hold files that can be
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

int32_t saveMatFile(const Matrix& matrix, const std::string& name, const std::string& path) {
  const std::string target = path.empty() ? dataDirectory() + "/" + name + ".mat" : path;
  auto fail = [&target](int error) {
    printError("cannot write output file " + target + ": " + std::strerror(error) + "\n");
    return int32_t{-1};
  };
  if (matrix.count != uint64_t{matrix.rows} * matrix.cols || name.size() > UINT32_MAX - 4) {
    return fail(EINVAL);
  }

  FileAttributes old;
  if (!fileAttributes(target, &old)) return fail(errno);
  // Refused as truncating it would be, although the directory may allow the rename.
  if (old.exists && !mayWriteFile(target)) return fail(errno);

  const MatRecord record(name, matrix);
  auto rewrite = [&](const std::string& file) {
    File f(openForRewrite(file));
    if (!f) return fail(errno);
    const int error = writeAndClose(record, std::move(f));
    return error == 0 ? 0 : fail(error);
  };
  // A device or a pipe is written to, never replaced (a directory is refused
  // by the open).
  if (old.exists && !old.regular) return rewrite(target);

  // A link stays a link: the file it finally names is the one replaced.
  std::string destination;
  if (!resolveLinks(target, &destination)) return fail(errno);
  TemporaryFile temp;
  File file = createTemporaryBeside(destination, old.exists ? old.mode : 0666, &temp);
  if (!file) {
    if (!old.exists || !refusesNewFiles(errno)) return fail(errno);
    return rewrite(destination);
  }
  if (old.exists && !applyFileAttributes(file.get(), old)) return fail(errno);
  if (const int error = writeAndClose(record, std::move(file))) return fail(error);
  if (!replaceFile(temp.path, destination)) return fail(errno);
  temp.keep = true;
  return 0;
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

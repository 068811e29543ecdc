#include "matfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "data_directory.h"
#include "platform.h"
#include "strided_index.h"

namespace {

// ---------------------------------------------------------------------------
// Bytes on disk. Integers and doubles are assembled from bytes by shifting,
// so the file's byte order never depends on the host's.

bool hostIsLittleEndian() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

uint32_t load32(const unsigned char* p, bool bigEndian) {
  if (bigEndian) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  }
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[0]};
}

void storeLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t load64(const unsigned char* p, bool bigEndian) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= uint64_t{p[bigEndian ? 7 - i : i]} << (8 * i);
  return v;
}

void storeLE64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

void printError(const std::string& text) {
  std::fputs(text.c_str(), stderr);
}

// A short read is an error: the caller never sees zeros in place of data.
// Some C runtimes take at most 2^31 - 1 bytes per underlying call, so large
// transfers go in slices of 1 GiB.
constexpr size_t kSliceBytes = size_t{1} << 30;

bool readExact(std::FILE* f, void* buffer, size_t bytes) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (bytes > 0) {
    const size_t n = std::min(bytes, kSliceBytes);
    if (std::fread(p, 1, n, f) != n) return false;
    p += n;
    bytes -= n;
  }
  return true;
}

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

constexpr size_t kChunkBytes = 64 * 1024;

// ---------------------------------------------------------------------------
// Type codes: type = 1000 * M + 100 * O + 10 * P + T.

enum Precision : unsigned { kDouble, kSingle, kInt32, kInt16, kUint16, kUint8 };
constexpr unsigned kElementBytes[] = {8, 4, 4, 2, 2, 1};

struct TypeCode {
  int32_t value;
  bool bigEndian;
  Precision precision;
};

// The header's first word is read in both byte orders: a file's M digit says
// which order its own integers are in. Returns nullptr when the code is
// supported, otherwise what is not.
const char* decodeType(const unsigned char* header, TypeCode* code) {
  const auto little = static_cast<int32_t>(load32(header, false));
  const auto big = static_cast<int32_t>(load32(header, true));
  if (little >= 0 && little < 1000) {
    *code = {little, false, kDouble};
  } else if (big >= 1000 && big < 2000) {
    *code = {big, true, kDouble};
  } else {
    code->value = little;
    return little >= 2000 && little < 5000 ? "its number format is not supported"
                                           : "it is not a valid type code";
  }
  const int32_t o = code->value / 100 % 10;
  const int32_t p = code->value / 10 % 10;
  const int32_t t = code->value % 10;
  if (o != 0) return "it is not a valid type code";
  if (p > 5) return "its precision is not supported";
  if (t == 2) return "sparse matrices are not supported";
  if (t > 2) return "its matrix class is not supported";
  code->precision = static_cast<Precision>(p);
  return nullptr;
}

double decodeElement(const unsigned char* p, Precision precision, bool bigEndian) {
  switch (precision) {
    case kDouble: {
      const uint64_t bits = load64(p, bigEndian);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case kSingle: {
      const uint32_t bits = load32(p, bigEndian);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    case kInt32:
      return static_cast<int32_t>(load32(p, bigEndian));
    case kInt16:
    case kUint16: {
      const auto bits = static_cast<uint16_t>(bigEndian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
      return precision == kInt16 ? static_cast<double>(static_cast<int16_t>(bits)) : bits;
    }
    case kUint8:
      return p[0];
  }
  return 0.0;
}

// Reads count elements of the given precision into out as doubles.
bool readElements(std::FILE* f, const TypeCode& code, double* out, uint64_t count) {
  if (code.precision == kDouble && code.bigEndian != hostIsLittleEndian()) {
    return readExact(f, out, static_cast<size_t>(count * sizeof(double)));
  }
  const unsigned size = kElementBytes[code.precision];
  unsigned char chunk[kChunkBytes];
  const uint64_t perChunk = kChunkBytes / size;
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(perChunk, count - done);
    if (!readExact(f, chunk, static_cast<size_t>(n * size))) return false;
    for (uint64_t k = 0; k < n; ++k) {
      out[done + k] = decodeElement(chunk + k * size, code.precision, code.bigEndian);
    }
    done += n;
  }
  return true;
}

// Reads namlen name bytes, keeping the text before the first zero byte when
// name is not null.
bool readName(std::FILE* f, uint64_t namlen, std::string* name) {
  unsigned char chunk[4096];
  bool ended = false;
  while (namlen > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(namlen, sizeof chunk));
    if (!readExact(f, chunk, n)) return false;
    if (name != nullptr && !ended) {
      const auto* zero = static_cast<const unsigned char*>(std::memchr(chunk, 0, n));
      const size_t keep = zero != nullptr ? static_cast<size_t>(zero - chunk) : n;
      name->append(reinterpret_cast<const char*>(chunk), keep);
      ended = zero != nullptr;
    }
    namlen -= n;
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

int32_t readMatFile(const std::string& path, Matrix& matrix, MatVariableInfo* info) {
  errno = 0;
  File file(openFileForReading(path));
  if (!file) {
    printError("cannot open input file " + path + ": " + std::strerror(errno) + "\n");
    printError("input stream is not readable\n");
    return -1;
  }
  auto errorState = [] {
    printError("input stream left in error state\n");
    return int32_t{-1};
  };

  unsigned char header[kMatHeaderBytes];
  uint64_t fileSize = 0;
  if (!regularFileSize(file.get(), &fileSize) || !readExact(file.get(), header, sizeof header)) {
    return errorState();
  }
  TypeCode code;
  if (const char* what = decodeType(header, &code)) {
    printError("unsupported MAT variable in " + path + ": type " + std::to_string(code.value) +
               ": " + what + "\n");
    return -1;
  }
  const uint32_t rows = load32(header + 4, code.bigEndian);
  const uint32_t cols = load32(header + 8, code.bigEndian);
  const uint32_t imagf = load32(header + 12, code.bigEndian);
  const uint32_t namlen = load32(header + 16, code.bigEndian);
  if (imagf != 0) {
    printError("unsupported MAT variable in " + path + ": type " + std::to_string(code.value) +
               ": complex matrices are not supported\n");
    return -1;
  }

  // Nothing is allocated before the header is known to fit the file.
  const uint64_t count = uint64_t{rows} * cols;
  if (count > UINT32_MAX) return errorState();
  const uint64_t needed =
      kMatHeaderBytes + uint64_t{namlen} + count * kElementBytes[code.precision];
  if (needed > fileSize) return errorState();

  std::string name;
  if (!readName(file.get(), namlen, info != nullptr ? &name : nullptr)) return errorState();
  Array<double> columns = allocateDoubles(count, false);
  if (!readElements(file.get(), code, columns.get(), count)) return errorState();

  if (rows == 1 || cols == 1) {
    matrix = Matrix(std::move(columns), rows, cols);
  } else {
    Array<double> values = fromColumnMajor(columns.get(), rows, cols);
    columns.reset();
    matrix = Matrix(std::move(values), rows, cols);
  }
  if (info != nullptr) {
    info->type = code.value;
    info->name = std::move(name);
  }
  return 0;
}

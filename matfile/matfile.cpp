// Reading and saving MAT variable files: the format recognised from the
// first bytes and handed to its reader; saves handed to the Level 4 writer
// and the file replacement.
#include "matfile/matfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "matfile/core/byte_order.h"
#include "matfile/core/exact_io.h"
#include "matfile/core/messages.h"
#include "matfile/hdf5/hdf5_contained.h"
#include "matfile/hdf5/hdf5_readers.h"
#include "matfile/saving/file_replace.h"
#include "matfile/streams/gzip_replay.h"
#include "matfile/streams/stream_formats.h"
#include "platform/platform.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool writeRecord(std::FILE* stream, const void* record) {
  return static_cast<const MatRecord*>(record)->write(stream);
}

// The file's name without directory and extension: the variable it is named
// for (data in /run/data.mat).
std::string variableNameOf(const std::string& path) {
#ifdef _WIN32
  const size_t slash = path.find_last_of("/\\");
#else
  const size_t slash = path.find_last_of('/');
#endif
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

}  // namespace

namespace {

// The files as paths: directory + "/" + name + ".mat" for a set, or one
// path as given.
int32_t save(const std::string& recordDirectory, const std::vector<MatFileToSave>& files,
             const std::vector<std::string>& paths) {
  std::vector<MatRecord> records;
  std::vector<FileReplacement> replacements;
  records.reserve(files.size());
  replacements.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const MatFileToSave& f = files[i];
    const Matrix& m = f.matrix;
    if (f.name.size() > UINT32_MAX - 4 || m.count != uint64_t{m.rows} * m.cols) {
      return reportWriteFailure(paths[i], EINVAL);
    }
    records.emplace_back(f.name, m);
    uint64_t bytes = 0;
    if (!records.back().fileBytes(&bytes)) return reportWriteFailure(paths[i], EFBIG);
    replacements.push_back({paths[i], writeRecord, &records.back(), bytes});
  }
  return replaceFiles(recordDirectory, replacements);
}

}  // namespace

int32_t saveMatFiles(const std::string& directory, const std::vector<MatFileToSave>& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const MatFileToSave& f : files)
    paths.push_back(directory + "/" + f.name + ".mat");
  return save(directory + "/", files, paths);
}

int32_t saveMatFile(const Matrix& matrix, const std::string& name, const std::string& path) {
  return save(directoryPart(path), {MatFileToSave{matrix, name}}, {path});
}

int32_t undoInterruptedSaves(const std::string& directory) {
  return undoInterruptedReplacements(directory + "/");
}

namespace {

// Formats told apart by their first bytes.
enum class Format {
  kLevel4,
  kLevel5,
  kLevel5HeaderCut,
  kMatlab73HeaderCut,
  kMatlab73,
  kOtherLevel5Version,
  kHdf5,
  kOctaveText,
  kOctaveBinary,
  kText,
  kGzip,
  kNetcdf3
};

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
  if (startsWith(first, size, kHdf5Signature, kHdf5SignatureBytes)) return Format::kHdf5;
  // Neither signature can begin a Level 4 file: read as a type code in
  // either byte order, its first bytes give a number beyond every valid one.
  // gzip is told by its first two bytes alone, so that a member whose method
  // is not deflate (the third byte) is named as such rather than read as a
  // Level 4 type code.
  if (startsWith(first, size, "\x1F\x8B", 2)) return Format::kGzip;
  if (size >= 4 && std::memcmp(first, "CDF", 3) == 0 &&
      (first[3] == 1 || first[3] == 2 || first[3] == 5)) {
    return Format::kNetcdf3;
  }
  if (startsWith(first, size, "# Created by Octave", 19) || startsWith(first, size, "# name:", 7)) {
    return Format::kOctaveText;
  }
  if (startsWith(first, size, "Octave-1-L", 10) || startsWith(first, size, "Octave-1-B", 10)) {
    return Format::kOctaveBinary;
  }
  // MATLAB, Octave and scipy all begin the header's text so.
  if (size < kLevel5HeaderBytes && startsWith(first, size, "MATLAB 5.0 MAT-file", 19)) {
    return Format::kLevel5HeaderCut;
  }
  if (size < kLevel5HeaderBytes && startsWith(first, size, "MATLAB 7.3 MAT-file", 19)) {
    return Format::kMatlab73HeaderCut;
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

// Where an HDF5 file behind a user block has its signature: the library
// looks at byte 0, 512, 1024, 2048 and so on. 0 when there is none.
uint64_t hdf5SignatureAfterUserBlock(std::FILE* f, uint64_t fileSize) {
  for (uint64_t at = kSmallestUserBlockBytes; at < fileSize && fileSize - at >= kHdf5SignatureBytes;
       at *= 2) {
    unsigned char bytes[kHdf5SignatureBytes];
    if (!seekFile(f, at) || !readExact(f, bytes, sizeof bytes)) return 0;
    if (std::memcmp(bytes, kHdf5Signature, kHdf5SignatureBytes) == 0) return at;
  }
  return 0;
}

// The HDF5 library reads a file by its name, and the name here is the
// compressed file's.
constexpr const char* kHdf5Inflated =
    "it is an HDF5 file compressed with gzip, which is not read; decompress it (gunzip) first";

// The open file of fileSize bytes (at least 1), read from its start;
// inflated, when not null, tells what the gzip file it was inflated from
// holds.
int32_t readOpenFile(const std::string& path, std::FILE* f, uint64_t fileSize,
                     const GzipIndex* inflated, Matrix& matrix, MatVariableInfo* info);

}  // namespace

MatReadingSession::MatReadingSession() noexcept {
  beginSharedReads();
}

MatReadingSession::~MatReadingSession() {
  endSharedReads();
}

int32_t readMatFile(const std::string& path, Matrix& matrix, MatVariableInfo* info) {
  errno = 0;
  File file(openFileForReading(path));
  // Where a directory cannot be opened as a file (Windows), it is told as
  // where it can.
  if (!file && errno == EISDIR) return reportErrorState(path, "it is a directory");
  if (!file) {
    printMessage("cannot open input file " + path + ": " + std::strerror(errno) + "\n" +
                 "input stream is not readable\n");
    return -1;
  }

  uint64_t fileSize = 0;
  if (!regularFileSize(file.get(), &fileSize)) {
    if (errno == EISDIR) return reportErrorState(path, "it is a directory");
    if (errno == EINVAL) return reportErrorState(path, "it is not a regular file");
    return reportErrorState(path, std::string("its size cannot be read: ") + std::strerror(errno));
  }
  if (fileSize == 0) return reportErrorState(path, "the file is empty");
  return readOpenFile(path, file.get(), fileSize, nullptr, matrix, info);
}

namespace {

int32_t readOpenFile(const std::string& path, std::FILE* f, uint64_t fileSize,
                     const GzipIndex* inflated, Matrix& matrix, MatVariableInfo* info) {
  unsigned char first[kLevel5HeaderBytes];
  const size_t firstSize = static_cast<size_t>(std::min<uint64_t>(fileSize, sizeof first));
  if (!readExact(f, first, firstSize)) return reportErrorState(path, readFailure(f));

  bool bigEndian = false;
  uint16_t version = 0;
  switch (recognise(first, firstSize, &bigEndian, &version)) {
    case Format::kLevel4:
      // Inflated bytes were looked through as they came.
      if (const uint64_t at = inflated != nullptr ? inflated->hdf5SignatureAt
                                                  : hdf5SignatureAfterUserBlock(f, fileSize)) {
        return reportUnsupported(path, "it is an HDF5 file behind a " + std::to_string(at) +
                                           "-byte user block that holds no MAT-file header, "
                                           "which is not read; save it with -v7.3 in MATLAB or "
                                           "-hdf5 in Octave");
      }
      if (std::fseek(f, 0, SEEK_SET) != 0) {
        return reportErrorState(path, readFailure(f));
      }
      return readLevel4(path, variableNameOf(path), f, fileSize, matrix, info);
    case Format::kLevel5HeaderCut:
      return reportErrorState(path, "the file ends within the 128-byte Level 5 header");
    case Format::kText:
      return reportUnsupported(path, "it is a text file, not a MAT-file");
    case Format::kLevel5:
      return readLevel5(path, variableNameOf(path), f, fileSize, bigEndian, matrix, info);
    case Format::kMatlab73HeaderCut:
      return reportErrorState(path,
                              "the file ends within the 128-byte header of a MATLAB 7.3 MAT-file");
    case Format::kMatlab73:
      if (inflated) return reportUnsupported(path, kHdf5Inflated);
#if NNEVAL_HAVE_HDF5
      return readHdf5Contained(readMatlab73, path, variableNameOf(path), f, fileSize, matrix, info);
#else
      return reportUnsupported(path,
                               "it is a MATLAB 7.3 MAT-file (HDF5), which is not read; save it "
                               "with -v7 or -v4");
#endif
    case Format::kOtherLevel5Version:
      return reportUnsupported(path, "it is a MAT-file of version " + std::to_string(version >> 8) +
                                         "." + std::to_string(version & 0xFF) +
                                         ", which is not read; save it with -v7 or -v4");
    case Format::kHdf5:
      if (inflated) return reportUnsupported(path, kHdf5Inflated);
#if NNEVAL_HAVE_HDF5
      return readHdf5Contained(readOctaveHdf5, path, variableNameOf(path), f, fileSize, matrix,
                               info);
#else
      return reportUnsupported(path,
                               "it is an HDF5 file, which is not read; save it with -v7 or -v4");
#endif
    case Format::kOctaveText:
      if (std::fseek(f, 0, SEEK_SET) != 0) {
        return reportErrorState(path, readFailure(f));
      }
      return readOctaveText(path, variableNameOf(path), f, fileSize, matrix, info);
    case Format::kOctaveBinary:
      if (std::fseek(f, 0, SEEK_SET) != 0) {
        return reportErrorState(path, readFailure(f));
      }
      return readOctaveBinary(path, variableNameOf(path), f, fileSize, matrix, info);
    case Format::kGzip: {
      if (inflated) {
        return reportUnsupported(path,
                                 "it is compressed with gzip twice, which is not read; "
                                 "decompress it (gunzip) first");
      }
      // The readers take a file; a temporary one holds what the stream
      // inflates to, in memory where the system allows.
      errno = 0;
      File out(createTemporaryFile());
      if (!out) {
        return reportErrorState(
            path, "no temporary file can be made to inflate it into: " + errorText(errno));
      }
      // The inflated bytes count against the process's memory limits, which
      // do not see a file held in memory by themselves.
      MemoryLimit limit = MemoryLimit::kNone;
      InflateRoom room;
      room.memoryLeft = temporaryFileRoom(&limit);
      if (limit == MemoryLimit::kAddressSpace) {
        room.limit = "the process's address-space limit (ulimit -v)";
      } else if (limit == MemoryLimit::kCgroup) {
        room.limit = "the limit of the process's memory cgroup";
      }
      GzipIndex index;
      if (inflateGzip(path, f, fileSize, out.get(), room, &index) != 0) return -1;
      if (index.inflatedSize == 0) return reportErrorState(path, "its gzip stream holds no bytes");
      const GzipFileScope gzipFile(fileSize);
      if (index.held)
        return readOpenFile(path, out.get(), index.inflatedSize, &index, matrix, info);
      // Too large to hold beside its values: read as it inflates again.
      out.reset();
      errno = 0;
      const File replay(openGzipReplay(f, index.inflatedSize, std::move(index.checkpoints)));
      if (!replay) {
        return reportErrorState(path,
                                "its inflated bytes cannot be read again: " + errorText(errno));
      }
      return readOpenFile(path, replay.get(), index.inflatedSize, &index, matrix, info);
    }
    case Format::kNetcdf3:
      return reportUnsupported(path, "it is a NetCDF file, not a MAT-file");
  }
  return -1;
}

}  // namespace

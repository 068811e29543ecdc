// The Level 5 MAT-file reader. After the 128-byte header the file is a
// sequence of data elements, each an 8-byte tag (data type, byte count) and
// its bytes; a variable is an miMATRIX element, stored as it is or as the
// zlib stream of an miCOMPRESSED element. An miMATRIX holds sub-elements:
// array flags (class and complex, logical bits), dimensions, name, then the
// real part. Tags of 4 bytes or fewer of data pack type, count and data into
// the 8 bytes of the tag itself; every other element is padded to 8 bytes.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "byte_order.h"
#include "mat_reader.h"
#include "platform/platform.h"

namespace {

enum DataType : uint32_t {
  miINT8 = 1,
  miUINT8 = 2,
  miINT16 = 3,
  miUINT16 = 4,
  miINT32 = 5,
  miUINT32 = 6,
  miSINGLE = 7,
  miDOUBLE = 9,
  miINT64 = 12,
  miUINT64 = 13,
  miMATRIX = 14,
  miCOMPRESSED = 15,
  miUTF8 = 16,
  miUTF16 = 17,
  miUTF32 = 18,
};

enum ArrayClass : unsigned {
  mxCELL = 1,
  mxSTRUCT = 2,
  mxOBJECT = 3,
  mxCHAR = 4,
  mxSPARSE = 5,
  mxDOUBLE = 6,
  mxUINT64 = 15,
  mxFUNCTION = 16,
  mxOPAQUE = 17,
};

constexpr uint32_t kComplexFlag = 0x0800;
constexpr uint32_t kLogicalFlag = 0x0200;

// Deflate turns at most 258 bytes into 2 bits: a stream never inflates to
// more than 1032 times its own size.
constexpr uint64_t kMaxInflateRatio = 1032;

const char* dataTypeName(uint32_t type) {
  static const char* const names[] = {
      nullptr,    "miINT8",       "miUINT8",  "miINT16", "miUINT16", "miINT32", "miUINT32",
      "miSINGLE", nullptr,        "miDOUBLE", nullptr,   nullptr,    "miINT64", "miUINT64",
      "miMATRIX", "miCOMPRESSED", "miUTF8",   "miUTF16", "miUTF32"};
  return type < sizeof names / sizeof names[0] ? names[type] : nullptr;
}

// Bytes per value of the numeric data types; 0 for the others.
unsigned numericSize(uint32_t type) {
  switch (type) {
    case miINT8:
    case miUINT8:
      return 1;
    case miINT16:
    case miUINT16:
      return 2;
    case miINT32:
    case miUINT32:
    case miSINGLE:
      return 4;
    case miDOUBLE:
    case miINT64:
    case miUINT64:
      return 8;
    default:
      return 0;
  }
}

const char* className(unsigned cls, bool logical) {
  static const char* const names[] = {"double", "single", "int8",   "uint8", "int16",
                                      "uint16", "int32",  "uint32", "int64", "uint64"};
  if (logical) return "logical";
  if (cls == mxCHAR) return "char";
  return cls >= mxDOUBLE && cls <= mxUINT64 ? names[cls - mxDOUBLE] : "unknown";
}

// What an array of an unreadable class is, or nullptr when it can be read.
const char* refusedClass(unsigned cls) {
  switch (cls) {
    case mxCELL:
      return "cell arrays are not supported";
    case mxSTRUCT:
      return "structs are not supported";
    case mxOBJECT:
    case mxOPAQUE:
      return "objects are not supported";
    case mxSPARSE:
      return "sparse matrices are not supported";
    case mxFUNCTION:
      return "function handles are not supported";
    default:
      return cls == mxCHAR || (cls >= mxDOUBLE && cls <= mxUINT64) ? nullptr
                                                                   : "its array class is not valid";
  }
}

struct Inflater {
  z_stream z{};
  bool open = false;
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (open) inflateEnd(&z);
  }
};

// The content of one top-level element: read from the file, or inflated from
// it. left bounds what may still be taken: the bytes of the element, or of
// the miMATRIX it inflates to.
struct Source {
  std::FILE* file = nullptr;
  uint64_t position = 0;  // in the file, of the next byte to take when not compressed
  bool bigEndian = false;
  uint64_t left = 0;
  bool compressed = false;
  uint64_t compressedLeft = 0;  // bytes of the zlib stream still in the file
  Inflater inflater;
  std::unique_ptr<unsigned char[]> input;
};

bool inflateInto(Source& s, unsigned char* out, size_t n) {
  z_stream& z = s.inflater.z;
  while (n > 0) {
    const auto slice = static_cast<uInt>(std::min<size_t>(n, kSliceBytes));
    z.next_out = out;
    z.avail_out = slice;
    while (z.avail_out > 0) {
      if (z.avail_in == 0) {
        if (s.compressedLeft == 0) return false;  // the stream ends early
        const auto m = static_cast<size_t>(std::min<uint64_t>(s.compressedLeft, kChunkBytes));
        if (!readExact(s.file, s.input.get(), m)) return false;
        s.compressedLeft -= m;
        z.next_in = s.input.get();
        z.avail_in = static_cast<uInt>(m);
      }
      const int status = inflate(&z, Z_NO_FLUSH);
      if (status == Z_STREAM_END && z.avail_out > 0) return false;
      if (status != Z_OK && status != Z_STREAM_END) return false;
    }
    out += slice;
    n -= slice;
  }
  return true;
}

// Exactly n bytes of the content, or false.
bool take(Source& s, void* out, size_t n) {
  if (n > s.left) return false;
  s.left -= n;
  auto* bytes = static_cast<unsigned char*>(out);
  if (s.compressed) return inflateInto(s, bytes, n);
  s.position += n;
  return readExact(s.file, bytes, n);
}

bool skip(Source& s, uint64_t n) {
  if (n > s.left) return false;
  if (!s.compressed) {
    // Within the element, which lies within the file.
    s.left -= n;
    s.position += n;
    return n == 0 || seekFile(s.file, s.position);
  }
  unsigned char scratch[4096];
  while (n > 0) {
    const auto m = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    if (!take(s, scratch, m)) return false;
    n -= m;
  }
  return true;
}

struct Tag {
  uint32_t type = 0;
  uint32_t bytes = 0;
  bool small = false;
  unsigned char data[4] = {0, 0, 0, 0};  // a small element's data
};

bool decodeTag(const unsigned char* b, bool bigEndian, Tag* tag) {
  const uint32_t first = load32(b, bigEndian);
  if ((first >> 16) != 0) {
    tag->small = true;
    tag->type = first & 0xFFFF;
    tag->bytes = first >> 16;
    std::memcpy(tag->data, b + 4, 4);
    return tag->bytes <= 4;
  }
  tag->small = false;
  tag->type = first;
  tag->bytes = load32(b + 4, bigEndian);
  return true;
}

bool readTag(Source& s, Tag* tag) {
  unsigned char b[8];
  return take(s, b, sizeof b) && decodeTag(b, s.bigEndian, tag);
}

uint64_t padding(uint64_t bytes) {
  return (8 - bytes % 8) % 8;
}

// A sub-element's data: from the tag, or the bytes after it.
bool readData(Source& s, const Tag& tag, void* out, size_t n) {
  if (tag.small) {
    std::memcpy(out, tag.data, n);
    return true;
  }
  return take(s, out, n);
}

// Skips the padding after a sub-element of tag whose data has been taken.
bool skipPadding(Source& s, const Tag& tag) {
  return tag.small || skip(s, padding(tag.bytes));
}

// Array flags, dimensions and name: the start of every miMATRIX.
struct ArrayHeader {
  unsigned cls = 0;
  bool complex = false;
  bool logical = false;
  uint32_t rows = 0;
  uint32_t cols = 0;
  bool moreThanTwoDimensions = false;
  uint64_t count = 0;
  std::string name;
};

enum class Read { kOk, kCorrupt, kRefused };

Read readArrayHeader(Source& s, ArrayHeader* h) {
  Tag tag;
  unsigned char flags[8];
  if (!readTag(s, &tag) || tag.type != miUINT32 || tag.bytes != 8 || tag.small ||
      !take(s, flags, 8)) {
    return Read::kCorrupt;
  }
  const uint32_t word = load32(flags, s.bigEndian);
  h->cls = word & 0xFF;
  h->complex = (word & kComplexFlag) != 0;
  h->logical = (word & kLogicalFlag) != 0;

  // Dimensions are read four bytes at a time: their count is the file's word.
  if (!readTag(s, &tag) || tag.type != miINT32 || tag.bytes % 4 != 0 || tag.bytes < 8) {
    return Read::kCorrupt;
  }
  const uint32_t dims = tag.bytes / 4;
  uint64_t count = 1;
  bool overflow = false;
  for (uint32_t k = 0; k < dims; ++k) {
    unsigned char b[4];
    if (!readData(s, tag, b, 4)) return Read::kCorrupt;
    const auto d = static_cast<int32_t>(load32(b, s.bigEndian));
    if (d < 0) return Read::kCorrupt;
    if (k == 0) h->rows = static_cast<uint32_t>(d);
    if (k == 1) h->cols = static_cast<uint32_t>(d);
    if (k >= 2 && d != 1) h->moreThanTwoDimensions = true;
    if (!overflow) {
      count *= static_cast<uint32_t>(d);
      overflow = count > UINT32_MAX;
    }
    if (d == 0) {
      count = 0;
      overflow = false;
    }
  }
  if (overflow) return Read::kCorrupt;
  h->count = count;
  if (!skipPadding(s, tag)) return Read::kCorrupt;

  if (!readTag(s, &tag) || (tag.type != miINT8 && tag.type != miUINT8 && tag.type != miUTF8)) {
    return Read::kCorrupt;
  }
  if (!tag.small && tag.bytes > s.left) return Read::kCorrupt;
  std::string name(tag.bytes, '\0');
  if (!readData(s, tag, name.data(), name.size()) || !skipPadding(s, tag)) return Read::kCorrupt;
  h->name = name.substr(0, name.find('\0'));
  return Read::kOk;
}

// ---------------------------------------------------------------------------
// Values.

// Whether v is held exactly by a double: at most 53 significant bits.
bool fitsDouble(uint64_t v) {
  while (v != 0 && (v & 1) == 0)
    v >>= 1;
  return v < (uint64_t{1} << 53);
}

uint64_t magnitude(int64_t v) {
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

struct Refusal {
  std::string what;
};

// Converts n values of a numeric data type to doubles. False (with the
// refusal filled) at the first 64-bit integer a double cannot hold.
bool decodeValues(const unsigned char* p, uint32_t type, bool bigEndian, double* out, size_t n,
                  Refusal* refusal) {
  switch (type) {
    case miINT8:
      for (size_t k = 0; k < n; ++k)
        out[k] = static_cast<int8_t>(p[k]);
      return true;
    case miUINT8:
      for (size_t k = 0; k < n; ++k)
        out[k] = p[k];
      return true;
    case miINT16:
      for (size_t k = 0; k < n; ++k)
        out[k] = static_cast<int16_t>(load16(p + 2 * k, bigEndian));
      return true;
    case miUINT16:
      for (size_t k = 0; k < n; ++k)
        out[k] = load16(p + 2 * k, bigEndian);
      return true;
    case miINT32:
      for (size_t k = 0; k < n; ++k)
        out[k] = static_cast<int32_t>(load32(p + 4 * k, bigEndian));
      return true;
    case miUINT32:
      for (size_t k = 0; k < n; ++k)
        out[k] = load32(p + 4 * k, bigEndian);
      return true;
    case miSINGLE:
      for (size_t k = 0; k < n; ++k)
        out[k] = loadFloat(p + 4 * k, bigEndian);
      return true;
    case miDOUBLE:
      for (size_t k = 0; k < n; ++k)
        out[k] = loadDouble(p + 8 * k, bigEndian);
      return true;
    case miINT64:
      for (size_t k = 0; k < n; ++k) {
        const auto v = static_cast<int64_t>(load64(p + 8 * k, bigEndian));
        if (!fitsDouble(magnitude(v))) {
          refusal->what =
              "int64 value " + std::to_string(v) + " cannot be held exactly by a double";
          return false;
        }
        out[k] = static_cast<double>(v);
      }
      return true;
    case miUINT64:
      for (size_t k = 0; k < n; ++k) {
        const uint64_t v = load64(p + 8 * k, bigEndian);
        if (!fitsDouble(v)) {
          refusal->what =
              "uint64 value " + std::to_string(v) + " cannot be held exactly by a double";
          return false;
        }
        out[k] = static_cast<double>(v);
      }
      return true;
    default:
      return false;
  }
}

// Code points of UTF-8 or UTF-16 text into out, which has room for count;
// false when the text is not valid or does not hold exactly count of them.
bool decodeText(const unsigned char* p, size_t bytes, uint32_t type, bool bigEndian, double* out,
                uint64_t count) {
  uint64_t n = 0;
  size_t i = 0;
  while (i < bytes) {
    uint32_t cp;
    if (type == miUTF8) {
      const unsigned char b = p[i];
      const size_t len = b < 0x80         ? 1
                         : (b >> 5) == 6  ? 2
                         : (b >> 4) == 14 ? 3
                         : (b >> 3) == 30 ? 4
                                          : 0;
      if (len == 0 || bytes - i < len) return false;
      cp = len == 1 ? b : b & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return false;
        cp = cp << 6 | (p[i + k] & 0x3F);
      }
      static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
      i += len;
    } else {
      if (bytes % 2 != 0) return false;
      cp = load16(p + i, bigEndian);
      i += 2;
      if (cp >= 0xD800 && cp < 0xDC00) {
        if (bytes - i < 2) return false;
        const uint32_t low = load16(p + i, bigEndian);
        if (low < 0xDC00 || low >= 0xE000) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        return false;
      }
    }
    if (n == count) return false;
    out[n++] = cp;
  }
  return n == count;
}

// Reads the real part of h into columns. kRefused fills refusal.
Read readRealPart(Source& s, const ArrayHeader& h, double* columns, uint32_t* storedType,
                  Refusal* refusal) {
  Tag tag;
  if (!readTag(s, &tag)) return Read::kCorrupt;
  *storedType = tag.type;
  if (tag.bytes > s.left && !tag.small) return Read::kCorrupt;
  const bool text = h.cls == mxCHAR && (tag.type == miUTF8 || tag.type == miUTF16);
  if (text) {
    std::vector<unsigned char> bytes(tag.bytes);
    if (!readData(s, tag, bytes.data(), bytes.size())) return Read::kCorrupt;
    return decodeText(bytes.data(), bytes.size(), tag.type, s.bigEndian, columns, h.count)
               ? Read::kOk
               : Read::kCorrupt;
  }
  // Character codes stored as UTF-32 are numbers of 4 bytes.
  const uint32_t type = h.cls == mxCHAR && tag.type == miUTF32 ? uint32_t{miUINT32} : tag.type;
  const unsigned size = numericSize(type);
  if (size == 0 || tag.bytes != h.count * size) return Read::kCorrupt;
  if (tag.small) {
    return decodeValues(tag.data, type, s.bigEndian, columns, h.count, refusal) ? Read::kOk
                                                                                : Read::kRefused;
  }
  if (type == miDOUBLE && s.bigEndian != hostIsLittleEndian()) {
    return take(s, columns, static_cast<size_t>(h.count * 8)) ? Read::kOk : Read::kCorrupt;
  }
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunkBytes]);
  const uint64_t perChunk = kChunkBytes / size;
  for (uint64_t done = 0; done < h.count;) {
    const auto n = static_cast<size_t>(std::min(perChunk, h.count - done));
    if (!take(s, chunk.get(), n * size)) return Read::kCorrupt;
    if (!decodeValues(chunk.get(), type, s.bigEndian, columns + done, n, refusal)) {
      return Read::kRefused;
    }
    done += n;
  }
  return Read::kOk;
}

// ---------------------------------------------------------------------------
// Elements.

struct Element {
  uint64_t offset = 0;  // of the tag
  uint32_t type = 0;
  uint64_t bytes = 0;
};

// Positions s at the start of the miMATRIX content of element e. kRefused
// when the element is not an array (what says which type it is).
Read openArray(std::FILE* f, bool bigEndian, const Element& e, Source* s, Refusal* refusal) {
  s->file = f;
  s->bigEndian = bigEndian;
  s->position = e.offset + 8;
  if (!seekFile(f, s->position)) return Read::kCorrupt;
  if (e.type == miMATRIX) {
    s->left = e.bytes;
    return Read::kOk;
  }
  if (e.type != miCOMPRESSED) {
    const char* name = dataTypeName(e.type);
    refusal->what = "a data element of type " +
                    (name != nullptr ? std::string(name) : std::to_string(e.type)) +
                    " is not an array";
    return Read::kRefused;
  }
  s->compressed = true;
  s->compressedLeft = e.bytes;
  s->input.reset(new unsigned char[kChunkBytes]);
  if (inflateInit(&s->inflater.z) != Z_OK) throw std::bad_alloc();
  s->inflater.open = true;
  s->left = 8;
  Tag tag;
  if (!readTag(*s, &tag)) return Read::kCorrupt;
  if (tag.type != miMATRIX || tag.small) {
    const char* name = dataTypeName(tag.type);
    refusal->what = "a compressed data element of type " +
                    (name != nullptr ? std::string(name) : std::to_string(tag.type)) +
                    " is not an array";
    return Read::kRefused;
  }
  // Nothing the stream cannot hold is believed.
  if (uint64_t{tag.bytes} + 8 > kMaxInflateRatio * e.bytes) return Read::kCorrupt;
  s->left = tag.bytes;
  return Read::kOk;
}

// The file's name without directory and extension: the variable it is named for.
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

int32_t readLevel5(const std::string& path, std::FILE* f, uint64_t fileSize, bool bigEndian,
                   Matrix& matrix, MatVariableInfo* info) {
  const std::string wanted = variableNameOf(path);

  // The variable named like the file, else the first; only headers are read
  // on the way.
  Element first;
  Element chosen;
  bool haveFirst = false;
  bool found = false;
  constexpr uint64_t kHeaderBytes = 128;
  for (uint64_t pos = kHeaderBytes; pos < fileSize && !found;) {
    unsigned char b[8];
    Tag tag;
    if (fileSize - pos < 8 || !seekFile(f, pos) || !readExact(f, b, 8) ||
        !decodeTag(b, bigEndian, &tag) || tag.small || tag.bytes > fileSize - pos - 8) {
      return reportErrorState();
    }
    const Element e{pos, tag.type, tag.bytes};
    if (!haveFirst) {
      first = e;
      haveFirst = true;
    }
    if (e.type == miMATRIX || e.type == miCOMPRESSED) {
      Source s;
      Refusal ignored;
      ArrayHeader h;
      const Read opened = openArray(f, bigEndian, e, &s, &ignored);
      if (opened == Read::kCorrupt) return reportErrorState();
      if (opened == Read::kOk) {
        if (readArrayHeader(s, &h) != Read::kOk) return reportErrorState();
        if (h.name == wanted) {
          chosen = e;
          found = true;
        }
      }
    }
    pos += 8 + e.bytes;
  }
  if (!haveFirst) return reportErrorState();
  if (!found) chosen = first;

  Source s;
  Refusal refusal;
  ArrayHeader h;
  Read r = openArray(f, bigEndian, chosen, &s, &refusal);
  if (r == Read::kRefused) return reportUnsupported(path, refusal.what);
  if (r != Read::kOk || readArrayHeader(s, &h) != Read::kOk) return reportErrorState();
  const std::string variable = "variable '" + h.name + "': ";
  if (const char* what = refusedClass(h.cls)) return reportUnsupported(path, variable + what);
  if (h.complex) return reportUnsupported(path, variable + "complex matrices are not supported");
  if (h.moreThanTwoDimensions) {
    return reportUnsupported(path, variable + "arrays of more than 2 dimensions are not supported");
  }

  // Nothing is allocated before the element is known to hold the values:
  // each takes at least one byte of it.
  if (h.count > s.left) return reportErrorState();
  Array<double> columns = allocateDoubles(h.count, false);
  uint32_t storedType = 0;
  r = readRealPart(s, h, columns.get(), &storedType, &refusal);
  if (r == Read::kRefused) return reportUnsupported(path, variable + refusal.what);
  if (r != Read::kOk) return reportErrorState();
  // A stream must hold all its array claims to, or it was cut short.
  if (s.compressed && !skip(s, s.left)) return reportErrorState();

  matrix = matrixFromColumns(std::move(columns), h.rows, h.cols);
  if (info != nullptr) {
    *info = MatVariableInfo();
    info->level = 5;
    info->name = std::move(h.name);
    info->matlabClass = className(h.cls, h.logical);
    const char* stored = dataTypeName(storedType);
    info->storedType = stored != nullptr ? stored : std::to_string(storedType);
    info->compressed = s.compressed;
  }
  return 0;
}

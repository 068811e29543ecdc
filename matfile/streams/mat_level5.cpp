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

#include "matfile/core/byte_order.h"
#include "matfile/core/column_blocks.h"
#include "matfile/core/exact_io.h"
#include "matfile/core/inflate.h"
#include "matfile/core/mat_convert.h"
#include "matfile/core/mat_format.h"
#include "matfile/memory/strided_index.h"
#include "matfile/streams/stream_formats.h"
#include "platform/platform.h"

namespace {

const char* dataTypeName(uint32_t type) {
  static const char* const names[] = {
      nullptr,    "miINT8",       "miUINT8",  "miINT16", "miUINT16", "miINT32", "miUINT32",
      "miSINGLE", nullptr,        "miDOUBLE", nullptr,   nullptr,    "miINT64", "miUINT64",
      "miMATRIX", "miCOMPRESSED", "miUTF8",   "miUTF16", "miUTF32"};
  return type < sizeof names / sizeof names[0] ? names[type] : nullptr;
}

// The stored type of a numeric data type; false for the others.
bool storedTypeOf(uint32_t type, StoredType* stored) {
  switch (type) {
    case miINT8:
      *stored = StoredType::kInt8;
      return true;
    case miUINT8:
      *stored = StoredType::kUint8;
      return true;
    case miINT16:
      *stored = StoredType::kInt16;
      return true;
    case miUINT16:
      *stored = StoredType::kUint16;
      return true;
    case miINT32:
      *stored = StoredType::kInt32;
      return true;
    case miUINT32:
      *stored = StoredType::kUint32;
      return true;
    case miSINGLE:
      *stored = StoredType::kSingle;
      return true;
    case miDOUBLE:
      *stored = StoredType::kDouble;
      return true;
    case miINT64:
      *stored = StoredType::kInt64;
      return true;
    case miUINT64:
      *stored = StoredType::kUint64;
      return true;
    default:
      return false;
  }
}

const char* className(unsigned cls, bool logical) {
  static const StoredType classes[] = {
      StoredType::kDouble, StoredType::kSingle, StoredType::kInt8,  StoredType::kUint8,
      StoredType::kInt16,  StoredType::kUint16, StoredType::kInt32, StoredType::kUint32,
      StoredType::kInt64,  StoredType::kUint64};
  if (logical) return "logical";
  if (cls == mxCHAR) return "char";
  return cls >= mxDOUBLE && cls <= mxUINT64 ? storedTypeName(classes[cls - mxDOUBLE]) : "unknown";
}

// What an array of an unreadable class is, or nullptr when it can be read.
const char* refusedClass(unsigned cls) {
  switch (cls) {
    case mxCELL:
      return refusalText(Refused::kCell);
    case mxSTRUCT:
      return refusalText(Refused::kStruct);
    case mxOBJECT:
    case mxOPAQUE:
      // Class-based objects are opaque arrays holding an embedded array.
      return refusalText(Refused::kObject);
    case mxSPARSE:
      return refusalText(Refused::kSparse);
    case mxFUNCTION:
      return refusalText(Refused::kFunctionHandle);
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
// it. Every byte passes through one buffer, refilled in one place, so that
// reading costs what reading or inflating the bytes costs however small the
// pieces taken. left bounds what may still be taken: the bytes of the
// element, or of the miMATRIX it inflates to.
struct Source {
  std::FILE* file = nullptr;
  bool bigEndian = false;
  uint64_t left = 0;          // content bytes not yet taken, buffered ones included
  uint64_t filePosition = 0;  // not compressed: of the next byte not yet buffered
  bool compressed = false;
  uint64_t compressedLeft = 0;  // bytes of the zlib stream still in the file
  uint64_t arrayBytes = 0;      // what the stream's miMATRIX tag claims
  bool streamEnded = false;
  Inflater inflater;
  // Where zlib's own adler32 is the slower, the checksum is taken here of
  // the bytes as they come, and compared with the stream's last four.
  bool ownChecksum = false;
  uint32_t adler = 1;
  unsigned char lastInput[4] = {};         // of the input before the current one
  std::unique_ptr<unsigned char[]> input;  // compressed bytes read from the file
  std::unique_ptr<unsigned char[]> buffer;
  // Content bytes not yet taken are bytes[next, end): the buffer, or the
  // whole inflated element once it is.
  unsigned char* bytes = nullptr;
  Array<double> inflated;
  size_t next = 0;
  size_t end = 0;
  std::string error;  // what is wrong, once something is
};

bool fail(Source& s, const std::string& reason) {
  if (s.error.empty()) s.error = reason;
  return false;
}

// The stream's adler32 checksum: the four bytes before z.next_in once the
// stream has ended, some of them perhaps at the end of the input before.
uint32_t storedChecksum(const Source& s) {
  const z_stream& z = s.inflater.z;
  const auto inCurrent = static_cast<size_t>(z.next_in - s.input.get());
  unsigned char b[4];
  for (size_t i = 0; i < 4; ++i) {
    const size_t back = 4 - i;  // bytes before next_in
    b[i] = back <= inCurrent ? z.next_in[-static_cast<ptrdiff_t>(back)]
                             : s.lastInput[4 - (back - inCurrent)];
  }
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

const char kChecksumFails[] = "the compressed data fails its checksum";

// Inflates at least one and at most n bytes into out; 0 after filling
// s.error, or with s.error empty where the stream ended without another
// byte. The stream's adler32 checksum is checked at its end, by zlib or
// here.
size_t inflateSome(Source& s, unsigned char* out, size_t n) {
  if (s.streamEnded) return fail(s, "the compressed data ends early"), 0;
  z_stream& z = s.inflater.z;
  z.next_out = out;
  z.avail_out = static_cast<uInt>(std::min<size_t>(n, kSliceBytes));
  const uInt wanted = z.avail_out;
  while (z.avail_out == wanted) {
    if (z.avail_in == 0) {
      if (s.compressedLeft == 0) return fail(s, "the compressed data ends early"), 0;
      const auto m = static_cast<size_t>(std::min<uint64_t>(s.compressedLeft, kChunkBytes));
      if (z.next_in != nullptr) {
        // Every input but the last is whole, so the one before holds four.
        std::memcpy(s.lastInput, z.next_in - 4, 4);
      }
      if (!readExact(s.file, s.input.get(), m)) return fail(s, readFailure(s.file)), 0;
      s.compressedLeft -= m;
      z.next_in = s.input.get();
      z.avail_in = static_cast<uInt>(m);
    }
    const uInt room = z.avail_out;
    const int status = inflate(&z, Z_NO_FLUSH);
    if (s.ownChecksum) {
      const uInt produced = room - z.avail_out;
      s.adler = fastAdler32(s.adler, z.next_out - produced, produced);
    }
    if (status == Z_STREAM_END) {
      s.streamEnded = true;
      if (s.ownChecksum && storedChecksum(s) != s.adler) return fail(s, kChecksumFails), 0;
      // The end may come with nothing more: its last bytes read after all
      // the content came out.
      if (z.avail_out == wanted) return 0;
    } else if (status == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (status != Z_OK) {
      const bool checksum = z.msg != nullptr && std::strcmp(z.msg, "incorrect data check") == 0;
      return fail(s, checksum ? kChecksumFails : "the compressed data is damaged"), 0;
    }
  }
  return wanted - z.avail_out;
}

// Reads or inflates at least one and at most n content bytes into out.
size_t produce(Source& s, unsigned char* out, size_t n) {
  if (s.compressed) return inflateSome(s, out, n);
  if (!readExact(s.file, out, n)) return fail(s, readFailure(s.file)), 0;
  s.filePosition += n;
  return n;
}

// Exactly n bytes of the content, or false.
bool take(Source& s, void* out, size_t n) {
  if (n > s.left) return fail(s, "a sub-element runs past the end of its array");
  s.left -= n;
  auto* bytes = static_cast<unsigned char*>(out);
  const size_t buffered = std::min(n, s.end - s.next);
  std::memcpy(bytes, s.bytes + s.next, buffered);
  s.next += buffered;
  bytes += buffered;
  n -= buffered;
  while (n > 0) {
    // Large pieces go straight to their place; small ones through the buffer.
    if (n >= kChunkBytes) {
      const size_t got = produce(s, bytes, n);
      if (got == 0) return fail(s, "the compressed data ends early");
      bytes += got;
      n -= got;
      continue;
    }
    const uint64_t unbuffered = s.left + n;
    const auto want = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, unbuffered));
    const size_t got = produce(s, s.buffer.get(), s.compressed ? kChunkBytes : want);
    if (got == 0) return fail(s, "the compressed data ends early");
    s.next = 0;
    s.end = got;
    const size_t m = std::min(n, got);
    std::memcpy(bytes, s.bytes, m);
    s.next = m;
    bytes += m;
    n -= m;
  }
  return true;
}

bool takeBytes(void* source, void* out, size_t n) {
  return take(*static_cast<Source*>(source), out, n);
}

bool skip(Source& s, uint64_t n) {
  if (n > s.left) return fail(s, "a sub-element runs past the end of its array");
  const size_t buffered = static_cast<size_t>(std::min<uint64_t>(n, s.end - s.next));
  s.next += buffered;
  s.left -= buffered;
  n -= buffered;
  if (n == 0) return true;
  if (!s.compressed) {
    // Within the element, which lies within the file.
    s.left -= n;
    s.filePosition += n;
    return seekFile(s.file, s.filePosition) || fail(s, readFailure(s.file));
  }
  unsigned char scratch[4096];
  while (n > 0) {
    const auto m = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    if (!take(s, scratch, m)) return false;
    n -= m;
  }
  return true;
}

// Inflates what the array still claims and the rest of the stream, which
// must end with its checksum. Octave 7 gives some char arrays 4 bytes more
// than its stream holds; that shortfall alone is forgiven.
bool finishStream(Source& s) {
  s.left -= std::min<uint64_t>(s.left, s.end - s.next);
  s.next = s.end;
  while (!s.streamEnded) {
    const size_t got = inflateSome(s, s.buffer.get(), kChunkBytes);
    if (got == 0 && !s.error.empty()) return false;
    s.left -= std::min<uint64_t>(s.left, got);
  }
  return s.left == 0 || s.left == 4 || fail(s, "the compressed data ends early");
}

struct Tag {
  uint32_t type = 0;
  uint32_t bytes = 0;
  bool small = false;
  unsigned char data[4] = {0, 0, 0, 0};  // a small element's data
};

// False when a small element claims more than its tag holds.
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
  if (!take(s, b, sizeof b)) return false;
  return decodeTag(b, s.bigEndian, tag) ||
         fail(s, "a small data element claims " + std::to_string(tag->bytes) +
                     " bytes, more than the 4 its tag holds");
}

uint64_t padding(uint64_t bytes) {
  return (8 - bytes % 8) % 8;
}

// Skips the padding after a sub-element of tag whose data has been taken.
bool skipPadding(Source& s, const Tag& tag) {
  return tag.small || skip(s, padding(tag.bytes));
}

// Checks that the data of a tag just read lies within the array.
bool dataFits(Source& s, const Tag& tag, const char* what) {
  return tag.small || tag.bytes <= s.left ||
         fail(s, std::string(what) + " claims " + std::to_string(tag.bytes) +
                     " bytes, more than its array holds");
}

// Array flags, dimensions and name: the start of every miMATRIX. An object
// of class opaque has no dimensions.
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

std::string dimensionsText(const ArrayHeader& h) {
  return std::to_string(h.rows) + " x " + std::to_string(h.cols);
}

// Reads the dimensions, dims values of 4 bytes, a chunk at a time, through
// the gate's shape rule.
bool readDimensions(Source& s, uint32_t dims, ArrayHeader* h) {
  VariableShape shape;
  unsigned char chunk[4096];
  for (uint32_t k = 0; k < dims;) {
    const uint32_t n = std::min<uint32_t>(dims - k, sizeof chunk / 4);
    if (!take(s, chunk, n * 4)) return false;
    for (uint32_t i = 0; i < n; ++i, ++k) {
      const auto d = static_cast<int32_t>(load32(chunk + 4 * i, s.bigEndian));
      if (d < 0) return fail(s, "dimension " + std::to_string(d) + " is negative");
      addDimension(&shape, static_cast<uint32_t>(d));
    }
  }
  h->rows = static_cast<uint32_t>(shape.rows);
  h->cols = static_cast<uint32_t>(shape.cols);
  h->moreThanTwoDimensions = shape.moreThanTwoDimensions;
  std::string reason;
  if (!shapeWithinLimits(shape, &reason)) return fail(s, reason);
  h->count = shape.count;
  return true;
}

// withDimensions false skips the dimensions unread, as a search for a name
// needs.
bool readArrayHeader(Source& s, ArrayHeader* h, bool withDimensions) {
  Tag tag;
  unsigned char flags[8];
  if (!readTag(s, &tag)) return false;
  if (tag.type != miUINT32 || tag.bytes != 8 || tag.small) {
    return fail(s, "its array flags are not 8 bytes of miUINT32");
  }
  if (!take(s, flags, 8)) return false;
  const uint32_t word = load32(flags, s.bigEndian);
  h->cls = word & 0xFF;
  h->complex = (word & kComplexFlag) != 0;
  h->logical = (word & kLogicalFlag) != 0;

  if (h->cls != mxOPAQUE) {
    if (!readTag(s, &tag)) return false;
    if (tag.type != miINT32 || tag.bytes % 4 != 0 || tag.bytes < 8) {
      return fail(s, "its dimensions are not at least 2 values of miINT32");
    }
    if (!dataFits(s, tag, "its dimensions element")) return false;
    if (withDimensions ? !readDimensions(s, tag.bytes / 4, h) : !skip(s, tag.bytes)) return false;
    if (!skipPadding(s, tag)) return false;
  }

  if (!readTag(s, &tag)) return false;
  if (tag.type != miINT8 && tag.type != miUINT8 && tag.type != miUTF8) {
    return fail(s, "its name is not stored as text");
  }
  if (!dataFits(s, tag, "its name")) return false;
  std::string name(tag.bytes, '\0');
  if (tag.small) {
    std::memcpy(&name[0], tag.data, tag.bytes);
  } else if (!take(s, &name[0], name.size()) || !skipPadding(s, tag)) {
    return false;
  }
  h->name = name.substr(0, name.find('\0'));
  return true;
}

// ---------------------------------------------------------------------------
// Values.

struct Refusal {
  std::string what;
};

// Text turned into UTF-16 code units, the values MATLAB holds for char: a
// character beyond the Basic Multilingual Plane is two units (its
// surrogates). UTF-16 is taken unit by unit, a lone surrogate as its value.
// The units come in column-major order and go to their row-major places.
struct TextDecoder {
  uint32_t type;
  bool bigEndian;
  double* out;
  uint64_t count;  // units the dimensions call for
  uint32_t rows;
  uint32_t cols;
  uint64_t n = 0;    // units written
  uint32_t row = 0;  // of the next unit
  uint32_t col = 0;
  unsigned char carry[4] = {0, 0, 0, 0};  // the start of a sequence cut by a chunk
  size_t carried = 0;

  bool put(uint32_t unit) {
    if (n == count) return false;
    out[uint64_t{row} * cols + col] = unit;
    ++n;
    if (++row == rows) {
      row = 0;
      ++col;
    }
    return true;
  }
  bool putCodePoint(uint32_t cp) {
    if (cp < 0x10000) return put(cp);
    cp -= 0x10000;
    return put(0xD800 + (cp >> 10)) && put(0xDC00 + (cp & 0x3FF));
  }
};

enum class Text { kOk, kInvalid, kTooMany };

// Bytes of the sequence a UTF-8 lead byte starts; 0 when it starts none.
size_t utf8Length(unsigned char b) {
  return b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
}

// Decodes the code unit or sequence at p (all its bytes present).
Text decodeOne(TextDecoder& d, const unsigned char* p, size_t len) {
  uint32_t cp;
  if (d.type == miUTF8) {
    cp = len == 1 ? p[0] : p[0] & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return Text::kInvalid;
      cp = cp << 6 | (p[k] & 0x3F);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return Text::kInvalid;
  } else if (d.type == miUTF16) {
    cp = load16(p, d.bigEndian);
  } else {
    cp = load32(p, d.bigEndian);
    if (cp > 0x10FFFF) return Text::kInvalid;
  }
  return d.putCodePoint(cp) ? Text::kOk : Text::kTooMany;
}

size_t sequenceLength(const TextDecoder& d, unsigned char first) {
  return d.type == miUTF8 ? utf8Length(first) : d.type == miUTF16 ? 2 : 4;
}

// Feeds the next bytes of the text; a sequence may continue in the next call.
Text decodeText(TextDecoder& d, const unsigned char* p, size_t bytes) {
  size_t i = 0;
  if (d.carried > 0) {
    const size_t len = sequenceLength(d, d.carry[0]);
    const size_t more = std::min(len - d.carried, bytes);
    std::memcpy(d.carry + d.carried, p, more);
    d.carried += more;
    i = more;
    if (d.carried < len) return Text::kOk;
    d.carried = 0;
    const Text t = decodeOne(d, d.carry, len);
    if (t != Text::kOk) return t;
  }
  while (i < bytes) {
    const size_t len = sequenceLength(d, p[i]);
    if (len == 0) return Text::kInvalid;
    if (bytes - i < len) {
      d.carried = bytes - i;
      std::memcpy(d.carry, p + i, d.carried);
      return Text::kOk;
    }
    const Text t = decodeOne(d, p + i, len);
    if (t != Text::kOk) return t;
    i += len;
  }
  return Text::kOk;
}

const char* textName(uint32_t type) {
  return type == miUTF8 ? "UTF-8" : type == miUTF16 ? "UTF-16" : "UTF-32";
}

VariableStatus readText(Source& s, const ArrayHeader& h, const Tag& tag, double* out) {
  TextDecoder d{tag.type, s.bigEndian, out, h.count, h.rows, h.cols};
  unsigned char chunk[4096];
  Text t = Text::kOk;
  if (tag.small) {
    t = decodeText(d, tag.data, tag.bytes);
  } else {
    for (uint64_t done = 0; done < tag.bytes && t == Text::kOk;) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(tag.bytes - done, sizeof chunk));
      if (!take(s, chunk, n)) return VariableStatus::kDamaged;
      t = decodeText(d, chunk, n);
      done += n;
    }
  }
  if (t == Text::kOk && d.carried > 0) t = Text::kInvalid;
  if (t == Text::kInvalid) {
    fail(s, std::string("its text is not valid ") + textName(tag.type));
    return VariableStatus::kDamaged;
  }
  if (t == Text::kTooMany || d.n != h.count) {
    fail(s, "its text holds " + std::string(t == Text::kTooMany ? "more" : "fewer") +
                " characters than its dimensions " + dimensionsText(h) + " call for");
    return VariableStatus::kDamaged;
  }
  return VariableStatus::kOk;
}

// Reads the real part of h into out in row-major order. kRefused fills
// refusal.
VariableStatus readRealPart(Source& s, const ArrayHeader& h, double* out, uint32_t* storedType,
                            Refusal* refusal) {
  Tag tag;
  if (!readTag(s, &tag)) return VariableStatus::kDamaged;
  *storedType = tag.type;
  if (!dataFits(s, tag, "its real part")) return VariableStatus::kDamaged;
  if (h.cls == mxCHAR && (tag.type == miUTF8 || tag.type == miUTF16 || tag.type == miUTF32)) {
    return readText(s, h, tag, out);
  }
  StoredType stored;
  if (!storedTypeOf(tag.type, &stored)) {
    const char* name = dataTypeName(tag.type);
    fail(s, "its real part is stored as " +
                (name != nullptr ? std::string(name) : "type " + std::to_string(tag.type)) +
                ", which is not a number type");
    return VariableStatus::kDamaged;
  }
  const unsigned size = storedBytes(stored);
  if (tag.bytes != h.count * size) {
    fail(s, "its real part holds " + std::to_string(tag.bytes) + " bytes of " +
                dataTypeName(tag.type) + " where its dimensions " + dimensionsText(h) + " need " +
                std::to_string(h.count * size));
    return VariableStatus::kDamaged;
  }
  if (tag.small) {
    double columns[4];  // at most 4 bytes of values
    if (!convertValues(tag.data, stored, s.bigEndian, columns, h.count, &refusal->what)) {
      return VariableStatus::kUnsupported;
    }
    placeColumns(columns, h.rows, h.cols, out);
    return VariableStatus::kOk;
  }
  if (!s.compressed) {
    // Stored values lie at a known offset of the file: they are read there
    // on threads, and through the stream, which says what is wrong, should
    // that fail.
    const uint64_t valuesAt = s.filePosition - (s.end - s.next);
    const int fd = streamDescriptor(s.file);
    if (fd >= 0 && readFileValuesInRows(fd, valuesAt, stored, s.bigEndian, out, h.rows, h.cols,
                                        usableProcessors())) {
      return skip(s, tag.bytes) ? VariableStatus::kOk : VariableStatus::kDamaged;
    }
    // Reads at an offset move a Windows file's position under the stream.
    if (!seekFile(s.file, s.filePosition)) {
      fail(s, readFailure(s.file));
      return VariableStatus::kDamaged;
    }
  }
  return readValuesInRows(takeBytes, &s, stored, s.bigEndian, out, h.rows, h.cols, &refusal->what);
}

// ---------------------------------------------------------------------------
// Elements.

struct Element {
  uint64_t offset = 0;  // of the tag
  uint32_t type = 0;
  uint64_t bytes = 0;
};

std::string typeText(uint32_t type) {
  const char* name = dataTypeName(type);
  return name != nullptr ? std::string(name) : std::to_string(type);
}

// Positions s at the start of the miMATRIX content of element e. kRefused
// when the element is not an array (what says which type it is).
VariableStatus openArray(std::FILE* f, bool bigEndian, const Element& e, Source* s,
                         Refusal* refusal) {
  s->file = f;
  s->bigEndian = bigEndian;
  s->filePosition = e.offset + 8;
  if (!seekFile(f, s->filePosition)) return fail(*s, readFailure(f)), VariableStatus::kDamaged;
  s->buffer.reset(new unsigned char[kChunkBytes]);
  s->bytes = s->buffer.get();
  if (e.type == miMATRIX) {
    s->left = e.bytes;
    return VariableStatus::kOk;
  }
  if (e.type != miCOMPRESSED) {
    refusal->what = "a data element of type " + typeText(e.type) + " is not an array";
    return VariableStatus::kUnsupported;
  }
  s->compressed = true;
  s->compressedLeft = e.bytes;
  s->input.reset(new unsigned char[kChunkBytes]);
  const int status = inflateInit(&s->inflater.z);
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  if (status != Z_OK) {
    fail(*s, "zlib cannot inflate it (inflateInit: " +
                 std::string(s->inflater.z.msg != nullptr ? s->inflater.z.msg : zError(status)) +
                 ")");
    return VariableStatus::kDamaged;
  }
  s->inflater.open = true;
  s->ownChecksum = fastAdler32Available() && inflateValidate(&s->inflater.z, 0) == Z_OK;
  s->left = 8;
  Tag tag;
  if (!readTag(*s, &tag)) return VariableStatus::kDamaged;
  if (tag.type != miMATRIX || tag.small) {
    refusal->what = "a compressed data element of type " + typeText(tag.type) + " is not an array";
    return VariableStatus::kUnsupported;
  }
  // Nothing the stream cannot hold is believed.
  const uint64_t claimed = uint64_t{tag.bytes} + 8;
  if (claimed > allowedBytes(Backing::kCompressed, e.bytes)) {
    fail(*s, "it claims " + std::to_string(tag.bytes) + " bytes, more than its " +
                 std::to_string(e.bytes) + " compressed bytes can hold");
    return VariableStatus::kDamaged;
  }
  const uint64_t gzipBytes = gzipFileBytes();
  if (gzipBytes != 0 && claimed > allowedBytes(Backing::kCompressed, gzipBytes)) {
    fail(*s, "it claims " + std::to_string(tag.bytes) + " bytes, more than the " +
                 std::to_string(gzipBytes) + " bytes of the gzip file around it can hold");
    return VariableStatus::kDamaged;
  }
  s->left = tag.bytes;
  s->arrayBytes = tag.bytes;
  return VariableStatus::kOk;
}

// The largest element inflated whole: at most this much beside the matrix.
constexpr uint64_t kMaxWholeInflateBytes = uint64_t{64} << 20;

// Inflates the whole of a compressed element e in one call, once its header
// has been read piece by piece: the rest of the content is then taken from
// the inflated element. False, with s as it was, when the stream is not
// exactly the array its tag claims (damaged, short, with more after it):
// the piecewise inflate goes on and names what is wrong as it always has.
// Larger elements are inflated piece by piece straight into the matrix:
// inflated whole, they would be a second copy of its values.
bool inflateWhole(Source& s, const Element& e) {
  if (!s.compressed || s.streamEnded || !wholeInflateAvailable()) return true;
  // openArray has bounded the array's claim by the compressed bytes.
  const uint64_t wholeBytes = s.arrayBytes + 8;
  if (wholeBytes > kMaxWholeInflateBytes) return false;
  if (e.bytes > SIZE_MAX || wholeBytes > SIZE_MAX) return false;
  const uint64_t taken = s.arrayBytes - s.left;
  Array<double> inflated = allocateValues((wholeBytes + 7) / 8);
  {
    Array<double> compressed = allocateValues((e.bytes + 7) / 8);
    const bool read = seekFile(s.file, e.offset + 8) &&
                      readExact(s.file, compressed.get(), static_cast<size_t>(e.bytes));
    // Where the piecewise inflate reads on, should this one fail.
    if (!seekFile(s.file, e.offset + 8 + e.bytes - s.compressedLeft) || !read) return false;
    WholeInflater inflater = makeWholeInflater();
    size_t produced = 0;
    const Inflated r =
        inflateZlib(inflater.get(), reinterpret_cast<unsigned char*>(compressed.get()),
                    static_cast<size_t>(e.bytes), reinterpret_cast<unsigned char*>(inflated.get()),
                    static_cast<size_t>(wholeBytes), &produced);
    if (r != Inflated::kOk || produced != wholeBytes) return false;
  }
  s.inflated = std::move(inflated);
  s.bytes = reinterpret_cast<unsigned char*>(s.inflated.get());
  s.next = static_cast<size_t>(8 + taken);
  s.end = static_cast<size_t>(wholeBytes);
  s.streamEnded = true;
  return true;
}

// The real part of h as doubles where they lie in the inflated element
// (miDOUBLE in the host's byte order, aligned), taken; nullptr otherwise,
// with nothing taken.
const double* inflatedDoubles(Source& s, const ArrayHeader& h) {
  if (s.inflated == nullptr || h.count == 0 || s.end - s.next < 8 ||
      s.bigEndian == hostIsLittleEndian()) {
    return nullptr;
  }
  Tag tag;
  if (!decodeTag(s.bytes + s.next, s.bigEndian, &tag) || tag.small || tag.type != miDOUBLE ||
      tag.bytes != h.count * sizeof(double) || tag.bytes > s.end - s.next - 8) {
    return nullptr;
  }
  const unsigned char* values = s.bytes + s.next + 8;
  if (reinterpret_cast<uintptr_t>(values) % alignof(double) != 0) return nullptr;
  s.next += 8 + tag.bytes;
  s.left -= 8 + tag.bytes;
  return reinterpret_cast<const double*>(values);
}

std::string arrayAt(const Element& e) {
  return "the array at byte " + std::to_string(e.offset) + ": ";
}

}  // namespace

int32_t readLevel5(const std::string& path, const std::string& wanted, std::FILE* f,
                   uint64_t fileSize, bool bigEndian, Matrix& matrix, MatVariableInfo* info) {
  // The variable named like the file (the last of that name, as a load that
  // assigns in order keeps), else the first; only headers are read on the
  // way.
  Element first;
  Element chosen;
  bool haveFirst = false;
  bool found = false;
  VariableNames names;
  for (uint64_t pos = kLevel5HeaderBytes; pos < fileSize;) {
    const std::string at = "the data element at byte " + std::to_string(pos);
    unsigned char b[8];
    Tag tag;
    if (fileSize - pos < 8) return reportErrorState(path, at + " is cut short inside its tag");
    if (!seekFile(f, pos) || !readExact(f, b, 8)) return reportErrorState(path, readFailure(f));
    if (!decodeTag(b, bigEndian, &tag) || tag.small) {
      return reportErrorState(path, at + " has no valid tag");
    }
    uint64_t bytes = tag.bytes;
    const uint64_t follow = fileSize - pos - 8;
    if (bytes > follow) {
      // Octave 7 gives some char arrays 4 bytes more than they hold; as the
      // last element of a file, such an array's tag runs 4 bytes past its end.
      if (tag.type != miMATRIX || bytes != follow + 4) {
        return reportErrorState(path, at + " claims " + std::to_string(bytes) + " bytes but " +
                                          std::to_string(follow) + " follow its tag");
      }
      bytes = follow;
    }
    const Element e{pos, tag.type, bytes};
    if (!haveFirst) {
      first = e;
      haveFirst = true;
    }
    // The only element is read whatever its name: its header is not read twice.
    const bool only = pos == kLevel5HeaderBytes && pos + 8 + e.bytes == fileSize;
    if ((e.type == miMATRIX || e.type == miCOMPRESSED) && !only) {
      Source s;
      Refusal ignored;
      ArrayHeader h;
      const VariableStatus opened = openArray(f, bigEndian, e, &s, &ignored);
      if (opened == VariableStatus::kDamaged) return reportErrorState(path, arrayAt(e) + s.error);
      if (opened == VariableStatus::kOk) {
        if (!readArrayHeader(s, &h, false)) return reportErrorState(path, arrayAt(e) + s.error);
        addVariableName(&names, h.name);
        // The last of the first name: the only variable, if no other follows.
        if (!found && h.name == names.shown.front()) first = e;
        if (h.name == wanted) {
          chosen = e;
          found = true;
        }
      }
    }
    pos += 8 + e.bytes;
  }
  if (!haveFirst) return reportErrorState(path, "the file holds nothing after its header");
  if (!found && names.count > 1) {
    return reportUnsupported(path, unnamedVariablesRefusal(names, wanted));
  }
  if (!found) chosen = first;

  Source s;
  Refusal refusal;
  ArrayHeader h;
  VariableStatus r = openArray(f, bigEndian, chosen, &s, &refusal);
  if (r == VariableStatus::kUnsupported) return reportUnsupported(path, refusal.what);
  if (r != VariableStatus::kOk || !readArrayHeader(s, &h, true)) {
    return reportErrorState(path, arrayAt(chosen) + s.error);
  }
  const std::string variable = "variable '" + h.name + "': ";
  if (const char* what = refusedClass(h.cls)) return reportUnsupported(path, variable + what);
  if (h.complex) return reportUnsupported(path, variable + refusalText(Refused::kComplex));
  if (h.moreThanTwoDimensions) {
    return reportUnsupported(path, variable + refusalText(Refused::kMoreDimensions));
  }

  // Nothing is allocated before the element is known to hold the values:
  // each takes at least one byte of it.
  if (!fitsBytesLeft(h.count, 1, s.left)) {
    return reportErrorState(path, variable + "its dimensions " + dimensionsText(h) +
                                      " call for more values than its array holds");
  }
  uint32_t storedType = miDOUBLE;
  inflateWhole(s, chosen);
  if (const double* inflatedValues = inflatedDoubles(s, h)) {
    // The inflated stream was whole and its checksum held.
    Array<double> placed = allocateValues(h.count);
    placeColumns(inflatedValues, h.rows, h.cols, placed.get());
    matrix = Matrix(std::move(placed), h.rows, h.cols);
  } else {
    Array<double> values = allocateValues(h.count);
    r = readRealPart(s, h, values.get(), &storedType, &refusal);
    if (r == VariableStatus::kUnsupported) return reportUnsupported(path, variable + refusal.what);
    if (r != VariableStatus::kOk) return reportErrorState(path, variable + s.error);
    // The stream must hold all its array claims to and end with its
    // checksum, or the values may be damaged.
    if (s.compressed && !finishStream(s)) return reportErrorState(path, variable + s.error);
    matrix = Matrix(std::move(values), h.rows, h.cols);
  }
  s.inflated.reset();
  if (info != nullptr) {
    *info = MatVariableInfo();
    info->kind = MatFormat::kLevel5;
    info->format = "Level 5";
    info->level = 5;
    info->name = std::move(h.name);
    info->matlabClass = className(h.cls, h.logical);
    const char* stored = dataTypeName(storedType);
    info->storedType = stored != nullptr ? stored : std::to_string(storedType);
    info->compressed = s.compressed;
  }
  return 0;
}

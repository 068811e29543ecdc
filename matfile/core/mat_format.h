// The numbers that define the MAT-file layouts this library reads and
// writes: sizes, the name-length rule, the Level 5 data types and array
// classes, and where an HDF5 file's signature may sit.
#ifndef NNEVAL_MATFILE_CORE_MAT_FORMAT_H
#define NNEVAL_MATFILE_CORE_MAT_FORMAT_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Level 4: a 20-byte header (type, rows, cols, imagf, namlen as 32-bit
// integers), namlen bytes of zero-terminated name, then the elements in
// column-major order.

constexpr size_t kMatHeaderBytes = 20;

// namlen for a name of nameBytes bytes: the next multiple of 4 above it, so
// that at least one zero byte follows the name.
constexpr uint64_t matNameLength(uint64_t nameBytes) {
  return 4 * (nameBytes / 4 + 1);
}

// ---------------------------------------------------------------------------
// Level 5: a 128-byte header (text, subsystem offset, version at byte 124,
// endian indicator "IM" at byte 126), then data elements, each an 8-byte tag
// (data type, byte count) and its bytes padded to 8. A tag whose upper 16
// bits of the first word are not zero is a small element: type and count in
// the first word, up to 4 bytes of data in the second.

constexpr size_t kLevel5HeaderBytes = 128;

enum Level5DataType : uint32_t {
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

// The class in the low byte of an array's flags; mxOPAQUE holds class-based
// objects, which have no dimensions element.
enum Level5ArrayClass : uint32_t {
  mxCELL = 1,
  mxSTRUCT = 2,
  mxOBJECT = 3,
  mxCHAR = 4,
  mxSPARSE = 5,
  mxDOUBLE = 6,
  mxSINGLE = 7,
  mxINT8 = 8,
  mxUINT8 = 9,
  mxINT16 = 10,
  mxUINT16 = 11,
  mxINT32 = 12,
  mxUINT32 = 13,
  mxINT64 = 14,
  mxUINT64 = 15,
  mxFUNCTION = 16,
  mxOPAQUE = 17,
};

constexpr uint32_t kComplexFlag = 0x0800;
constexpr uint32_t kGlobalFlag = 0x0400;
constexpr uint32_t kLogicalFlag = 0x0200;

// ---------------------------------------------------------------------------
// HDF5 (MATLAB 7.3, Octave's -hdf5): the 8-byte signature at byte 0 or, behind
// a user block, at the first of bytes 512, 1024, 2048 and so on where the
// library finds it.

constexpr char kHdf5Signature[] = "\x89HDF\r\n\x1a\n";
constexpr size_t kHdf5SignatureBytes = 8;
constexpr uint64_t kSmallestUserBlockBytes = 512;

#endif

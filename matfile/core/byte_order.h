// Integers and floating-point numbers assembled from file bytes by shifting,
// so that a file's byte order never depends on the host's. Internal to the
// MAT-file readers and writer.
#ifndef NNEVAL_MATFILE_CORE_BYTE_ORDER_H
#define NNEVAL_MATFILE_CORE_BYTE_ORDER_H

#include <cstdint>
#include <cstring>

inline bool hostIsLittleEndian() {
  // The probe's only set bit is in its low-order byte, so the byte at the lowest address is 1 just
  // when the host stores that byte first.
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

inline uint16_t load16(const unsigned char* p, bool bigEndian) {
  // Bytes 12 34 (hex) give 0x1234 when bigEndian is set and 0x3412 otherwise.
  return static_cast<uint16_t>(bigEndian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
}

inline uint32_t load32(const unsigned char* p, bool bigEndian) {
  if (bigEndian) {
    // Each byte is widened before its shift; promoted to a signed int instead, a byte of 0x80 or
    // more would be shifted into the sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  }
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[0]};
}

inline void storeLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint64_t load64(const unsigned char* p, bool bigEndian) {
  uint64_t v = 0;
  // Here i counts from the least significant byte, which a big-endian file keeps last, at p[7].
  for (int i = 0; i < 8; ++i)
    v |= uint64_t{p[bigEndian ? 7 - i : i]} << (8 * i);
  return v;
}

inline void storeLE64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline double loadDouble(const unsigned char* p, bool bigEndian) {
  const uint64_t bits = load64(p, bigEndian);
  double d;
  // Copies the bit pattern; a cast would convert the integer's numeric value instead.
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline float loadFloat(const unsigned char* p, bool bigEndian) {
  const uint32_t bits = load32(p, bigEndian);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

#endif

// Writes the seed corpora of the fuzz targets:
//   make_fuzz_seeds MAT_DIR CONFIG_DIR
// MAT seeds: files saved by the library (empty matrices, vectors, long
// names), headers for every supported type code in both byte orders, and
// Level 5 files in both byte orders, compressed and not.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <zlib.h>

#include "matfile/matfile.h"

namespace {

// Appends v as four bytes, lowest first or highest first: 14 becomes 0E 00 00 00, or 00 00 00 0E
// when bigEndian. The shifts make the result the same on any host.
void put32(std::string& s, uint32_t v, bool bigEndian) {
  for (int i = 0; i < 4; ++i) {
    s += static_cast<char>(v >> (8 * (bigEndian ? 3 - i : i)));
  }
}

// Binary mode keeps the bytes as given; in text mode Windows would turn each "\n" into "\r\n". An
// existing file is replaced.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Level 5: an element with its tag, padded to 8 bytes.
std::string element(uint32_t type, const std::string& data, bool big) {
  std::string e;
  put32(e, type, big);
  // The tag holds the length before padding, so a reader can tell data from filler: the name "x"
  // has length 1, yet its element takes 16 bytes (8 + 1, rounded up).
  put32(e, static_cast<uint32_t>(data.size()), big);
  e += data;
  e.resize((e.size() + 7) / 8 * 8, '\0');
  return e;
}

// A 2 x 3 array of class cls whose real part is stored as type, elements 1 to 6.
std::string level5Array(const std::string& name, uint32_t cls, uint32_t type, unsigned size,
                        bool big) {
  std::string flags, dims, real;
  put32(flags, cls, big);
  put32(flags, 0, big);
  put32(dims, 2, big);
  put32(dims, 3, big);
  for (int e = 1; e <= 6; ++e) {
    // Type 9 stores the bits of a double; any other type stores the low size bytes of the integer,
    // and 1 to 6 fit even in one byte.
    uint64_t bits = static_cast<uint64_t>(e);
    if (type == 9) {
      const double d = e;
      std::memcpy(&bits, &d, 8);
    }
    for (unsigned i = 0; i < size; ++i)
      real += static_cast<char>(bits >> (8 * (big ? size - 1 - i : i)));
  }
  // The parts must come in this order: flags, dimensions, name, values. Each is already padded, so
  // the outer length is a multiple of 8: for "x" stored as doubles, 16 + 16 + 16 + 56 = 104.
  return element(14,
                 element(6, flags, big) + element(5, dims, big) + element(1, name, big) +
                     element(type, real, big),
                 big);
}

std::string level5Header(bool big) {
  std::string h = "MATLAB 5.0 MAT-file, fuzz seed";
  h.resize(124, ' ');
  // Brings the header to 128 bytes. The length 4 is given because each literal contains a zero
  // byte, where a plain C string would end.
  h += big ? std::string("\x01\x00MI", 4) : std::string("\x00\x01IM", 4);
  return h;
}

std::string compressedElement(const std::string& e, bool big) {
  // Room for the worst case; compress2 then sets size to the length it really wrote, and z is cut
  // to that.
  uLongf size = compressBound(e.size());
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(&z[0]), &size, reinterpret_cast<const Bytef*>(e.data()),
            e.size(), 6);
  z.resize(size);
  std::string out;
  put32(out, 15, big);
  put32(out, static_cast<uint32_t>(z.size()), big);
  // Unlike in element(), nothing is padded here: a compressed element is followed directly by the
  // next.
  return out + z;
}

Matrix counting(uint32_t rows, uint32_t cols) {
  Matrix m(rows, cols);
  for (uint64_t i = 0; i < m.count; ++i)
    m.data[i] = static_cast<double>(i) + 0.5;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make_fuzz_seeds MAT_DIR CONFIG_DIR\n", stderr);
    return 2;
  }
  // Both directories must exist already, since opening a file for writing does not create them.
  const std::string mat = argv[1];
  const std::string config = argv[2];
  const struct {
    const char* file;
    const char* name;
    uint32_t rows, cols;
  } saved[] = {
      {"scalar", "t", 1, 1},
      {"jv_2x3", "Jv", 2, 3},
      {"empty_0x3", "res", 0, 3},
      {"empty_3x0", "res", 3, 0},
      {"empty_0x0", "e", 0, 0},
      {"row_1x5", "v0", 1, 5},
      {"column_5x1", "d_v0", 5, 1},
      {"name_4_bytes", "data", 2, 2},
      {"long_name", "a_rather_long_variable_name_of_forty_chars", 3, 2},
  };
  int status = 0;
  for (const auto& s : saved) {
    // A failed save is remembered in status, and the remaining seeds are still written.
    if (saveMatFile(counting(s.rows, s.cols), s.name, mat + "/" + s.file + ".mat") != 0) status = 1;
  }

  // Every precision, byte order and class, 2 x 2, elements 1 to 4.
  const unsigned sizes[] = {8, 4, 4, 2, 2, 1};
  for (int m = 0; m <= 1; ++m) {
    for (int p = 0; p <= 5; ++p) {
      for (int t = 0; t <= 1; ++t) {
        const bool big = m == 1;
        // The decimal digits of the code carry the loop variables: big-endian, p = 1, t = 0 gives
        // 1010.
        const uint32_t type = static_cast<uint32_t>(1000 * m + 10 * p + t);
        std::string bytes;
        put32(bytes, type, big);
        put32(bytes, 2, big);
        put32(bytes, 2, big);
        put32(bytes, 0, big);
        // The name length counts the closing zero of "abc".
        put32(bytes, 4, big);
        bytes += std::string("abc\0", 4);
        for (int e = 1; e <= 4; ++e) {
          uint64_t bits = static_cast<uint64_t>(e);
          if (p == 0) {
            const double d = e;
            std::memcpy(&bits, &d, 8);
          } else if (p == 1) {
            const float f = static_cast<float>(e);
            uint32_t b32;
            // Going through a 32-bit integer puts the float's bits in the low half of bits on any
            // host, where the shifts below expect them.
            std::memcpy(&b32, &f, 4);
            bits = b32;
          }
          for (unsigned i = 0; i < sizes[p]; ++i) {
            bytes += static_cast<char>(bits >> (8 * (big ? sizes[p] - 1 - i : i)));
          }
        }
        writeFile(mat + "/type_" + std::to_string(type) + ".mat", bytes);
      }
    }
  }

  for (const bool big : {false, true}) {
    const std::string order = big ? "_be" : "_le";
    const std::string doubles = level5Array("x", 6, 9, 8, big);
    // Same class as doubles, but each value is stored in one byte, so a reader has to widen it.
    const std::string narrowed = level5Array("input", 6, 2, 1, big);
    const std::string int16 = level5Array("i", 10, 3, 2, big);
    writeFile(mat + "/level5" + order + ".mat", level5Header(big) + doubles + narrowed + int16);
    writeFile(mat + "/level5_compressed" + order + ".mat",
              level5Header(big) + compressedElement(doubles, big) +
                  compressedElement(narrowed, big) + compressedElement(int16, big));
  }

  writeFile(config + "/lf", "header\noutputs=3 gain=2\nmore\n");
  writeFile(config + "/crlf", "header\r\noutputs=3\r\n\r\nlast");
  writeFile(config + "/header_only", "header\n");
  writeFile(config + "/lone_cr", "h\nA\rB\r");
  // The literal is split because "\x1AB" would be read as a single hex escape.
  writeFile(config + "/ctrl_z",
            "h\nA\x1A"
            "B\n");
  // UTF-16 of ASCII text without a byte-order mark, in both byte orders.
  for (const bool big : {false, true}) {
    std::string bytes;
    // 19 characters make 38 bytes, an even number and at least 8, as the rule for unmarked UTF-16
    // demands. The braces below build a two-character string; parentheses would mean a count and a
    // character.
    for (const char c : std::string("header\r\noutputs=3\r\n"))
      bytes += big ? std::string{'\0', c} : std::string{c, '\0'};
    writeFile(config + (big ? "/utf16be_unmarked" : "/utf16le_unmarked"), bytes);
  }
  return status;
}

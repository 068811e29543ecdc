#include "matfile/core/column_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "matfile/core/byte_order.h"
#include "matfile/core/exact_io.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

// Bytes handed out exactly as asked, until they run out.
struct ByteRun {
  const unsigned char* next;
  size_t left;
};

bool readRun(void* source, void* out, size_t n) {
  auto* run = static_cast<ByteRun*>(source);
  if (n > run->left) return false;
  if (n != 0) std::memcpy(out, run->next, n);
  run->next += n;
  run->left -= n;
  return true;
}

// Small blocks, so that small shapes reach every edge: 2 x 2 tiles' worth
// per block, at least 16 columns up to 256 values, longer columns in pieces.
const ColumnBlockLimits kSmall{64, 256};

constexpr StoredType kAllTypes[] = {StoredType::kInt8,   StoredType::kUint8,  StoredType::kInt16,
                                    StoredType::kUint16, StoredType::kInt32,  StoredType::kUint32,
                                    StoredType::kInt64,  StoredType::kUint64, StoredType::kSingle,
                                    StoredType::kDouble};

// count values of type, in the given byte order, every one a double holds.
std::vector<unsigned char> storedBytesOf(StoredType type, bool bigEndian, uint64_t count,
                                         uint32_t seed) {
  std::mt19937_64 random(seed);
  const unsigned size = storedBytes(type);
  std::vector<unsigned char> bytes(count * size);
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t bits = random();
    if (type == StoredType::kInt64 || type == StoredType::kUint64) bits >>= 12;  // fits a double
    if (type == StoredType::kDouble) {
      const double v = static_cast<double>(static_cast<int64_t>(bits % 2001) - 1000) / 7.0;
      std::memcpy(&bits, &v, sizeof bits);
    } else if (type == StoredType::kSingle) {
      const float v = static_cast<float>(static_cast<int64_t>(bits % 2001) - 1000) / 7.0f;
      uint32_t b32;
      std::memcpy(&b32, &v, sizeof b32);
      bits = b32;
    }
    for (unsigned b = 0; b < size; ++b) {
      const unsigned shift = 8 * (bigEndian ? size - 1 - b : b);
      bytes[k * size + b] = static_cast<unsigned char>(bits >> shift);
    }
  }
  return bytes;
}

// What the readers did before: the column-major values, then each moved to
// its row-major place.
VariableStatus readThenReorder(const std::vector<unsigned char>& bytes, size_t available,
                               StoredType type, bool bigEndian, uint32_t rows, uint32_t cols,
                               std::vector<double>* out, std::string* refusal) {
  const uint64_t count = uint64_t{rows} * cols;
  std::vector<double> columns(count);
  ByteRun run{bytes.data(), available};
  const VariableStatus status =
      readValues(readRun, &run, type, bigEndian, columns.data(), count, refusal);
  out->assign(count, 0);
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t j = 0; j < cols; ++j)
      (*out)[i * cols + j] = columns[i + j * rows];
  }
  return status;
}

struct Shape {
  uint32_t rows;
  uint32_t cols;
};

// Vectors both ways, empty ones, one block's worth, tiles and blocks cut
// short by prime sizes, and columns longer than any block (pieces).
constexpr Shape kShapes[] = {{1, 1},   {1, 97},  {97, 1},  {0, 5},   {5, 0},   {2, 2},  {3, 67},
                             {31, 33}, {37, 41}, {17, 16}, {257, 3}, {613, 5}, {4, 300}};

void expectSameBits(const std::vector<double>& a, const double* b, uint64_t count,
                    const std::string& what) {
  for (uint64_t k = 0; k < count; ++k) {
    if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0) {
      ADD_FAILURE() << what << ": element " << k << " is " << b[k] << ", not " << a[k];
      return;
    }
  }
}

TEST(ColumnBlocksTest, ReadsEveryTypeAndByteOrderAsTheReorderingDid) {
  for (const ColumnBlockLimits& limits : {kSmall, ColumnBlockLimits()}) {
    for (const Shape& shape : kShapes) {
      for (const StoredType type : kAllTypes) {
        for (const bool bigEndian : {false, true}) {
          const uint64_t count = uint64_t{shape.rows} * shape.cols;
          const std::string what = std::to_string(shape.rows) + " x " + std::to_string(shape.cols) +
                                   " " + storedTypeName(type) +
                                   (bigEndian ? " big-endian" : " little-endian") + " blocks of " +
                                   std::to_string(limits.blockValues);
          const std::vector<unsigned char> bytes =
              storedBytesOf(type, bigEndian, count, shape.rows * 131 + shape.cols);
          std::vector<double> expected;
          std::string refusal;
          ASSERT_EQ(readThenReorder(bytes, bytes.size(), type, bigEndian, shape.rows, shape.cols,
                                    &expected, &refusal),
                    VariableStatus::kOk)
              << what;
          std::vector<double> got(count + 1, -1.0);
          ByteRun run{bytes.data(), bytes.size()};
          ASSERT_EQ(readValuesInRows(readRun, &run, type, bigEndian, got.data(), shape.rows,
                                     shape.cols, &refusal, limits),
                    VariableStatus::kOk)
              << what;
          expectSameBits(expected, got.data(), count, what);
          EXPECT_EQ(got[count], -1.0) << what << ": written past the matrix";
          EXPECT_EQ(run.left, 0u) << what << ": bytes left unread";
        }
      }
    }
  }
}

// A source that ends at, just before or just after a block's or a chunk's
// first value, or inside a value, fails as it did; an unrepresentable value
// in the same chunk as the end is told as before (the chunk is read whole
// first), and one in an earlier chunk is refused as before.
TEST(ColumnBlocksTest, ShortSourcesAndRefusedValuesEndAsBefore) {
  struct Case {
    Shape shape;
    StoredType type;
    ColumnBlockLimits limits;
  };
  // 613 x 5: pieces of 256 values; 37 x 41: blocks of 16 columns; 300 x 40
  // int64: a 64 KiB chunk (8192 values) ends inside the second block and
  // blocks end inside chunks.
  const Case cases[] = {{{613, 5}, StoredType::kDouble, kSmall},
                        {{37, 41}, StoredType::kInt16, kSmall},
                        {{37, 41}, StoredType::kDouble, kSmall},
                        {{300, 40}, StoredType::kInt64, ColumnBlockLimits{6000, 6000}},
                        {{300, 40}, StoredType::kSingle, ColumnBlockLimits{6000, 6000}}};
  for (const Case& c : cases) {
    for (const bool bigEndian : {false, true}) {
      const uint64_t count = uint64_t{c.shape.rows} * c.shape.cols;
      const unsigned size = storedBytes(c.type);
      std::vector<unsigned char> bytes = storedBytesOf(c.type, bigEndian, count, 7);
      std::vector<uint64_t> edges;
      for (uint64_t k = c.shape.rows; k < count; k += c.shape.rows)
        edges.push_back(k);  // column edges, where blocks and pieces begin
      for (uint64_t k = 256; k < count; k += 256)
        edges.push_back(k);
      for (uint64_t k = kChunkBytes / size; k < count; k += kChunkBytes / size)
        edges.push_back(k);
      std::vector<size_t> cuts{0, bytes.size() - 1};
      for (const uint64_t k : edges) {
        for (const int64_t delta : {-int64_t{size}, int64_t{-1}, int64_t{0}, int64_t{1}}) {
          cuts.push_back(static_cast<size_t>(static_cast<int64_t>(k * size) + delta));
        }
      }
      for (const bool refused : {false, true}) {
        if (refused && c.type != StoredType::kInt64) continue;
        if (refused) {
          // 2^53 + 1, in the second chunk, needs 54 bits.
          const uint64_t at = kChunkBytes / size + 5;
          const uint64_t v = (uint64_t{1} << 53) + 1;
          for (unsigned b = 0; b < size; ++b) {
            bytes[at * size + b] = static_cast<unsigned char>(v >> (8 * (bigEndian ? 7 - b : b)));
          }
        }
        for (const size_t cut : cuts) {
          const std::string what = std::to_string(c.shape.rows) + " x " +
                                   std::to_string(c.shape.cols) + " " + storedTypeName(c.type) +
                                   (refused ? " with a refused value" : "") + ", cut at byte " +
                                   std::to_string(cut) + (bigEndian ? " big-endian" : "");
          std::vector<double> expected;
          std::string expectedRefusal;
          const VariableStatus before = readThenReorder(bytes, cut, c.type, bigEndian, c.shape.rows,
                                                        c.shape.cols, &expected, &expectedRefusal);
          std::vector<double> got(count);
          std::string refusal;
          ByteRun run{bytes.data(), cut};
          EXPECT_EQ(readValuesInRows(readRun, &run, c.type, bigEndian, got.data(), c.shape.rows,
                                     c.shape.cols, &refusal, c.limits),
                    before)
              << what;
          EXPECT_EQ(refusal, expectedRefusal) << what;
        }
      }
    }
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// The values at an offset of a file, read block by block on threads: the
// same bits as the reordering gave, for every type, byte order and shape
// (one large enough for several threads); false where the file ends before
// them, and for a refused value.
TEST(ColumnBlocksTest, ReadsFromAFileOnThreadsAsTheReorderingDid) {
  ScratchDir dir;
  const Shape shapes[] = {{1, 97}, {97, 1}, {0, 5}, {37, 41}, {613, 5}, {1031, 600}};
  for (const Shape& shape : shapes) {
    for (const StoredType type : kAllTypes) {
      for (const bool bigEndian : {false, true}) {
        const bool large = shape.rows == 1031;
        if (large && type != StoredType::kInt8 && type != StoredType::kDouble) continue;
        const uint64_t count = uint64_t{shape.rows} * shape.cols;
        const std::string what = std::to_string(shape.rows) + " x " + std::to_string(shape.cols) +
                                 " " + storedTypeName(type) + (bigEndian ? " big-endian" : "");
        const std::vector<unsigned char> bytes = storedBytesOf(type, bigEndian, count, 3);
        const std::string path = dir.file("values.bin");
        const std::string before = "prefix";  // the values start at an odd offset
        writeBytes(path, before + std::string(bytes.begin(), bytes.end()));
        std::unique_ptr<std::FILE, FileCloser> f(openFileForReading(path));
        ASSERT_TRUE(f != nullptr);
        std::vector<double> expected;
        std::string refusal;
        ASSERT_EQ(readThenReorder(bytes, bytes.size(), type, bigEndian, shape.rows, shape.cols,
                                  &expected, &refusal),
                  VariableStatus::kOk);
        for (const ColumnBlockLimits& limits : {kSmall, ColumnBlockLimits()}) {
          // Small blocks of the large shape would be thousands of reads.
          if (large && limits.blockValues == kSmall.blockValues) continue;
          for (const unsigned threads : {1u, 3u}) {
            std::vector<double> got(count + 1, -1.0);
            EXPECT_TRUE(readFileValuesInRows(streamDescriptor(f.get()), before.size(), type,
                                             bigEndian, got.data(), shape.rows, shape.cols, threads,
                                             limits))
                << what;
            expectSameBits(expected, got.data(), count, what);
            EXPECT_EQ(got[count], -1.0) << what << ": written past the matrix";
            if (count != 0) {
              EXPECT_FALSE(readFileValuesInRows(streamDescriptor(f.get()), before.size() + 1, type,
                                                bigEndian, got.data(), shape.rows, shape.cols,
                                                threads, limits))
                  << what << ": the file ends a byte early";
            }
          }
        }
      }
    }
  }
  const uint64_t unrepresentable = (uint64_t{1} << 53) + 1;
  std::string bytes = le64(1) + le64(unrepresentable) + le64(2) + le64(3);
  writeBytes(dir.file("refused.bin"), bytes);
  std::unique_ptr<std::FILE, FileCloser> f(openFileForReading(dir.file("refused.bin")));
  ASSERT_TRUE(f != nullptr);
  std::vector<double> got(4);
  EXPECT_FALSE(readFileValuesInRows(streamDescriptor(f.get()), 0, StoredType::kUint64, false,
                                    got.data(), 2, 2, 2));
}

struct Collected {
  std::vector<double> values;
  size_t calls = 0;
  size_t failAt = SIZE_MAX;  // the call that fails
};

bool collect(void* sink, const double* values, uint64_t count) {
  auto* c = static_cast<Collected*>(sink);
  if (c->calls++ == c->failAt) return false;
  c->values.insert(c->values.end(), values, values + count);
  return true;
}

TEST(ColumnBlocksTest, WritesAndPlacesColumnMajorValuesForEveryShape) {
  std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
  shapes.push_back({1031, 600});  // large enough for threads
  for (const ColumnBlockLimits& limits : {kSmall, ColumnBlockLimits()}) {
    for (const unsigned threads : {1u, 3u}) {
      for (const Shape& shape : shapes) {
        // Small blocks of the large shape would start threads for every few.
        if (shape.rows == 1031 && limits.blockValues == kSmall.blockValues) continue;
        const uint64_t count = uint64_t{shape.rows} * shape.cols;
        const std::string what = std::to_string(shape.rows) + " x " + std::to_string(shape.cols) +
                                 " blocks of " + std::to_string(limits.blockValues) + " on " +
                                 std::to_string(threads) + " threads";
        std::vector<double> rowMajor(count);
        for (uint64_t k = 0; k < count; ++k)
          rowMajor[k] = static_cast<double>(k) + 0.5;
        std::vector<double> columns(count);
        for (uint64_t i = 0; i < shape.rows; ++i) {
          for (uint64_t j = 0; j < shape.cols; ++j)
            columns[i + j * shape.rows] = rowMajor[i * shape.cols + j];
        }
        Collected written;
        EXPECT_TRUE(writeValuesInColumns(rowMajor.data(), shape.rows, shape.cols, collect, &written,
                                         threads, limits))
            << what;
        ASSERT_EQ(written.values.size(), count) << what;
        expectSameBits(columns, written.values.data(), count, what);

        std::vector<double> placed(count + 1, -1.0);
        placeColumns(columns.data(), shape.rows, shape.cols, placed.data(), limits);
        expectSameBits(rowMajor, placed.data(), count, what);
        EXPECT_EQ(placed[count], -1.0) << what << ": placed past the matrix";

        if (written.calls > 1) {
          Collected failing;
          failing.failAt = 1;
          EXPECT_FALSE(writeValuesInColumns(rowMajor.data(), shape.rows, shape.cols, collect,
                                            &failing, threads, limits))
              << what;
          EXPECT_EQ(failing.calls, 2u) << what << ": written on after a failed write";
        }
      }
    }
  }
}

}  // namespace

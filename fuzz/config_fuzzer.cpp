// Any bytes as config.txt, checked against a direct byte-by-byte reading of
// the rule: a file that starts with a UTF-16 byte-order mark is its text in
// UTF-8 (a unit that is no character, or an odd last byte, is U+FFFD), a
// UTF-8 mark is dropped, and a file without a mark whose first 64 KiB (all
// of it, when shorter) are an even number of bytes, at least 8, each two an
// ASCII character other than zero and a zero byte in one order throughout,
// is UTF-16 of that order; then the first line is dropped, every other line
// follows one space, a "\r" right before a "\n" is not part of the line,
// and a Ctrl-Z byte ends the file; read with a small limit, it is cut one
// byte past the limit.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "fuzz_check.h"

namespace {

void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string fromUtf16(const std::string& bytes, size_t start, bool bigEndian) {
  std::vector<uint32_t> units;
  for (size_t i = start; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(bigEndian ? (a << 8 | b) : (b << 8 | a));
  }
  std::string out;
  for (size_t k = 0; k < units.size(); ++k) {
    const uint32_t u = units[k];
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < units.size() && units[k + 1] >= 0xDC00 &&
        units[k + 1] < 0xE000) {
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00));
      ++k;
    } else {
      appendUtf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
  }
  if (bytes.size() % 2 != 0) appendUtf8(out, 0xFFFD);
  return out;
}

bool plainUtf16(const std::string& file, bool bigEndian) {
  const std::string head = file.substr(0, 64 * 1024);
  if (head.size() % 2 != 0 || head.size() < 8) return false;
  for (size_t i = 0; i < head.size(); i += 2) {
    const auto character = static_cast<unsigned char>(head[bigEndian ? i + 1 : i]);
    const char zero = head[bigEndian ? i : i + 1];
    if (zero != '\0' || character == 0 || character >= 0x80) return false;
  }
  return true;
}

std::string expectedText(std::string file) {
  if (file.rfind("\xFF\xFE", 0) == 0 || file.rfind("\xFE\xFF", 0) == 0) {
    file = fromUtf16(file, 2, file[0] == '\xFE');
  } else if (file.rfind("\xEF\xBB\xBF", 0) == 0) {
    file = file.substr(3);
  } else if (plainUtf16(file, false) || plainUtf16(file, true)) {
    file = fromUtf16(file, 0, plainUtf16(file, true));
  }
  file = file.substr(0, file.find('\x1A'));
  std::string text;
  size_t start = 0;
  bool header = true;
  while (start < file.size()) {
    const size_t end = file.find('\n', start);
    std::string line = file.substr(start, end == std::string::npos ? end : end - start);
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    if (!header) text += " " + line;
    header = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string file(reinterpret_cast<const char*>(bytes), size);
  std::istringstream in(file);
  const std::string text = readConfigText(in);
  FUZZ_CHECK(text == expectedText(file));
  FUZZ_CHECK(text.find('\n') == std::string::npos);
  // A limit the inputs reach, standing in for the engine's: the reading
  // stops one byte past it, with that much of the same text.
  constexpr size_t kSmallLimit = 63;
  std::istringstream again(file);
  FUZZ_CHECK(readConfigText(again, kSmallLimit) == text.substr(0, kSmallLimit + 1));
  return 0;
}

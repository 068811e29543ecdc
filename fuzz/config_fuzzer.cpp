// Any bytes as config.txt, checked against a direct byte-by-byte reading of
// the rule: the first line is dropped, every other line follows one space,
// a "\r" right before a "\n" is not part of the line, and a Ctrl-Z byte ends
// the file.
#include <cstdint>
#include <sstream>
#include <string>

#include "driver/driver.h"
#include "fuzz_check.h"

namespace {

std::string expectedText(std::string file) {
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
  return 0;
}

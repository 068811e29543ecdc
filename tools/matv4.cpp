// matv4: look at MAT variable files and make them from CSV text.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "matfile/matfile.h"
#include "platform/platform.h"

namespace {

// Tells wrong use of the command from exit status 1, which stands for a file or stream that could
// not be read, understood or written.
constexpr int kUsageError = 2;

const char* const kHelp =
    "usage: matv4 <command> [arguments]\n"
    "\n"
    "Looks at MAT variable files (Level 4, and Level 5 as MATLAB -v6 and -v7,\n"
    "Octave and scipy save them; Octave's text format; MATLAB 7.3 and Octave\n"
    "HDF5 files where built with HDF5) and makes Level 4 files from CSV text.\n"
    "\n"
    "commands:\n"
    "  show [--all] FILE...      header and values of each file\n"
    "  to-csv FILE               the values as CSV on standard output\n"
    "  from-csv NAME CSV OUT     write CSV (or - for standard input) as variable NAME to OUT\n"
    "  scalars FILE...           the one value of each file, a line each\n"
    "\n"
    "'matv4 <command> --help' describes a command.\n";

const char* const kShowHelp =
    "usage: matv4 show [--all] FILE...\n"
    "\n"
    "For each file, a line that names its format, then the values, rows as rows:\n"
    "  FILE: NAME  ROWS x COLS  type CODE (MEANING)                    (Level 4)\n"
    "  FILE: NAME  ROWS x COLS  Level 5, CLASS stored as TYPE, compressed (or uncompressed)\n"
    "  FILE: NAME  ROWS x COLS  Octave text, TYPE                      (TYPE as Octave names it)\n"
    "  FILE: NAME  ROWS x COLS  MATLAB 7.3 (HDF5), CLASS, LAYOUT[, FILTER...]\n"
    "  FILE: NAME  ROWS x COLS  Octave HDF5, OCTAVE TYPE\n"
    "A file of several variables shows the one named like the file (the last of\n"
    "that name), or else its first.\n"
    "Of more than 8 rows or columns, the first and last 4 are shown, and a last\n"
    "line says how many values were left out; --all prints every value. A file\n"
    "that cannot be read gives the reader's message; the others are still shown,\n"
    "and the exit status is then 1.\n";

const char* const kToCsvHelp =
    "usage: matv4 to-csv FILE\n"
    "\n"
    "Prints the matrix in FILE as CSV: one matrix row per line, values separated\n"
    "by commas, each printed so that it reads back to the same bits (NaN, -NaN,\n"
    "NaN(0x...) for other NaN payloads, Inf, -Inf). A 0 x 0 matrix prints nothing;\n"
    "N x 0 and 0 x N matrices have no CSV form and are refused (exit status 1).\n";

const char* const kFromCsvHelp =
    "usage: matv4 from-csv NAME CSV OUT\n"
    "\n"
    "Reads CSV (a file, or - for standard input): one matrix row per line, numbers\n"
    "separated by commas, every row as long as the first. Besides decimal numbers\n"
    "(a leading + or . allowed), the forms to-csv prints are accepted (NaN, -NaN,\n"
    "NaN(0x...), Inf, -Inf), as is Infinity; letter case does not matter. A UTF-8\n"
    "byte-order mark at the start (a spreadsheet's \"CSV UTF-8\") is skipped.\n"
    "Writes the matrix as the MAT variable NAME (not empty) to OUT (type 0:\n"
    "little-endian doubles); an empty CSV gives a 0 x 0 matrix. A ragged row, an\n"
    "empty field or a field that is not a number is reported with its line and\n"
    "column, exit status 1, and OUT is not written.\n";

const char* const kScalarsHelp =
    "usage: matv4 scalars FILE...\n"
    "\n"
    "For each file, in the order given, one line: the value of its 1 x 1 matrix as\n"
    "to-csv prints it, or an empty line where the file cannot be read (the\n"
    "reader's message goes to standard error) or holds another shape. Many files\n"
    "take one process (a sweep's t.mat files, with xargs). The exit status is 1\n"
    "when any line is empty.\n";

// Prints to standard error because the call was wrong. Help that was asked for goes to standard
// output with status 0, so the commands print it themselves.
int usage(const char* help) {
  std::fputs(help, stderr);
  return kUsageError;
}

bool isHelp(const std::string& arg) {
  return arg == "--help" || arg == "-h";
}

// ---------------------------------------------------------------------------
// Number text that reads back to the same bits.

constexpr uint64_t kSignBit = uint64_t{1} << 63;
// All eleven exponent bits set mean infinity when the mantissa is zero and NaN when it is not, so
// parseNumber makes a NaN by adding a nonzero payload to them.
constexpr uint64_t kExponentBits = uint64_t{0x7FF} << 52;
// The top mantissa bit alone is the payload written as plain "NaN"; another payload is spelled out
// in hexadecimal.
constexpr uint64_t kQuietNan = uint64_t{1} << 51;
constexpr uint64_t kMantissa = (uint64_t{1} << 52) - 1;

uint64_t bitsOf(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

double fromBits(uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The inverse of parseNumber, on which the round trip of to-csv and from-csv rests: a change to a
// spelling here needs the same change there. A NaN with payload 1 and the sign bit set gives
// "-NaN(0x1)".
std::string exactText(double v) {
  const uint64_t bits = bitsOf(v);
  if (std::isnan(v)) {
    // The sign is read from the bits because a comparison such as v < 0 is false for every NaN.
    std::string s = (bits & kSignBit) != 0 ? "-NaN" : "NaN";
    const uint64_t payload = bits & kMantissa;
    if (payload != kQuietNan) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "(0x%llx)", static_cast<unsigned long long>(payload));
      s += hex;
    }
    return s;
  }
  if (std::isinf(v)) return v < 0 ? "-Inf" : "Inf";
  char buf[64];
  // to_chars without a precision gives the shortest text that reads back to the same double: 0.1
  // gives "0.1", and -0.0 keeps its sign as "-0". That text is far shorter than the buffer, so the
  // result needs no check.
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, result.ptr);
}

// Parses one field; false when it is not a number.
bool parseNumber(std::string text, double* out) {
  // The sign is taken off first, as from_chars does not accept a "+", and put back at the end by
  // negation. That also gives "-0" its sign bit and serves Inf and NaN without cases of their own.
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  const std::string lower = [&] {
    std::string s = text;
    for (char& c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  double v;
  if (lower == "inf" || lower == "infinity") {
    v = HUGE_VAL;
  } else if (lower.rfind("nan", 0) == 0) {
    uint64_t payload = kQuietNan;
    if (lower.size() > 3) {
      // "nan(0x1)" has its digits from position 6 up to the closing bracket. "nan(0x)" passes this
      // test of length and brackets, but from_chars then finds no digits and the field is refused.
      if (lower.size() < 7 || lower.compare(3, 3, "(0x") != 0 || lower.back() != ')') return false;
      const char* first = lower.data() + 6;
      const char* last = lower.data() + lower.size() - 1;
      const auto r = std::from_chars(first, last, payload, 16);
      // A zero payload would make the bits those of infinity, and one above kMantissa would spill
      // into the exponent and sign bits.
      if (r.ec != std::errc() || r.ptr != last || payload == 0 || payload > kMantissa) return false;
    }
    v = fromBits(kExponentBits | payload);
  } else {
    // from_chars would take a minus sign itself, so without this check "--1" and "+-1" would pass,
    // one sign having been removed above.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
      return false;
    }
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole field has to be used up: "1.5x" stops at the x and "1e" at the e, and both are
    // refused. For a value out of range the pointer is still set past the number, so this test may
    // come first.
    if (r.ptr != text.data() + text.size()) return false;
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow to a subnormal or zero is a value; overflow is not.
      v = std::strtod(text.c_str(), nullptr);
      if (std::isinf(v)) return false;
    } else if (r.ec != std::errc()) {
      return false;
    }
  }
  *out = negative ? -v : v;
  return true;
}

// ---------------------------------------------------------------------------
// show

std::string describeType(int32_t type) {
  static const char* const precision[] = {"double", "single", "int32", "int16", "uint16", "uint8"};
  // Takes the code apart by decimal digits: 1031 gives m = 1, p = 3 and t = 1, "big-endian int16,
  // text read as numbers". p indexes the table directly, so type must be a code whose tens digit
  // is 0 to 5.
  const int m = type / 1000;
  const int p = type / 10 % 10;
  const int t = type % 10;
  std::string s = m == 0 ? "little-endian " : "big-endian ";
  s += precision[p];
  s += t == 0 ? ", full matrix" : ", text read as numbers";
  return s;
}

// For reading, not for round trips: six significant digits, so 1234567 shows as 1.23457e+06. NaN
// and infinity are spelled here because the C library's own spelling differs between platforms.
std::string shortText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "Inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Indices to show along one dimension: all, or the first and last few with
// -1 standing for the gap.
std::vector<int64_t> shownIndices(uint32_t n, bool all) {
  constexpr uint32_t kEdge = 4;
  std::vector<int64_t> shown;
  // Up to 8 indices are listed in full. For n = 9 the list is 0 1 2 3 -1 5 6 7 8: the gap stands
  // for index 4 alone. The entries are int64_t so that -1 fits beside every uint32_t index.
  if (all || n <= 2 * kEdge) {
    for (uint32_t i = 0; i < n; ++i)
      shown.push_back(i);
    return shown;
  }
  for (uint32_t i = 0; i < kEdge; ++i)
    shown.push_back(i);
  shown.push_back(-1);
  for (uint32_t i = n - kEdge; i < n; ++i)
    shown.push_back(i);
  return shown;
}

// The cells are made into text first and printed in a second pass, since the common column width
// is known only after the widest of them.
void printValues(const Matrix& m, bool all) {
  const std::vector<int64_t> rows = shownIndices(m.rows, all);
  const std::vector<int64_t> cols = shownIndices(m.cols, all);
  std::vector<std::vector<std::string>> cells;
  size_t width = 1;
  for (const int64_t i : rows) {
    std::vector<std::string> line;
    for (const int64_t j : cols) {
      // A cell in a gap row or a gap column is "..."; the test comes before the casts, which would
      // turn -1 into a huge index.
      line.push_back(
          i < 0 || j < 0
              ? "..."
              : shortText(m.data[static_cast<uint64_t>(i) * m.cols + static_cast<uint64_t>(j)]));
      width = std::max(width, line.back().size());
    }
    cells.push_back(std::move(line));
  }
  std::string out;
  for (const auto& line : cells) {
    for (const auto& cell : line) {
      out += "  ";
      out += std::string(width - cell.size(), ' ');
      out += cell;
    }
    out += '\n';
  }
  // With a gap, the list holds one entry more than it shows: 9 rows give
  // 4 + gap + 4, as many entries as rows.
  const auto shownCount = [](const std::vector<int64_t>& indices) {
    return static_cast<uint64_t>(
        std::count_if(indices.begin(), indices.end(), [](int64_t index) { return index >= 0; }));
  };
  // For 10 x 3 this is 8 * 3 = 24 of 30 values, so the note reports 6 left out. Nothing is added
  // when all were shown.
  const uint64_t shown = shownCount(rows) * shownCount(cols);
  if (shown < m.count) {
    out += "  (" + std::to_string(m.count - shown) + " of " + std::to_string(m.count) +
           " values left out; --all prints everything)\n";
  }
  // The result is not checked here; show looks at the stream's error flag once after the last
  // file.
  std::fputs(out.c_str(), stdout);
}

int show(const std::vector<std::string>& args) {
  bool all = false;
  std::vector<std::string> files;
  for (const auto& arg : args) {
    // --help wins wherever it stands, before any file is read. --all may also stand anywhere and
    // applies to every file, which is why the names are collected first.
    if (isHelp(arg)) {
      std::fputs(kShowHelp, stdout);
      return 0;
    }
    if (arg == "--all") {
      all = true;
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) return usage(kShowHelp);
  int status = 0;
  for (const auto& file : files) {
    Matrix m;
    MatVariableInfo info;
    // Sends out the text of earlier files before the reader can print a message to standard error,
    // so that the two keep their order when they go to the same place.
    std::fflush(stdout);
    if (readMatFile(file, m, &info) != 0) {
      // Remembers the failure and goes on, so one bad file does not hide the ones after it.
      status = 1;
      continue;
    }
    switch (info.kind) {
      case MatFormat::kOctaveText:
      case MatFormat::kMatlab73:
      case MatFormat::kOctaveHdf5:
      case MatFormat::kOctaveBinary:
        // MATLAB 7.3: format, class, storage; Octave: format and Octave's type.
        std::printf("%s: %s  %u x %u  %s, %s%s%s\n", file.c_str(), info.name.c_str(), m.rows,
                    m.cols, info.format.c_str(), info.matlabClass.c_str(),
                    info.storage.empty() ? "" : ", ", info.storage.c_str());
        break;
      case MatFormat::kLevel5:
        std::printf("%s: %s  %u x %u  %s, %s stored as %s, %s\n", file.c_str(), info.name.c_str(),
                    m.rows, m.cols, info.format.c_str(), info.matlabClass.c_str(),
                    info.storedType.c_str(), info.compressed ? "compressed" : "uncompressed");
        break;
      case MatFormat::kLevel4:
        std::printf("%s: %s  %u x %u  type %d (%s)\n", file.c_str(), info.name.c_str(), m.rows,
                    m.cols, info.type, describeType(info.type).c_str());
        break;
    }
    printValues(m, all);
  }
  // A full disk may show only at the flush; the stream keeps the error of
  // any earlier write.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "matv4: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}

// ---------------------------------------------------------------------------
// to-csv, scalars and from-csv

// A full disk may show only at the flush, and a large write may fail before
// it while leaving nothing for the flush to report.
int writeStandardOutput(const std::string& out) {
  // Empty text, as from a 0 x 0 matrix, counts as written: fwrite returns 0, which equals the
  // size.
  const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
  if (!written || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "matv4: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

int toCsv(const std::vector<std::string>& args) {
  if (args.size() == 1 && isHelp(args[0])) {
    std::fputs(kToCsvHelp, stdout);
    return 0;
  }
  if (args.size() != 1) return usage(kToCsvHelp);
  Matrix m;
  if (readMatFile(args[0], m) != 0) return 1;
  // True when exactly one dimension is zero; 0 x 0 passes and prints nothing.
  if ((m.rows == 0) != (m.cols == 0)) {
    // N blank lines would read back as an error, and no lines as 0 x 0.
    std::fprintf(stderr, "matv4: %s: a %u x %u matrix has no CSV form\n", args[0].c_str(), m.rows,
                 m.cols);
    return 1;
  }
  std::string out;
  // The 64-bit counters make i * m.cols a 64-bit product, which a large matrix needs.
  for (uint64_t i = 0; i < m.rows; ++i) {
    for (uint64_t j = 0; j < m.cols; ++j) {
      if (j != 0) out += ',';
      out += exactText(m.data[i * m.cols + j]);
    }
    out += '\n';
  }
  return writeStandardOutput(out);
}

int scalars(const std::vector<std::string>& args) {
  if (args.size() == 1 && isHelp(args[0])) {
    std::fputs(kScalarsHelp, stdout);
    return 0;
  }
  if (args.empty()) return usage(kScalarsHelp);
  int status = 0;
  std::string out;
  for (const std::string& file : args) {
    Matrix m;
    // Neither kind of failure adds text to out, but the newline after the branches is added for
    // each file. Line k of the output therefore belongs to argument k.
    if (readMatFile(file, m) != 0) {
      status = 1;
    } else if (m.rows != 1 || m.cols != 1) {
      std::fprintf(stderr, "matv4: %s: a %u x %u matrix is not one value\n", file.c_str(), m.rows,
                   m.cols);
      status = 1;
    } else {
      out += exactText(m.data[0]);
    }
    out += '\n';
  }
  // The lines are written even when some are empty; a failed write gives 1 whatever the files
  // gave.
  return writeStandardOutput(out) != 0 ? 1 : status;
}

// Strips spaces and tabs at both ends: " 12 " has its first other character at 1 and its last at
// 2, so 2 characters are kept. Text of blanks alone becomes "", which fromCsv reports as an empty
// field.
std::string trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Returns the exit status so that a caller can report and leave in one statement. column counts
// fields from 1, not characters.
int csvError(const std::string& source, uint64_t line, uint64_t column, const std::string& what) {
  std::fprintf(stderr, "matv4: %s: line %llu, column %llu: %s\n", source.c_str(),
               static_cast<unsigned long long>(line), static_cast<unsigned long long>(column),
               what.c_str());
  return 1;
}

// Reads and checks the whole input before saveMatFile is called, so a bad field near the end
// leaves OUT as it was. Values are collected row by row in one vector because the number of rows
// is unknown until the input ends.
int fromCsv(const std::vector<std::string>& args) {
  if (args.size() == 1 && isHelp(args[0])) {
    std::fputs(kFromCsvHelp, stdout);
    return 0;
  }
  if (args.size() != 3) return usage(kFromCsvHelp);
  const std::string& name = args[0];
  const std::string& source = args[1];
  const std::string& out = args[2];
  if (name.empty()) return usage(kFromCsvHelp);

  std::ifstream file;
  if (source != "-") {
    openStreamForReading(file, source);
    if (!file) {
      std::fprintf(stderr, "matv4: cannot open %s: %s\n", source.c_str(), std::strerror(errno));
      return 1;
    }
  }
  std::istream& in = source == "-" ? std::cin : file;
  // std::getline turns an allocation failure or a read error (a directory,
  // an I/O error) into a silently shortened input unless a bad stream throws;
  // then an allocation failure reaches main as itself.
  in.exceptions(std::ios::badbit);

  std::vector<double> values;
  uint64_t cols = 0;
  uint64_t rows = 0;
  std::string line;
  try {
    // Only badbit throws, so reaching the end of the input just ends this loop. A last line
    // without a newline is still delivered.
    for (uint64_t lineNumber = 1; std::getline(in, line); ++lineNumber) {
      // Removes the "\r" of a Windows line end, which would otherwise become part of the last
      // field and make it no number.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Spreadsheets saving "CSV UTF-8" put a byte-order mark first, also
      // before no text at all.
      if (lineNumber == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        line.erase(0, 3);
        // A file of nothing but the mark counts as an empty CSV, a 0 x 0 matrix. If a newline
        // follows the mark, the line is a blank row and is reported as an empty field.
        if (line.empty() && in.eof()) break;
      }
      uint64_t column = 0;
      size_t start = 0;
      for (;;) {
        const size_t comma = line.find(',', start);
        const std::string field = trimmed(
            line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        ++column;
        // A line with n commas has n + 1 fields, so "1,2," is refused at column 3 and a blank line
        // at column 1.
        if (field.empty()) return csvError(source, lineNumber, column, "empty field");
        double v;
        if (!parseNumber(field, &v)) {
          return csvError(source, lineNumber, column, "not a number: \"" + field + "\"");
        }
        values.push_back(v);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      if (rows == 0) cols = column;
      if (column != cols) {
        // Points at the first field that is missing or too many. With 3 values in the first row, a
        // row of 2 is reported at column 3 and a row of 5 at column 4.
        return csvError(source, lineNumber, std::min(column, cols) + 1,
                        "row has " + std::to_string(column) + " values, the first row has " +
                            std::to_string(cols));
      }
      ++rows;
      // The two single limits are tested first so that the product cannot overflow 64 bits. They
      // also make the casts to uint32_t below exact.
      if (rows > UINT32_MAX || cols > UINT32_MAX || rows * cols > UINT32_MAX) {
        return csvError(source, lineNumber, 1, "too many values for one MAT variable");
      }
    }
  } catch (const std::ios_base::failure& e) {
    // The stream library's own text, "iostream error", says less than errno.
    const std::string reason =
        e.code().category() == std::iostream_category() ? "read error" : e.code().message();
    std::fprintf(stderr, "matv4: cannot read %s: %s\n", source.c_str(), reason.c_str());
    return 1;
  }
  Matrix m(static_cast<uint32_t>(rows), static_cast<uint32_t>(cols));
  // Fits exactly: each row was checked to have cols values, so the vector holds rows * cols of
  // them, already in the matrix's row-major order.
  std::copy(values.begin(), values.end(), m.data.get());
  return saveMatFile(m, name, out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ignoreFileSizeSignal();
  const std::vector<std::string> args = commandLineArguments(argc, argv);
  if (args.empty()) return usage(kHelp);
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Running out of memory in any command, while reading, collecting values or building text, ends
  // in one message and status 1 instead of an abort.
  try {
    if (isHelp(command)) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (command == "show") return show(rest);
    if (command == "to-csv") return toCsv(rest);
    if (command == "from-csv") return fromCsv(rest);
    if (command == "scalars") return scalars(rest);
  } catch (const std::bad_alloc&) {
    std::fputs("matv4: out of memory\n", stderr);
    return 1;
  }
  // Each known command returns from inside the try block, so this point is reached only when no
  // name matched.
  std::fprintf(stderr, "matv4: unknown command '%s'\n", command.c_str());
  return usage(kHelp);
}

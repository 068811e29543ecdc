/*
 * Turns the state of a set of file replacements into a line-based text record and back, and builds
 * and recognises the record and temporary file names that go with it. The encoder writes a
 * heading, a count, four lines per entry and a closing hash over all the bytes before it. The
 * decoder walks the same layout through a Reader, whose position and line number every read
 * advances, and gives up at the first mismatch with a reason. Fields are parsed before the hash is
 * compared, so each read checks its own bounds. Both sides must agree on field order, since the
 * numbers carry no labels.
 */
#include "matfile/saving/replace_record.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kFirstLine[] = "nneval replace record 1";
constexpr size_t kMaxEntries = 4096;

// 64-bit FNV-1a. It detects damage such as changed bytes; it is no proof of who wrote the record.
// The cast keeps bytes above 0x7f from being sign-extended into the upper bits of the hash.
uint64_t fnv1a(const char* p, size_t n) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    hash ^= static_cast<unsigned char>(p[i]);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The caller makes sure that from + count lies within s.
bool isLowerHex(const std::string& s, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// name as prefix, count lowercase hex digits and suffix; the digits' value
// in *value.
bool matchesHexName(const std::string& name, const char* prefix, size_t count, const char* suffix,
                    unsigned long* value) {
  // The length is compared first, which keeps the later offsets within name. The digits are
  // checked before std::stoul, which would otherwise accept signs or spaces, or throw. *value is
  // set only on a match.
  const size_t p = std::strlen(prefix);
  const size_t s = std::strlen(suffix);
  if (name.size() != p + count + s || name.compare(0, p, prefix) != 0 ||
      name.compare(p + count, s, suffix) != 0 || !isLowerHex(name, p, count)) {
    return false;
  }
  *value = std::stoul(name.substr(p, count), nullptr, 16);
  return true;
}

std::string fileNameOf(const std::string& path) {
  return path.substr(directoryPart(path).size());
}

// Writes a path under directory without that prefix, so the reader can join it to the directory it
// is given. With directory "out/", "out/a.mat" becomes "r5:a.mat" and "/tmp/b" becomes
// "a6:/tmp/b". The length counts bytes, so a path may itself contain a newline or a colon. An
// empty path becomes "a0:" and reads back empty.
void putPath(std::string* out, const std::string& directory, const std::string& path) {
  const bool relative = !directory.empty() && path.compare(0, directory.size(), directory) == 0;
  const std::string kept = relative ? path.substr(directory.size()) : path;
  *out += (relative ? 'r' : 'a') + std::to_string(kept.size()) + ':' + kept + '\n';
}

// Reads a record line by line; every read checks what it takes.
struct Reader {
  // A reference, so the record's bytes must outlive the Reader.
  const std::string& bytes;
  size_t at = 0;
  int line = 0;  // the line read last, or being read
  std::string* reason;

  bool fail(const std::string& what) {
    *reason = "line " + std::to_string(line) + ": " + what;
    return false;
  }
  // The rest of the line up to its '\n', which is consumed.
  bool lineText(std::string* text) {
    ++line;
    const size_t end = bytes.find('\n', at);
    if (end == std::string::npos) return fail("the record ends within the line");
    *text = bytes.substr(at, end - at);
    at = end + 1;
    return true;
  }
  // A decimal number of at most 20 digits, no sign, no leading zero.
  static bool number(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    uint64_t v = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return false;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying. With v at 1844674407370955161, a digit 5 gives
      // exactly UINT64_MAX and passes, while a 6 is refused.
      if (v > (UINT64_MAX - digit) / 10) return false;
      v = v * 10 + digit;
    }
    *value = v;
    return true;
  }
  // "<r or a><length>:<bytes>\n", the bytes free of zero bytes.
  bool path(const std::string& directory, std::string* out) {
    // A path counts as one line even if it contains newlines, so reported line numbers count the
    // record's fields.
    ++line;
    if (at >= bytes.size() || (bytes[at] != 'r' && bytes[at] != 'a')) {
      return fail("expected a path");
    }
    const bool relative = bytes[at] == 'r';
    // The colon may be at most 21 bytes on: the letter and 20 digits. This also refuses a colon
    // found far away in a later line.
    const size_t colon = bytes.find(':', at);
    uint64_t length = 0;
    if (colon == std::string::npos || colon - at > 21 ||
        !number(bytes.substr(at + 1, colon - at - 1), &length)) {
      return fail("expected a path's length");
    }
    // The length is compared with what remains before it is subtracted, so a huge value cannot
    // wrap around. One byte must be left for the newline.
    if (length > bytes.size() - colon - 1 || bytes.size() - colon - 1 - length < 1 ||
        bytes[colon + 1 + length] != '\n') {
      return fail("the path is not as long as its length says");
    }
    std::string text = bytes.substr(colon + 1, length);
    if (text.find('\0') != std::string::npos) return fail("the path holds a zero byte");
    at = colon + 1 + length + 1;
    *out = relative ? directory + text : std::move(text);
    return true;
  }
};

// Splits "file <kind> <4 numbers>".
bool splitWords(const std::string& text, std::vector<std::string>* words) {
  words->clear();
  size_t from = 0;
  for (;;) {
    const size_t space = text.find(' ', from);
    // At the last word space is npos, and substr clamps the huge count to the end of text. An
    // empty word, from a doubled, leading or trailing space, fails the split.
    words->push_back(text.substr(from, space - from));
    if (words->back().empty()) return false;
    if (space == std::string::npos) return true;
    from = space + 1;
  }
}

}  // namespace

// The mask keeps the number to the 8 digits that isReplaceRecordName requires, even where unsigned
// long has 64 bits.
std::string replaceRecordName(unsigned long process) {
  char name[32];
  std::snprintf(name, sizeof name, "nneval-%08lx.rec", process & 0xFFFFFFFFul);
  return name;
}

bool isReplaceRecordName(const std::string& name, unsigned long* process) {
  return matchesHexName(name, "nneval-", 8, ".rec", process);
}

bool isTemporaryFileName(const std::string& name, unsigned long* process) {
  unsigned long attempt = 0;
  // 24 is 7 for "nneval-", 8 digits, a dash, 4 digits and 4 for ".tmp"; the second dash is
  // therefore at 15. "nneval-0000002a-0001.tmp" gives process 42. The size test must come first,
  // as the indexing relies on it. *process may be set even when the second half then fails to
  // match.
  return name.size() == 24 && name[15] == '-' &&
         matchesHexName(name.substr(0, 15), "nneval-", 8, "", process) &&
         matchesHexName(name.substr(15), "-", 4, ".tmp", &attempt);
}

std::string encodeReplaceRecord(const std::string& directory,
                                const std::vector<ReplaceRecordEntry>& entries) {
  std::string out = std::string(kFirstLine) + "\nfiles " + std::to_string(entries.size()) + "\n";
  for (const ReplaceRecordEntry& e : entries) {
    out += std::string("file ") + (e.created ? "created" : "replaced");
    // Eight numbers in all, reserved before fresh; decodeReplaceRecord assigns them by position.
    for (const FileIdentity* id : {&e.reserved, &e.fresh}) {
      for (const uint64_t v : {id->device, id->file, id->size, id->modified})
        out += " " + std::to_string(v);
    }
    out += "\n";
    putPath(&out, directory, e.destination);
    putPath(&out, directory, e.temporary);
    putPath(&out, directory, e.aside);
  }
  char end[32];
  std::snprintf(end, sizeof end, "end %016llx\n",
                static_cast<unsigned long long>(fnv1a(out.data(), out.size())));
  return out + end;
}

bool decodeReplaceRecord(const std::string& directory, const std::string& bytes,
                         std::vector<ReplaceRecordEntry>* entries, std::string* reason) {
  if (bytes.size() > kMaxReplaceRecordBytes) {
    *reason = "the record is longer than " + std::to_string(kMaxReplaceRecordBytes) + " bytes";
    return false;
  }
  Reader in{bytes, 0, 0, reason};
  std::string text;
  if (!in.lineText(&text)) return false;
  if (text != kFirstLine) return in.fail("not a record of this program");
  uint64_t count = 0;
  if (!in.lineText(&text)) return false;
  if (text.compare(0, 6, "files ") != 0 || !Reader::number(text.substr(6), &count) || count == 0 ||
      count > kMaxEntries) {
    return in.fail("expected \"files <1 to " + std::to_string(kMaxEntries) + ">\"");
  }
  // Entries gather here and reach *entries only after the last check, so a refused record leaves
  // the caller's vector as it was.
  std::vector<ReplaceRecordEntry> found;
  std::vector<std::string> words;
  for (uint64_t i = 0; i < count; ++i) {
    ReplaceRecordEntry e;
    if (!in.lineText(&text)) return false;
    uint64_t ids[8];
    // Ten words are "file", the kind and eight numbers. A wrong count clears numbers, which skips
    // the loop and stops the next test before it indexes words.
    bool numbers = splitWords(text, &words) && words.size() == 10;
    for (size_t k = 0; numbers && k < 8; ++k)
      numbers = Reader::number(words[k + 2], &ids[k]);
    if (!numbers || words[0] != "file" || (words[1] != "created" && words[1] != "replaced")) {
      return in.fail("expected \"file created|replaced <8 numbers>\"");
    }
    e.created = words[1] == "created";
    e.reserved = {ids[0], ids[1], ids[2], ids[3]};
    e.fresh = {ids[4], ids[5], ids[6], ids[7]};
    if (!in.path(directory, &e.destination) || !in.path(directory, &e.temporary) ||
        !in.path(directory, &e.aside)) {
      return false;
    }
    // Only this program's own names beside the destination are ever renamed
    // or removed on a record's word.
    const std::string beside = directoryPart(e.destination);
    unsigned long process = 0;
    if (e.destination.empty() || fileNameOf(e.destination).empty()) {
      return in.fail("the destination names no file");
    }
    if (directoryPart(e.temporary) != beside ||
        !isTemporaryFileName(fileNameOf(e.temporary), &process)) {
      return in.fail("the temporary file is not a temporary name beside its destination");
    }
    // A created entry must have an empty aside name, as there was no earlier file to move; a
    // replaced one must have a name. The first comparison refuses both mismatches.
    if (e.created != e.aside.empty() ||
        (!e.created && (directoryPart(e.aside) != beside ||
                        !isTemporaryFileName(fileNameOf(e.aside), &process)))) {
      return in.fail("the aside name is not a temporary name beside its destination");
    }
    found.push_back(std::move(e));
  }
  // The hash covers everything before the "end" line, so its start is noted before that line is
  // read.
  const size_t endAt = in.at;
  if (!in.lineText(&text)) return false;
  char expected[32];
  std::snprintf(expected, sizeof expected, "end %016llx",
                static_cast<unsigned long long>(fnv1a(bytes.data(), endAt)));
  if (text != expected) return in.fail("the record's hash does not match its contents");
  if (in.at != bytes.size()) return in.fail("bytes follow the end of the record");
  *entries = std::move(found);
  return true;
}

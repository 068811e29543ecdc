// The run sequence of nneval: one evaluation per process.
#ifndef NNEVAL_DRIVER_DRIVER_H
#define NNEVAL_DRIVER_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

#include "driver/data_directory.h"
#include "matfile/memory/matrix.h"

// The longest configuration text the engine takes: it is given the length as
// a signed 32-bit integer.
constexpr size_t kMaxConfigText = 0x7FFFFFFF;

// The configuration text from a config.txt stream: the first line is dropped
// and every following line is appended after one space. A line break is
// "\n" or "\r\n"; the text ends at the first Ctrl-Z (0x1A) character, if
// any. A stream that starts with a UTF-16 byte-order mark (little- or
// big-endian) is read as UTF-16 and the text is its UTF-8 form, a surrogate
// without its other half and an odd last byte each giving U+FFFD; a UTF-8
// byte-order mark is dropped. A stream without a mark is read as UTF-16 too
// when its first 64 KiB (all of it, when shorter) are plainly UTF-16: an
// even number of bytes, at least 8, every two of them an ASCII character
// other than zero and a zero byte, in the same order throughout (the zero
// second: little-endian; first: big-endian). Any other stream is taken byte
// for byte. An
// empty stream, a single line or a stream that failed to open give the empty
// text; a read error ends the text where it stands. Reading stops once the
// text is longer than limit (the engine's kMaxConfigText unless a test asks
// for less): it then holds limit + 1 bytes. Throws std::bad_alloc when the
// text does not fit in memory, and nothing else.
std::string readConfigText(std::istream& in, size_t limit = kMaxConfigText);

// The configuration text of the file at path (config.txt), read as
// readConfigText reads a stream, into *text. The file is opened without
// waiting (a named pipe without a writer opens at once), closed on exec, and
// closed again before this returns, so that nothing the run starts later
// (the engine, a reading child) holds it. A missing or unreadable file and a
// directory give the empty text. Returns 0, or -1 with the empty text and
// nothing read when path is not a regular file (a named pipe, a socket, a
// device), whose reading might never end. Throws std::bad_alloc.
int32_t readConfigFile(const std::string& path, size_t limit, std::string* text);

// The longest configuration text the run takes, kMaxConfigText unless a test
// sets a smaller one (at most kMaxConfigText), to see a longer text refused
// without reading gigabytes. Returns the limit it replaces.
size_t setRunConfigTextLimit(size_t limit) noexcept;

// Reads data.mat, specs.mat, v0.mat and d_v0.mat from the data directory, in
// that order, attempting all four. Returns 0, or -1 after writing "Failed to
// load data\n" to standard error (after the reader's own messages, or "out of
// memory while reading <path>\n" for an input that does not fit in memory).
// A matrix whose file failed is left as it was. Throws std::bad_alloc only
// when not even the path can be formed.
int32_t loadInputs(Matrix& data, Matrix& specs, Matrix& v0, Matrix& d_v0);

// Seconds since the Unix epoch at microsecond resolution, from the system's
// real-time clock, which may step; elapsed times are measured with the
// monotonic clock instead.
double wallClockSeconds();

// The whole run: the data directory checked (checkDataDirectory), results
// an interrupted earlier run left half replaced put back
// (undoInterruptedSaves), configuration, engine instance, inputs, one
// timed evaluation, and res.mat, Jv.mat and t.mat written to the data
// directory.
// Returns the process exit status: 0 on success, 1 on any failure, each
// failure reported on standard error.
int runProgram();

#endif

// The operating-system file and process services that differ between POSIX
// and Windows. Memory services are in memory.h.
//
// Paths, environment values and arguments are UTF-8 strings inside the
// program. POSIX takes them as bytes, unchanged; on Windows they go through
// the system's UTF-16 calls, so a name in any script survives.
#ifndef NNEVAL_MATFILE_PLATFORM_H
#define NNEVAL_MATFILE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <string>
#include <vector>

// The value of the environment variable name, read afresh. False when it is
// not set; a variable set to the empty string counts as set. Throws
// std::bad_alloc.
bool environmentVariable(const char* name, std::string* value);

// The program's arguments after its own name. On Windows they come from the
// wide command line; argc and argv, which went through the ANSI code page,
// serve only where that cannot be split. Throws std::bad_alloc.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Opens path for binary reading. Null with errno set on failure.
std::FILE* openFileForReading(const std::string& path) noexcept;

// Opens stream on path for binary reading; on failure the stream is left
// failed, with errno as the C runtime's open set it. Throws std::bad_alloc.
void openStreamForReading(std::ifstream& stream, const std::string& path);

// Size in bytes of the open regular file behind stream. False (errno set) when
// the stream is not a regular file or its size cannot be read.
bool regularFileSize(std::FILE* stream, uint64_t* size) noexcept;

// Creates path for binary writing, failing with errno EEXIST when it already
// exists. The new file gets the permissions an ordinary new file would get.
std::FILE* createFileExclusive(const std::string& path) noexcept;

// Renames from over to, replacing an existing file atomically where the
// system allows it. False with errno set on failure.
bool replaceFile(const std::string& from, const std::string& to) noexcept;

// Removes the file path. False with errno set on failure.
bool removeFile(const std::string& path) noexcept;

// A number that differs between processes running at the same time.
unsigned long processId() noexcept;

#ifdef _WIN32
// Paths and texts are UTF-8 inside the program; the system's wide calls take
// UTF-16. Invalid sequences become U+FFFD. Throw std::bad_alloc.
std::wstring wideFromUtf8(const std::string& utf8);
std::string utf8FromWide(const std::wstring& wide);
#endif

#endif

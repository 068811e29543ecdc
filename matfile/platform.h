// The operating-system file and process services that differ between POSIX
// and Windows. Memory services are in memory.h.
#ifndef NNEVAL_MATFILE_PLATFORM_H
#define NNEVAL_MATFILE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Size in bytes of the open regular file behind stream. False (errno set) when
// the stream is not a regular file or its size cannot be read.
bool regularFileSize(std::FILE* stream, uint64_t* size) noexcept;

// Moves stream to offset bytes from the start of its file, beyond the 2 GiB
// that fseek reaches where long has 32 bits. False on failure.
bool seekFile(std::FILE* stream, uint64_t offset) noexcept;

// Creates path for binary writing, failing with errno EEXIST when it already
// exists. The new file gets the permissions an ordinary new file would get.
std::FILE* createFileExclusive(const std::string& path) noexcept;

// Renames from over to, replacing an existing file atomically where the
// system allows it. False with errno set on failure.
bool replaceFile(const std::string& from, const std::string& to) noexcept;

// A number that differs between processes running at the same time.
unsigned long processId() noexcept;

#ifdef _WIN32
// Paths and texts are UTF-8 inside the program; the system's wide calls take
// UTF-16. Invalid sequences become U+FFFD. Throw std::bad_alloc.
std::wstring wideFromUtf8(const std::string& utf8);
std::string utf8FromWide(const std::wstring& wide);
#endif

#endif

// The few operating-system services that differ between POSIX and Windows.
// Everything else in the project is plain standard C++.
#ifndef NNEVAL_MATFILE_PLATFORM_H
#define NNEVAL_MATFILE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Memory for arrays: at least bytes, *capacity bytes in fact; nullptr when it
// cannot be had. Free with platformFree, giving that capacity. Large blocks
// freed are kept for reuse, so that a run which frees one large array and
// then needs another of similar size does not pay again for fresh pages;
// what is kept is released at exit.
void* platformAllocate(size_t bytes, size_t* capacity) noexcept;
void platformFree(void* p, size_t capacity) noexcept;

// Size in bytes of the open regular file behind stream. False (errno set) when
// the stream is not a regular file or its size cannot be read.
bool regularFileSize(std::FILE* stream, uint64_t* size) noexcept;

// Creates path for binary writing, failing with errno EEXIST when it already
// exists. The new file gets the permissions an ordinary new file would get.
std::FILE* createFileExclusive(const std::string& path) noexcept;

// Renames from over to, replacing an existing file atomically where the
// system allows it. False with errno set on failure.
bool replaceFile(const std::string& from, const std::string& to) noexcept;

// A number that differs between processes running at the same time.
unsigned long processId() noexcept;

#endif

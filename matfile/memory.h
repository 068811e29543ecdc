// Memory for the arrays of matrices and offset tables, and fences around the
// arrays handed to code that is not ours.
#ifndef NNEVAL_MATFILE_MEMORY_H
#define NNEVAL_MATFILE_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <string>

// Memory for arrays: at least bytes, with a capacity token in *capacity;
// nullptr when it cannot be had. Zero-filled when zeroed is true. Free with
// platformFree, giving that token. Large blocks freed are kept for reuse, so
// that a run which frees one large array and then needs another of similar
// size does not pay again for fresh pages; what is kept is released at exit.
void* platformAllocate(size_t bytes, size_t* capacity, bool zeroed) noexcept;
void platformFree(void* p, size_t capacity) noexcept;

// While fencing is on, every allocation is a fenced array: a 64-byte aligned
// start, an end less than 64 bytes before an inaccessible page, an
// inaccessible page (or more) before it, and the bytes between a fence and
// the array filled with a fixed pattern. Fenced arrays are freed correctly
// whether or not fencing is still on. Returns the previous setting.
bool setArrayFences(bool on) noexcept;

// Fenced arrays allocated and not yet freed; kept blocks do not count.
size_t fencedArraysInUse() noexcept;

// An array watched while other code runs on it. data and capacity come from
// platformAllocate or fencedEmptyArray; arrays that are not fenced are not
// watched. name must outlive the watch.
struct WatchedArray {
  const char* name;
  const void* data;
  size_t capacity;
  uint32_t rows;
  uint32_t cols;
};

// A fenced place of its own for an array of no elements, whether or not
// fencing is on: any access to it hits a fence. Free it with platformFree;
// it counts as a fenced array in use. nullptr (capacity 0) when fences
// cannot be made.
void* fencedEmptyArray(size_t* capacity) noexcept;

// Until unwatchArrays, a read or write of a fence page of any of the arrays
// (at most eight) ends the process with status 1 after one line on standard
// error: "<actor> wrote past the end of <name> (<rows> x <cols> doubles)<advice>",
// with "read" for a read, "went" where the system does not tell, and
// "before the start of" for the leading fence. Any other fault is passed on
// unchanged. actor and advice must outlive the watch. Returns false when the
// handler cannot be installed; the arrays are then watched by their patterns
// alone.
bool watchArrays(const WatchedArray* arrays, size_t count, const char* actor,
                 const char* advice) noexcept;

// Ends the watch and checks the pattern around every watched array: the
// line (without line break) for the first array whose pattern changed, in
// the same words, or the empty string. Throws std::bad_alloc.
std::string unwatchArrays();

#endif

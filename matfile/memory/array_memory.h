// Memory for the arrays of matrices and offset tables, and fences around the
// arrays handed to code that is not ours.
#ifndef NNEVAL_MATFILE_MEMORY_ARRAY_MEMORY_H
#define NNEVAL_MATFILE_MEMORY_ARRAY_MEMORY_H

#include <cstddef>
#include <cstdint>

// Memory for arrays: at least bytes, with a capacity token in *capacity;
// nullptr when it cannot be had. Zero-filled when zeroed is true. Free with
// freeBlock, giving that token. Large blocks freed are kept for reuse, so
// that a run which frees one large array and then needs another of similar
// size does not pay again for fresh pages; what is kept is released at exit.
void* allocateBlock(size_t bytes, size_t* capacity, bool zeroed) noexcept;
void freeBlock(void* p, size_t capacity) noexcept;

// While fencing is on, every allocation is a fenced array: its end against
// an inaccessible page (less than 8 bytes before it for a size that is no
// multiple of 8), its start aligned to 16 bytes when the size is a multiple
// of 16 and to 8 otherwise, an inaccessible page (or more) before it, and the
// bytes between a fence and the array filled with a fixed pattern. Fenced
// arrays are freed correctly whether or not fencing is still on. Returns the
// previous setting.
bool setArrayFences(bool on) noexcept;

// Fenced arrays allocated and not yet freed; kept blocks do not count.
size_t fencedArraysInUse() noexcept;

// A fenced place of its own for an array of no elements, whether or not
// fencing is on: any access to it hits a fence. Free it with freeBlock; it
// counts as a fenced array in use. nullptr (capacity 0) when fences cannot
// be made.
void* fencedEmptyArray(size_t* capacity) noexcept;

// Where a fenced array's mapping lies: inaccessible pages in [base, start),
// the array's accessible pages in [start, fence), one inaccessible page in
// [fence, end).
struct ArrayFence {
  uintptr_t base;
  uintptr_t start;
  uintptr_t fence;
  uintptr_t end;
};

// The fence of the array at data with the capacity token freeBlock takes;
// false when it is not a fenced array.
bool arrayFence(const void* data, size_t capacity, ArrayFence* fence) noexcept;

// Where the fill between the fences and the array [data, data + bytes) no
// longer holds its pattern: a stray write that stayed short of the fences.
enum class FillChange { kNone, kInFront, kBehind };
FillChange fenceFillChange(const ArrayFence& fence, const void* data, size_t bytes) noexcept;

// Arrays in shared-memory files, by which a child process reading an input
// hands its matrix to the parent. Such a file holds one array laid out as a
// fenced array's accessible pages hold it: the file is the array's bytes (at
// least 1) rounded up to whole pages, and the array lies against the file's
// end as against a fence.

// Called with an array's size before it is allocated; false refuses it (the
// allocation fails).
using ArrayGate = bool (*)(size_t bytes);

// While a gate is set, every allocation of at least one byte passes it;
// nullptr ends it. Setting a gate starts a new count of failed allocations.
void watchArrayAllocations(ArrayGate gate) noexcept;

// Allocations that failed (refused by the gate or not had) since the gate
// was set.
size_t failedArrayAllocations() noexcept;

// The size of the shared-memory file that holds bytes of array.
size_t sharedArrayFileBytes(size_t bytes) noexcept;

// A new shared-memory file (an open descriptor) holding a copy of the bytes
// at data in the layout above; -1 when it cannot be made.
int shareArray(const void* data, size_t bytes) noexcept;

// Takes the shared-memory file fd, laid out as above for an array of bytes
// bytes, as an array of this process without copying it: a fenced array
// while fencing is on, a plain mapping of the file otherwise. The file is
// sealed first (sealSharedFile) and mapped copy-on-write, so that whoever
// else holds it can change neither its size nor the array's values.
// freeBlock frees it; fd may be closed at once. nullptr with errno ENOMEM
// when it cannot be mapped, with another errno when the file is shorter
// than the layout or cannot be sealed (EBUSY: it is still mapped writable
// and shared somewhere).
void* adoptSharedArray(int fd, size_t bytes, size_t* capacity) noexcept;

#endif

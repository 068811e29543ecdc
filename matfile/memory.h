// Memory for the arrays of matrices and offset tables.
#ifndef NNEVAL_MATFILE_MEMORY_H
#define NNEVAL_MATFILE_MEMORY_H

#include <cstddef>

// Memory for arrays: at least bytes, *capacity bytes in fact; nullptr when it
// cannot be had. Free with platformFree, giving that capacity. Large blocks
// freed are kept for reuse, so that a run which frees one large array and
// then needs another of similar size does not pay again for fresh pages;
// what is kept is released at exit.
void* platformAllocate(size_t bytes, size_t* capacity) noexcept;
void platformFree(void* p, size_t capacity) noexcept;

#endif

// For tests and fuzz targets: the records a reading child sends its parent
// (hdf5_contained.h), heard and acted on here without a child, by the code
// the parent runs on the records it receives. Internal to the library.
#ifndef NNEVAL_MATFILE_HDF5_HDF5_CONTAINED_RECORDS_H
#define NNEVAL_MATFILE_HDF5_HDF5_CONTAINED_RECORDS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "matfile/core/mat_variable_info.h"
#include "matfile/memory/matrix.h"
#include "platform/platform.h"

// One record as received, with the descriptor attached to it (-1: none).
struct HeardRecord {
  std::string record;
  int fd = -1;
};

// What one child sent, in order, and how it ended; an empty record is its
// channel closed, and what follows it is not heard.
struct HeardRead {
  std::vector<HeardRecord> records;
  ChildExit exit;
};

// Acts on reads[0] as readHdf5Contained acts on what its child sends, for
// the file f of fileSize bytes at path; where that child's plan cannot be
// carried out and a second child would read it all, on reads[1], and so on
// (a read not given is a child that closed its channel and exited 0).
// Returns what readHdf5Contained would, after the same messages; throws
// std::bad_alloc where it does. Closes every descriptor in reads, heard or
// not. Waits for nothing: the work is bounded by the records and the file.
int32_t hearContainedRead(std::vector<HeardRead>& reads, const std::string& path, std::FILE* f,
                          uint64_t fileSize, Matrix& matrix, MatVariableInfo* info);

// Called by readHdf5Contained with each record its child sends, before it is
// heard, and whether a descriptor came with it: for a tool that keeps a real
// child's records. nullptr (the default): none.
using ContainedRecordTap = void (*)(const std::string& record, bool withDescriptor);
void setContainedRecordTap(ContainedRecordTap tap) noexcept;

#endif

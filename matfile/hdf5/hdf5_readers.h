// The HDF5 readers, as the dispatcher (matfile.cpp) and the contained
// reader call them. Nothing outside matfile/ includes it.
#ifndef NNEVAL_MATFILE_HDF5_HDF5_READERS_H
#define NNEVAL_MATFILE_HDF5_HDF5_READERS_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "matfile/core/mat_variable_info.h"
#include "matfile/memory/matrix.h"

// The HDF5 readers (mat_hdf5.cpp, mat_octave_hdf5.cpp), built where the HDF5
// library is (NNEVAL_HAVE_HDF5). Each reads as the stream formats' readers do
// (stream_formats.h). The library opens path itself; f is the
// same file as opened and checked so far, and the library's must be it.

// MATLAB 7.3: the 128-byte header has been checked (version 0x0200); the
// HDF5 signature must follow the 512-byte user block.
int32_t readMatlab73(const std::string& path, const std::string& wanted, std::FILE* f,
                     uint64_t fileSize, Matrix& matrix, MatVariableInfo* info);

// Octave's HDF5 files: the HDF5 signature is at byte 0.
int32_t readOctaveHdf5(const std::string& path, const std::string& wanted, std::FILE* f,
                       uint64_t fileSize, Matrix& matrix, MatVariableInfo* info);

#endif

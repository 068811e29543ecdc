// A chunked dataset filtered by deflate, with or without shuffle and
// Fletcher-32, read chunk by chunk here: each chunk's stored bytes read from
// the file, checked and inflated on the processors the process may use,
// straight into its place among the values. Internal to the library.
#ifndef NNEVAL_MATFILE_HDF5_CHUNKS_H
#define NNEVAL_MATFILE_HDF5_CHUNKS_H

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <string>

enum class ChunkRead {
  kRead,     // raw holds every value
  kLibrary,  // not read here: H5Dread reads it all
  kDamaged,  // a chunk is not what its dataset needs; reason says which
};

// Fills raw with the dataset's count values of valueBytes each, as H5Dread
// gives them in the file's own type, in HDF5's order (the last dimension
// fastest) or, when transposed is true, in the opposite order (the first
// dimension fastest: a MATLAB matrix's values as a Matrix holds them). Only for a dataset whose
// storage has been checked (hdf5_file.h) and whose every chunk was written. kLibrary, with raw in
// any state, when the dataset is not one read so (another layout or
// filter, a chunk stored unfiltered or partly, a library without the chunk
// queries) or a chunk's stream or checksum is damaged: H5Dread then reads
// it and names the fault in its own words. kDamaged when a chunk's stream
// inflates to more or fewer bytes than a chunk holds, which the library
// lets pass.
ChunkRead readChunksHere(hid_t dataset, uint64_t fileSize, size_t valueBytes, uint64_t count,
                         bool transposed, unsigned char* raw, std::string* reason) noexcept;

// How many datasets readChunksHere has read in this process: for tests that
// a file takes this path.
uint64_t chunkedReadsHere() noexcept;

#endif

// Where the program's input and output files live.
#ifndef NNEVAL_DRIVER_DATA_DIRECTORY_H
#define NNEVAL_DRIVER_DATA_DIRECTORY_H

#include <cstdint>
#include <string>

// The data directory, read afresh from the environment on every call:
// NN_DATA_DIR if set, else TMP, else TEMP, else "/tmp". A variable set to the
// empty string counts as set. The value is used unchanged. Paths are formed
// as directory + "/" + file name.
std::string dataDirectory();

// Whether directory, as dataDirectory gives it, is a directory (a link to one
// counts; the empty string stands for the root, which the paths formed from
// it name). Returns 0, or -1 after writing one line to standard error: "data
// directory <path> does not exist", "data directory <path> is not a
// directory", or "data directory <path>: <system error>" when it cannot be
// looked at. Throws std::bad_alloc.
int32_t checkDataDirectory(const std::string& directory);

#endif

// Where the program's input and output files live.
#ifndef NNEVAL_DRIVER_DATA_DIRECTORY_H
#define NNEVAL_DRIVER_DATA_DIRECTORY_H

#include <string>

// The data directory, read afresh from the environment on every call:
// NN_DATA_DIR if set, else TMP, else TEMP, else "/tmp". A variable set to the
// empty string counts as set. The value is used unchanged; nothing checks
// that the directory exists. Paths are formed as directory + "/" + file name.
std::string dataDirectory();

#endif

/*
 * Returns the first of three environment variables that is set, even if empty, else /tmp.
 */
#include "data_directory.h"

#include <cstdlib>

std::string dataDirectory() {
  for (const char* name : {"NN_DATA_DIR", "TMP", "TEMP"}) {
    if (const char* value = std::getenv(name)) return value;
  }
  return "/tmp";
}

#include "data_directory.h"

#include "platform/platform.h"

std::string dataDirectory() {
  std::string value;
  for (const char* name : {"NN_DATA_DIR", "TMP", "TEMP"}) {
    if (environmentVariable(name, &value)) return value;
  }
  return "/tmp";
}

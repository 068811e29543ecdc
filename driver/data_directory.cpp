#include "data_directory.h"

#include <cerrno>

#include "matfile/core/messages.h"
#include "platform/platform.h"

std::string dataDirectory() {
  std::string value;
  for (const char* name : {"NN_DATA_DIR", "TMP", "TEMP"}) {
    if (environmentVariable(name, &value)) return value;
  }
  return "/tmp";
}

int32_t checkDataDirectory(const std::string& directory) {
  FileAttributes attributes;
  // An empty value stands for the root: the paths formed from it start with "/".
  if (!fileAttributes(directory.empty() ? std::string("/") : directory, &attributes)) {
    const int error = errno;
    // ENOTDIR: a file stands where a directory on the way should be, so the
    // path names nothing.
    if (error != ENOTDIR) {
      printMessage("data directory " + directory + ": " + errorText(error) + "\n");
      return -1;
    }
  } else if (attributes.directory) {
    return 0;
  }
  printMessage("data directory " + directory +
               (attributes.exists ? " is not a directory\n" : " does not exist\n"));
  return -1;
}

#include <new>

#include "command_line.h"
#include "driver.h"
#include "matfile/core/messages.h"
#include "matfile/hdf5/hdf5_contained.h"
#include "platform/platform.h"

// Everything a run needs comes from the data directory; arguments only ask
// for the usage or the version. On Windows the program is also its own
// reader of HDF5 inputs in a child process, in a mode only it starts.
int main(int argc, char** argv) {
  ignoreFileSizeSignal();
  try {
    const std::vector<std::string> args = commandLineArguments(argc, argv);
    serveContainedRead(args);
    if (!args.empty()) return answerArguments(args);
  } catch (const std::bad_alloc&) {
    printMessage("out of memory\n");
    return 1;
  }
  return runProgram();
}

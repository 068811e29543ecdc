#include <new>

#include "command_line.h"
#include "driver.h"
#include "matfile/messages.h"
#include "platform/platform.h"

// Everything a run needs comes from the data directory; arguments only ask
// for the usage or the version.
int main(int argc, char** argv) {
  ignoreFileSizeSignal();
  try {
    const std::vector<std::string> args = commandLineArguments(argc, argv);
    if (!args.empty()) return answerArguments(args);
  } catch (const std::bad_alloc&) {
    printMessage("out of memory\n");
    return 1;
  }
  return runProgram();
}

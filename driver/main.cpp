#include "driver.h"
#include "platform/platform.h"

// Arguments are ignored: everything the run needs comes from the data directory.
int main() {
  ignoreFileSizeSignal();
  return runProgram();
}

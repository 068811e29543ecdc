#include "driver.h"

// Arguments are ignored: everything the run needs comes from the data directory.
int main() {
  return runProgram();
}
